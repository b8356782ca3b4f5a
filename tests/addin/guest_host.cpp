// A host that checks the add-in leaves its process as it found it: loads the
// library as the spreadsheet does (dlopen, plain names, no Qt of its own) and
// runs the calls given as arguments, each on a named thread:
//
//   guest_host LIBRARY [locale:CATEGORY=NAME ...] [sigpipe:handler] CALL@THREAD ...
//
// sigpipe:handler installs a handler of the host's own for SIGPIPE before
// the library is loaded. CALL is an entry point (open, close, capture,
// notify, version, videoback, launch, writeLog, paste) or one of the host's
// own steps:
//
//   end             the thread returns
//   ignoreSigpipe   the host starts ignoring SIGPIPE, as a network library
//                   of its own would at its first use
//   hostWrite       the host writes to a pipe nobody reads any more: 0 when
//                   the write failed with EPIPE and the host is still here
//   kill:N          waits (up to 20 s) until N servers of the stand-in suite
//                   hold their pid files, kills every one with SIGKILL and
//                   waits until they are gone; the number killed
//   control:NAME    makes the stand-in control NAME (empty; NAME=VALUE
//                   writes VALUE into it)
//   await:FILE      waits up to 20 s for FILE under the stand-in state folder
//   mainqueue       waits up to 20 s for work handed to the main thread, and
//                   runs what is queued: the host's main loop
//
// THREAD is main or any other name, a thread made at its first use. After
// each call it prints "CALL@THREAD = RESULT" and then the process's state
// against the state before the first call: "locale same", "signals same"
// (every signal but SIGPIPE), "environment same", or what differs; SIGPIPE's
// disposition ("sigpipe default", "sigpipe ignored", "sigpipe the host's
// handler", or another handler); and how C code in the process reads and
// writes numbers ("numbers 1.5 2.5" in the C locale). Last, how many times
// the host's handler ran ("host handler ran N"), then "done".
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostEntryPoints.h"

extern char **environ;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GUEST_HOST_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define GUEST_HOST_UNDER_TSAN 1
#endif

namespace {

// ThreadSanitizer stands between every sigaction and the kernel and blocks
// every signal during any handler set through it, SIG_DFL included: a
// disposition set back under it has a full mask where it had none.
#if defined(GUEST_HOST_UNDER_TSAN)
constexpr bool kCompareMasks = false;
#else
constexpr bool kCompareMasks = true;
#endif

const std::vector<std::pair<int, const char *>> kCategories = {
    {LC_ALL, "LC_ALL"},       {LC_CTYPE, "LC_CTYPE"},       {LC_NUMERIC, "LC_NUMERIC"},
    {LC_TIME, "LC_TIME"},     {LC_COLLATE, "LC_COLLATE"},   {LC_MONETARY, "LC_MONETARY"},
    {LC_MESSAGES, "LC_MESSAGES"},
};

struct State
{
    std::map<std::string, std::string> locale;
    std::map<int, std::string> signals;
    std::set<std::string> environment;
};

std::string describe(const struct sigaction &sa)
{
    std::ostringstream out;
    if (sa.sa_flags & SA_SIGINFO)
        out << "action " << reinterpret_cast<void *>(sa.sa_sigaction);
    else if (sa.sa_handler == SIG_DFL)
        out << "default";
    else if (sa.sa_handler == SIG_IGN)
        out << "ignored";
    else
        out << "handler " << reinterpret_cast<void *>(sa.sa_handler);
    out << " flags " << std::hex << (sa.sa_flags & ~0x04000000 /* SA_RESTORER, the C library's own */);
    if (kCompareMasks) {
        out << " mask";
        for (int s = 1; s < NSIG; ++s) {
            if (sigismember(&sa.sa_mask, s) == 1)
                out << ' ' << std::dec << s;
        }
    }
    return out.str();
}

// Lock-free, so the handler may count on any thread at any moment.
std::atomic<int> handlerRan{0};

void onBrokenPipe(int)
{
    handlerRan.fetch_add(1, std::memory_order_relaxed);
}

void installBrokenPipeHandler()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onBrokenPipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &sa, nullptr);
}

std::string brokenPipeDisposition()
{
    struct sigaction sa;
    if (sigaction(SIGPIPE, nullptr, &sa) != 0)
        return "unknown";
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == onBrokenPipe)
        return "the host's handler";
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_DFL)
        return "default";
    if (!(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == SIG_IGN)
        return "ignored";
    return describe(sa);
}

int ignoreBrokenPipe()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPIPE, &sa, nullptr);
}

int writeToAClosedPipe()
{
    int fds[2];
    if (pipe(fds) != 0)
        return -2;
    close(fds[0]);
    const ssize_t n = write(fds[1], "x", 1);
    const int err = errno;
    close(fds[1]);
    return n < 0 && err == EPIPE ? 0 : -1;
}

std::string stateFolder()
{
    const char *root = std::getenv("KELNO_STANDIN_ROOT");
    return std::string(root ? root : "") + "/standin";
}

bool waitFor(const std::function<bool()> &condition)
{
    for (int i = 0; i < 2000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The stand-in servers that hold their pid files in the suite's run folder.
std::vector<pid_t> liveServers()
{
    std::vector<pid_t> pids;
    const std::string run = stateFolder() + "/run";
    DIR *d = opendir(run.c_str());
    if (!d)
        return pids;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pid") != 0)
            continue;
        const int fd = open((run + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0)
            pids.push_back(fl.l_pid);
        close(fd);
    }
    closedir(d);
    return pids;
}

// Gone, or ended and not yet collected: its sockets are closed either way.
bool ended(pid_t pid)
{
    if (kill(pid, 0) != 0)
        return true;
    std::ifstream procStat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(procStat)), std::istreambuf_iterator<char>());
    const size_t nameEnd = text.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] == 'Z';
}

int killServers(int expected)
{
    waitFor([expected] { return int(liveServers().size()) >= expected; });
    const std::vector<pid_t> pids = liveServers();
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
    for (pid_t pid : pids) {
        if (!waitFor([pid] { return ended(pid); }))
            return -1;
    }
    return int(pids.size());
}

int makeControl(const std::string &setting)
{
    const size_t equals = setting.find('=');
    const std::string path = stateFolder() + "/control/" + setting.substr(0, equals);
    std::ofstream part(path + ".part");
    if (equals != std::string::npos)
        part << setting.substr(equals + 1);
    part.close();
    return rename((path + ".part").c_str(), path.c_str());
}

int awaitFile(const std::string &name)
{
    const std::string path = stateFolder() + "/" + name;
    struct stat st;
    return waitFor([&] { return stat(path.c_str(), &st) == 0; }) ? 0 : -1;
}

State snapshot()
{
    State st;
    for (const auto &c : kCategories) {
        const char *name = std::setlocale(c.first, nullptr);
        st.locale[c.second] = name ? name : "(none)";
    }
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa;
        if (s != SIGPIPE && sigaction(s, nullptr, &sa) == 0)
            st.signals[s] = describe(sa);
    }
    for (char **e = environ; e && *e; ++e)
        st.environment.insert(*e);
    return st;
}

template <typename Map>
std::string compareMaps(const Map &before, const Map &now)
{
    std::ostringstream out;
    for (const auto &entry : before) {
        const auto it = now.find(entry.first);
        if (it == now.end())
            out << ' ' << entry.first << ": \"" << entry.second << "\" gone";
        else if (it->second != entry.second)
            out << ' ' << entry.first << ": \"" << entry.second << "\" -> \"" << it->second << '"';
    }
    for (const auto &entry : now) {
        if (!before.count(entry.first))
            out << ' ' << entry.first << ": new \"" << entry.second << '"';
    }
    return out.str();
}

void report(const State &before)
{
    const State now = snapshot();
    const std::string locale = compareMaps(before.locale, now.locale);
    const std::string signals = compareMaps(before.signals, now.signals);
    std::string environment;
    for (const std::string &e : before.environment) {
        if (!now.environment.count(e))
            environment += " -" + e;
    }
    for (const std::string &e : now.environment) {
        if (!before.environment.count(e))
            environment += " +" + e;
    }
    std::printf("locale %s\n", locale.empty() ? "same" : ("differs:" + locale).c_str());
    std::printf("signals %s\n", signals.empty() ? "same" : ("differ:" + signals).c_str());
    std::printf("sigpipe %s\n", brokenPipeDisposition().c_str());
    std::printf("environment %s\n", environment.empty() ? "same" : ("differs:" + environment).c_str());
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.1f", 1.5);
    std::printf("numbers %s %.1f\n", printed, std::strtod("2.5", nullptr));
    std::fflush(stdout);
}

// A thread that runs what it is given, one call at a time, until it ends.
class Worker
{
public:
    Worker() : thread([this] { loop(); }) {}
    ~Worker() { end(); }

    int run(const std::function<int()> &call)
    {
        std::unique_lock<std::mutex> lock(mutex);
        job = call;
        done = false;
        changed.notify_all();
        changed.wait(lock, [this] { return done; });
        return result;
    }

    void end()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            changed.notify_all();
        }
        if (thread.joinable())
            thread.join();
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return stopping || job; });
            if (!job)
                return;
            const std::function<int()> call = job;
            job = nullptr;
            lock.unlock();
            const int r = call();
            lock.lock();
            result = r;
            done = true;
            changed.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::function<int()> job;
    bool done = false;
    bool stopping = false;
    int result = 0;
    std::thread thread;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: guest_host LIBRARY [locale:CATEGORY=NAME ...] [sigpipe:handler] CALL@THREAD ...\n");
        return 2;
    }
    int first = 2;
    if (first < argc && std::strcmp(argv[first], "sigpipe:handler") == 0) {
        installBrokenPipeHandler();
        ++first;
    }
    for (; first < argc && std::strncmp(argv[first], "locale:", 7) == 0; ++first) {
        const std::string setting = argv[first] + 7;
        const std::string category = setting.substr(0, setting.find('='));
        const std::string name = setting.substr(setting.find('=') + 1);
        for (const auto &c : kCategories) {
            if (category == c.second && !std::setlocale(c.first, name.c_str())) {
                std::printf("no locale %s\n", name.c_str());
                return 3;
            }
        }
    }

    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "guest_host: %s\n", dlerror());
        return 2;
    }
    using IntFn = HostEntryPoints::IntFn;
    using VoidFn = void (*)();
    HostEntryPoints entry;
    const bool loaded = entry.load(library);
    const auto open = entry.open;
    const auto close = entry.close;
    const auto writeLog = entry.writeLog;
    const auto capture = entry.capture;
    const auto notify = entry.notify;
    const auto version = entry.version;
    const auto videoback = entry.videoBack;
    const auto launch = entry.launch;
    const auto paste = reinterpret_cast<VoidFn>(dlsym(library, "_Z20pastePictureCallbackv"));
    // The stand-in main queue, when the library's Cocoa is the stand-in.
    using WaitFn = int (*)(int);
    const auto waitForMainQueue = reinterpret_cast<WaitFn>(dlsym(library, "standin_waitForMainQueue"));
    const auto runMainQueue = reinterpret_cast<IntFn>(dlsym(library, "standin_runMainQueue"));
    if (!loaded || !paste)
        return 2;

    const State before = snapshot();
    std::map<std::string, std::unique_ptr<Worker>> workers;
    for (int i = first; i < argc; ++i) {
        const std::string step = argv[i];
        const std::string call = step.substr(0, step.find('@'));
        const std::string where = step.find('@') == std::string::npos ? "main" : step.substr(step.find('@') + 1);
        if (call == "end") {
            workers.erase(where);
            std::printf("%s\n", step.c_str());
            continue;
        }
        const std::string argument = call.substr(call.find(':') + 1);
        std::function<int()> fn;
        if (call == "open")
            fn = open;
        else if (call == "close")
            fn = close;
        else if (call == "capture")
            fn = capture;
        else if (call == "notify")
            fn = notify;
        else if (call == "version")
            fn = [version] {
                char buffer[64];
                return version(buffer);
            };
        else if (call == "videoback")
            fn = videoback;
        else if (call == "launch")
            fn = [launch] { return launch(3); };
        else if (call == "writeLog")
            fn = [writeLog, step] { return writeLog(4, ("from " + step).c_str()); };
        else if (call == "paste")
            fn = [paste] {
                paste();
                return 0;
            };
        else if (call == "ignoreSigpipe")
            fn = ignoreBrokenPipe;
        else if (call == "hostWrite")
            fn = writeToAClosedPipe;
        else if (call.rfind("kill:", 0) == 0)
            fn = [argument] { return killServers(std::atoi(argument.c_str())); };
        else if (call.rfind("control:", 0) == 0)
            fn = [argument] { return makeControl(argument); };
        else if (call.rfind("await:", 0) == 0)
            fn = [argument] { return awaitFile(argument); };
        else if (call == "mainqueue" && waitForMainQueue && runMainQueue)
            fn = [waitForMainQueue, runMainQueue] {
                waitForMainQueue(20000);
                runMainQueue();
                return 0;
            };
        else
            return 2;
        int result;
        if (where == "main") {
            result = fn();
        } else {
            std::unique_ptr<Worker> &worker = workers[where];
            if (!worker)
                worker = std::make_unique<Worker>();
            result = worker->run(fn);
        }
        std::printf("%s = %d\n", step.c_str(), result);
        report(before);
    }
    workers.clear();
    std::printf("host handler ran %d\n", handlerRan.load());
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
