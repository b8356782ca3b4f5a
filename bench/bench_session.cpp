// The add-in as the spreadsheet sees it, loaded with dlopen and called by
// its plain names, against a stand-in suite laid out in a temporary folder:
//  (c) the resident memory the add-in adds to the host process,
//  (a) open+close cycles beside the floor the design sets for opening,
//  (b) capture requests through captureDocCam beside a plain local-socket
//      ping-pong between two processes, measured in the same run.
//
// Usage: bench_session [cycles] [round trips] [quiet pastes]   (30 2000 30)
//
// Besides the human-readable figures it prints lines
// "TABLE|session|<figure>|<value>|<reference>|<reference value>|<ratio>"
// for scripts/bench.sh.
#include <dirent.h>
#include <dlfcn.h>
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
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "EchoPeer.h"
#include "host/ProcessFigures.h"

namespace {

using Clock = std::chrono::steady_clock;
using IntFn = int (*)();

struct Figures
{
    double p50 = 0;
    double p99 = 0;
    double mean = 0;
};

Figures figures(std::vector<double> values)
{
    Figures f;
    if (values.empty())
        return f;
    std::sort(values.begin(), values.end());
    f.p50 = values[values.size() / 2];
    f.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    double sum = 0;
    for (double v : values)
        sum += v;
    f.mean = sum / double(values.size());
    return f;
}

double microsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void table(const char *figure, double value, const char *reference, double referenceValue)
{
    std::printf("TABLE|session|%s|%.1f|%s|%.1f|%.2f\n", figure, value, reference, referenceValue,
                referenceValue > 0 ? value / referenceValue : 0.0);
}

using process_figures::residentKiB;
using process_figures::threadCount;

bool writeFile(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
    return bool(f);
}

long lineCount(const std::string &path)
{
    std::ifstream f(path);
    std::string line;
    long n = 0;
    while (std::getline(f, line))
        ++n;
    return n;
}

bool removeTree(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return true;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = ::opendir(path.c_str())) {
            while (dirent *e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                removeTree(path + "/" + e->d_name);
            }
            ::closedir(d);
        }
        return ::rmdir(path.c_str()) == 0;
    }
    return ::unlink(path.c_str()) == 0;
}

// The servers the add-in launched stay up after it closes, as the suite's
// do; they go with the stand-in root, but are told to end at once here.
void stopServers(const std::string &root)
{
    const std::string run = root + "/standin/run";
    DIR *d = ::opendir(run.c_str());
    if (!d)
        return;
    while (dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".pid") != 0)
            continue;
        std::ifstream f(run + "/" + name);
        long pid = 0;
        if (f >> pid && pid > 0)
            ::kill(pid_t(pid), SIGTERM);
    }
    ::closedir(d);
}

// The stand-in script interpreter run straight from here with the script
// the add-in last sent it, as the Cocoa stand-in runs it: the part of a
// quiet paste that is the interpreter's start and end.
Figures interpreterAlone(const std::string &root, int runs)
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
    return figures(us);
}

struct AddIn
{
    IntFn open = nullptr;
    IntFn close = nullptr;
    IntFn capture = nullptr;
};

} // namespace

int main(int argc, char **argv)
{
    const int cycles = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    const int rounds = argc > 2 ? std::max(100, std::atoi(argv[2])) : 2000;
    const int pastes = argc > 3 ? std::max(3, std::atoi(argv[3])) : 30;

    char tmpl[] = "/tmp/bench_session.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string root = dir + "/root";
    const std::string layout = std::string("'") + STANDIN_ROOT_SCRIPT + "' '" + root + "'";
    if (std::system(layout.c_str()) != 0) {
        std::fprintf(stderr, "could not lay out the stand-in suite\n");
        return 1;
    }
    ::mkdir((dir + "/home").c_str(), 0700);
    ::mkdir((dir + "/home/Documents").c_str(), 0700);
    ::mkdir((dir + "/tmp").c_str(), 0700);
    ::setenv("KELNO_STANDIN_ROOT", root.c_str(), 1);
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir + "/home/.config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir + "/tmp").c_str(), 1);
    ::unsetenv("KELNO_STANDIN_LOG_ECHO");
    ::unsetenv("KELNO_STANDIN_LOG_LEVEL");

    int echoFd = -1;
    const pid_t echo = startEcho(&echoFd);
    if (echo < 0) {
        std::perror("echo process");
        return 1;
    }
    AddIn a;
    // A failed run leaves no add-in open, no echo process and no servers
    // behind.
    auto giveUp = [&](const char *why, bool addInOpen) {
        std::fprintf(stderr, "%s\n", why);
        if (addInOpen)
            a.close();
        ::close(echoFd);
        ::kill(echo, SIGTERM);
        ::waitpid(echo, nullptr, 0);
        stopServers(root);
        removeTree(dir);
        return 1;
    };

    // (c) memory, on a process that has not loaded the add-in before.
    const long rssBefore = residentKiB();
    void *handle = ::dlopen(TIVRA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return giveUp(::dlerror(), false);
    a.open = reinterpret_cast<IntFn>(::dlsym(handle, "excelAddInOpen"));
    a.close = reinterpret_cast<IntFn>(::dlsym(handle, "excelAddInClose"));
    a.capture = reinterpret_cast<IntFn>(::dlsym(handle, "captureDocCam"));
    if (!a.open || !a.close || !a.capture)
        return giveUp("entry points missing", false);
    const long rssLoaded = residentKiB();
    auto t0 = Clock::now();
    if (a.open() != 0)
        return giveUp("excelAddInOpen failed", false);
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
    const Figures open = figures(openUs), close = figures(closeUs), cycle = figures(cycleUs);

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
        if (microsSince(waitStart) > 30e6)
            return giveUp("the capture server never answered", true);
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
    const Figures capture = figures(captureUs);
    const Figures ping = figures(pingUs);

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
    const Figures quiet = figures(quietUs);
    a.close();
    const Figures interpreter = interpreterAlone(root, pastes);

    ::close(echoFd);
    ::kill(echo, SIGTERM);
    ::waitpid(echo, nullptr, 0);
    stopServers(root);
    ::usleep(200000);
    removeTree(dir);

    const double floorUs = 100000.0;
    // Opening against the stand-in ends at the third look (300 ms); closing
    // waits one 100 ms sleep for the polling thread.
    const double standinFloorUs = 400000.0;
    std::printf("add-in: %s\n", TIVRA_LIBRARY);
    std::printf("\n(c) resident memory of the host process (VmRSS)\n");
    std::printf("  before dlopen           %8ld KiB\n", rssBefore);
    std::printf("  after dlopen            %8ld KiB  (+%ld)\n", rssLoaded, rssLoaded - rssBefore);
    std::printf("  after excelAddInOpen    %8ld KiB  (+%ld over loaded; %d threads)\n", rssOpen,
                rssOpen - rssLoaded, threadsOpen);
    std::printf("  after excelAddInClose   %8ld KiB  (+%ld over loaded; %d threads)\n", rssClosed,
                rssClosed - rssLoaded, threadsClosed);
    std::printf("  after %d more cycles    %8ld KiB  (+%ld over the first close; %.1f KiB a cycle over the"
                " second half)\n",
                cycles, rssAfterCycles, rssAfterCycles - rssClosed,
                double(rssAfterCycles - rssHalfway) / double(cycles - cycles / 2));

    std::printf("\n(a) open+close, %d cycles, milliseconds (first open, which starts the servers: %.1f,"
                " first close: %.1f)\n",
                cycles, firstOpenUs / 1000, firstCloseUs / 1000);
    std::printf("  %-22s %9s %9s %9s\n", "", "p50", "p99", "mean");
    std::printf("  %-22s %9.1f %9.1f %9.1f\n", "excelAddInOpen", open.p50 / 1000, open.p99 / 1000, open.mean / 1000);
    std::printf("  %-22s %9.1f %9.1f %9.1f\n", "excelAddInClose", close.p50 / 1000, close.p99 / 1000,
                close.mean / 1000);
    std::printf("  %-22s %9.1f %9.1f %9.1f\n", "open+close", cycle.p50 / 1000, cycle.p99 / 1000, cycle.mean / 1000);
    std::printf("  design floor of opening: %.0f ms (one sleep before the first look); open p50 / floor %.2f\n",
                floorUs / 1000, open.p50 / floorUs);
    std::printf("  the stand-in data manager is ready ~200 ms after construction, which comes a little after\n"
                "  the event thread starts, so the second look at ~200 ms usually just misses it and opening\n"
                "  ends at the third look at ~300 ms; closing sleeps 100 ms once while the polling thread ends\n");

    std::printf("\n(b) capture request round trip, microseconds; %zu requests and as many ping-pongs in"
                " alternating blocks\n    (%ld requests reached the server), session ready %.1f ms after open\n",
                captureUs.size(), reached, sessionReadyUs / 1000);
    std::printf("  %-44s %9s %9s %8s %8s\n", "", "p50", "p99", "p50/pp", "p99/pp");
    std::printf("  %-44s %9.1f %9.1f %8.2f %8.2f\n", "captureDocCam, answer cancelled (no paste)", capture.p50,
                capture.p99, capture.p50 / ping.p50, capture.p99 / ping.p99);
    std::printf("  %-44s %9.1f %9.1f %8.2f %8.2f\n", "plain AF_UNIX ping-pong, 4 bytes (pp)", ping.p50, ping.p99,
                1.0, 1.0);
    std::printf("  %-44s %9.1f %9.1f\n", "captureDocCam, captured, quiet paste", quiet.p50, quiet.p99);
    std::printf("  %-44s %9.1f %9.1f\n", "stand-in interpreter alone, same script", interpreter.p50,
                interpreter.p99);
    std::printf("  the quiet paste (test card to the clipboard and one run of the script interpreter)"
                " adds %.1f ms at p50,\n  of which the interpreter's own start and end %.1f ms\n",
                (quiet.p50 - capture.p50) / 1000, interpreter.p50 / 1000);
    std::printf("\n");

    table("memory: dlopen adds (KiB)", double(rssLoaded - rssBefore), "VmRSS before dlopen (KiB)", double(rssBefore));
    table("memory: open adds over loaded (KiB)", double(rssOpen - rssLoaded), "VmRSS after dlopen (KiB)",
          double(rssLoaded));
    table("memory: left after close over loaded (KiB)", double(rssClosed - rssLoaded), "VmRSS after dlopen (KiB)",
          double(rssLoaded));
    table("memory: growth a cycle, second half (KiB)", double(rssAfterCycles - rssHalfway) / double(cycles - cycles / 2),
          "VmRSS after first close (KiB)", double(rssClosed));
    table("open p50 (ms)", open.p50 / 1000, "design floor of open (ms)", floorUs / 1000);
    table("open+close p50 (ms)", cycle.p50 / 1000, "design floor of open (ms)", floorUs / 1000);
    table("open+close p99 (ms)", cycle.p99 / 1000, "design floor of open (ms)", floorUs / 1000);
    table("open+close p50 (ms)", cycle.p50 / 1000, "floor with the stand-in (ms)", standinFloorUs / 1000);
    table("close p50 (ms)", close.p50 / 1000, "polling-thread stop wait (ms)", floorUs / 1000);
    table("capture cancelled p50 (us)", capture.p50, "AF_UNIX ping-pong p50 (us)", ping.p50);
    table("capture cancelled p99 (us)", capture.p99, "AF_UNIX ping-pong p99 (us)", ping.p99);
    table("capture + quiet paste p50 (us)", quiet.p50, "capture cancelled p50 (us)", capture.p50);
    table("quiet paste share p50 (us)", quiet.p50 - capture.p50, "interpreter alone p50 (us)", interpreter.p50);
    return reached >= long(blocks + 2) * perBlock ? 0 : 1;
}
