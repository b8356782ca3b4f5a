// tivra_host: plays the spreadsheet's add-in macro code.
//
// It loads the add-in library with dlopen, resolves each entry point by its
// plain name and calls it on its main thread, the way the host does. Commands
// come from -c arguments, or else from standard input (with a prompt when
// that is a terminal). Each call is printed with its result.
//
// Like the spreadsheet, it runs a main loop: between commands, while it
// waits for the next one and while it sleeps, it runs the work queued for
// the main thread (the stand-in Cocoa's main queue, found through the
// add-in's handle as the spreadsheet finds its run loop in Cocoa).

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessFigures.h"

namespace {

using IntFn = int (*)();
using VersionFn = int (*)(char *);
using WriteLogFn = int (*)(int, const char *);
using LaunchFn = int (*)(short);

struct AddIn
{
    void *handle = nullptr;
    IntFn open = nullptr;
    IntFn close = nullptr;
    IntFn capture = nullptr;
    IntFn changeVideoPathBack = nullptr;
    VersionFn version = nullptr;
    WriteLogFn writeLog = nullptr;
    IntFn notify = nullptr;
    LaunchFn launch = nullptr;
    // The main queue; none when the library's Cocoa has no stand-in loop.
    int mainQueueFd = -1;
    IntFn runMainQueue = nullptr;
    // A modal panel on the stand-in main loop; none without one.
    int (*playModalPanel)(int) = nullptr;
};

template <typename Fn>
bool resolve(void *handle, const char *name, Fn &fn)
{
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (!fn) {
        std::fprintf(stderr, "tivra_host: symbol %s not found\n", name);
        return false;
    }
    return true;
}

bool load(const std::string &path, AddIn &a)
{
    a.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!a.handle) {
        std::fprintf(stderr, "tivra_host: %s\n", dlerror());
        return false;
    }
    if (!(resolve(a.handle, "excelAddInOpen", a.open) && resolve(a.handle, "excelAddInClose", a.close)
          && resolve(a.handle, "captureDocCam", a.capture)
          && resolve(a.handle, "changeVideoPathBack", a.changeVideoPathBack)
          && resolve(a.handle, "getVersionNumber", a.version) && resolve(a.handle, "writeLog", a.writeLog)
          && resolve(a.handle, "notifyExcelIsActive", a.notify)
          && resolve(a.handle, "launchApplication", a.launch)))
        return false;
    const auto queueFd = reinterpret_cast<IntFn>(dlsym(a.handle, "standin_mainQueueFd"));
    a.runMainQueue = reinterpret_cast<IntFn>(dlsym(a.handle, "standin_runMainQueue"));
    if (queueFd && a.runMainQueue)
        a.mainQueueFd = queueFd();
    a.playModalPanel = reinterpret_cast<int (*)(int)>(dlsym(a.handle, "standin_playModalPanel"));
    if (a.mainQueueFd < 0) {
        a.runMainQueue = nullptr;
        std::fprintf(stderr, "tivra_host: no main queue to run; work handed to the main thread stays undone\n");
    }
    return true;
}

void runMainQueue(AddIn &a)
{
    if (a.runMainQueue)
        a.runMainQueue();
}

// The main loop until `fd` (-1: none) is readable or the time is up
// (-1: no limit); true when fd is readable.
bool runMainLoop(AddIn &a, int fd, std::chrono::milliseconds limit)
{
    using Clock = std::chrono::steady_clock;
    const bool forever = limit.count() < 0;
    const Clock::time_point end = Clock::now() + limit;
    for (;;) {
        runMainQueue(a);
        int timeout = -1;
        if (!forever) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0)
                return false;
            timeout = int(std::min<long long>(left.count(), INT_MAX));
        }
        pollfd watched[2] = {{fd, POLLIN, 0}, {a.mainQueueFd, POLLIN, 0}};
        const int n = ::poll(watched, 2, timeout);
        if (n < 0 && errno != EINTR) {
            std::perror("tivra_host: poll");
            return false;
        }
        if (n > 0 && watched[0].revents != 0)
            return true;
    }
}

// Lines from standard input, read as the main loop waits for them.
class LineReader
{
public:
    bool next(AddIn &a, std::string &line)
    {
        for (;;) {
            const size_t end = pending.find('\n');
            if (end != std::string::npos) {
                line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return true;
            }
            if (atEnd) {
                if (pending.empty())
                    return false;
                line.swap(pending);
                pending.clear();
                return true;
            }
            runMainLoop(a, STDIN_FILENO, std::chrono::milliseconds(-1));
            char buffer[4096];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0)
                pending.append(buffer, size_t(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                atEnd = true;
        }
    }

private:
    std::string pending;
    bool atEnd = false;
};

const char kHelp[] =
    "commands:\n"
    "  open                 excelAddInOpen()\n"
    "  close                excelAddInClose()\n"
    "  capture              captureDocCam()\n"
    "  videoback            changeVideoPathBack()\n"
    "  version              getVersionNumber(char[64])\n"
    "  log LEVEL TEXT       writeLog(LEVEL, TEXT)\n"
    "  notify               notifyExcelIsActive()\n"
    "  launch ID            launchApplication(ID)\n"
    "  sleep MS             run the main loop for MS milliseconds\n"
    "  modal MS             a modal panel for MS milliseconds: the main loop in a modal\n"
    "                       mode, where work for its default mode waits\n"
    "  repeat N CMD; CMD..  run the commands N times, quietly, back to back as one\n"
    "                       macro: the main loop runs only when they are done\n"
    "  stats                threads and open file descriptors of this process\n"
    "  echo TEXT            print TEXT\n"
    "  help                 this list\n"
    "  quit                 leave (the add-in is not closed for you)\n";

std::string rest(std::istringstream &in)
{
    std::string text;
    std::getline(in >> std::ws, text);
    return text;
}

bool run(AddIn &a, const std::string &line);

// "repeat N a; b; c": the calls run N times; only the last round is
// printed, so long soaks stay readable.
bool quiet = false;

void repeat(AddIn &a, long times, const std::string &body)
{
    std::vector<std::string> steps;
    std::string step;
    std::istringstream in(body);
    while (std::getline(in, step, ';'))
        steps.push_back(step);
    for (long i = 0; i < times; ++i) {
        quiet = i + 1 < times;
        for (const std::string &s : steps)
            run(a, s);
    }
    quiet = false;
}

// printf that a quiet round of "repeat" silences.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    if (quiet)
        return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
}

// Threads and descriptors of this process: what a clean close must give back.
using process_figures::threadCount;

// Qt's threads are detached: one that has reported itself finished may
// still be on its way out for a moment. Wait (a little) until the count
// stays put, or until only the main thread is left.
int settledThreadCount()
{
    int threads = threadCount();
    for (int i = 0; i < 100 && threads != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int again = threadCount();
        if (again == threads)
            break;
        threads = again;
    }
    return threads;
}

void printStats()
{
    const int threads = settledThreadCount();
    const process_figures::Descriptors d = process_figures::openDescriptors();
    say("stats: threads %d, fds %d, sockets %d\n", threads, d.open, d.sockets);
}

// Returns false when the session should end.
bool run(AddIn &a, const std::string &line)
{
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd) || cmd[0] == '#')
        return true;
    say("> %s\n", line.c_str());
    std::fflush(stdout);
    if (cmd == "open") {
        say("excelAddInOpen() = %d\n", a.open());
    } else if (cmd == "close") {
        say("excelAddInClose() = %d\n", a.close());
    } else if (cmd == "capture") {
        say("captureDocCam() = %d\n", a.capture());
    } else if (cmd == "videoback") {
        say("changeVideoPathBack() = %d\n", a.changeVideoPathBack());
    } else if (cmd == "version") {
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        const int r = a.version(buffer);
        size_t zeros = 0;
        for (char c : buffer)
            zeros += c == '\0';
        say("getVersionNumber() = %d, text \"%.*s\", zero bytes %zu of 64\n", r,
                    int(strnlen(buffer, sizeof buffer)), buffer, zeros);
    } else if (cmd == "log") {
        int level = 0;
        if (!(in >> level)) {
            say("usage: log LEVEL TEXT\n");
            return true;
        }
        const std::string text = rest(in);
        say("writeLog(%d, \"%s\") = %d\n", level, text.c_str(), a.writeLog(level, text.c_str()));
    } else if (cmd == "notify") {
        say("notifyExcelIsActive() = %d\n", a.notify());
    } else if (cmd == "launch") {
        long id = 0;
        if (!(in >> id)) {
            say("usage: launch ID\n");
            return true;
        }
        const short appId = static_cast<short>(id);
        say("launchApplication(%d) = %d\n", appId, a.launch(appId));
    } else if (cmd == "sleep") {
        long ms = 0;
        in >> ms;
        runMainLoop(a, -1, std::chrono::milliseconds(std::max(ms, 0L)));
    } else if (cmd == "modal") {
        long ms = 0;
        in >> ms;
        if (!a.playModalPanel) {
            say("no modal panel to play\n");
            return true;
        }
        say("modalPanel(%ld) = %d\n", ms, a.playModalPanel(int(std::clamp(ms, 0L, long(INT_MAX)))));
    } else if (cmd == "echo") {
        say("%s\n", rest(in).c_str());
    } else if (cmd == "repeat") {
        long times = 0;
        if (!(in >> times) || times < 1) {
            say("usage: repeat N CMD; CMD...\n");
            return true;
        }
        repeat(a, times, rest(in));
    } else if (cmd == "stats") {
        printStats();
    } else if (cmd == "help") {
        say("%s", kHelp);
    } else if (cmd == "quit" || cmd == "exit") {
        return false;
    } else {
        say("unknown command '%s'; try help\n", cmd.c_str());
    }
    std::fflush(stdout);
    return true;
}

std::string canonicalPath(const char *path)
{
    char resolved[PATH_MAX];
    return path && realpath(path, resolved) ? std::string(resolved) : std::string();
}

std::string executablePath()
{
#if defined(__APPLE__)
    char path[PATH_MAX];
    uint32_t size = sizeof path;
    return _NSGetExecutablePath(path, &size) == 0 ? canonicalPath(path) : std::string();
#else
    return canonicalPath("/proc/self/exe");
#endif
}

// Run where it was built, the host loads the library built with it; once
// installed, the library installed with it, never a build tree's that may
// belong to another build or be gone.
std::string defaultLibrary()
{
    const std::string self = executablePath();
    if (self.empty() || self == canonicalPath(TIVRA_BUILT_HOST))
        return TIVRA_DEFAULT_LIBRARY;
    return self.substr(0, self.rfind('/') + 1) + TIVRA_INSTALLED_LIBRARY;
}

} // namespace

int main(int argc, char **argv)
{
    std::string library = defaultLibrary();
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--lib" && i + 1 < argc) {
            library = argv[++i];
        } else if (arg == "-c" && i + 1 < argc) {
            commands.emplace_back(argv[++i]);
        } else if (arg == "-h" || arg == "--help") {
            std::printf("usage: tivra_host [--lib LIBRARY] [-c COMMAND]...\nlibrary: %s\n%s",
                        library.c_str(), kHelp);
            return 0;
        } else {
            std::fprintf(stderr, "tivra_host: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }

    AddIn addin;
    if (!load(library, addin))
        return 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!commands.empty()) {
        for (const std::string &c : commands) {
            runMainQueue(addin);
            if (!run(addin, c))
                break;
        }
    } else {
        const bool interactive = isatty(STDIN_FILENO);
        LineReader input;
        std::string line;
        for (;;) {
            if (interactive) {
                std::printf("tivra> ");
                std::fflush(stdout);
            }
            if (!input.next(addin, line) || !run(addin, line))
                break;
        }
    }
    // What the last command left queued gets its turn, as it would in the
    // spreadsheet's loop after the macro.
    runMainQueue(addin);
    // The library stays loaded: the spreadsheet never unloads it either.
    // Let threads that are just ending go before the process does (a leak
    // checker at exit trips over a thread halfway out).
    for (int i = 0; i < 150 && threadCount() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}
