// The script object of the stand-in Cocoa. It hands the script to the
// stand-in interpreter program, as osascript takes one: each line after its
// own "-e". Its exit status says whether the script failed; an error output
// in osascript's form ("0:12: execution error: <message> (<number>)") gives
// the error's message and number, any other error output is the message of
// an error numbered -2700.
//
// posix_spawn and a blocking wait: Cocoa's execution is synchronous as well.
//
// The spreadsheet is the host process itself, and answers Apple events on
// its main thread. A script run there has its events handled directly; one
// run on another thread (only reachable when the main-thread rule merely
// reports) is answered only when the main loop gets to it, and fails with
// the Apple-event time-out when it does not in time.
#include "Objects_p.h"

#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <memory>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Portable.h"
#include "StandinRoot.h"
#include "mac/CocoaLayer_p.h"

namespace {

// Cocoa's error numbers for an Apple event that failed, and for one that
// was not answered in time.
constexpr int genericScriptError = -2700;
constexpr int appleEventTimedOut = -1712;

// AppleScript's default wait for an answer.
constexpr int defaultAppleEventTimeoutMs = 120000;

struct Outcome
{
    bool failed = false;
    int number = 0;
    QString message;
};

Outcome failure(int number, const QString &message)
{
    return Outcome{true, number, message};
}

Outcome runInterpreter(const QString &source)
{
    const QByteArray program = QFile::encodeName(standin::mapPath(QStringLiteral("/usr/bin/osascript")));

    QList<QByteArray> arguments{QByteArrayLiteral("osascript")};
    const QStringList lines = source.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        arguments.append(QByteArrayLiteral("-e"));
        arguments.append(line.toUtf8());
    }
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int errorPipe[2];
    if (!portable::closeOnExecPipe(errorPipe))
        return failure(genericScriptError, QStringLiteral("The script could not be run: ") + qt_error_string(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv.data(), portable::environment());
    posix_spawn_file_actions_destroy(&actions);
    ::close(errorPipe[1]);
    if (spawned != 0) {
        ::close(errorPipe[0]);
        return failure(genericScriptError,
                       QStringLiteral("The script interpreter could not be started: ") + qt_error_string(spawned));
    }

    QByteArray errorOutput;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(errorPipe[0], buffer, sizeof buffer);
        if (n > 0)
            errorOutput.append(buffer, n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(errorPipe[0]);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return failure(genericScriptError, QStringLiteral("The script interpreter was lost: ") + qt_error_string(errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return Outcome{};

    QString message = QString::fromUtf8(errorOutput);
    while (message.endsWith(QLatin1Char('\n')))
        message.chop(1);
    if (message.isEmpty()) {
        message = WIFSIGNALED(status)
            ? QStringLiteral("The script interpreter was killed by signal %1.").arg(WTERMSIG(status))
            : QStringLiteral("The script interpreter ended with status %1.").arg(WEXITSTATUS(status));
    }
    static const QRegularExpression executionError(
        QStringLiteral("^\\d+:\\d+: execution error: (.*) \\((-?\\d+)\\)$"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = executionError.match(message);
    if (match.hasMatch())
        return failure(match.captured(2).toInt(), match.captured(1));
    return failure(genericScriptError, message);
}

std::chrono::milliseconds appleEventTimeout()
{
    QFile control(standin::controlDir() + QStringLiteral("/apple-event-timeout-ms"));
    if (!control.open(QIODevice::ReadOnly))
        return std::chrono::milliseconds(defaultAppleEventTimeoutMs);
    bool ok = false;
    const int ms = control.read(32).trimmed().toInt(&ok);
    return std::chrono::milliseconds(ok && ms >= 0 ? ms : defaultAppleEventTimeoutMs);
}

bool spreadsheetRunning()
{
    return QFile::exists(standin::excelDir() + QStringLiteral("/running"));
}

Outcome runScript(const QString &source)
{
    if (standin::onMainThread() || !spreadsheetRunning())
        return runInterpreter(source);
    auto outcome = std::make_shared<Outcome>();
    if (!standin::handOnMainLoop([outcome, source] { *outcome = runInterpreter(source); }, appleEventTimeout()))
        return failure(appleEventTimedOut, QStringLiteral("AppleEvent timed out."));
    return *outcome;
}

} // namespace

namespace cocoa {

NSAppleScript *appleScriptAlloc()
{
    standin::requireMainThread("[NSAppleScript alloc]");
    return new NSAppleScript;
}

NSAppleScript *appleScriptInitWithSource(NSAppleScript *script, NSString *source)
{
    standin::requireMainThread("[NSAppleScript initWithSource:]");
    if (!script)
        return nullptr;
    script->source = source ? source->text : QString();
    script->initialised = true;
    return script;
}

void appleScriptExecuteAndReturnError(NSAppleScript *script, NSDictionary **errorInfo)
{
    standin::requireMainThread("[NSAppleScript executeAndReturnError:]");
    if (!script || !script->initialised)
        return;
    const Outcome outcome = runScript(script->source);
    if (!outcome.failed || !errorInfo)
        return;
    auto *info = autoreleased(new NSDictionary);
    info->insert(QStringLiteral("NSAppleScriptErrorMessage"), new NSString(outcome.message));
    info->insert(QStringLiteral("NSAppleScriptErrorNumber"), new NSNumber(outcome.number));
    *errorInfo = info;
}

void appleScriptRelease(NSAppleScript *script)
{
    standin::requireMainThread("[NSAppleScript release]");
    if (script)
        script->release();
}

} // namespace cocoa
