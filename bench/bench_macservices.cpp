// The volume lookup as the number of Volumes entries before the match grows,
// beside a path on the startup volume; the string conversion by length,
// beside 16 characters; and a paste that ends quietly (the cost of running
// the script interpreter once), which has no reference of its own.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <string>

#include "Table.h"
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

} // namespace

int main(int argc, char **argv)
{
    qputenv("KELNO_STANDIN_ROOT", root().path().toUtf8());
    QDir().mkpath(root().path() + QStringLiteral("/usr/bin"));
    QFile::link(QStringLiteral(STANDIN_OSASCRIPT), root().path() + QStringLiteral("/usr/bin/osascript"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
