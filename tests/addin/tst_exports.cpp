// The library's dynamic symbol table holds exactly the names of its export
// list, each as the kind the list says; the data manager's meta tables are
// the product's, and the suite's data manager library only uses them.
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTest>

namespace {

struct ExportList
{
    // name -> "function" or "data"
    QMap<QString, QString> kinds;
    // group heading -> names under it
    QMap<QString, QStringList> groups;
};

ExportList readExportList()
{
    ExportList list;
    QFile f(QStringLiteral(TIVRA_EXPORT_LIST));
    if (!f.open(QIODevice::ReadOnly))
        return list;
    QString group;
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    for (QString line : lines) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const QStringList f2 = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (f2.size() == 2) {
            list.kinds.insert(f2.at(1), f2.at(0));
            list.groups[group] << f2.at(1);
        }
    }
    return list;
}

// name -> nm's type letter, of the dynamic symbols nm lists with `options`.
QMap<QString, QString> dynamicSymbols(const QString &library, const QStringList &options)
{
    QProcess nm;
    nm.start(QStringLiteral("nm"), QStringList{QStringLiteral("-D")} + options + QStringList{library});
    if (!nm.waitForFinished() || nm.exitCode() != 0)
        return {};
    QMap<QString, QString> symbols;
    const QStringList lines =
        QString::fromUtf8(nm.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList f = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (f.size() < 2)
            continue;
        const QString type = f.at(f.size() - 2);
        // Absolute symbols are the linker's own section markers.
        if (type == QLatin1String("A"))
            continue;
        // Lower case is a local symbol (u, v and w aside: unique and weak
        // globals). The linker keeps a few in the table, copies of what a
        // library the product links exports too (std::shared_ptr's type
        // information, which QtNetwork exports); nothing outside binds to them.
        if (type.size() == 1 && type.at(0).isLower() && !QStringLiteral("uvw").contains(type))
            continue;
        symbols.insert(f.last().section(QLatin1Char('@'), 0, 0), type);
    }
    return symbols;
}

const QString kDataManagerGroup = QStringLiteral("data manager meta tables");

} // namespace

class tst_exports : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void exportsExactlyItsList();
    void dataManagerMetaTablesAreTheProducts();
    void carriesItsSoname();
};

void tst_exports::exportsExactlyItsList()
{
    const ExportList list = readExportList();
    QVERIFY(!list.kinds.isEmpty());
    const QMap<QString, QString> exported =
        dynamicSymbols(QStringLiteral(TIVRA_LIBRARY), {QStringLiteral("--defined-only")});
    QVERIFY(!exported.isEmpty());

    const QSet<QString> expected(list.kinds.keyBegin(), list.kinds.keyEnd());
    const QSet<QString> actual(exported.keyBegin(), exported.keyEnd());
    QCOMPARE(QStringList((actual - expected).values()), QStringList());
    QCOMPARE(QStringList((expected - actual).values()), QStringList());

    // Data are data (initialised, zeroed or a weak object such as a vtable)
    // and functions are code.
    for (auto it = list.kinds.cbegin(); it != list.kinds.cend(); ++it) {
        const QString type = exported.value(it.key());
        const bool ok = it.value() == QLatin1String("function")
            ? type == QLatin1String("T")
            : QStringList{QStringLiteral("D"), QStringLiteral("B"), QStringLiteral("V"), QStringLiteral("R")}
                  .contains(type);
        QVERIFY2(ok, qPrintable(it.key() + QLatin1Char(' ') + type + QLatin1String(" is not a ") + it.value()));
    }
}

void tst_exports::dataManagerMetaTablesAreTheProducts()
{
    const QStringList group = readExportList().groups.value(kDataManagerGroup);
    // The meta object, the vtable and all 24 signals at least.
    QVERIFY(group.size() >= 26);
    QVERIFY(group.contains(QStringLiteral("_ZN16TivraDataManager16staticMetaObjectE")));
    QVERIFY(group.contains(QStringLiteral("_ZN16TivraDataManager22languageSettingChangedE7QString")));
    QVERIFY(group.contains(QStringLiteral("_ZN16TivraDataManager21pasteImg2ActiveOfficeE7QString")));

    const QMap<QString, QString> defined =
        dynamicSymbols(QStringLiteral(TIVRA_DATA_MANAGER_LIBRARY), {QStringLiteral("--defined-only")});
    const QMap<QString, QString> undefined =
        dynamicSymbols(QStringLiteral(TIVRA_DATA_MANAGER_LIBRARY), {QStringLiteral("--undefined-only")});
    QVERIFY(!defined.isEmpty());
    for (const QString &name : group)
        QVERIFY2(!defined.contains(name), qPrintable(name + QLatin1String(" is defined by the data manager's library")));
    // What the stand-in uses of them it leaves to the product.
    QVERIFY(undefined.contains(QStringLiteral("_ZTV16TivraDataManager")));
    QVERIFY(undefined.contains(QStringLiteral("_ZN16TivraDataManager22languageSettingChangedE7QString")));
    QVERIFY(undefined.contains(QStringLiteral("_ZN16TivraDataManager21pasteImg2ActiveOfficeE7QString")));
}

void tst_exports::carriesItsSoname()
{
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral(TIVRA_LIBRARY)});
    QVERIFY(readelf.waitForFinished());
    QVERIFY(QString::fromUtf8(readelf.readAllStandardOutput()).contains(QStringLiteral("[libTivraExcelIntf.so.1]")));
    QVERIFY(QFileInfo(QStringLiteral(TIVRA_LIBRARY)).fileName().endsWith(QStringLiteral(".so.1.0.0")));
}

QTEST_APPLESS_MAIN(tst_exports)
#include "tst_exports.moc"
