// The close of an interface object that registered and runs its polling
// thread, beside its own steps done by hand in the same run: a thread with
// an event loop and a folder watch stopped with its watches removed, and
// the withdrawal's rewrite of capture.ini (read, temporary file, fsync,
// exchange). The stand-in data manager, deleted last in the close, is kept
// from watching its control folder (a dangling link stands at that name,
// so it polls): its folder watch's teardown, which on Linux waits for the
// kernel's grace period, is the stand-in's, not the product's. The close
// with the stand-in's watch is measured too, as a second case.
//
// Usage: bench_close [cycles] [Google Benchmark flags]   (40)
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Table.h"
#include "intf/TivraExcelIntf.h"

namespace {

using Clock = std::chrono::steady_clock;

int cycles = 40;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void settle(QCoreApplication &app, int ms)
{
    QTimer::singleShot(ms, &app, [&app] { app.quit(); });
    app.exec();
}

// The hand's withdrawal: under the folder's flock, read, temporary file,
// fsync, exchange.
bool rewriteByHand(int folder)
{
    if (::flock(folder, LOCK_EX) != 0)
        return false;
    const int in = ::openat(folder, "byhand.ini", O_RDONLY | O_CLOEXEC);
    char content[4096];
    const ssize_t got = in < 0 ? -1 : ::read(in, content, sizeof content);
    if (in >= 0)
        ::close(in);
    const int out = ::openat(folder, ".byhand.ini.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = got >= 0 && out >= 0 && ::write(out, content, size_t(got)) == got && ::fsync(out) == 0;
    ok = out >= 0 && ::close(out) == 0 && ok;
    ok = ok && ::renameat2(folder, ".byhand.ini.tmp", folder, "byhand.ini", RENAME_EXCHANGE) == 0;
    ::unlinkat(folder, ".byhand.ini.tmp", 0);
    ::flock(folder, LOCK_UN);
    return ok;
}

// The hand's polling thread: an event loop with a tick and a watch on the
// folder, stopped with its watch removed first.
struct HandThread
{
    QThread thread;
    QFileSystemWatcher *watcher = nullptr;
    QTimer *tick = nullptr;

    explicit HandThread(const QString &folder)
    {
        QObject::connect(&thread, &QThread::started, [this, folder] {
            watcher = new QFileSystemWatcher(QStringList{folder});
            tick = new QTimer;
            tick->start(1000);
        });
        thread.start();
    }
    void stop()
    {
        QMetaObject::invokeMethod(
            watcher,
            [this] {
                // Its inotify descriptor is closed here, as the product's
                // is in its polling thread's stop: on Linux that close
                // waits for the kernel's grace period, a floor of any close
                // of a folder watch there.
                delete watcher;
                watcher = nullptr;
                delete tick;
                QThread::currentThread()->quit();
            },
            Qt::BlockingQueuedConnection);
        thread.wait();
    }
    ~HandThread() { delete watcher; }
};

void closeBeside(benchmark::State &state, bool standinWatches)
{
    state.SetLabel(kStandinSection);
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/root");
    if (!standinWatches) {
        QDir().mkpath(root + QStringLiteral("/standin"));
        if (!QFile::link(root + QStringLiteral("/nowhere"), root + QStringLiteral("/standin/control"))) {
            state.SkipWithError("cannot keep the stand-in from watching");
            return;
        }
    }
    qputenv("KELNO_STANDIN_ROOT", QFile::encodeName(root));
    qputenv("HOME", QFile::encodeName(dir.path() + QStringLiteral("/home")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.path() + QStringLiteral("/home/.config")));
    QDir().mkpath(dir.path() + QStringLiteral("/home"));
    const QString hand = dir.path() + QStringLiteral("/hand");
    QDir().mkpath(hand);
    QFile seed(hand + QStringLiteral("/byhand.ini"));
    if (!seed.open(QIODevice::WriteOnly) || seed.write("{0a0a0a0a-0000-4000-8000-000000000000},PPT;") < 0) {
        state.SkipWithError("cannot make the hand's file");
        return;
    }
    seed.close();
    const int handFolder = ::open(QFile::encodeName(hand).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    static int argc = 1;
    static char arg0[] = "bench_close";
    static char *argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);

    std::vector<double> closeMs, threadMs, rewriteMs, stepsMs;
    for (int i = 0; i < cycles; ++i) {
        // Ticks shorter than the time it stays open, as a session's are:
        // what a watch leaves to its successor's first tick is done by
        // then.
        IntfTiming timing;
        timing.captureCheckInterval = std::chrono::milliseconds(100);
        auto *intf = new TivraExcelIntf(QString(), timing);
        intf->init();
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        HandThread handThread(hand);
        settle(app, 150);

        auto t0 = Clock::now();
        delete intf;
        const double close = msSince(t0);
        t0 = Clock::now();
        handThread.stop();
        const double threadStop = msSince(t0);
        t0 = Clock::now();
        if (!rewriteByHand(handFolder)) {
            state.SkipWithError("the hand's rewrite failed");
            return;
        }
        const double rewrite = msSince(t0);

        closeMs.push_back(close);
        threadMs.push_back(threadStop);
        rewriteMs.push_back(rewrite);
        stepsMs.push_back(threadStop + rewrite);
    }
    ::close(handFolder);

    const Percentiles close = percentiles(closeMs), steps = percentiles(stepsMs);
    const std::string what = standinWatches ? "close, the stand-in watching" : "close";
    tableRow(state, what + " p50 (ms)", close.p50, "its steps by hand p50 (ms)", steps.p50);
    tableRow(state, what + " p99 (ms)", close.p99, "its steps by hand p99 (ms)", steps.p99);
    tableRow(state, "by hand: thread stop p50 (ms)", percentiles(threadMs).p50);
    tableRow(state, "by hand: rewrite p50 (ms)", percentiles(rewriteMs).p50);
}

void BM_Close(benchmark::State &state)
{
    for (auto _ : state)
        closeBeside(state, state.range(0) != 0);
}
BENCHMARK(BM_Close)->Name("close")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        cycles = std::atoi(argv[1]);
    if (cycles <= 0) {
        std::fprintf(stderr, "usage: %s [cycles] [Google Benchmark flags]\n", argv[0]);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
