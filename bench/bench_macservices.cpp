// The volume lookup as the number of Volumes entries before the match grows,
// beside a path on the startup volume; the string conversion by length,
// beside 16 characters; and a paste that ends quietly (the cost of running
// the script interpreter once), which has no reference of its own. And
// the hand-over's paste handed from another thread to the main loop beside
// the same paste called directly on the main thread: the hand-over copies
// the picture on the clipboard where it is announced, and the main thread
// puts it back on the clipboard around its paste.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CocoaStandin.h"
#include "Table.h"
#include "TestCard.h"
#include "addin/MacExcelBridge.h"
#include "mac/CocoaLayer_p.h"
#include "mac/MacServices.h"

namespace {

QTemporaryDir &root()
{
    static QTemporaryDir dir;
    return dir;
}

void layOutVolumes(int unmatched)
{
    const QString volumes = root().path() + QStringLiteral("/Volumes");
    QDir(volumes).removeRecursively();
    QDir().mkpath(volumes);
    for (int i = 0; i < unmatched; ++i)
        QFile::link(QStringLiteral("/sys"), volumes + QStringLiteral("/Other %1").arg(i));
    QFile::link(QStringLiteral("/proc"), volumes + QStringLiteral("/Target"));
}

// readdir order is not creation order, so the match lies somewhere among
// the entries; the figure is for a Volumes folder of that many entries.
void BM_RootPath(benchmark::State &state)
{
    state.SetLabel(kStandinSection);
    const int entries = int(state.range(0)) + 1;
    layOutVolumes(entries - 1);
    const SideBySide t = sideBySide(
        state, 1, [] { benchmark::DoNotOptimize(getRootPath(QStringLiteral("/proc/self/status"))); },
        [] { benchmark::DoNotOptimize(getRootPath(QStringLiteral("/usr/bin"))); });
    tableRow(state, "getRootPath, other volume, " + std::to_string(entries) + " entries (ns)", t.figureNs,
             "getRootPath, startup volume (ns)", t.referenceNs);
}
BENCHMARK(BM_RootPath)->Name("macservices/getRootPath")->Arg(0)->Arg(15)->Arg(63);

NSString *nsString(int length)
{
    const QString text(length, QLatin1Char('x'));
    return cocoa::stringWithCharacters(reinterpret_cast<const char16_t *>(text.utf16()),
                                       cocoa::UInteger(text.size()));
}

void BM_StringConversion(benchmark::State &state)
{
    state.SetLabel(kStandinSection);
    NSAutoreleasePool *pool = cocoa::autoreleasePoolNew();
    NSString *text = nsString(int(state.range(0)));
    NSString *shortText = nsString(16);
    const SideBySide t = sideBySide(
        state, 64, [&] { benchmark::DoNotOptimize(NSStringToQString(text)); },
        [&] { benchmark::DoNotOptimize(NSStringToQString(shortText)); });
    cocoa::autoreleasePoolDrain(pool);
    tableRow(state, "NSStringToQString, " + std::to_string(state.range(0)) + " chars (ns)", t.figureNs,
             "NSStringToQString, 16 chars (ns)", t.referenceNs);
}
BENCHMARK(BM_StringConversion)->Name("macservices/NSStringToQString")->Arg(1024)->Arg(65536);

void BM_PasteWithoutSpreadsheet(benchmark::State &state)
{
    state.SetLabel(kStandinSection);
    using Clock = std::chrono::steady_clock;
    Clock::duration spent{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        pastePictureCallback();
        spent += Clock::now() - t0;
    }
    if (state.iterations() > 0)
        tableRow(state, "quiet paste, no spreadsheet (us)",
                 std::chrono::duration<double, std::micro>(spent).count() / double(state.iterations()));
}
BENCHMARK(BM_PasteWithoutSpreadsheet)->Name("macservices/quiet paste")->Unit(benchmark::kMillisecond);

// A thread that calls the bridge's insert slot, as the event thread does
// when the data manager announces a screen capture (or, for a reference,
// anything else), each time it is asked.
class Requester
{
public:
    explicit Requester(std::function<void()> request)
        : thread([this, request] {
              std::unique_lock<std::mutex> lock(mutex);
              for (;;) {
                  changed.wait(lock, [this] { return asked > done || stop; });
                  if (stop)
                      return;
                  lock.unlock();
                  request();
                  lock.lock();
                  ++done;
              }
          })
    {
    }
    ~Requester()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        thread.join();
    }
    void ask()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++asked;
        }
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    long asked = 0;
    long done = 0;
    bool stop = false;
    std::thread thread;
};

// The screen capture a hand-over announces, on the stand-in clipboard.
bool putScreenCaptureOnClipboard()
{
    return standin::writeTestCard(root().path() + QStringLiteral("/standin/clipboard.png"),
                                  standin::CardKind::ScreenCapture);
}

// From the request on another thread to the end of the paste on the main
// thread, whose loop sleeps on the queue's descriptor until then, beside the
// same paste called straight on the main thread. The bridge is open (only an
// open one has its hand-overs pasted), against a suite without servers. Each
// hand-over announces a picture of its own, put on the clipboard before the
// clock starts: one already pasted would not be pasted again.
void BM_HandOverPaste(benchmark::State &state)
{
    state.SetLabel(kProductSection);
    if (!putScreenCaptureOnClipboard()) {
        state.SkipWithError("no picture on the clipboard");
        return;
    }
    MacExcelBridge b;
    b.open();
    using Clock = std::chrono::steady_clock;
    std::vector<double> handedUs, directUs;
    {
        Requester requester([&b] { b.imageInsertRequest(); });
        for (auto _ : state) {
            state.PauseTiming();
            const bool written = putScreenCaptureOnClipboard();
            state.ResumeTiming();
            const auto t0 = Clock::now();
            requester.ask();
            int ran = 0;
            while (ran == 0 && standin_waitForMainQueue(10000) == 1)
                ran = standin_runMainQueue();
            const auto t1 = Clock::now();
            pastePictureCallback();
            const auto t2 = Clock::now();
            if (!written || ran < 1) {
                state.SkipWithError("the paste never reached the main loop");
                break;
            }
            handedUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            directUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        }
    }
    const Percentiles handed = percentiles(handedUs);
    const Percentiles direct = percentiles(directUs);
    tableRow(state, "hand-over paste via the main loop p50 (us)", handed.p50, "paste called on the main thread p50 (us)",
             direct.p50);
    tableRow(state, "hand-over paste via the main loop p99 (us)", handed.p99, "paste called on the main thread p99 (us)",
             direct.p99);
}
BENCHMARK(BM_HandOverPaste)->Name("mainloop/hand-over paste")->Unit(benchmark::kMillisecond)->Iterations(300);

// The hand-off alone: the bridge that asks is not an open one, so the main
// loop drops the paste (a log line, no logger) instead of running the
// script; the announcing thread makes no pasteboard call either way.
// Beside it, the plainest hand-off between two threads: a flag set under a
// lock and a condition variable the main thread waits on; and the stand-in
// main queue alone, empty work queued from the other thread, which is what
// the main loop's wake-up costs before the product does anything.
void BM_HandOff(benchmark::State &state)
{
    state.SetLabel(kProductSection);
    if (!putScreenCaptureOnClipboard()) {
        state.SkipWithError("no picture on the clipboard");
        return;
    }
    MacExcelBridge b;
    std::mutex mutex;
    std::condition_variable woken;
    bool flag = false;
    using Clock = std::chrono::steady_clock;
    std::vector<double> handedUs, plainUs, queueUs;
    {
        Requester viaBridge([&b] { b.imageInsertRequest(); });
        Requester plain([&] {
            std::lock_guard<std::mutex> lock(mutex);
            flag = true;
            woken.notify_one();
        });
        Requester viaQueue([] { cocoa::dispatchAsyncMain([](void *) {}, nullptr); });
        const auto runQueue = [] {
            int ran = 0;
            while (ran == 0 && standin_waitForMainQueue(10000) == 1)
                ran = standin_runMainQueue();
            return ran;
        };
        for (auto _ : state) {
            const auto t0 = Clock::now();
            viaBridge.ask();
            const int ran = runQueue();
            const auto t1 = Clock::now();
            plain.ask();
            {
                std::unique_lock<std::mutex> lock(mutex);
                woken.wait(lock, [&] { return flag; });
                flag = false;
            }
            const auto t2 = Clock::now();
            viaQueue.ask();
            const int ranEmpty = runQueue();
            const auto t3 = Clock::now();
            if (ran < 1 || ranEmpty < 1) {
                state.SkipWithError("the hand-off never reached the main loop");
                break;
            }
            handedUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            plainUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
            queueUs.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
        }
    }
    const Percentiles handed = percentiles(handedUs);
    const Percentiles plainWakeUp = percentiles(plainUs);
    const Percentiles queueAlone = percentiles(queueUs);
    tableRow(state, "hand-off to the main loop, paste dropped p50 (us)", handed.p50,
             "condition variable wake-up p50 (us)", plainWakeUp.p50);
    tableRow(state, "hand-off to the main loop, paste dropped p99 (us)", handed.p99,
             "condition variable wake-up p99 (us)", plainWakeUp.p99);
    tableRow(state, "hand-off to the main loop, paste dropped p50 (us)", handed.p50,
             "stand-in main queue, empty work p50 (us)", queueAlone.p50);
    tableRow(state, "hand-off to the main loop, paste dropped p99 (us)", handed.p99,
             "stand-in main queue, empty work p99 (us)", queueAlone.p99);
}
BENCHMARK(BM_HandOff)->Name("mainloop/hand-off")->Unit(benchmark::kMicrosecond)->Iterations(5000);

} // namespace

int main(int argc, char **argv)
{
    qputenv("KELNO_STANDIN_ROOT", root().path().toUtf8());
    // An open bridge logs into the Documents folder and writes its files in
    // the temporary one: both in the benchmark's own folder.
    QDir().mkpath(root().path() + QStringLiteral("/home/Documents"));
    QDir().mkpath(root().path() + QStringLiteral("/tmp"));
    qputenv("HOME", (root().path() + QStringLiteral("/home")).toUtf8());
    qputenv("TMPDIR", (root().path() + QStringLiteral("/tmp")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (root().path() + QStringLiteral("/home/.config")).toUtf8());
    QDir().mkpath(root().path() + QStringLiteral("/usr/bin"));
    QFile::link(QStringLiteral(STANDIN_OSASCRIPT), root().path() + QStringLiteral("/usr/bin/osascript"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
