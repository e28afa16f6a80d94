// Sockets on 127.0.0.1 that stand in for an origin: one that listens, or one that refuses.
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

LoopbackSocket bind_loopback(int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof local;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), size) != 0 ||
        (backlog > 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("no socket on 127.0.0.1");
    }
    return LoopbackSocket{fd, ntohs(local.sin_port)};
}
