// Plays a client or a server that runs as another user (nobody), for the
// tests of the peer checks. Must be started as root.
//   peer_helper connect SOCKET HEX  connects, sends the bytes, exits 0 when
//                                   the server hangs up without a word, 1
//                                   when it answers, 2 when it cannot connect
//   peer_helper listen SOCKET       binds as root, listens as nobody, says
//                                   "listening" and waits to be killed
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

bool becomeNobody()
{
    return ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

std::string fromHex(const char *hex)
{
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 64;
    const std::string mode = argv[1];
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (std::strlen(argv[2]) >= sizeof addr.sun_path)
        return 64;
    std::strcpy(addr.sun_path, argv[2]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);

    if (mode == "connect" && argc == 4) {
        const std::string bytes = fromHex(argv[3]);
        if (!becomeNobody())
            return 3;
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return 2;
        // The server may have hung up already; that is no signal to die of.
        // Ignored for the whole process, since macOS has no MSG_NOSIGNAL.
        std::signal(SIGPIPE, SIG_IGN);
        if (::send(fd, bytes.data(), bytes.size(), 0) < 0)
            return 0;
        char buf[64];
        return ::read(fd, buf, sizeof buf) > 0 ? 1 : 0;
    }
    if (mode == "listen") {
        // A client sees the credentials of whoever called listen().
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            return 2;
        if (!becomeNobody() || ::listen(fd, 4) != 0)
            return 3;
        std::puts("listening");
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
    return 64;
}
