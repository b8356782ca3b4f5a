// A host with a main loop of its own, whose timer calls one entry point on
// the main thread, the one that opens and closes the add-in, whenever its
// loop runs while the add-in opens or closes:
//
//   loop_host LIBRARY LOOP CALL
//
// LOOP is glib (a timeout on GLib's default context, armed before open) or
// qt (a QTimer of the host's on the library's Qt, armed once open has made
// the application object). CALL is open, close, capture, videoback,
// version, notify, launch or writeLog. The close is kept under way by the
// suite's hand-over, which the stand-in data manager holds (controls
// handover-at-once and capture-request-delay-ms); the host closes once the
// hand-over has been asked for. It prints "calls opening N closing N",
// then "unexpected PHASE ANSWER" for each call whose answer was not the
// refusal's, then "done". The suite's state folder comes from
// KELNO_STANDIN_ROOT.
#include <QCoreApplication>
#include <QTimer>

#include <dlfcn.h>

#include "HostEntryPoints.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

enum Phase { Closed, Opening, Open, Closing };
const char *const kPhaseNames[] = {"closed", "opening", "open", "closing"};
// Enough nested calls to show the fault; then the host's timer stops, so
// that it is gone before the close deletes the application object.
constexpr int kCallsWhileClosing = 20;

Phase phase = Closed;

struct Record
{
    Phase phase;
    int answer;
    bool expected;
};
std::vector<Record> records;
std::function<int(bool *expected)> call;

int callsIn(Phase p)
{
    int n = 0;
    for (const Record &r : records)
        n += r.phase == p;
    return n;
}

// One tick of the host's timer: false once it has called enough.
bool tick()
{
    if (phase == Opening || phase == Closing) {
        Record r{phase, 0, false};
        r.answer = call(&r.expected);
        records.push_back(r);
    }
    return callsIn(Closing) < kCallsWhileClosing;
}

int glibTick(void *)
{
    return tick() ? 1 : 0;
}

int handOversAsked()
{
    const char *root = std::getenv("KELNO_STANDIN_ROOT");
    std::ifstream log(std::string(root ? root : "") + "/standin/dm-capture-requests.log");
    int lines = 0;
    for (std::string line; std::getline(log, line);)
        ++lines;
    return lines;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: loop_host LIBRARY glib|qt CALL\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "loop_host: %s\n", dlerror());
        return 2;
    }
    using IntFn = HostEntryPoints::IntFn;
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

    const std::string loop = argv[2];
    const std::string which = argv[3];
    const auto answers = [](IntFn fn, int refused) {
        return [fn, refused](bool *expected) {
            const int r = fn();
            *expected = r == refused;
            return r;
        };
    };
    if (which == "open")
        call = answers(open, -1);
    else if (which == "close")
        call = answers(close, -1);
    else if (which == "capture")
        call = answers(capture, -1);
    else if (which == "videoback")
        call = answers(videoBack, -1);
    else if (which == "notify")
        call = answers(notify, 0);
    else if (which == "launch")
        call = [launch](bool *expected) { const int r = launch(1); *expected = r == -1; return r; };
    else if (which == "writeLog")
        call = [writeLog](bool *expected) { const int r = writeLog(4, "from the host's loop"); *expected = r == 0; return r; };
    else if (which == "version")
        call = [version](bool *expected) {
            char buffer[64];
            std::memset(buffer, 'x', sizeof buffer);
            const int r = version(buffer);
            bool untouched = true;
            for (char c : buffer)
                untouched = untouched && c == 'x';
            *expected = r == -1 && untouched;
            return r;
        };
    else
        return 2;

    // GLib without its headers: the host's loop is the one Qt's own
    // dispatcher iterates on this thread.
    if (loop == "glib") {
        void *glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        const auto timeoutAdd =
            glib ? reinterpret_cast<unsigned (*)(unsigned, int (*)(void *), void *)>(dlsym(glib, "g_timeout_add"))
                 : nullptr;
        if (!timeoutAdd) {
            std::printf("no glib\n");
            return 2;
        }
        timeoutAdd(1, glibTick, nullptr);
    } else if (loop != "qt") {
        return 2;
    }

    phase = Opening;
    if (open() != 0) {
        std::printf("open failed\n");
        return 3;
    }
    phase = Open;
    QTimer *timer = nullptr;
    if (loop == "qt") {
        timer = new QTimer;
        QObject::connect(timer, &QTimer::timeout, [timer] {
            if (!tick())
                timer->stop();
        });
        timer->start(1);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (handOversAsked() < 1) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::printf("no hand-over\n");
            return 4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    phase = Closing;
    if (close() != 0) {
        std::printf("close failed\n");
        return 3;
    }
    phase = Closed;
    delete timer;

    std::printf("calls opening %d closing %d\n", callsIn(Opening), callsIn(Closing));
    for (const Record &r : records) {
        if (!r.expected)
            std::printf("unexpected %s %d\n", kPhaseNames[r.phase], r.answer);
    }
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
