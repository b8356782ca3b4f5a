// Throughput of the log facade into the stand-in file logger, set up as the
// interface object sets it up (level 4, a file name template with YYMMDD and
// 999), from one and from two threads, beside spdlog's multi-threaded file
// sink that flushes every line. Both write lines of the same layout and
// length: "<date> <time>.<ms> [4] tivraSuite/excelIntf: <message>".
//
// Usage: bench_log [lines per thread] [Google Benchmark flags]   (100000)
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// Every line must be in the files, whole: a lost line would flatter the
// figure.
void BM_Log(benchmark::State &state)
{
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
