// The log facade's own cost, and its throughput beside a logging library.
//
// logcall: _Log::log with a format and its argument, as the add-in calls it,
// beside the log system called straight with the text already formatted
// (what any caller of the log system must do at least), in alternating
// blocks, from one and from two threads at once. Once with the stand-in's
// file logger installed, set up as the interface object sets it up, and
// once with no logger installed: the log system then returns before it
// formats anything, and what is left is the facade's own work.
//
// log: throughput of the facade into the stand-in file logger (level 4, a
// file name template with YYMMDD and 999), from one and from two threads,
// beside spdlog's multi-threaded file sink that flushes every line. Both
// write lines of the same layout and length:
// "<date> <time>.<ms> [4] tivraSuite/excelIntf: <message>".
//
// Usage: bench_log [lines per thread] [Google Benchmark flags]   (100000)
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Table.h"
#include "LogSystem.h"
#include "log/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kMessage = "capture request answered; the picture goes to the active worksheet #0123456789";

// Seconds for `threads` threads to write `lines` lines each.
double timed(int threads, const std::function<void()> &writeLine, long lines)
{
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (long i = 0; i < lines; ++i)
                writeLine();
        });
    for (std::thread &t : pool)
        t.join();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

long linesIn(const QString &folder)
{
    long n = 0;
    const QStringList files = QDir(folder).entryList(QDir::Files);
    for (const QString &name : files) {
        QFile f(QDir(folder).filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        n += f.readAll().count('\n');
    }
    return n;
}

long lineLength(const QString &folder)
{
    const QStringList files = QDir(folder).entryList(QDir::Files, QDir::Name);
    if (files.isEmpty())
        return 0;
    QFile f(QDir(folder).filePath(files.first()));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    return long(f.readLine().trimmed().size());
}

struct Result
{
    double linesPerSecond = 0;
    long written = 0;
    long length = 0;
};

Result facade(int threads, long lines)
{
    QTemporaryDir dir;
    LogSystem *system = LogSystem::getSysLogSystem();
    auto *logger = new AutoSerialFileLogger(dir.path() + QStringLiteral("/ExcelSupport-YYMMDD-999.log"));
    system->setLogger(logger);
    system->setLogLevel(LogSystem::LogLevel(4));
    system->startLog();
    const QByteArray message = QByteArray::fromStdString(kMessage);
    const double seconds = timed(
        threads,
        [&] { _Log::log(LogSystem::LogLevel(4), QStringLiteral("%s"), message.constData()); }, lines);
    system->stopLog();
    system->setLogger(nullptr);
    delete logger;
    return {double(threads) * double(lines) / seconds, linesIn(dir.path()), lineLength(dir.path())};
}

Result spdlogSink(int threads, long lines)
{
    QTemporaryDir dir;
    const std::string file = (dir.path() + QStringLiteral("/spdlog.log")).toStdString();
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    auto logger = std::make_shared<spdlog::logger>("tivraSuite/excelIntf", sink);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [4] %n: %v");
    logger->flush_on(spdlog::level::trace);
    const double seconds = timed(threads, [&] { logger->info("{}", kMessage); }, lines);
    logger.reset();
    sink.reset();
    return {double(threads) * double(lines) / seconds, linesIn(dir.path()), lineLength(dir.path())};
}

long lines = 100000;

class Barrier
{
public:
    explicit Barrier(int threads) : parties(threads) {}
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        const long mine = generation;
        if (++arrived == parties) {
            arrived = 0;
            ++generation;
            all.notify_all();
            return;
        }
        all.wait(lock, [&] { return generation != mine; });
    }

private:
    std::mutex mutex;
    std::condition_variable all;
    const int parties;
    int arrived = 0;
    long generation = 0;
};

// Mean nanoseconds a call of each takes in each thread, the calls run in
// alternating blocks that every thread runs at the same time: a warm-up
// round, then `rounds` measured ones.
template <typename... Calls>
std::array<double, sizeof...(Calls)> blocksInThreads(int threads, int rounds, int block, Calls... calls)
{
    Barrier barrier(threads);
    std::array<Clock::duration, sizeof...(Calls)> spent{};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int r = 0; r <= rounds; ++r) {
                size_t k = 0;
                const auto runBlock = [&](auto &call) {
                    barrier.arriveAndWait();
                    const auto t0 = Clock::now();
                    for (int i = 0; i < block; ++i)
                        call();
                    barrier.arriveAndWait();
                    if (t == 0 && r > 0)
                        spent[k] += Clock::now() - t0;
                    ++k;
                };
                (runBlock(calls), ...);
            }
        });
    for (std::thread &t : pool)
        t.join();
    std::array<double, sizeof...(Calls)> ns{};
    for (size_t k = 0; k < ns.size(); ++k)
        ns[k] = std::chrono::duration<double, std::nano>(spent[k]).count() / (double(rounds) * double(block));
    return ns;
}

// The log system's call takes its arguments as a va_list, so even the
// plainest caller needs a frame like this one.
void callLogSystem(LogSystem *system, int module, LogSystem::LogLevel level, QString format, ...)
{
    va_list args;
    va_start(args, format);
    system->log(module, level, format, args);
    va_end(args);
}

const char kServerName[] = "PptDocCamCaptureDialogServer";

void BM_LogCall(benchmark::State &state)
{
    state.SetLabel(kProductSection);
    const int threads = int(state.range(0));
    const bool withLogger = state.range(1) != 0;
    const int rounds = 50;
    const int block = withLogger ? 1000 : 20000;
    for (auto _ : state) {
        QTemporaryDir dir;
        LogSystem *system = LogSystem::getSysLogSystem();
        // The facade registered its module at its first call (in main):
        // asked again, the log system answers the same index.
        const int module = system->registerLoggedModule(QStringLiteral("tivraSuite/excelIntf"));
        std::unique_ptr<AutoSerialFileLogger> logger;
        if (withLogger)
            logger = std::make_unique<AutoSerialFileLogger>(dir.path() + QStringLiteral("/ExcelSupport-YYMMDD-999.log"));
        system->setLogger(logger.get());
        system->setLogLevel(LogSystem::LogLevel(4));
        system->startLog();
        const QByteArray formatted = QByteArrayLiteral("MacExcelBridge::sessionClosed server: ") + kServerName;
        const QString format = QStringLiteral("MacExcelBridge::sessionClosed server: %s");
        const auto ns = blocksInThreads(
            threads, rounds, block,
            [] {
                _Log::log(logLevel(2), QStringLiteral("MacExcelBridge::sessionClosed server: %s"), kServerName);
            },
            [&] { callLogSystem(system, module, logLevel(2), QStringLiteral("%s"), formatted.constData()); },
            [&] { callLogSystem(system, module, logLevel(2), format, kServerName); });
        system->stopLog();
        system->setLogger(nullptr);
        logger.reset();
        const long written = linesIn(dir.path());
        const long expected = withLogger ? 3L * threads * (rounds + 1) * block : 0;
        if (written != expected) {
            state.SkipWithError(("lines: " + std::to_string(written) + " written, " + std::to_string(expected)
                                 + " expected")
                                    .c_str());
            return;
        }
        const std::string where = withLogger ? "file logger" : "no logger";
        const std::string who = std::to_string(threads) + (threads == 1 ? " thread" : " threads");
        tableRow(state, "_Log::log, " + where + ", " + who + " (ns)", ns[0],
                 "log system, text formatted, " + where + " (ns)", ns[1]);
        // The same call of the log system that the facade makes: the rest
        // of the gap above is the log system formatting, not the facade.
        tableRow(state, "_Log::log, " + where + ", " + who + " (ns)", ns[0],
                 "log system, same format, " + where + " (ns)", ns[2]);
    }
}
BENCHMARK(BM_LogCall)
    ->Name("logcall")
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Every line must be in the files, whole: a lost line would flatter the
// figure.
void BM_Log(benchmark::State &state)
{
    state.SetLabel(kStandinSection);
    const int threads = int(state.range(0));
    for (auto _ : state) {
        const Result f = facade(threads, lines);
        const Result s = spdlogSink(threads, lines);
        const long expected = long(threads) * lines;
        if (f.written != expected || s.written != expected) {
            state.SkipWithError(("lines lost: _Log::log wrote " + std::to_string(f.written) + ", spdlog "
                                 + std::to_string(s.written) + " of " + std::to_string(expected))
                                    .c_str());
            return;
        }
        state.counters["line length, _Log::log"] = double(f.length);
        state.counters["line length, spdlog"] = double(s.length);
        tableRow(state,
                 "_Log::log lines/s, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads"),
                 f.linesPerSecond, "spdlog file sink lines/s", s.linesPerSecond);
    }
}
BENCHMARK(BM_Log)->Name("log")->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        lines = std::max(1000L, std::atol(argv[1]));
    // The stand-in log system's own debug switches would change what is
    // measured.
    qunsetenv("KELNO_STANDIN_LOG_ECHO");
    qunsetenv("KELNO_STANDIN_LOG_LEVEL");

    // The first call registers the module; that is not part of the figures.
    _Log::log(LogSystem::LogLevel(4), QStringLiteral("warm-up"));

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
