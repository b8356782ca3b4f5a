// Wake-ups and CPU time of every thread of this process, and the plain
// thread they are measured against, for the benchmarks of an idle add-in.
//
// A wake-up is a voluntary context switch; the figures come from Linux's
// /proc/self/task. Where there is no such folder (macOS counts no context
// switches per thread) available() is false and nothing can be measured.
// Plain C++: bench_idle loads the add-in into a process without Qt.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace thread_figures {

struct TaskFigures
{
    std::string name;
    long long voluntary = 0;
    long long involuntary = 0;
    long long cpuNs = 0;
};

inline const char *const kTaskFolder = "/proc/self/task";

inline bool available()
{
    struct stat st;
    return ::stat(kTaskFolder, &st) == 0 && S_ISDIR(st.st_mode);
}

inline std::string readText(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return std::string();
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

inline long long field(const std::string &status, const char *key)
{
    const size_t at = status.find(key);
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + std::strlen(key));
}

// Every thread of the process by its id.
inline std::map<int, TaskFigures> snapshot()
{
    std::map<int, TaskFigures> tasks;
    DIR *d = ::opendir(kTaskFolder);
    if (!d)
        return tasks;
    while (dirent *e = ::readdir(d)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0)
            continue;
        const std::string base = std::string(kTaskFolder) + "/" + e->d_name;
        TaskFigures t;
        t.name = readText(base + "/comm");
        if (!t.name.empty() && t.name.back() == '\n')
            t.name.pop_back();
        const std::string status = readText(base + "/status");
        t.voluntary = field(status, "voluntary_ctxt_switches:");
        t.involuntary = field(status, "nonvoluntary_ctxt_switches:");
        t.cpuNs = std::atoll(readText(base + "/schedstat").c_str());
        tasks[tid] = t;
    }
    ::closedir(d);
    return tasks;
}

inline void nameThisThread(const char *name)
{
#if defined(__APPLE__)
    pthread_setname_np(name);
#else
    pthread_setname_np(pthread_self(), name);
#endif
}

inline int currentThreadId()
{
#if defined(__linux__)
    return int(::syscall(SYS_gettid));
#else
    return 0;
#endif
}

inline long long monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Sleeps until the monotonic clock reads dueNs. macOS has no absolute
// sleep: it sleeps for what is left, again after an early wake-up.
inline void sleepUntil(long long dueNs)
{
#if defined(__linux__)
    timespec ts{time_t(dueNs / 1000000000LL), long(dueNs % 1000000000LL)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
#else
    for (long long left = dueNs - monotonicNs(); left > 0; left = dueNs - monotonicNs()) {
        timespec ts{time_t(left / 1000000000LL), long(left % 1000000000LL)};
        nanosleep(&ts, nullptr);
    }
#endif
}

// The plain reference: sleeps to absolute deadlines of the polling thread's
// two series (every 500 ms and every 1000 ms) and stats the same kind of
// path it does, once per series that falls due. Named "reference".
inline void referenceThread(std::atomic<bool> &stop, std::atomic<int> &tid, const std::string &path)
{
    nameThisThread("reference");
    tid.store(currentThreadId());
    const long long startNs = monotonicNs();
    long long next500 = startNs + 500000000LL;
    long long next1000 = startNs + 1000000000LL;
    while (!stop.load()) {
        const long long due = std::min(next500, next1000);
        sleepUntil(due);
        struct stat st;
        if (due == next500) {
            ::stat(path.c_str(), &st);
            next500 += 500000000LL;
        }
        if (due == next1000) {
            ::stat(path.c_str(), &st);
            next1000 += 1000000000LL;
        }
    }
}

struct Rates
{
    double wakeupsPerSecond = 0;
    double cpuUsPerWakeup = 0;
};

inline Rates rates(const TaskFigures &before, const TaskFigures &after, double seconds)
{
    const long long wakeups = after.voluntary - before.voluntary;
    const double cpuUs = double(after.cpuNs - before.cpuNs) / 1000.0;
    return {double(wakeups) / seconds, wakeups > 0 ? cpuUs / double(wakeups) : 0.0};
}

} // namespace thread_figures
