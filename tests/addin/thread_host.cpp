// A host whose second thread calls one entry point over and over while its
// main thread opens the add-in, keeps it open and closes it, round after
// round, as a host with a thread of its own might:
//
//   thread_host LIBRARY CALL ROUNDS HANDOVER_DELAY_MS
//
// CALL is open, close, capture, videoback, version, notify, launch or
// writeLog. The second thread calls only while the add-in is sure to be
// opening (the event thread runs and open has not returned), open, or
// closing (close has begun and cannot end before the suite's hand-over,
// which the stand-in data manager holds HANDOVER_DELAY_MS, has come back).
// For each call it notes the phase before and after and the answer. At the
// end it prints "calls opening N open N closing N", then one line
// "unexpected PHASE ANSWER" for each call in one phase whose answer was not
// the refusal's, and "done". The suite's state folder comes from
// KELNO_STANDIN_ROOT.
#include <dirent.h>
#include <dlfcn.h>

#include "HostEntryPoints.h"
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::system_clock;

enum Phase { Closed, Opening, Open, Closing };
const char *const kPhaseNames[] = {"closed", "opening", "open", "closing"};

std::atomic<int> phase{Closed};
// Until when (system clock, ns since the epoch) close is sure to be under way.
std::atomic<long long> closingUntil{0};

std::string stateDir()
{
    const char *root = std::getenv("KELNO_STANDIN_ROOT");
    return std::string(root ? root : "") + "/standin";
}

// The add-in's event thread is there (Linux shows its name cut to 15).
bool eventThreadRuns()
{
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool found = false;
    while (const dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("TivraEventThrea", 0) == 0) {
            found = true;
            break;
        }
    }
    closedir(tasks);
    return found;
}

// Lines of the data manager's capture requests, and when the file last
// changed.
int captureRequests(long long *changedNs)
{
    const std::string path = stateDir() + "/dm-capture-requests.log";
    std::ifstream log(path);
    int lines = 0;
    for (std::string line; std::getline(log, line);)
        ++lines;
    struct stat st;
    if (changedNs && ::stat(path.c_str(), &st) == 0)
        *changedNs = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    return lines;
}

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool mayCall()
{
    switch (phase.load()) {
    case Opening:
        return eventThreadRuns();
    case Open:
        return true;
    case Closing:
        return nowNs() < closingUntil.load();
    default:
        return false;
    }
}

struct Record
{
    int before;
    int after;
    int answer;
    bool expected;
};

// The second thread: calls while it may, until told to stop; each pause
// is acknowledged once its call in flight has returned.
class Second
{
public:
    Second(std::function<int(bool *expected)> call) : work(std::move(call)), thread([this] { loop(); }) {}

    void pause()
    {
        std::unique_lock<std::mutex> lock(mutex);
        paused = true;
        changed.wait(lock, [this] { return idle; });
    }
    void resume()
    {
        std::lock_guard<std::mutex> lock(mutex);
        paused = false;
        changed.notify_all();
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            changed.notify_all();
        }
        thread.join();
    }
    int callsIn(int p)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const Record &r : records)
            n += r.before == p && r.after == p;
        return n;
    }
    std::vector<Record> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }

private:
    void loop()
    {
        pthread_setname_np(pthread_self(), "second");
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            idle = true;
            changed.notify_all();
            changed.wait(lock, [this] { return stopping || !paused; });
            if (stopping)
                return;
            idle = false;
            lock.unlock();
            if (!mayCall()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                lock.lock();
                continue;
            }
            Record r{};
            r.before = phase.load();
            r.answer = work(&r.expected);
            r.after = phase.load();
            // Paced a little, so that the log stays small.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            lock.lock();
            records.push_back(r);
        }
    }

    std::function<int(bool *)> work;
    std::mutex mutex;
    std::condition_variable changed;
    bool paused = true;
    bool idle = false;
    bool stopping = false;
    std::vector<Record> records;
    std::thread thread;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: thread_host LIBRARY CALL ROUNDS HANDOVER_DELAY_MS\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "thread_host: %s\n", dlerror());
        return 2;
    }
    HostEntryPoints entry;
    if (!entry.load(library))
        return 2;
    const auto open = entry.open;
    const auto close = entry.close;
    const auto capture = entry.capture;
    const auto videoBack = entry.videoBack;
    const auto version = entry.version;
    const auto notify = entry.notify;
    const auto launch = entry.launch;
    const auto writeLog = entry.writeLog;

    const std::string which = argv[2];
    std::function<int(bool *)> call;
    // The answer every refused call gives, and whether a refused call is
    // what the second thread should get at all.
    if (which == "open") {
        call = [&](bool *expected) {
            const int r = open();
            *expected = r == -1;
            if (r == 0)
                close();
            return r;
        };
    } else if (which == "close") {
        call = [&](bool *expected) { const int r = close(); *expected = r == -1; return r; };
    } else if (which == "capture") {
        call = [&](bool *expected) { const int r = capture(); *expected = r == -1; return r; };
    } else if (which == "videoback") {
        call = [&](bool *expected) { const int r = videoBack(); *expected = r == -1; return r; };
    } else if (which == "version") {
        call = [&](bool *expected) {
            char buffer[64];
            std::memset(buffer, 'x', sizeof buffer);
            const int r = version(buffer);
            bool untouched = true;
            for (char c : buffer)
                untouched = untouched && c == 'x';
            *expected = r == -1 && untouched;
            return r;
        };
    } else if (which == "notify") {
        call = [&](bool *expected) { const int r = notify(); *expected = r == 0; return r; };
    } else if (which == "launch") {
        call = [&](bool *expected) { const int r = launch(1); *expected = r == -1; return r; };
    } else if (which == "writeLog") {
        call = [&](bool *expected) {
            const int r = writeLog(4, "from the second thread");
            *expected = r == 0;
            return r;
        };
    } else {
        return 2;
    }
    const int rounds = std::atoi(argv[3]);
    const long long delayNs = std::atoll(argv[4]) * 1000000LL;

    Second second(call);
    for (int round = 1; round <= rounds; ++round) {
        phase = Opening;
        second.resume();
        if (open() != 0) {
            std::printf("round %d: open failed\n", round);
            return 3;
        }
        phase = Open;
        // Open: the second thread has called, and the suite's hand-over is
        // being held, so that close cannot end before it comes back.
        const int openCalls = second.callsIn(Open);
        long long changed = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (second.callsIn(Open) == openCalls || captureRequests(&changed) < round) {
            if (std::chrono::steady_clock::now() > deadline) {
                std::printf("round %d: no call while open or no hand-over\n", round);
                return 4;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Half the hold for calls during close, the rest to spare.
        closingUntil = changed + delayNs / 2;
        phase = Closing;
        if (close() != 0) {
            std::printf("round %d: close failed\n", round);
            return 3;
        }
        phase = Closed;
        second.pause();
        // Qt's threads are detached: the event thread may still be on its
        // way out, and the next round must not take it for its own.
        const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (eventThreadRuns() && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    second.stop();

    const std::vector<Record> records = second.taken();
    int counts[4] = {0, 0, 0, 0};
    for (const Record &r : records) {
        if (r.before == r.after)
            ++counts[r.before];
    }
    std::printf("calls opening %d open %d closing %d\n", counts[Opening], counts[Open], counts[Closing]);
    for (const Record &r : records) {
        if (r.before == r.after && !r.expected)
            std::printf("unexpected %s %d\n", kPhaseNames[r.before], r.answer);
    }
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
