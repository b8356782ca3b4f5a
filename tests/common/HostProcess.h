// The host program driven one command at a time through its standard input,
// for sessions where the test changes the world between calls.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <functional>

#include "StandinSuite.h"

class HostProcess
{
public:
    // `prepare` may set what the process starts with (its working folder,
    // what its child does before it runs the host).
    explicit HostProcess(const StandinSuite &suite, const std::function<void(QProcess &)> &prepare = {})
    {
        process.setProcessEnvironment(suite.environment());
        if (prepare)
            prepare(process);
        process.start(QStringLiteral(TIVRA_HOST), QStringList());
        process.waitForStarted();
    }

    ~HostProcess()
    {
        if (process.state() != QProcess::NotRunning) {
            process.closeWriteChannel();
            if (!process.waitForFinished(60000))
                process.kill();
            process.waitForFinished();
        }
    }

    // Sends one command and waits for its "name(...) = N" line; returns N,
    // or INT_MIN when none came, having said why: the host ended (how), or
    // it did not answer in time, with the last of what it wrote.
    int call(const QString &command, int timeoutMs = 60000)
    {
        send(command);
        return result(timeoutMs);
    }

    // The two halves of call(), for several hosts at work at once.
    void send(const QString &command) { process.write(command.toUtf8() + '\n'); }

    int result(int timeoutMs = 60000)
    {
        static const QRegularExpression resultLine(QStringLiteral("^[A-Za-z]+\\(.*\\) = (-?\\d+)"));
        QElapsedTimer t;
        t.start();
        for (;;) {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                output += line + QLatin1Char('\n');
                const QRegularExpressionMatch m = resultLine.match(line);
                if (m.hasMatch())
                    return m.captured(1).toInt();
            }
            if (process.state() == QProcess::NotRunning || t.elapsed() >= timeoutMs)
                break;
            process.waitForReadyRead(100);
        }
        sayWhyNoAnswer();
        return INT_MIN;
    }

    // Ends the session; the host's error output (where the stand-in log
    // system echoes every line). A host that does not end in time is killed
    // after saying where its threads wait, so that its exit reads as a
    // crash rather than as the clean exit a running process reports.
    QString finish()
    {
        process.write("quit\n");
        process.closeWriteChannel();
        if (!process.waitForFinished(60000)) {
            qWarning("the host did not end within a minute of quit; it is killed.%s", qPrintable(threads()));
            process.kill();
            process.waitForFinished();
        }
        output += QString::fromUtf8(process.readAllStandardOutput());
        return QString::fromUtf8(process.readAllStandardError());
    }

    QProcess process;
    QString output;

private:
    // Leaves the error output to whoever reads it later (a test's own
    // count of the log lines echoed there).
    void sayWhyNoAnswer()
    {
        QString how;
        if (process.state() != QProcess::NotRunning)
            how = QStringLiteral("the host gave no answer in time");
        else if (process.exitStatus() == QProcess::CrashExit)
            how = QStringLiteral("the host was ended by a signal");
        else
            how = QStringLiteral("the host exited with status %1").arg(process.exitCode());
        process.setReadChannel(QProcess::StandardError);
        const QByteArray errors = process.peek(1 << 20);
        process.setReadChannel(QProcess::StandardOutput);
        qWarning("%s; the last of its output:\n%s\nthe last of its error output:\n%s%s", qPrintable(how),
                 qPrintable(output.right(2000)), errors.right(8000).constData(), qPrintable(threads()));
    }

    // For a host that hangs: each of its threads by name, with its state
    // and where in the kernel it waits.
    QString threads() const
    {
        if (process.state() == QProcess::NotRunning)
            return QString();
        const QString task = QStringLiteral("/proc/%1/task").arg(process.processId());
        QString list = QStringLiteral("\nits threads:");
        const QStringList ids = QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &id : ids) {
            const auto read = [&](const char *name) {
                QFile f(task + QLatin1Char('/') + id + QLatin1Char('/') + QLatin1String(name));
                return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.read(4096)).trimmed() : QString();
            };
            const QString stat = read("stat");
            const qsizetype nameEnd = stat.lastIndexOf(QLatin1Char(')'));
            list += QStringLiteral("\n  %1 %2 state %3 waits in %4").arg(id, read("comm"), stat.mid(nameEnd + 2, 1),
                                                                         read("wchan"));
        }
        return list;
    }
};
