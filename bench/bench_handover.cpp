// How soon the interface object answers the suite's files, as the product
// runs (its folders watched) beside the polling thread's ticks alone
// (watchFolders=false, the real 1000 ms and 500 ms): one interface object
// per way, in the same process and the same run, their samples interleaved.
//
//  handover: from the suite's rename of capture.ini to
//            <capture folder>/<instance id>EXCEL.ini to the data manager's
//            capture request: the stand-in's CaptureImgToOffice appends a
//            line to <state>/dm-capture-requests.log, seen here through
//            inotify. (The interface object renames the trigger back to
//            capture.ini just after; that rename is waited for but not
//            timed.)
//  language: from langChanged_excel.ini renamed into place to
//            TivraExcelIntf::languageChanged, taken in the thread that
//            emits it.
//  handover-minimal/<n>: the hand-over as above, to one of n watched
//            interface objects registered in one capture folder, beside the
//            same to one of n minimal instances in a folder of their own
//            (each a thread with an inotify watch on the folder, a look at
//            its trigger at each change, the request made through a stand-in
//            data manager of its own as the product makes it, the rename
//            back), and beside the same to one of n instances that take
//            the product's own steps and no more (Qt's folder watch in a
//            thread's event loop, the look at the trigger, its rename to a
//            serving name, the request, the rename back), the three taking
//            turns.
//
// Each sample starts after a pause; with ticks alone the pause is drawn
// uniformly over the tick's interval, so that the file appears at every
// phase of the tick as it would in use.
//
// Usage: bench_handover [ticks-only samples] [watched samples] [Google Benchmark flags]
//        (40 200)
#include <QCoreApplication>
#include <QDir>
#include <QFileSystemWatcher>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#endif

#include "FileMoves.h"
#include "Table.h"
#include "TivraDataManager.h"
#include "intf/TivraExcelIntf.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSampleTimeout = std::chrono::seconds(5);

int tickSamples = 40;
int watchSamples = 200;

// Runs the main thread's events (the data managers live there) for a while.
void pause(std::chrono::milliseconds ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Waits, sleeping a millisecond at a time, until the predicate holds.
template <typename Predicate>
bool waitFor(Predicate done)
{
    const auto until = Clock::now() + kSampleTimeout;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        QThread::usleep(1000);
    }
    return true;
}

// One stand-in suite in a temporary folder; the interface objects share it
// and have a capture folder (and so a language folder) each.
struct Suite
{
    const QByteArray initialTmpDir = qgetenv("TMPDIR");
    QTemporaryDir dir;

    ~Suite()
    {
        if (initialTmpDir.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", initialTmpDir);
    }

    QString root() const { return dir.path() + QStringLiteral("/root"); }
    QString stateDir() const { return root() + QStringLiteral("/standin"); }
    QString controlDir() const { return stateDir() + QStringLiteral("/control"); }

    bool setUp()
    {
        if (!dir.isValid())
            return false;
        const QString home = dir.path() + QStringLiteral("/home");
        QDir().mkpath(controlDir());
        QDir().mkpath(home);
        qputenv("KELNO_STANDIN_ROOT", QFile::encodeName(root()));
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + QStringLiteral("/.config")));
        qputenv("TMPDIR", QFile::encodeName(dir.path()));
        qunsetenv("KELNO_STANDIN_LOG_ECHO");
        qunsetenv("KELNO_STANDIN_LOG_LEVEL");
        return true;
    }

    bool setControl(const char *name, const QByteArray &value) const
    {
        const QString path = controlDir() + QLatin1Char('/') + QLatin1String(name);
        return writeBytes(path + QStringLiteral(".part"), value) && renameFile(path + QStringLiteral(".part"), path);
    }
};

struct Instance
{
    QString langFolder;
    QString captureFolder;
    QString captureIni;
    QString trigger;
    std::unique_ptr<TivraExcelIntf> intf;

    std::mutex mutex;
    std::condition_variable changed;
    bool languageChanged = false;
    Clock::time_point changedAt;

    // False when the object did not register in its capture folder; where
    // several share the folder, each is the last to register when it does.
    bool open(const Suite &suite, const QString &name, bool watch)
    {
        langFolder = suite.dir.path() + QLatin1Char('/') + name;
        captureFolder = langFolder + QStringLiteral("/ScreenCapture");
        captureIni = captureFolder + QStringLiteral("/capture.ini");
        QDir().mkpath(captureFolder);
        if (!suite.setControl("capture-folder", captureFolder.toUtf8()))
            return false;
        IntfTiming timing;
        timing.watchFolders = watch;
        intf = std::make_unique<TivraExcelIntf>(QString(), timing);
        intf->init();
        QObject::connect(
            intf.get(), &TivraExcelIntf::languageChanged, intf.get(),
            [this](const QString &) {
                const auto now = Clock::now();
                std::lock_guard<std::mutex> lock(mutex);
                languageChanged = true;
                changedAt = now;
                changed.notify_all();
            },
            Qt::DirectConnection);
        intf->setCurDocStatus(QStringLiteral("EXCEL"), true);
        QFile ini(captureIni);
        if (!ini.open(QIODevice::ReadOnly))
            return false;
        const QString uuid = QString::fromUtf8(ini.readAll()).section(QLatin1Char(';'), -2, -2).section(QLatin1Char(','), 0, 0);
        if (uuid.isEmpty())
            return false;
        trigger = captureFolder + QLatin1Char('/') + uuid + QStringLiteral("EXCEL.ini");
        return true;
    }
};

std::mt19937 &generator()
{
    static std::mt19937 generator(std::random_device{}());
    return generator;
}

// The pause before a sample: the watched object's own follow-up checks (of
// the changes the last sample made) are over after it; with ticks alone it
// also spreads the samples over the tick's phases.
std::chrono::milliseconds pauseBefore(bool watched, std::chrono::milliseconds interval)
{
    const std::chrono::milliseconds settled{30};
    if (watched)
        return settled;
    std::uniform_int_distribution<int> phase(0, int(interval.count()) - 1);
    return settled + std::chrono::milliseconds(phase(generator()));
}

#if defined(__linux__)

// The data manager's record of capture requests, watched for appends.
class RequestWatch
{
public:
    explicit RequestWatch(const QString &stateDir)
    {
        fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd >= 0 && ::inotify_add_watch(fd, QFile::encodeName(stateDir).constData(), IN_MODIFY) < 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RequestWatch()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool valid() const { return fd >= 0; }

    void drain()
    {
        alignas(inotify_event) char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    }

    // When the record was next appended to; nothing after the time-out.
    bool next(Clock::time_point *at)
    {
        const auto until = Clock::now() + kSampleTimeout;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                continue;
            const auto now = Clock::now();
            const ssize_t n = ::read(fd, buf, sizeof buf);
            for (ssize_t i = 0; i < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + i);
                if (e->len > 0 && std::string(e->name) == "dm-capture-requests.log") {
                    *at = now;
                    return true;
                }
                i += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
    }

private:
    int fd = -1;
};

// Milliseconds from the trigger's appearance to the capture request; a
// negative value when the object did not answer or hand capture.ini back.
double handoverSample(const QString &captureIni, const QString &trigger, RequestWatch &requests,
                      std::chrono::milliseconds before)
{
    pause(before);
    requests.drain();
    const auto t0 = Clock::now();
    if (!renameFile(captureIni, trigger))
        return -1;
    Clock::time_point t1;
    if (!requests.next(&t1))
        return -1;
    if (!waitFor([&] { return QFileInfo::exists(captureIni); }))
        return -1;
    return millis(t1 - t0);
}

double handoverSample(Instance &in, RequestWatch &requests, bool watched)
{
    return handoverSample(in.captureIni, in.trigger, requests,
                          pauseBefore(watched, IntfTiming().captureCheckInterval));
}

// The least an instance does to serve a hand-over, in a thread of its own:
// a watch on the capture folder, a look at its trigger at each change, the
// capture request and the rename back. The request is the product's own
// call, made on a data manager of the instance's own from the serving
// thread as the product's polling thread makes it, so that what the suite
// does with a request (its record, the word to its server, the capture it
// queues) weighs the same on both sides and the ratio is the product's.
class MinimalInstance
{
public:
    MinimalInstance(const QString &folder, const QString &triggerName, TivraDataManager *dataManager,
                    const QString &officeId)
        : folderPath(QFile::encodeName(folder)), trigger(QFile::encodeName(triggerName)), dm(dataManager),
          office(officeId)
    {
        if (::pipe2(stop, O_CLOEXEC) == 0)
            thread = std::thread([this] { run(); });
    }
    ~MinimalInstance()
    {
        if (thread.joinable()) {
            const char c = 0;
            (void)!::write(stop[1], &c, 1);
            thread.join();
        }
        for (int fd : stop) {
            if (fd >= 0)
                ::close(fd);
        }
    }

private:
    void run()
    {
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        const int folder = ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (watch < 0 || folder < 0
            || ::inotify_add_watch(watch, folderPath.constData(),
                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB)
                < 0)
            return;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            pollfd p[2] = {{watch, POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 || p[1].revents)
                break;
            while (::read(watch, buf, sizeof buf) > 0) {
            }
            struct stat st;
            if (::fstatat(folder, trigger.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                continue;
            dm->CaptureImgToOffice(office);
            ::renameat2(folder, trigger.constData(), folder, "capture.ini", RENAME_NOREPLACE);
        }
        ::close(folder);
        ::close(watch);
    }

    const QByteArray folderPath;
    const QByteArray trigger;
    TivraDataManager *const dm;
    const QString office;
    int stop[2] = {-1, -1};
    std::thread thread;
};

// The product's steps and nothing else: Qt's folder watch in an event loop
// of its own thread (the mechanism the product is made of, which tells a
// change to the folder but not which file), a look at the trigger at each
// change, the trigger renamed (never replacing) to a serving name of its
// own before the request, the request as the product makes it, and the
// serving name renamed back to capture.ini. What the product takes beyond
// this is its own.
class StepsInstance
{
public:
    StepsInstance(const QString &folder, const QString &triggerName, TivraDataManager *dataManager,
                  const QString &officeId)
        : folderPath(folder), trigger(QFile::encodeName(triggerName)),
          serving(QFile::encodeName(QLatin1Char('.') + triggerName + QStringLiteral(".1"))), dm(dataManager),
          office(officeId)
    {
        context.moveToThread(&thread);
        thread.start();
        QMetaObject::invokeMethod(
            &context,
            [this] {
                fd = ::open(QFile::encodeName(folderPath).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                watcher = new QFileSystemWatcher(&context);
                QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, &context, [this] { serve(); });
                watcher->addPath(folderPath);
            },
            Qt::BlockingQueuedConnection);
    }
    ~StepsInstance()
    {
        QMetaObject::invokeMethod(
            &context,
            [this] {
                delete watcher;
                if (fd >= 0)
                    ::close(fd);
                context.moveToThread(QCoreApplication::instance()->thread());
            },
            Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }

private:
    void serve()
    {
        struct stat st;
        if (::fstatat(fd, trigger.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            return;
        if (::renameat2(fd, trigger.constData(), fd, serving.constData(), RENAME_NOREPLACE) != 0)
            return;
        dm->CaptureImgToOffice(office);
        ::renameat2(fd, serving.constData(), fd, "capture.ini", RENAME_NOREPLACE);
    }

    const QString folderPath;
    const QByteArray trigger;
    const QByteArray serving;
    TivraDataManager *const dm;
    const QString office;
    int fd = -1;
    QThread thread;
    QObject context;
    QFileSystemWatcher *watcher = nullptr;
};

// n interface objects, watched, in one capture folder; n minimal instances
// in another, and n instances of the product's steps in a third, whose
// capture.ini holds as many records, each with a data manager of its own
// made in the main thread as the objects' are. Their requests land in the
// same record as the objects' (the stand-in keeps one per suite), and the
// samples never overlap.
struct Crowd
{
    // A capture folder of instances that are not interface objects.
    struct Folder
    {
        QString captureIni;
        QString trigger;
    };

    Suite suite;
    std::vector<std::unique_ptr<Instance>> objects;
    std::vector<std::unique_ptr<TivraDataManager>> dataManagers;
    // Stopped before the data managers they call go.
    std::vector<std::unique_ptr<MinimalInstance>> minimal;
    std::vector<std::unique_ptr<StepsInstance>> steps;
    Folder minimalFolder;
    Folder stepsFolder;

    bool open(int n)
    {
        if (!suite.setUp())
            return false;
        for (int i = 0; i < n; ++i) {
            objects.push_back(std::make_unique<Instance>());
            if (!objects.back()->open(suite, QStringLiteral("product"), true))
                return false;
        }
        const bool made = populate(QStringLiteral("minimal"), n, &minimalFolder, &minimal)
            && populate(QStringLiteral("steps"), n, &stepsFolder, &steps);
        if (!made || !suite.setControl("capture-folder", objects.front()->captureFolder.toUtf8()))
            return false;
        // The threads have set their watches and the data managers are
        // ready, as the objects' are.
        pause(std::chrono::milliseconds(300));
        return true;
    }

private:
    // n instances of one kind in a capture folder of their own.
    template <typename Kind>
    bool populate(const QString &name, int n, Folder *made, std::vector<std::unique_ptr<Kind>> *instances)
    {
        const QString folder = suite.dir.path() + QLatin1Char('/') + name + QStringLiteral("/ScreenCapture");
        if (!QDir().mkpath(folder))
            return false;
        QByteArray records;
        QStringList triggers;
        for (int i = 0; i < n; ++i) {
            const QString id = QUuid::createUuid().toString();
            records += (id + QStringLiteral(",EXCEL;")).toUtf8();
            triggers << id + QStringLiteral("EXCEL.ini");
        }
        made->captureIni = folder + QStringLiteral("/capture.ini");
        made->trigger = folder + QLatin1Char('/') + triggers.first();
        if (!writeBytes(made->captureIni, records))
            return false;
        // The objects read their capture folder once, when they open; the
        // data managers made now watch this one, as each object's watches
        // its own, and then it goes back.
        if (!suite.setControl("capture-folder", folder.toUtf8()))
            return false;
        const QString officeId = QStringLiteral("EXCEL");
        for (const QString &trigger : std::as_const(triggers)) {
            dataManagers.push_back(std::make_unique<TivraDataManager>(QString()));
            // Its session with the server is made now, as the object's is
            // when its document is made active.
            dataManagers.back()->setCurActiveOffice(officeId, true);
            instances->push_back(std::make_unique<Kind>(folder, trigger, dataManagers.back().get(), officeId));
        }
        return true;
    }
};

#endif

// Milliseconds from langChanged_excel.ini's appearance to languageChanged;
// negative when the object did not report it or move the file on.
double languageSample(Instance &in, bool watched)
{
    const QString changeFile = in.langFolder + QStringLiteral("/langChanged_excel.ini");
    const QString part = changeFile + QStringLiteral(".part");
    if (!writeBytes(part, "de_DE"))
        return -1;
    pause(pauseBefore(watched, IntfTiming().languageCheckInterval));
    std::unique_lock<std::mutex> lock(in.mutex);
    in.languageChanged = false;
    const auto t0 = Clock::now();
    if (!renameFile(part, changeFile))
        return -1;
    if (!in.changed.wait_for(lock, kSampleTimeout, [&] { return in.languageChanged; }))
        return -1;
    const auto t1 = in.changedAt;
    lock.unlock();
    // The suite takes lang_excel.ini away; the next change can then be
    // moved there too.
    const QString moved = in.langFolder + QStringLiteral("/lang_excel.ini");
    if (!waitFor([&] { return QFileInfo::exists(moved); }) || !QFile::remove(moved))
        return -1;
    return millis(t1 - t0);
}

// The two objects' samples interleaved: a few watched ones, then one with
// ticks alone, and so on.
template <typename Sample>
bool interleaved(Sample sample, std::vector<double> *watched, std::vector<double> *ticks)
{
    const int perTick = std::max(1, (watchSamples + tickSamples - 1) / tickSamples);
    while (int(ticks->size()) < tickSamples || int(watched->size()) < watchSamples) {
        for (int i = 0; i < perTick && int(watched->size()) < watchSamples; ++i) {
            const double ms = sample(true);
            if (ms < 0)
                return false;
            watched->push_back(ms);
        }
        if (int(ticks->size()) < tickSamples) {
            const double ms = sample(false);
            if (ms < 0)
                return false;
            ticks->push_back(ms);
        }
    }
    return true;
}

void report(benchmark::State &state, const std::vector<double> &watchedMs, const std::vector<double> &ticksMs)
{
    const Percentiles watched = percentiles(watchedMs), ticks = percentiles(ticksMs);
    state.counters["samples, watched"] = double(watchedMs.size());
    state.counters["samples, ticks only"] = double(ticksMs.size());
    state.counters["watched max (ms)"] = *std::max_element(watchedMs.begin(), watchedMs.end());
    tableRow(state, "watched p50 (ms)", watched.p50, "ticks only p50 (ms)", ticks.p50);
    tableRow(state, "watched p99 (ms)", watched.p99, "ticks only p99 (ms)", ticks.p99);
}

struct Pair
{
    Suite suite;
    Instance watched;
    Instance ticks;
    bool open()
    {
        return suite.setUp() && watched.open(suite, QStringLiteral("watched"), true)
            && ticks.open(suite, QStringLiteral("ticks"), false);
    }
};

void BM_Handover(benchmark::State &state)
{
    state.SetLabel(kProductSection);
    for (auto _ : state) {
#if defined(__linux__)
        Pair pair;
        if (!pair.open()) {
            state.SkipWithError("an interface object did not register");
            return;
        }
        RequestWatch requests(pair.suite.stateDir());
        if (!requests.valid()) {
            state.SkipWithError("cannot watch the data manager's record");
            return;
        }
        std::vector<double> watched, ticks;
        const bool ok = interleaved(
            [&](bool w) { return handoverSample(w ? pair.watched : pair.ticks, requests, w); }, &watched, &ticks);
        if (!ok) {
            state.SkipWithError("a trigger was not served within 5 s");
            return;
        }
        report(state, watched, ticks);
#else
        state.SkipWithError("the end mark is seen through inotify, which this system lacks");
        return;
#endif
    }
}
BENCHMARK(BM_Handover)->Name("handover")->Iterations(1)->Unit(benchmark::kSecond);

void BM_HandoverMinimal(benchmark::State &state)
{
    state.SetLabel(kProductSection);
    for (auto _ : state) {
#if defined(__linux__)
        const int n = int(state.range(0));
        Crowd crowd;
        if (!crowd.open(n)) {
            state.SkipWithError("an interface object did not register");
            return;
        }
        RequestWatch requests(crowd.suite.stateDir());
        if (!requests.valid()) {
            state.SkipWithError("cannot watch the data manager's record");
            return;
        }
        Instance &served = *crowd.objects.front();
        const std::chrono::milliseconds settled{30};
        // The three take turns, each first in every third round.
        std::vector<double> samples[3];
        bool ok = true;
        int failed = 0;
        for (int i = 0; ok && i < watchSamples; ++i) {
            for (int turn = 0; ok && turn < 3; ++turn) {
                const int who = (i + turn) % 3;
                const double ms = who == 0 ? handoverSample(served.captureIni, served.trigger, requests, settled)
                    : who == 1
                    ? handoverSample(crowd.minimalFolder.captureIni, crowd.minimalFolder.trigger, requests, settled)
                    : handoverSample(crowd.stepsFolder.captureIni, crowd.stepsFolder.trigger, requests, settled);
                ok = ms >= 0;
                samples[who].push_back(ms);
                if (!ok)
                    failed = who;
            }
        }
        if (!ok) {
            const char *const sides[] = {"an interface object's trigger was not served within 5 s",
                                         "a minimal instance's trigger was not served within 5 s",
                                         "a trigger of the steps on Qt's watch was not served within 5 s"};
            state.SkipWithError(sides[failed]);
            return;
        }
        const Percentiles p = percentiles(samples[0]), m = percentiles(samples[1]), q = percentiles(samples[2]);
        const std::string of = std::to_string(n) + (n == 1 ? " instance" : " instances");
        tableRow(state, "hand-over, " + of + " registered, p50 (ms)", p.p50,
                 "minimal instance, " + of + ", p50 (ms)", m.p50);
        tableRow(state, "hand-over, " + of + " registered, p99 (ms)", p.p99,
                 "minimal instance, " + of + ", p99 (ms)", m.p99);
        tableRow(state, "hand-over, " + of + " registered, p50 (ms)", p.p50,
                 "its steps on Qt's watch, " + of + ", p50 (ms)", q.p50);
        tableRow(state, "hand-over, " + of + " registered, p99 (ms)", p.p99,
                 "its steps on Qt's watch, " + of + ", p99 (ms)", q.p99);
#else
        state.SkipWithError("the end mark is seen through inotify, which this system lacks");
        return;
#endif
    }
}
BENCHMARK(BM_HandoverMinimal)->Name("handover-minimal")->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Language(benchmark::State &state)
{
    state.SetLabel(kProductSection);
    for (auto _ : state) {
        Pair pair;
        if (!pair.open()) {
            state.SkipWithError("an interface object did not register");
            return;
        }
        std::vector<double> watched, ticks;
        const bool ok = interleaved(
            [&](bool w) { return languageSample(w ? pair.watched : pair.ticks, w); }, &watched, &ticks);
        if (!ok) {
            state.SkipWithError("a language change was not reported within 5 s");
            return;
        }
        report(state, watched, ticks);
    }
}
BENCHMARK(BM_Language)->Name("language")->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        tickSamples = std::max(3, std::atoi(argv[1]));
    if (argc > 2)
        watchSamples = std::max(3, std::atoi(argv[2]));
    // The data managers live in the main thread and need its events.
    static int appArgc = 1;
    static char arg0[] = "bench_handover";
    static char *appArgv[] = {arg0, nullptr};
    QCoreApplication app(appArgc, appArgv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
