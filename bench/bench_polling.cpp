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

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "Table.h"
#include "ThreadFigures.h"
#include "intf/TivraExcelIntf.h"

namespace {

using namespace thread_figures;

double seconds = 30.0;

void polling(benchmark::State &state)
{
    state.SetLabel(kStandinSection);
    if (!available()) {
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
                rates(before.at(tid), t, seconds).wakeupsPerSecond;
    }
    if (!pollingTid || !before.count(mainTid) || !before.count(referenceTid.load())) {
        state.SkipWithError("a thread was missing from the measured interval");
        return;
    }
    const Rates plain = rates(before.at(referenceTid), after.at(referenceTid), seconds);
    for (const auto &[tid, label] : {std::pair<int, std::string>{pollingTid, "polling thread"},
                                     {mainTid, "stand-in data manager thread"}}) {
        const Rates r = rates(before.at(tid), after.at(tid), seconds);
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
