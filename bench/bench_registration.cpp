// An instance's registration in capture.ini and its withdrawal, as the
// product does them (the lock, the checks, the records found in the bytes,
// the rewrite that changes places with the old file and then makes sure
// nobody wrote meanwhile), beside the same two rewrites done by hand: read
// the file, write the new content to a temporary file, fsync it, exchange
// the two names, remove the old file. Each with 0, 100 KB and nearly 1 MiB
// (what a record more still fits in) of other applications' records; the
// product and the hand in folders of their own, in alternating blocks, each
// first in every other turn. The figures are the medians of the blocks: a
// flush of the file system now and then takes many times its usual time,
// whichever side it falls on.
//
// Usage: bench_registration [cycles per block] [Google Benchmark flags] (2)
#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <sys/resource.h>
#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Table.h"
#include "base/SharedFile.h"
#include "intf/CaptureIni.h"
#include "intf/Registration.h"

namespace {

int cyclesPerBlock = 2;

QByteArray othersRecords(qint64 bytes)
{
    QByteArray records;
    const qint64 recordSize = 44;
    records.reserve(qsizetype(bytes));
    for (int i = 0; records.size() + recordSize <= bytes; ++i)
        records += QStringLiteral("{%1-0000-4000-8000-000000000000},PPT;").arg(i, 8, 16, QLatin1Char('0')).toLatin1();
    return records;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The hand's rewrite: nothing checked that need not be for the job, and
// one buffer for every read (a fresh one each time would fault its memory
// in at every cycle, and hide what the product's allocations cost).
bool rewriteByHand(int folder, const QByteArray &next, QByteArray &content)
{
    const int in = ::openat(folder, "capture.ini", O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    qint64 got = 0;
    for (ssize_t n; (n = ::read(in, content.data() + got, size_t(content.size() - got))) > 0;)
        got += n;
    ::close(in);
    benchmark::DoNotOptimize(content.data());
    const int out = ::openat(folder, ".capture.ini.hand", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0)
        return false;
    bool ok = ::write(out, next.constData(), size_t(next.size())) == next.size() && ::fsync(out) == 0;
    ok = ::close(out) == 0 && ok;
    ok = ok && ::renameat2(folder, ".capture.ini.hand", folder, "capture.ini", RENAME_EXCHANGE) == 0;
    ::unlinkat(folder, ".capture.ini.hand", 0);
    return ok;
}

struct Case
{
    QTemporaryDir product;
    QTemporaryDir hand;
    int handFolder = -1;
    QByteArray others;
    QByteArray registered;
    QByteArray readBuffer{qsizetype(2 * 1024 * 1024), Qt::Uninitialized};
    bool failed = false;

    explicit Case(qint64 bytes) : others(othersRecords(bytes))
    {
        registered = others + "{6f1c0d2e-8a4b-4c3d-9e5f-0123456789ab},EXCEL;";
        failed = !product.isValid() || !hand.isValid()
            || !writeFile(product.path() + QStringLiteral("/capture.ini"), others)
            || !writeFile(hand.path() + QStringLiteral("/capture.ini"), others);
        handFolder = ::open(QFile::encodeName(hand.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        failed = failed || handFolder < 0;
    }
    ~Case()
    {
        if (handFolder >= 0)
            ::close(handFolder);
    }

    // An instance's whole part, from the folder's opening on.
    void productCycle()
    {
        const QString office = QStringLiteral("EXCEL");
        capture_ini::Registration registration(product.path(), QUuid::createUuid().toString(),
                                               capture_ini::Registration::Timing());
        registration.registerInstance(office);
        failed = failed || !registration.isRegistered();
        registration.withdraw(office);
        failed = failed || registration.isRegistered();
    }

    void handCycle()
    {
        failed = failed || !rewriteByHand(handFolder, registered, readBuffer)
            || !rewriteByHand(handFolder, others, readBuffer);
    }
};

void BM_Registration(benchmark::State &state)
{
    state.SetLabel(kProductSection);
    Case c(state.range(0));
    if (c.failed) {
        state.SkipWithError("the capture folders could not be laid out");
        return;
    }
    using Clock = std::chrono::steady_clock;
    std::vector<double> productUs, handUs, productFaults, handFaults;
    const auto minorFaults = [] {
        struct rusage usage;
        ::getrusage(RUSAGE_SELF, &usage);
        return double(usage.ru_minflt);
    };
    const auto block = [&](const std::function<void()> &cycle, std::vector<double> &into, std::vector<double> &faults) {
        const double f0 = minorFaults();
        const auto t0 = Clock::now();
        for (int i = 0; i < cyclesPerBlock; ++i)
            cycle();
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / cyclesPerBlock);
        faults.push_back((minorFaults() - f0) / cyclesPerBlock);
    };
    bool productFirst = true;
    for (auto _ : state) {
        if (productFirst)
            block([&] { c.productCycle(); }, productUs, productFaults);
        block([&] { c.handCycle(); }, handUs, handFaults);
        if (!productFirst)
            block([&] { c.productCycle(); }, productUs, productFaults);
        productFirst = !productFirst;
    }
    if (c.failed) {
        state.SkipWithError("a registration or withdrawal did not go through");
        return;
    }
    const std::string others = state.range(0) == 0 ? std::string("no")
        : state.range(0) < 512 * 1024               ? std::to_string(state.range(0) / 1024) + " KB of"
                                                     : std::string("1 MiB of");
    tableRow(state, "register + withdraw, " + others + " others' records, p50 (us)", percentiles(productUs).p50,
             "by hand: read, temporary file, fsync, exchange, p50 (us)", percentiles(handUs).p50);
    const auto mean = [](const std::vector<double> &v) {
        double sum = 0;
        for (double x : v)
            sum += x;
        return v.empty() ? 0.0 : sum / double(v.size());
    };
    tableRow(state, "register + withdraw, " + others + " others' records, minor faults a cycle, mean",
             mean(productFaults), "by hand, minor faults a cycle, mean", mean(handFaults));
}
BENCHMARK(BM_Registration)
    ->Name("registration")
    ->Arg(0)
    ->Arg(100 * 1024)
    ->Arg(1024 * 1024 - 64)
    ->Iterations(80)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc > 1)
        cyclesPerBlock = std::max(1, std::atoi(argv[1]));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
