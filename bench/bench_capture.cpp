// What the add-in adds to a capture request: captureDocCam through the
// loaded add-in (entry point, bridge, the capture connector's proxy),
// beside the service library's sendAndWaitIntReply (message 0x1000, empty
// payload, service 0x8009) called straight on a session of the same kind:
// a LocalConnector for "PptDocCamCaptureDialogServer" with a proxy offering
// version 100, living in a thread of its own with an event loop, called
// from the host thread, as the add-in's connector is. Both reach the same
// stand-in capture server, which answers 0 (cancelled), so nothing is
// pasted. The two alternate in blocks, so that load from elsewhere on the
// machine falls on both alike.
//
// Usage: bench_capture [requests of each kind] [Google Benchmark flags]   (5000)
#include "KelnoService.h"

#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "AddInSuite.h"
#include "Table.h"

namespace {

using Clock = std::chrono::steady_clock;

double microsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

class CaptureProxy : public Nexora::BaseProxy
{
public:
    CaptureProxy() : BaseProxy(0x8009) {}
    QList<unsigned int> getSupportedProtocolVersionList() override { return {100}; }
};

// Tells the first outcome of the session's start.
class StartListener : public Nexora::LocalConnectorEventListener
{
public:
    explicit StartListener(std::promise<bool> &outcome) : started(outcome) {}
    void launchAndConnectTimeout(Nexora::LocalConnector *) override { tell(false); }
    void sessionHelloedAndReady(Nexora::LocalConnector *) override { tell(true); }
    void sessionHelloFailed(Nexora::LocalConnector *, qint32) override { tell(false); }
    void sessionClosed(Nexora::LocalConnector *) override { tell(false); }

private:
    void tell(bool ready)
    {
        if (!told)
            started.set_value(ready);
        told = true;
    }
    std::promise<bool> &started;
    bool told = false;
};

// The session the reference requests go through, made, served and torn
// down by a thread of its own.
class DirectSession
{
public:
    // False when the session did not come up within the connect time-out.
    bool start()
    {
        std::future<bool> ready = started.get_future();
        thread.reset(QThread::create([this] {
            CaptureProxy capture;
            Nexora::LocalConnector connector(
                QStringLiteral("/Library/Application Support/Kelno/apps/PptDocCamCaptureDialog.app/Contents/"
                               "MacOS/PptDocCamCaptureDialog"),
                QStringLiteral("PptDocCamCaptureDialogServer"), false);
            connector.addProxy(&capture);
            StartListener listener(started);
            connector.registerEventListener(&listener);
            proxy = &capture;
            connector.startLaunchAndConnect();
            QEventLoop loop;
            loop.exec();
            proxy = nullptr;
            connector.unregisterEventListener(&listener);
            connector.shutdown();
        }));
        thread->start();
        return ready.wait_for(std::chrono::seconds(30)) == std::future_status::ready && ready.get();
    }

    int request() { return proxy->sendAndWaitIntReply(0x1000, QByteArray()); }

    ~DirectSession()
    {
        if (!thread)
            return;
        thread->quit();
        thread->wait();
    }

private:
    std::promise<bool> started;
    std::unique_ptr<QThread> thread;
    // Set by the session's thread before the session can come up; read
    // only after it has.
    CaptureProxy *proxy = nullptr;
};

int requests = 5000;

void capture(benchmark::State &state)
{
    addin_suite::Suite suite;
    if (!suite.layOut("bench_capture") || !suite.setControl("capture-answer", "0")) {
        state.SkipWithError("could not lay out the stand-in suite");
        return;
    }
    addin_suite::OpenAddIn a;
    if (const char *why = a.loadAndOpen()) {
        state.SkipWithError(why);
        return;
    }

    // Until the add-in's capture session is up, a request is answered
    // without reaching the server.
    const std::string served = suite.stateDir() + "/capture-requests.log";
    const auto waitStart = Clock::now();
    const long before = addin_suite::lineCount(served);
    while (addin_suite::lineCount(served) == before) {
        a.capture();
        if (microsSince(waitStart) > 30e6) {
            state.SkipWithError("the capture server never answered the add-in");
            return;
        }
        ::usleep(2000);
    }
    DirectSession direct;
    if (!direct.start()) {
        state.SkipWithError("the direct session did not come up");
        return;
    }

    std::vector<double> entryUs, directUs;
    entryUs.reserve(size_t(requests));
    directUs.reserve(size_t(requests));
    const long servedBefore = addin_suite::lineCount(served);
    const int blocks = 20;
    const int perBlock = std::max(1, requests / blocks);
    bool answeredCancelled = true;
    for (int b = 0; b < blocks + 2; ++b) {
        const bool warmUp = b < 2;
        for (int i = 0; i < perBlock; ++i) {
            const auto t0 = Clock::now();
            a.capture();
            if (!warmUp)
                entryUs.push_back(microsSince(t0));
        }
        for (int i = 0; i < perBlock; ++i) {
            const auto t0 = Clock::now();
            answeredCancelled = direct.request() == 0 && answeredCancelled;
            if (!warmUp)
                directUs.push_back(microsSince(t0));
        }
    }
    const long reached = addin_suite::lineCount(served) - servedBefore;
    const long expected = 2L * (blocks + 2) * perBlock;
    if (!answeredCancelled || reached != expected) {
        state.SkipWithError(("of " + std::to_string(expected) + " requests " + std::to_string(reached)
                             + " reached the server" + (answeredCancelled ? "" : ", and not all were answered 0"))
                                .c_str());
        return;
    }
    const Percentiles entry = percentiles(entryUs), plain = percentiles(directUs);
    state.counters["requests of each kind"] = double(entryUs.size());
    tableRow(state, "captureDocCam p50 (us)", entry.p50, "sendAndWaitIntReply p50 (us)", plain.p50);
    tableRow(state, "captureDocCam p99 (us)", entry.p99, "sendAndWaitIntReply p99 (us)", plain.p99);
}

void BM_Capture(benchmark::State &state)
{
    state.SetLabel(kProductSection);
    for (auto _ : state)
        capture(state);
}
BENCHMARK(BM_Capture)->Name("capture")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        requests = std::max(100, std::atoi(argv[1]));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
