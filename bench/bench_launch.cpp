// How long starting a program takes from a host that holds a lot of memory:
// the system launcher stand-in and a fork+exec of the same tiny program,
// each beside a bare posix_spawn, all from this one process holding 2 GiB of
// touched memory. Median of 40 starts each.
//
// Usage: bench_launch [GiB] [Google Benchmark flags]   (2)
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Table.h"
#include "KelnoMacSystem.h"

extern char **environ;

namespace {
using Clock = std::chrono::steady_clock;

size_t gib = 2;

double medianMicros(int runs, const std::function<void()> &start)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        start();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void launch(benchmark::State &state)
{
    const char *program = BENCH_TINY_PROGRAM;
    const int runs = 40;
    const size_t bytes = gib << 30;
    auto *memory = static_cast<char *>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (memory == MAP_FAILED) {
        state.SkipWithError("cannot map the host's memory");
        return;
    }
    // Touched page by page, so the host really holds it.
    for (size_t i = 0; i < bytes; i += 4096)
        memory[i] = char(i);

    const QString path = QString::fromLocal8Bit(program);
    std::vector<unsigned short> utf16(path.utf16(), path.utf16() + path.size());
    utf16.push_back(0);

    int failures = 0;
    const double viaLauncher = medianMicros(runs, [&] {
        if (osalLunchProgram(utf16.data()) < 0)
            ++failures;
    });
    std::vector<pid_t> children;
    const double viaSpawn = medianMicros(runs, [&] {
        pid_t pid = 0;
        char *args[] = {const_cast<char *>(program), nullptr};
        if (posix_spawn(&pid, program, nullptr, nullptr, args, environ) == 0)
            children.push_back(pid);
        else
            ++failures;
    });
    const double viaFork = medianMicros(runs, [&] {
        const pid_t pid = fork();
        if (pid == 0) {
            execl(program, program, static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid > 0)
            children.push_back(pid);
        else
            ++failures;
    });
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    munmap(memory, bytes);

    if (failures) {
        state.SkipWithError((std::to_string(failures) + " starts failed").c_str());
        return;
    }
    const std::string host = ", " + std::to_string(gib) + " GiB host (us)";
    tableRow(state, "osalLunchProgram" + host, viaLauncher, "posix_spawn (us)", viaSpawn);
    tableRow(state, "fork + exec" + host, viaFork, "posix_spawn (us)", viaSpawn);
}

void BM_Launch(benchmark::State &state)
{
    state.SetLabel(kStandinSection);
    for (auto _ : state)
        launch(state);
}
BENCHMARK(BM_Launch)->Name("launch")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        gib = size_t(std::max(1, std::atoi(argv[1])));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
