// The host program driven one command at a time through its standard input,
// for sessions where the test changes the world between calls.
#pragma once

#include <QElapsedTimer>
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
    // or INT_MIN when none came.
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
        while (t.elapsed() < timeoutMs) {
            while (process.canReadLine()) {
                const QString line = QString::fromUtf8(process.readLine()).trimmed();
                output += line + QLatin1Char('\n');
                const QRegularExpressionMatch m = resultLine.match(line);
                if (m.hasMatch())
                    return m.captured(1).toInt();
            }
            process.waitForReadyRead(100);
        }
        return INT_MIN;
    }

    // Ends the session; the host's error output (where the stand-in log
    // system echoes every line).
    QString finish()
    {
        process.write("quit\n");
        process.closeWriteChannel();
        process.waitForFinished(60000);
        output += QString::fromUtf8(process.readAllStandardOutput());
        return QString::fromUtf8(process.readAllStandardError());
    }

    QProcess process;
    QString output;
};
