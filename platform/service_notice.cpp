// Telling a service manager (systemd's Type=notify) that the proxy is ready or is stopping.
#include "platform/service_notice.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The socket's address and its size; 0 for a name that does not fit.
socklen_t socket_address(const char* name, sockaddr_un* address) {
    size_t length = strlen(name);
    if (length >= sizeof address->sun_path)
        return 0;
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, name, length);
    // An abstract name is its bytes alone, behind a zero byte in the place of the @.
    if (name[0] == '@')
        address->sun_path[0] = '\0';
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
}

} // namespace

int notify_service_manager(const char* state) {
    const char* name = getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0')
        return 0;
    sockaddr_un address{};
    socklen_t size = socket_address(name, &address);
    if (size == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    ssize_t sent = sendto(sock, state, strlen(state), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), size);
    int error = errno;
    close(sock);
    errno = error;
    return sent < 0 ? -1 : 0;
}
