// Test helpers: capture what a routine writes to a descriptor, and a connected socket pair.
#include "support/capture.hpp"

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The code under test writes its trace lines to descriptor 0. Should the test run start with
// it closed, a socket of a test could be given that number; /dev/null takes it first.
const bool console_kept = [] {
    if (fcntl(0, F_GETFD) == -1)
        open("/dev/null", O_RDONLY);
    return true;
}();

} // namespace

std::string capture(const std::function<void(int)>& routine) {
    FILE* file = tmpfile();
    if (file == nullptr)
        throw std::runtime_error("tmpfile");
    int fd = fileno(file);
    routine(fd);
    lseek(fd, 0, SEEK_SET);
    std::string bytes = read_to_end(fd);
    fclose(file);
    return bytes;
}

SocketPair make_socket_pair() {
    SocketPair pair{};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair.end) != 0)
        throw std::runtime_error("socketpair");
    return pair;
}

void close_pair(SocketPair pair) {
    close(pair.end[0]);
    close(pair.end[1]);
}

void send_bytes(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw std::runtime_error("write");
        done += static_cast<size_t>(n);
    }
}

std::string read_to_end(int fd) {
    std::string bytes;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<size_t>(n));
    return bytes;
}
