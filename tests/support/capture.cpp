// Test helper: capture what a routine writes to a descriptor.
#include "support/capture.hpp"

#include "support/socket_pair.hpp"

#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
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
