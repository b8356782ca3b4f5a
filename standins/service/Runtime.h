// Where connectors and servers meet: a private folder of sockets and pid
// files, and the checks on both ends of a connection.
#pragma once

#include <QString>

#include <sys/types.h>

namespace Nexora::runtime {

// standin::stateDir() + "/run"; read at every call, like the stand-in root.
QString runDir();
QString socketPath(const QString &serviceName);
QString pidFilePath(const QString &serviceName);
QString serverLogPath(const QString &serviceName);

// A service name becomes a file name in the run folder.
bool checkServiceName(const QString &serviceName, QString *error);

// Creates the folder (mode 0700) when missing. Refuses a folder that is a
// symbolic link, belongs to another user or is open to group or others:
// whoever can write there can stand in for a server.
bool ensurePrivateDir(const QString &path, QString *error);

// A socket path must fit sockaddr_un::sun_path with its terminating zero.
bool checkSocketPath(const QString &path, QString *error);

// Non-blocking connect. The descriptor, or -1 with errno-like *err.
int connectSocket(const QString &path, int *err);

// Whether the peer of a connected local socket runs as this user.
bool peerIsSameUser(int fd, QString *error);

// The process that holds the pid file's lock, or 0 when none does: a live
// server, perhaps one still starting up.
pid_t lockHolder(const QString &pidFile);

// The lock a server holds on its pid file for its whole life; the kernel
// drops it when the process ends, however it ends.
class PidLock
{
public:
    enum Result { Acquired, HeldByOther, Failed };
    PidLock() = default;
    ~PidLock();
    PidLock(const PidLock &) = delete;
    PidLock &operator=(const PidLock &) = delete;

    Result acquire(const QString &path, QString *error);
    // Removes the file, then lets go of the lock.
    void release();

private:
    int fd = -1;
    QString filePath;
};

} // namespace Nexora::runtime
