// A host that checks the add-in leaves its process as it found it: loads the
// library as the spreadsheet does (dlopen, plain names, no Qt of its own) and
// runs the calls given as arguments, each on a named thread:
//
//   guest_host LIBRARY [locale:CATEGORY=NAME ...] CALL@THREAD ...
//
// CALL is open, close, capture, writeLog, or end (the thread returns); THREAD is main
// or any other name, a thread made at its first use. After each call it
// prints "CALL@THREAD = RESULT" and then the process's state against the
// state before the first call: "locale same", "signals same", "environment
// same", or what differs, and how C code in the process reads and writes
// numbers ("numbers 1.5 2.5" in the C locale).
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

State snapshot()
{
    State st;
    for (const auto &c : kCategories) {
        const char *name = std::setlocale(c.first, nullptr);
        st.locale[c.second] = name ? name : "(none)";
    }
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction sa;
        if (sigaction(s, nullptr, &sa) == 0)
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
        std::fprintf(stderr, "usage: guest_host LIBRARY [locale:CATEGORY=NAME ...] CALL@THREAD ...\n");
        return 2;
    }
    int first = 2;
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
    using IntFn = int (*)();
    using WriteLogFn = int (*)(int, const char *);
    const auto open = reinterpret_cast<IntFn>(dlsym(library, "excelAddInOpen"));
    const auto close = reinterpret_cast<IntFn>(dlsym(library, "excelAddInClose"));
    const auto writeLog = reinterpret_cast<WriteLogFn>(dlsym(library, "writeLog"));
    const auto capture = reinterpret_cast<IntFn>(dlsym(library, "captureDocCam"));
    if (!open || !close || !writeLog || !capture)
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
        std::function<int()> fn;
        if (call == "open")
            fn = open;
        else if (call == "close")
            fn = close;
        else if (call == "capture")
            fn = capture;
        else if (call == "writeLog")
            fn = [writeLog, step] { return writeLog(4, ("from " + step).c_str()); };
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
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
