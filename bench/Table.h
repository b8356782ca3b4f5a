// What every benchmark here reports, and how scripts/bench.sh reads it.
//
// A benchmark is a Google Benchmark function named "<benchmark>" or
// "<benchmark>/<case>". It measures each figure beside its reference in the
// same run and puts both in the run's counters, which the JSON output
// carries: tableRow() below names them so that the table reader needs no
// code of its own for any benchmark. Counters whose names hold no " | " are
// shown in the JSON and the console only.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// One row of the table: the counter "<figure> | <reference>" holds the
// figure, the counter "<reference>" the reference.
inline void tableRow(benchmark::State &state, const std::string &figure, double value,
                     const std::string &reference, double referenceValue)
{
    state.counters[figure + " | " + reference] = value;
    state.counters[reference] = referenceValue;
}

// A row whose figure has no reference.
inline void tableRow(benchmark::State &state, const std::string &figure, double value)
{
    state.counters[figure + " | -"] = value;
}

// The median and the 99th percentile of a run's samples (zero for none).
struct Percentiles
{
    double p50 = 0;
    double p99 = 0;
};

inline Percentiles percentiles(std::vector<double> samples)
{
    if (samples.empty())
        return {};
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// The table has two sections, named by the benchmarks' labels
// (state.SetLabel): the product's own cost, each figure beside a reference
// that leaves the product out, and the figures measured with the stand-ins,
// which are mostly theirs.
inline const char *const kProductSection = "the product's own cost";
inline const char *const kStandinSection = "with the stand-ins";

struct SideBySide
{
    double figureNs = 0;
    double referenceNs = 0;
};

// Mean nanoseconds per call of each, timed in alternating blocks of `block`
// calls, one pair of blocks per iteration of the state, so that load from
// elsewhere on the machine falls on both alike and the clock's own cost is
// spread over a block.
template <typename Figure, typename Reference>
SideBySide sideBySide(benchmark::State &state, int block, Figure figure, Reference reference)
{
    using Clock = std::chrono::steady_clock;
    Clock::duration figureTime{}, referenceTime{};
    std::int64_t calls = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < block; ++i)
            figure();
        const auto t1 = Clock::now();
        for (int i = 0; i < block; ++i)
            reference();
        const auto t2 = Clock::now();
        figureTime += t1 - t0;
        referenceTime += t2 - t1;
        calls += block;
    }
    if (calls == 0)
        return {};
    return {std::chrono::duration<double, std::nano>(figureTime).count() / double(calls),
            std::chrono::duration<double, std::nano>(referenceTime).count() / double(calls)};
}
