// What an open, idle interface object costs while it waits for a trigger
// file: the wake-ups of each thread of the process over a measured interval
// (voluntary context switches) and the CPU time per wake-up, beside a plain
// thread that sleeps to the same deadlines (every 500 ms and every 1000 ms)
// and does the same stat() at each.
//
// Usage: bench_polling [seconds] [Google Benchmark flags]   (30)
//
// The main thread plays the add-in's event thread and runs the stand-in data
// manager, which watches its control folder: its figures are the
// stand-in's, not the product's.
//
// The figures per thread come from Linux's /proc/self/task; where there is
// no such folder (macOS counts no context switches per thread) the
// benchmark says so and measures nothing.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "Table.h"
#include "intf/TivraExcelIntf.h"

namespace {

struct TaskFigures
{
    std::string name;
    long long voluntary = 0;
    long long involuntary = 0;
    long long cpuNs = 0;
};

std::string readText(const std::string &path)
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

long long field(const std::string &status, const char *key)
{
    const size_t at = status.find(key);
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + std::strlen(key));
}

const QString kTaskFolder = QStringLiteral("/proc/self/task");

std::map<int, TaskFigures> snapshot()
{
    std::map<int, TaskFigures> tasks;
    QDir taskDir(kTaskFolder);
    const QStringList tids = taskDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &tid : tids) {
        const std::string base = "/proc/self/task/" + tid.toStdString();
        TaskFigures t;
        t.name = readText(base + "/comm");
        if (!t.name.empty() && t.name.back() == '\n')
            t.name.pop_back();
        const std::string status = readText(base + "/status");
        t.voluntary = field(status, "voluntary_ctxt_switches:");
        t.involuntary = field(status, "nonvoluntary_ctxt_switches:");
        t.cpuNs = std::atoll(readText(base + "/schedstat").c_str());
        tasks[tid.toInt()] = t;
    }
    return tasks;
}

void nameThisThread(const char *name)
{
#if defined(__APPLE__)
    pthread_setname_np(name);
#else
    pthread_setname_np(pthread_self(), name);
#endif
}

long long monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Sleeps until the monotonic clock reads dueNs. macOS has no absolute
// sleep: it sleeps for what is left, again after an early wake-up.
void sleepUntil(long long dueNs)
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

// Sleeps to absolute deadlines of the two series and stats the same kind of
// path the polling thread does, once per series that falls due.
void referenceThread(std::atomic<bool> &stop, std::atomic<int> &tid, const std::string &path)
{
    nameThisThread("reference");
    tid.store(int(::syscall(SYS_gettid)));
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

double seconds = 30.0;

struct Rates
{
    double wakeupsPerSecond = 0;
    double cpuUsPerWakeup = 0;
};

Rates rates(const TaskFigures &before, const TaskFigures &after)
{
    const long long wakeups = after.voluntary - before.voluntary;
    const double cpuUs = double(after.cpuNs - before.cpuNs) / 1000.0;
    return {double(wakeups) / seconds, wakeups > 0 ? cpuUs / double(wakeups) : 0.0};
}

void polling(benchmark::State &state)
{
    if (!QDir(kTaskFolder).exists()) {
        state.SkipWithError("no /proc/self/task on this system: no figures per thread");
        return;
    }
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/root");
    qputenv("KELNO_STANDIN_ROOT", QFile::encodeName(root));
    qputenv("HOME", QFile::encodeName(dir.path() + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + QStringLiteral("/home/.config")));
    QDir().mkpath(dir.path() + QStringLiteral("/home"));

    static int argc = 1;
    static char arg0[] = "bench_polling";
    static char *argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    auto *intf = new TivraExcelIntf(QString());
    intf->init();
    intf->setCurDocStatus(QStringLiteral("EXCEL"), true);

    std::atomic<bool> stop{false};
    std::atomic<int> referenceTid{0};
    const std::string probe =
        (root + QStringLiteral("/standin/suite/ScreenCapture/absent.ini")).toStdString();
    std::thread reference(referenceThread, std::ref(stop), std::ref(referenceTid), probe);

    std::map<int, TaskFigures> before;
    // One second to settle, then the measured interval.
    QTimer::singleShot(1000, &app, [&] { before = snapshot(); });
    QTimer::singleShot(1000 + int(seconds * 1000), &app, [&] { app.quit(); });
    app.exec();
    const std::map<int, TaskFigures> after = snapshot();
    stop.store(true);
    reference.join();
    delete intf;

    const int mainTid = int(::getpid());
    int pollingTid = 0;
    for (const auto &[tid, t] : after) {
        if (t.name == "TivraPolling" && before.count(tid))
            pollingTid = tid;
        if (before.count(tid))
            state.counters[t.name + (tid == mainTid ? " (main)" : "") + " wake-ups/s"] =
                rates(before.at(tid), t).wakeupsPerSecond;
    }
    if (!pollingTid || !before.count(mainTid) || !before.count(referenceTid.load())) {
        state.SkipWithError("a thread was missing from the measured interval");
        return;
    }
    const Rates plain = rates(before.at(referenceTid), after.at(referenceTid));
    for (const auto &[tid, label] : {std::pair<int, std::string>{pollingTid, "polling thread"},
                                     {mainTid, "stand-in data manager thread"}}) {
        const Rates r = rates(before.at(tid), after.at(tid));
        tableRow(state, label + " wake-ups/s", r.wakeupsPerSecond, "plain thread wake-ups/s", plain.wakeupsPerSecond);
        tableRow(state, label + " cpu us/wake-up", r.cpuUsPerWakeup, "plain thread cpu us/wake-up",
                 plain.cpuUsPerWakeup);
    }
}

void BM_Polling(benchmark::State &state)
{
    for (auto _ : state)
        polling(state);
}
BENCHMARK(BM_Polling)->Name("polling")->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        seconds = std::atof(argv[1]);
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: %s [seconds] [Google Benchmark flags]\n", argv[0]);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
