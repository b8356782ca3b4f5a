// The add-in as the spreadsheet sees it, loaded with dlopen and called by
// its plain names, against a stand-in suite laid out in a temporary folder:
//  (c) the resident memory the add-in adds to the host process,
//  (a) open+close cycles beside the floor the design sets for opening,
//  (b) capture requests through captureDocCam beside a plain local-socket
//      ping-pong between two processes, measured in the same run.
//
// Usage: bench_session [cycles] [round trips] [quiet pastes] [Google Benchmark flags]
//        (30 2000 30)
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "AddInSuite.h"
#include "EchoPeer.h"
#include "Table.h"
#include "host/ProcessFigures.h"

namespace {

using Clock = std::chrono::steady_clock;
using addin_suite::AddIn;
using addin_suite::lineCount;
using addin_suite::removeTree;
using addin_suite::writeFile;

double microsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

using process_figures::residentKiB;
using process_figures::threadCount;

// The stand-in script interpreter run straight from here with the script
// the add-in last sent it, as the Cocoa stand-in runs it: the part of a
// quiet paste that is the interpreter's start and end.
Percentiles interpreterAlone(const std::string &root, int runs)
{
    std::ifstream script(root + "/standin/osascript/last-script");
    std::vector<std::string> words{"osascript"};
    std::string line;
    while (std::getline(script, line)) {
        words.push_back("-e");
        words.push_back(line);
    }
    std::vector<char *> args;
    for (std::string &w : words)
        args.push_back(&w[0]);
    args.push_back(nullptr);
    const std::string program = root + "/usr/bin/osascript";
    std::vector<double> us;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execv(program.c_str(), args.data());
            ::_exit(127);
        }
        if (pid < 0)
            break;
        ::waitpid(pid, nullptr, 0);
        us.push_back(microsSince(t0));
    }
    return percentiles(us);
}

int cycles = 30;
int rounds = 2000;
int pastes = 30;

void session(benchmark::State &state)
{
    state.SetLabel(kStandinSection);
    addin_suite::Suite suite;
    if (!suite.layOut("bench_session")) {
        state.SkipWithError("could not lay out the stand-in suite");
        return;
    }
    const std::string root = suite.root;

    int echoFd = -1;
    const pid_t echo = startEcho(&echoFd);
    if (echo < 0) {
        state.SkipWithError("could not start the echo process");
        return;
    }
    AddIn a;
    // A failed run leaves no add-in open, no echo process and no servers
    // behind.
    auto giveUp = [&](const char *why, bool addInOpen) {
        state.SkipWithError(why);
        if (addInOpen)
            a.close();
        ::close(echoFd);
        ::kill(echo, SIGTERM);
        ::waitpid(echo, nullptr, 0);
        suite.remove();
    };

    // (c) memory, on a process that has not loaded the add-in before.
    const long rssBefore = residentKiB();
    if (const char *why = a.load()) {
        giveUp(why, false);
        return;
    }
    const long rssLoaded = residentKiB();
    auto t0 = Clock::now();
    if (a.open() != 0) {
        giveUp("excelAddInOpen failed", false);
        return;
    }
    const double firstOpenUs = microsSince(t0);
    const long rssOpen = residentKiB();
    const int threadsOpen = threadCount();
    t0 = Clock::now();
    a.close();
    const double firstCloseUs = microsSince(t0);
    const long rssClosed = residentKiB();
    const int threadsClosed = threadCount();

    // (a) open+close cycles; the first one above started the servers.
    std::vector<double> openUs, closeUs, cycleUs;
    long rssHalfway = 0;
    for (int i = 0; i < cycles; ++i) {
        if (i == cycles / 2)
            rssHalfway = residentKiB();
        const auto c0 = Clock::now();
        a.open();
        const auto c1 = Clock::now();
        a.close();
        const auto c2 = Clock::now();
        openUs.push_back(std::chrono::duration<double, std::micro>(c1 - c0).count());
        closeUs.push_back(std::chrono::duration<double, std::micro>(c2 - c1).count());
        cycleUs.push_back(std::chrono::duration<double, std::micro>(c2 - c0).count());
    }
    const long rssAfterCycles = residentKiB();
    const Percentiles open = percentiles(openUs), close = percentiles(closeUs), cycle = percentiles(cycleUs);

    // (b) capture requests. Answer 0 (cancelled) makes captureDocCam paste
    // nothing, so the figure is the request's round trip and the add-in's
    // log line alone.
    const std::string control = root + "/standin/control/";
    const std::string requests = root + "/standin/capture-requests.log";
    writeFile(control + "capture-answer", "0");
    a.open();
    // The capture session comes up on the event thread after opening;
    // until it is ready a request is answered at once without reaching the
    // server.
    const auto waitStart = Clock::now();
    const long before = lineCount(requests);
    while (lineCount(requests) == before) {
        a.capture();
        if (microsSince(waitStart) > 30e6) {
            giveUp("the capture server never answered", true);
            return;
        }
        ::usleep(2000);
    }
    const double sessionReadyUs = microsSince(waitStart);
    // Requests and ping-pongs alternate in blocks, so that load from
    // elsewhere on the machine falls on both alike.
    std::vector<double> captureUs, pingUs;
    captureUs.reserve(size_t(rounds));
    pingUs.reserve(size_t(rounds));
    const long requestsBefore = lineCount(requests);
    const int blocks = 20;
    const int perBlock = std::max(1, rounds / blocks);
    char buf[4] = {1, 2, 3, 4};
    for (int b = 0; b < blocks + 2; ++b) {
        const bool warmUp = b < 2;
        for (int i = 0; i < perBlock; ++i) {
            const auto c0 = Clock::now();
            a.capture();
            if (!warmUp)
                captureUs.push_back(microsSince(c0));
        }
        for (int i = 0; i < perBlock; ++i) {
            const auto c0 = Clock::now();
            if (!full(echoFd, buf, 4, true) || !full(echoFd, buf, 4, false))
                break;
            if (!warmUp)
                pingUs.push_back(microsSince(c0));
        }
    }
    const long reached = lineCount(requests) - requestsBefore;
    const Percentiles capture = percentiles(captureUs);
    const Percentiles ping = percentiles(pingUs);

    // Answer 1 (captured) with the spreadsheet not running: the server
    // writes its test card to the clipboard, the add-in runs the paste
    // script, and the script ends at once.
    ::unlink((root + "/standin/excel/running").c_str());
    removeTree(root + "/standin/excel/workbook");
    writeFile(control + "capture-answer", "1");
    a.capture();
    std::vector<double> quietUs;
    for (int i = 0; i < pastes; ++i) {
        const auto c0 = Clock::now();
        a.capture();
        quietUs.push_back(microsSince(c0));
    }
    const Percentiles quiet = percentiles(quietUs);
    a.close();
    const Percentiles interpreter = interpreterAlone(root, pastes);

    ::close(echoFd);
    ::kill(echo, SIGTERM);
    ::waitpid(echo, nullptr, 0);
    suite.remove();

    const double floorUs = 100000.0;
    // Opening against the stand-in ends at the third look (300 ms); closing
    // waits one 100 ms sleep for the polling thread.
    const double standinFloorUs = 400000.0;
    const long expectedRequests = long(blocks + 2) * perBlock;
    if (reached < expectedRequests) {
        state.SkipWithError(("only " + std::to_string(reached) + " of " + std::to_string(expectedRequests)
                             + " capture requests reached the server")
                                .c_str());
        return;
    }
    state.counters["threads while open"] = threadsOpen;
    state.counters["threads after close"] = threadsClosed;
    state.counters["first open, starting the servers (ms)"] = firstOpenUs / 1000;
    state.counters["first close (ms)"] = firstCloseUs / 1000;
    state.counters["open p99 (ms)"] = open.p99 / 1000;
    state.counters["close p99 (ms)"] = close.p99 / 1000;
    state.counters["capture session ready after open (ms)"] = sessionReadyUs / 1000;
    state.counters["capture + quiet paste p99 (us)"] = quiet.p99;
    state.counters["interpreter alone p99 (us)"] = interpreter.p99;

    tableRow(state, "memory: dlopen adds (KiB)", double(rssLoaded - rssBefore), "VmRSS before dlopen (KiB)",
             double(rssBefore));
    tableRow(state, "memory: open adds over loaded (KiB)", double(rssOpen - rssLoaded), "VmRSS after dlopen (KiB)",
             double(rssLoaded));
    tableRow(state, "memory: left after close over loaded (KiB)", double(rssClosed - rssLoaded),
             "VmRSS after dlopen (KiB)", double(rssLoaded));
    tableRow(state, "memory: growth a cycle, second half (KiB)",
             double(rssAfterCycles - rssHalfway) / double(cycles - cycles / 2), "VmRSS after first close (KiB)",
             double(rssClosed));
    tableRow(state, "open p50 (ms)", open.p50 / 1000, "design floor of open (ms)", floorUs / 1000);
    tableRow(state, "open+close p50 (ms)", cycle.p50 / 1000, "design floor of open (ms)", floorUs / 1000);
    tableRow(state, "open+close p99 (ms)", cycle.p99 / 1000, "design floor of open (ms)", floorUs / 1000);
    tableRow(state, "open+close p50 (ms)", cycle.p50 / 1000, "floor with the stand-in (ms)", standinFloorUs / 1000);
    tableRow(state, "close p50 (ms)", close.p50 / 1000, "polling-thread stop wait (ms)", floorUs / 1000);
    tableRow(state, "capture cancelled p50 (us)", capture.p50, "AF_UNIX ping-pong p50 (us)", ping.p50);
    tableRow(state, "capture cancelled p99 (us)", capture.p99, "AF_UNIX ping-pong p99 (us)", ping.p99);
    tableRow(state, "capture + quiet paste p50 (us)", quiet.p50, "capture cancelled p50 (us)", capture.p50);
    tableRow(state, "quiet paste share p50 (us)", quiet.p50 - capture.p50, "interpreter alone p50 (us)",
             interpreter.p50);
}

void BM_Session(benchmark::State &state)
{
    for (auto _ : state)
        session(state);
}
BENCHMARK(BM_Session)->Name("session")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        cycles = std::max(3, std::atoi(argv[1]));
    if (argc > 2)
        rounds = std::max(100, std::atoi(argv[2]));
    if (argc > 3)
        pastes = std::max(3, std::atoi(argv[3]));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
