// A stand-in suite in a temporary folder, and the host program run against
// it: what the end-to-end tests stand on.
#pragma once

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <sys/types.h>

class StandinSuite
{
public:
    enum Servers { WithServers, WithoutServers };

    explicit StandinSuite(Servers servers = WithServers)
    {
        QStringList args{dir.path()};
        if (servers == WithoutServers)
            args << QStringLiteral("--no-servers");
        QProcess layout;
        layout.start(QStringLiteral(TIVRA_STANDIN_ROOT_SCRIPT), args);
        layout.waitForFinished();
        ok = dir.isValid() && layout.exitStatus() == QProcess::NormalExit && layout.exitCode() == 0;
        QDir(dir.path()).mkpath(QStringLiteral("home/Documents"));
        QDir(dir.path()).mkpath(QStringLiteral("tmp"));
    }

    ~StandinSuite() { killServers(); }

    bool isValid() const { return ok; }
    QString root() const { return dir.path(); }
    QString home() const { return dir.path() + QStringLiteral("/home"); }
    QString stateDir() const { return dir.path() + QStringLiteral("/standin"); }
    QString logFolder() const { return home() + QStringLiteral("/Documents/Kelno/Log/Tivra_Suite"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KELNO_STANDIN_ROOT"), root());
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("TMPDIR"), dir.path() + QStringLiteral("/tmp"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path() + QStringLiteral("/tmp"));
        env.insert(QStringLiteral("KELNO_STANDIN_LOG_LEVEL"), QStringLiteral("7"));
        env.insert(QStringLiteral("KELNO_STANDIN_LOG_ECHO"), QStringLiteral("1"));
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }

    // One more variable for the programs run against this suite.
    void setEnvironment(const QString &name, const QString &value) { extra.insert(name, value); }

    void setControl(const QString &name, const QByteArray &value) const
    {
        QDir().mkpath(stateDir() + QStringLiteral("/control"));
        QFile f(stateDir() + QStringLiteral("/control/") + name);
        if (f.open(QIODevice::WriteOnly))
            f.write(value);
    }

    // Every line of the add-in's log files, oldest file first.
    QStringList logLines() const
    {
        QStringList lines;
        QDir folder(logFolder());
        const QStringList files = folder.entryList({QStringLiteral("ExcelSupport-*.log")}, QDir::Files,
                                                   QDir::Name);
        for (const QString &name : files) {
            QFile f(folder.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                lines += QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        }
        return lines;
    }

    // Lines of the add-in's module at that level whose message is exactly
    // that text.
    int countLogLines(int level, const QString &message) const
    {
        int n = 0;
        const QStringList lines = logLines();
        for (const QString &line : lines)
            if (isLine(line, level, message))
                ++n;
        return n;
    }

    // Lines read "<stamp> [<level>] <module>: <message>".
    static bool isLine(const QString &line, int level, const QString &message)
    {
        return line.endsWith(QStringLiteral("[%1] tivraSuite/excelIntf: ").arg(level) + message);
    }

    QStringList workbookPictures() const
    {
        return QDir(stateDir() + QStringLiteral("/excel/workbook"))
            .entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    }

    // Runs the host program with these commands; its standard output.
    QString runHost(const QStringList &commands, int timeoutMs = 120000) const
    {
        QProcess host;
        host.setProcessEnvironment(environment());
        QStringList args;
        for (const QString &c : commands)
            args << QStringLiteral("-c") << c;
        host.start(QStringLiteral(TIVRA_HOST), args);
        host.waitForFinished(timeoutMs);
        return QString::fromUtf8(host.readAllStandardOutput());
    }

    // Processes started from the stand-in root: its servers.
    QList<pid_t> processesUnderRoot(const QString &nameContains = QString()) const
    {
        QList<pid_t> pids;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
        for (const QString &e : entries) {
            bool numeric = false;
            const pid_t pid = e.toInt(&numeric);
            if (!numeric)
                continue;
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(e));
            if (!cmdline.open(QIODevice::ReadOnly))
                continue;
            const QString first = QString::fromLocal8Bit(cmdline.readAll().split('\0').value(0));
            if (first.startsWith(root()) && first.contains(nameContains))
                pids << pid;
        }
        return pids;
    }

    // The suite's servers, by the process ids they recorded: each holds a
    // lock on its pid file in the suite's private run folder for as long as
    // it lives, and the lock names its holder.
    QList<pid_t> serverPids(const QString &nameContains = QString()) const
    {
        QList<pid_t> pids;
        const QString run = stateDir() + QStringLiteral("/run");
        const QStringList files = QDir(run).entryList({QStringLiteral("*.pid")}, QDir::Files);
        for (const QString &name : files) {
            if (!name.contains(nameContains))
                continue;
            const int fd = ::open(QFile::encodeName(run + QLatin1Char('/') + name).constData(),
                                  O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                continue;
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0)
                pids << fl.l_pid;
            ::close(fd);
        }
        return pids;
    }

    // Stops the servers this suite's sessions started (all, or those whose
    // service name holds `nameContains`).
    void killServers(const QString &nameContains = QString()) const
    {
        const QList<pid_t> pids = serverPids(nameContains);
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
    }

private:
    QTemporaryDir dir;
    bool ok = false;
    QMap<QString, QString> extra;
};
