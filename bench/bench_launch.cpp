// How long starting a program takes from a host that holds a lot of memory:
// the system launcher stand-in beside a bare posix_spawn and a fork+exec of
// the same tiny program, all from this one process holding 2 GiB of touched
// memory. Prints the median of each and the ratios.
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "KelnoMacSystem.h"

extern char **environ;

namespace {
using Clock = std::chrono::steady_clock;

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
} // namespace

int main(int argc, char **argv)
{
    const char *program = BENCH_TINY_PROGRAM;
    const size_t gib = argc > 1 ? size_t(std::atoi(argv[1])) : 2;
    const int runs = 40;

    const size_t bytes = gib << 30;
    auto *memory = static_cast<char *>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (memory == MAP_FAILED) {
        std::perror("mmap");
        return 1;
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

    std::printf("host memory touched:        %zu GiB\n", gib);
    std::printf("program:                    %s (%d starts each, median)\n", program, runs);
    std::printf("osalLunchProgram:           %10.1f us\n", viaLauncher);
    std::printf("posix_spawn:                %10.1f us\n", viaSpawn);
    std::printf("fork + exec (for contrast): %10.1f us\n", viaFork);
    std::printf("osalLunchProgram / posix_spawn: %.2f\n", viaLauncher / viaSpawn);
    std::printf("fork / posix_spawn:             %.2f\n", viaFork / viaSpawn);
    if (failures)
        std::printf("failed starts: %d\n", failures);
    munmap(memory, bytes);
    return failures ? 1 : 0;
}
