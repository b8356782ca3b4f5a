// Round trip of a blocking request through the service library to a
// stand-in server, beside two plain local-socket ping-pongs between two
// processes: (a) the requesting thread does the I/O itself, (b) it hands the
// I/O to a thread of its own and sleeps until the answer. Each set runs once
// on every CPU and once with everything, server included, on one CPU; the
// figures are (b) and the request, each beside (a).
//
// Usage: bench_service_roundtrip [round trips per case] [Google Benchmark flags]   (20000)
#include "KelnoService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "EchoPeer.h"
#include "Table.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void stopEcho(pid_t pid, int fd)
{
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
}

Percentiles plainDirect(int rounds)
{
    int fd = -1;
    const pid_t echo = startEcho(&fd);
    std::vector<double> us;
    us.reserve(size_t(rounds));
    char buf[4] = {1, 2, 3, 4};
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        const auto t0 = Clock::now();
        full(fd, buf, 4, true);
        full(fd, buf, 4, false);
        if (i >= rounds / 10)
            us.push_back(since(t0));
    }
    stopEcho(echo, fd);
    return percentiles(us);
}

Percentiles plainHandedOver(int rounds)
{
    int fd = -1;
    const pid_t echo = startEcho(&fd);
    std::mutex m;
    std::condition_variable cv;
    bool requested = false, answered = false, stop = false;
    std::thread io([&] {
        char buf[4] = {1, 2, 3, 4};
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return requested || stop; });
            if (stop)
                return;
            requested = false;
            lock.unlock();
            full(fd, buf, 4, true);
            full(fd, buf, 4, false);
            lock.lock();
            answered = true;
            cv.notify_all();
        }
    });
    std::vector<double> us;
    us.reserve(size_t(rounds));
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        const auto t0 = Clock::now();
        std::unique_lock<std::mutex> lock(m);
        requested = true;
        cv.notify_all();
        cv.wait(lock, [&] { return answered; });
        answered = false;
        lock.unlock();
        if (i >= rounds / 10)
            us.push_back(since(t0));
    }
    {
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    io.join();
    stopEcho(echo, fd);
    return percentiles(us);
}

class AddinProxy : public Nexora::BaseProxy
{
public:
    AddinProxy() : BaseProxy(0x8012) {}
    QList<unsigned int> getSupportedProtocolVersionList() override { return {100}; }
};

class ReadyListener : public Nexora::LocalConnectorEventListener
{
public:
    void launchAndConnectTimeout(Nexora::LocalConnector *) override { QCoreApplication::exit(1); }
    void sessionHelloedAndReady(Nexora::LocalConnector *) override { QCoreApplication::exit(0); }
    void sessionHelloFailed(Nexora::LocalConnector *, qint32) override { QCoreApplication::exit(1); }
    void sessionClosed(Nexora::LocalConnector *) override {}
};

// The connector lives on the main thread, whose event loop carries the
// I/O; the requests come from another thread, as the host's do.
Percentiles service(int rounds, bool *ok)
{
    QTemporaryDir root;
    qputenv("KELNO_STANDIN_ROOT", QFile::encodeName(root.path()));
    const QString folder = root.path() + QStringLiteral("/Library/Application Support/Kelno/apps/TivraExcelAddin.app/Contents/MacOS");
    QDir().mkpath(folder);
    QFile::link(QStringLiteral(ADDIN_SERVER), folder + QStringLiteral("/TivraExcelAddin"));

    int argc = 1;
    char arg0[] = "bench_service_roundtrip";
    char *argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    AddinProxy proxy;
    Nexora::LocalConnector connector(
        QStringLiteral("/Library/Application Support/Kelno/apps/TivraExcelAddin.app/Contents/MacOS/TivraExcelAddin"),
        QStringLiteral("TivraSuiteExcelAddinServer"), false);
    connector.addProxy(&proxy);
    ReadyListener listener;
    connector.registerEventListener(&listener);
    connector.startLaunchAndConnect();
    *ok = app.exec() == 0;

    std::vector<double> us;
    if (*ok) {
        us.reserve(size_t(rounds));
        std::thread requester([&] {
            for (int i = 0; i < rounds + rounds / 10; ++i) {
                const auto t0 = Clock::now();
                const int answer = proxy.sendAndWaitIntReply(1, QByteArray());
                if (answer != 0) {
                    *ok = false;
                    break;
                }
                if (i >= rounds / 10)
                    us.push_back(since(t0));
            }
            QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
        });
        app.exec();
        requester.join();
    }
    connector.unregisterEventListener(&listener);
    connector.shutdown();
    QFile pidFile(root.path() + QStringLiteral("/standin/run/TivraSuiteExcelAddinServer.pid"));
    if (pidFile.open(QIODevice::ReadOnly)) {
        const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
        if (pid > 0)
            ::kill(pid, SIGTERM);
    }
    return percentiles(us);
}

enum class Pinning { Pinned, Unsupported, Failed };

// Binds this process, and every thread and process it makes afterwards, to
// the first CPU it may run on. Linux alone can: macOS binds nothing to a
// CPU (its affinity tags are hints between threads, and Apple silicon
// ignores them).
Pinning pinToOneCpu()
{
#if defined(__linux__)
    cpu_set_t current;
    CPU_ZERO(&current);
    sched_getaffinity(0, sizeof current, &current);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &current))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        std::perror("sched_setaffinity");
        return Pinning::Failed;
    }
    return Pinning::Pinned;
#else
    return Pinning::Unsupported;
#endif
}

struct Phase
{
    Percentiles plain, handedOver, service;
};

constexpr int kCannotPin = 2;

// Returns 0 with the figures in *out, kCannotPin, or 1.
int runPhase(bool pinned, int rounds, Phase *out)
{
    // Pinned before any thread or process is made, so all inherit it.
    if (pinned) {
        switch (pinToOneCpu()) {
        case Pinning::Pinned:
            break;
        case Pinning::Unsupported:
            return kCannotPin;
        case Pinning::Failed:
            return 1;
        }
    }
    out->plain = plainDirect(rounds);
    out->handedOver = plainHandedOver(rounds);
    bool ok = false;
    out->service = service(rounds, &ok);
    if (!ok) {
        std::fprintf(stderr, "no session with the stand-in server\n");
        return 1;
    }
    return 0;
}

int rounds = 20000;

// Each set in a fresh process, so that pinning covers every thread and the
// server it launches, and nothing carries over between the two; the figures
// come back through a pipe.
void BM_Service(benchmark::State &state, bool pinned)
{
    state.SetLabel(kStandinSection);
    for (auto _ : state) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeFds[0]);
            Phase phase;
            const int status = runPhase(pinned, rounds, &phase);
            if (status == 0 && ::write(pipeFds[1], &phase, sizeof phase) != ssize_t(sizeof phase))
                ::_exit(1);
            ::_exit(status);
        }
        ::close(pipeFds[1]);
        Phase phase;
        const bool read = child > 0 && full(pipeFds[0], reinterpret_cast<char *>(&phase), sizeof phase, false);
        ::close(pipeFds[0]);
        int status = 0;
        if (child > 0)
            ::waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotPin) {
            state.SkipWithError("this system cannot bind a process to one CPU");
            return;
        }
        if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the measuring process failed; see its error output");
            return;
        }
        const std::string cpus = pinned ? "one CPU" : "all CPUs";
        for (const auto &[label, f] : {std::pair<std::string, Percentiles>{"handed to an I/O thread", phase.handedOver},
                                       {"sendAndWaitIntReply", phase.service}}) {
            tableRow(state, label + ", " + cpus + ", p50 (us)", f.p50, "plain socket p50 (us)", phase.plain.p50);
            tableRow(state, label + ", " + cpus + ", p99 (us)", f.p99, "plain socket p99 (us)", phase.plain.p99);
        }
    }
}
BENCHMARK_CAPTURE(BM_Service, all CPUs, false)->Name("service/all CPUs")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Service, one CPU, true)->Name("service/one CPU")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        rounds = std::max(100, std::atoi(argv[1]));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
