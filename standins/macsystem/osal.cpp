#include "KelnoMacSystem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "Portable.h"
#include "StandinRoot.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The program runs on after we return; someone must collect its exit status
// or it lingers as a zombie of the host. A small detached thread waits for
// it, which keeps the host's own child handling untouched.
void *reap(void *arg)
{
    const pid_t pid = pid_t(reinterpret_cast<intptr_t>(arg));
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

void reapInBackground(pid_t pid)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attr, reap, reinterpret_cast<void *>(intptr_t(pid))) != 0) {
        // No thread to spare: the status is collected later, or by nobody.
    }
    pthread_attr_destroy(&attr);
}

// posix_spawn shares the host's memory until the exec instead of copying its
// page tables, which matters in a host that holds gigabytes.
int spawn(const char *file, char *const argv[], pid_t *pid)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // The program owes nothing to the host's signal set-up or its process
    // group: a Ctrl-C aimed at the host leaves it running.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF
                                        | POSIX_SPAWN_SETPGROUP);
    const int rc = posix_spawn(pid, file, nullptr, &attr, argv, portable::environment());
    posix_spawnattr_destroy(&attr);
    return rc;
}

// The stand-in operating system sees the suite's install folders under the
// stand-in root; whatever is not there is looked up where it really is
// (the temporary folder, system programs).
QString resolve(const QString &literal)
{
    const QString mapped = standin::mapPath(literal);
    if (mapped != literal && !QFileInfo::exists(mapped) && QFileInfo::exists(literal))
        return literal;
    return mapped;
}

// A script names the suite's programs by their install paths, which the
// stand-in keeps under its root: the script's own shell is shown the suite
// there too, by rooting every word that starts with an install folder. Null
// when there is no stand-in root (or the script cannot be read), and the
// script then runs as it stands.
QByteArray scriptUnderRoot(const QByteArray &file)
{
    const QString root = standin::root();
    if (root.isEmpty())
        return QByteArray();
    QFile script(QFile::decodeName(file));
    if (!script.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray text = script.read(1 << 20);

    QByteArray escapedRoot;
    for (const char c : QFile::encodeName(QDir::cleanPath(root))) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-'))
            escapedRoot += '\\';
        escapedRoot += c;
    }
    static const char *const installFolders[] = {"/Applications/", "/Library/"};
    QByteArray rooted;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool wordStart = i == 0 || QByteArray(" \t\n;&|('\"=").contains(text.at(i - 1));
        if (wordStart) {
            for (const char *folder : installFolders) {
                if (text.mid(i).startsWith(folder)) {
                    rooted += escapedRoot;
                    break;
                }
            }
        }
        rooted += text.at(i);
    }
    return rooted;
}

// What the system was asked to start, for tests of callers whose programs
// leave no trace of their own: "<path as given>\t<result>" per line.
void journal(const QString &literal, int result)
{
    if (standin::root().isEmpty())
        return;
    QDir().mkpath(standin::stateDir());
    QFile f(standin::stateDir() + QStringLiteral("/osal-launches.log"));
    if (f.open(QIODevice::WriteOnly | QIODevice::Append))
        f.write(literal.toUtf8() + '\t' + QByteArray::number(result) + '\n');
}

} // namespace

int osalLunchProgram(const unsigned short *path)
{
    if (!path)
        return -EINVAL;
    qsizetype length = 0;
    while (path[length])
        ++length;
    if (length == 0)
        return -ENOENT;
    const QString literal = QString::fromUtf16(reinterpret_cast<const char16_t *>(path), length);
    QByteArray file = QFile::encodeName(resolve(literal));

    char *argv[] = {file.data(), nullptr};
    pid_t pid = 0;
    int rc = spawn(file.constData(), argv, &pid);
    if (rc == ENOEXEC) {
        // A script without an interpreter line, run the way execvp does.
        char shell[] = "/bin/sh";
        QByteArray text = scriptUnderRoot(file);
        char dashC[] = "-c";
        char *shellArgv[] = {shell, file.data(), nullptr};
        char *rootedArgv[] = {shell, dashC, text.data(), file.data(), nullptr};
        rc = spawn(shell, text.isNull() ? shellArgv : rootedArgv, &pid);
    }
    if (rc != 0) {
        journal(literal, -rc);
        return -rc;
    }
    reapInBackground(pid);
    journal(literal, 0);
    return 0;
}
