// What an open add-in costs while nothing happens: the add-in loaded with
// dlopen and opened against the stand-in suite (its folders watched, as it
// runs), then left alone with its folders quiet; the wake-ups of every
// thread of the process over the measured interval, each beside a plain
// thread that sleeps to the polling thread's deadlines (every 500 ms and
// every 1000 ms) and does the same stat() at each.
//
// The threads are told apart by the names they carry: the host (the main
// thread, which sleeps through the interval), the add-in's event thread
// ("TivraEventThread", cut to 15 characters by the system) and polling
// thread ("TivraPolling"); any other thread is listed under its own name.
//
// Usage: bench_idle [seconds] [Google Benchmark flags]   (30)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "AddInSuite.h"
#include "Table.h"
#include "ThreadFigures.h"

namespace {

using namespace thread_figures;

double seconds = 30.0;

std::string role(int tid, const std::string &name)
{
    if (tid == int(::getpid()))
        return "host thread";
    if (name == std::string("TivraEventThread").substr(0, 15))
        return "event thread";
    if (name == "TivraPolling")
        return "polling thread";
    return "other thread \"" + name + "\"";
}

void idle(benchmark::State &state)
{
    if (!available()) {
        state.SkipWithError("no /proc/self/task on this system: no figures per thread");
        return;
    }
    addin_suite::Suite suite;
    if (!suite.layOut("bench_idle")) {
        state.SkipWithError("could not lay out the stand-in suite");
        return;
    }
    addin_suite::OpenAddIn a;
    if (const char *why = a.loadAndOpen()) {
        state.SkipWithError(why);
        return;
    }

    std::atomic<bool> stop{false};
    std::atomic<int> referenceTid{0};
    const std::string probe = suite.stateDir() + "/suite/ScreenCapture/absent.ini";
    std::thread reference(referenceThread, std::ref(stop), std::ref(referenceTid), probe);

    // Two seconds for the sessions to come up and the servers to settle,
    // then the measured interval.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::map<int, TaskFigures> before = snapshot();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::map<int, TaskFigures> after = snapshot();
    stop.store(true);
    reference.join();

    if (!before.count(referenceTid.load()) || !after.count(referenceTid.load())) {
        state.SkipWithError("the reference thread was missing from the measured interval");
        return;
    }
    const Rates plain = rates(before.at(referenceTid), after.at(referenceTid), seconds);
    bool event = false, polling = false;
    std::map<std::string, int> seen;
    for (const auto &[tid, t] : after) {
        if (tid == referenceTid.load())
            continue;
        std::string who = role(tid, t.name);
        // A thread takes its maker's name unless it is given one.
        if (seen[who]++ > 0)
            who += " (thread " + std::to_string(tid) + ")";
        if (!before.count(tid)) {
            state.counters[who + " (started during the interval)"] = 1;
            continue;
        }
        event = event || who == "event thread";
        polling = polling || who == "polling thread";
        const Rates r = rates(before.at(tid), t, seconds);
        tableRow(state, who + " wake-ups/s", r.wakeupsPerSecond, "plain thread wake-ups/s", plain.wakeupsPerSecond);
        if (who == "polling thread")
            tableRow(state, who + " cpu us/wake-up", r.cpuUsPerWakeup, "plain thread cpu us/wake-up",
                     plain.cpuUsPerWakeup);
        state.counters[who + " involuntary switches/s"] = double(t.involuntary - before.at(tid).involuntary) / seconds;
    }
    if (!event || !polling)
        state.SkipWithError("the event thread or the polling thread was not found by its name");
}

void BM_Idle(benchmark::State &state)
{
    state.SetLabel(kProductSection);
    for (auto _ : state)
        idle(state);
}
BENCHMARK(BM_Idle)->Name("idle")->Iterations(1)->Unit(benchmark::kSecond);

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
