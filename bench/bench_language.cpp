// How soon a language change the suite makes is reported, and what the
// folder watch's settle on the language folder buys for its cost.
//
// The product's language path is built from its own units as the interface
// object wires them: a folder watch (its ticks, its watch on the language
// folder and the change file, its settle) in a thread of its own, whose
// language checks run LanguageExchange::check there. Beside it a minimal
// instance: a thread blocked on inotify on its folder, which, as
// langChanged_excel.ini arrives by a rename or is closed after a write,
// renames it to a name of its own, reads it there, renames it to
// lang_excel.ini without replacing and reports. Each has a folder of its own
// on the same file system, in the same process, and the samples alternate.
//
//  latency: from langChanged_excel.ini renamed into place (written under
//           another name first) to the report; the product with its settle
//           (10 ms, as it ships) and without one, beside the minimal
//           instance. The suite takes lang_excel.ini away after each.
//  settle:  a writer that makes langChanged_excel.ini and writes the name
//           into it in place in two pieces 2 ms apart; how many reports,
//           of all samples, hold only the first piece, with the settle and
//           without.
//
// Usage: bench_language [samples] [Google Benchmark flags]   (200)
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileMoves.h"
#include "Table.h"
#include "base/OwnerThread.h"
#include "intf/FolderWatch.h"
#include "intf/LanguageExchange.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kSampleTimeout = 5s;

int samples = 200;

// What an instance reported last, and when.
class Reports
{
public:
    void add(const QString &lang)
    {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        last = lang;
        at = now;
        ++count;
        changed.notify_all();
    }
    // Waits for the report after the `seen`th; false after the time-out.
    bool next(int seen, QString *lang, Clock::time_point *when)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, kSampleTimeout, [&] { return count > seen; }))
            return false;
        *lang = last;
        *when = at;
        return true;
    }
    int seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    QString last;
    Clock::time_point at;
    int count = 0;
};

// An instance with a language folder of its own (and the capture folder
// inside it).
struct Instance
{
    QString folder;
    Reports reports;
    virtual ~Instance() = default;
    virtual bool start() = 0;
    QString change() const { return folder + QStringLiteral("/langChanged_excel.ini"); }
    QString taken() const { return folder + QStringLiteral("/lang_excel.ini"); }
};

// The product's path, as the interface object wires it.
struct ProductPath : Instance
{
    std::chrono::milliseconds settle;
    QThread thread;
    FolderWatch *watch = nullptr;
    std::unique_ptr<language_files::LanguageExchange> exchange;

    ProductPath(const QString &f, std::chrono::milliseconds s) : settle(s) { folder = f; }
    ~ProductPath() override
    {
        if (!thread.isRunning())
            return;
        owner_thread::runOn(
            &thread,
            [this] {
                delete watch;
                QThread::currentThread()->quit();
            },
            owner_thread::Waiting());
        thread.wait();
    }
    bool start() override
    {
        const QString capture = folder + QStringLiteral("/ScreenCapture");
        QDir().mkpath(capture);
        exchange = std::make_unique<language_files::LanguageExchange>(capture, [] { return QStringLiteral("en_US"); });
        exchange->setUp();
        if (!exchange->isSetUp())
            return false;
        FolderWatch::Settings settings;
        settings.captureFolder = capture;
        settings.languageFolder = exchange->folderPath();
        settings.captureInterval = 1000ms;
        settings.languageInterval = 500ms;
        settings.languageSettle = settle;
        settings.languageFilesToFollow = {change()};
        watch = new FolderWatch(settings);
        watch->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, watch, &FolderWatch::start);
        QObject::connect(watch, &FolderWatch::languageCheckDue, watch, [this] {
            exchange->check([this](const language_files::LanguageExchange::Report &r) { reports.add(r.language); });
        }, Qt::DirectConnection);
        thread.start();
        // Once the watch is set up.
        return owner_thread::runOn(&thread, [] {}, owner_thread::Waiting());
    }
};

#if defined(__linux__)

// inotify and three system calls.
struct Minimal : Instance
{
    int fd = -1;
    int stop[2] = {-1, -1};
    std::thread worker;

    explicit Minimal(const QString &f) { folder = f; }
    ~Minimal() override
    {
        if (worker.joinable()) {
            const char c = 0;
            if (::write(stop[1], &c, 1) == 1)
                worker.join();
            else
                worker.detach();
        }
        for (int d : {fd, stop[0], stop[1]})
            if (d >= 0)
                ::close(d);
    }
    bool start() override
    {
        QDir().mkpath(folder);
        fd = ::inotify_init1(IN_CLOEXEC);
        if (fd < 0 || ::pipe(stop) != 0
            || ::inotify_add_watch(fd, QFile::encodeName(folder).constData(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
            return false;
        worker = std::thread([this] { run(); });
        return true;
    }
    void run()
    {
        const QByteArray from = QFile::encodeName(change());
        const QByteArray mine = QFile::encodeName(folder + QStringLiteral("/.langChanged_excel.ini.minimal"));
        const QByteArray to = QFile::encodeName(taken());
        alignas(inotify_event) char buf[4096];
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN))
                return;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            bool arrived = false;
            for (ssize_t i = 0; i < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + i);
                arrived = arrived || (e->len > 0 && std::string(e->name) == "langChanged_excel.ini");
                i += ssize_t(sizeof(inotify_event) + e->len);
            }
            if (!arrived || ::rename(from.constData(), mine.constData()) != 0)
                continue;
            char name[256];
            const int in = ::open(mine.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            const ssize_t got = in >= 0 ? ::read(in, name, sizeof name) : -1;
            if (in >= 0)
                ::close(in);
            if (::renameat2(AT_FDCWD, mine.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
                reports.add(QString::fromUtf8(name, int(std::max<ssize_t>(got, 0))));
        }
    }
};

#endif

// Milliseconds from the change's rename into place to its report; negative
// when it was not reported, or not moved on.
double latencySample(Instance &in)
{
    const QString part = in.change() + QStringLiteral(".part");
    if (!writeBytes(part, "de_DE"))
        return -1;
    // The checks the last sample's own changes bring are over.
    std::this_thread::sleep_for(30ms);
    const int seen = in.reports.seen();
    const auto t0 = Clock::now();
    if (!renameFile(part, in.change()))
        return -1;
    QString lang;
    Clock::time_point t1;
    if (!in.reports.next(seen, &lang, &t1) || lang != QStringLiteral("de_DE"))
        return -1;
    const auto until = Clock::now() + kSampleTimeout;
    while (!QFileInfo::exists(in.taken()) && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    return QFile::remove(in.taken()) ? millis(t1 - t0) : -1;
}

// 1 when the report held only the first piece, 0 when it held the name,
// negative when there was none.
int twoPieceSample(Instance &in)
{
    std::this_thread::sleep_for(30ms);
    const int seen = in.reports.seen();
    QFile change(in.change());
    if (!change.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered) || change.write("de") != 2)
        return -1;
    std::this_thread::sleep_for(2ms);
    if (change.write("_DE") != 3)
        return -1;
    change.close();
    QString lang;
    Clock::time_point at;
    if (!in.reports.next(seen, &lang, &at))
        return -1;
    const auto until = Clock::now() + kSampleTimeout;
    while (!QFileInfo::exists(in.taken()) && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    if (!QFile::remove(in.taken()))
        return -1;
    return lang == QStringLiteral("de_DE") ? 0 : 1;
}

void BM_Latency(benchmark::State &state)
{
    state.SetLabel(kProductSection);
    for (auto _ : state) {
#if !defined(__linux__)
        state.SkipWithError("the minimal instance is made of inotify, which this system lacks");
        return;
#else
        QTemporaryDir dir;
        ProductPath settled(dir.path() + QStringLiteral("/settled"), 10ms);
        ProductPath unsettled(dir.path() + QStringLiteral("/unsettled"), 0ms);
        Minimal minimal(dir.path() + QStringLiteral("/minimal"));
        if (!settled.start() || !unsettled.start() || !minimal.start()) {
            state.SkipWithError("an instance did not start");
            return;
        }
        std::vector<double> withSettle, withoutSettle, reference;
        for (int i = 0; i < samples; ++i) {
            for (auto [in, out] : {std::pair<Instance *, std::vector<double> *>{&settled, &withSettle},
                                   {&unsettled, &withoutSettle},
                                   {&minimal, &reference}}) {
                const double ms = latencySample(*in);
                if (ms < 0) {
                    state.SkipWithError("a change was not reported within 5 s");
                    return;
                }
                out->push_back(ms);
            }
        }
        const Percentiles a = percentiles(withSettle), b = percentiles(withoutSettle), r = percentiles(reference);
        state.counters["samples"] = double(samples);
        tableRow(state, "p50 (ms), settle 10 ms", a.p50, "minimal instance p50 (ms)", r.p50);
        tableRow(state, "p99 (ms), settle 10 ms", a.p99, "minimal instance p99 (ms)", r.p99);
        tableRow(state, "p50 (ms), no settle", b.p50, "minimal instance p50 (ms)", r.p50);
        tableRow(state, "p99 (ms), no settle", b.p99, "minimal instance p99 (ms)", r.p99);
#endif
    }
}
BENCHMARK(BM_Latency)->Name("language/latency")->Iterations(1)->Unit(benchmark::kSecond);

void BM_Settle(benchmark::State &state)
{
    state.SetLabel(kProductSection);
    for (auto _ : state) {
        QTemporaryDir dir;
        ProductPath settled(dir.path() + QStringLiteral("/settled"), 10ms);
        ProductPath unsettled(dir.path() + QStringLiteral("/unsettled"), 0ms);
        if (!settled.start() || !unsettled.start()) {
            state.SkipWithError("an instance did not start");
            return;
        }
        const int rounds = std::max(10, samples / 4);
        int partialWith = 0, partialWithout = 0;
        for (int i = 0; i < rounds; ++i) {
            const int a = twoPieceSample(settled), b = twoPieceSample(unsettled);
            if (a < 0 || b < 0) {
                state.SkipWithError("a change written in two pieces was not reported within 5 s");
                return;
            }
            partialWith += a;
            partialWithout += b;
        }
        state.counters["samples"] = double(rounds);
        tableRow(state, "first piece alone reported (%), settle 10 ms", 100.0 * partialWith / rounds,
                 "first piece alone reported (%), no settle", 100.0 * partialWithout / rounds);
    }
}
BENCHMARK(BM_Settle)->Name("language/settle")->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        samples = std::max(3, std::atoi(argv[1]));
    static int appArgc = 1;
    static char arg0[] = "bench_language";
    static char *appArgv[] = {arg0, nullptr};
    QCoreApplication app(appArgc, appArgv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
