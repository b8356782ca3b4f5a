// One program that the stand-in suite installs under every launchable
// application's name: it notes that it was started, and how, and exits.
#include <QByteArray>
#include <QDir>
#include <QFile>

#include "StandinRoot.h"

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const QString folder = standin::stateDir();
    QDir().mkpath(folder);
    // "<argv[0]>\t<argument>..." in one write, so lines of programs started
    // together never interleave.
    QByteArray line = argc > 0 ? QByteArray(argv[0]) : QByteArray();
    for (int i = 1; i < argc; ++i)
        line += '\t' + QByteArray(argv[i]);
    line += '\n';
    const QByteArray file = QFile::encodeName(folder + QStringLiteral("/launched.log"));
    const int fd = ::open(file.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    const bool whole = ::write(fd, line.constData(), size_t(line.size())) == line.size();
    ::close(fd);
    return whole ? 0 : 1;
}
