// The volume lookup as the number of Volumes entries before the match grows,
// the string conversion by length, and a paste that ends quietly (the cost
// of running the script interpreter once).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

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

void BM_RootPathOnStartupVolume(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(getRootPath(QStringLiteral("/usr/bin")));
}
BENCHMARK(BM_RootPathOnStartupVolume);

// readdir order is not creation order, so the match lies somewhere among
// the entries; the figure is for a Volumes folder of that many entries.
void BM_RootPathOnOtherVolume(benchmark::State &state)
{
    layOutVolumes(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(getRootPath(QStringLiteral("/proc/self/status")));
    state.counters["entries"] = double(state.range(0) + 1);
}
BENCHMARK(BM_RootPathOnOtherVolume)->Arg(0)->Arg(15)->Arg(63);

void BM_StringConversion(benchmark::State &state)
{
    const QString text(int(state.range(0)), QLatin1Char('x'));
    NSAutoreleasePool *pool = cocoa::autoreleasePoolNew();
    NSString *s = cocoa::stringWithCharacters(reinterpret_cast<const char16_t *>(text.utf16()),
                                              cocoa::UInteger(text.size()));
    for (auto _ : state)
        benchmark::DoNotOptimize(NSStringToQString(s));
    cocoa::autoreleasePoolDrain(pool);
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_StringConversion)->Arg(16)->Arg(1024)->Arg(65536);

void BM_PasteWithoutSpreadsheet(benchmark::State &state)
{
    for (auto _ : state)
        pastePictureCallback();
}
BENCHMARK(BM_PasteWithoutSpreadsheet)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("KELNO_STANDIN_ROOT", root().path().toUtf8());
    QDir().mkpath(root().path() + QStringLiteral("/usr/bin"));
    QFile::link(QStringLiteral(STANDIN_OSASCRIPT), root().path() + QStringLiteral("/usr/bin/osascript"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
