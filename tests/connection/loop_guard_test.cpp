// The loop refusal: the proxy's own port on this machine, and a path that names this machine.
#include "connection/loop_guard.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

namespace {

constexpr uint16_t OWN_PORT = 8080;

struct LoopCase {
    const char* address; // the target
    uint16_t port;
    const char* path; // behind "GET http://target"; empty for a target without a path
    bool loops;
};

TEST(LoopsBack, RefusesOnlyWhatWouldComeBackToThisMachine) {
    const LoopCase cases[] = {
        {"127.0.0.1", OWN_PORT, "/ HTTP/1.0\r\n", true},
        {"0.0.0.0", OWN_PORT, "/ HTTP/1.0\r\n", true},
        {"127.0.0.5", OWN_PORT, "", true},
        // A datagram socket binds to these, but no listener answers there.
        {"224.0.0.1", OWN_PORT, "/ HTTP/1.0\r\n", false},
        {"239.255.255.250", OWN_PORT, "/ HTTP/1.0\r\n", false},
        {"255.255.255.255", OWN_PORT, "/ HTTP/1.0\r\n", false},
        // Another port on this machine, with a first path segment host:port of this machine.
        {"127.0.0.1", 8081, "/127.0.0.1:8080/x HTTP/1.0\r\n", true},
        {"127.0.0.1", 8081, "/localhost:1/127.0.0.1:8081/ HTTP/1.0\r\n", true},
        {"127.0.0.1", 8081, "/0.0.0.0:80 HTTP/1.0\r\n", true},
        {"127.0.0.1", 8081, "/127.0.0.1/x HTTP/1.0\r\n", false},
        {"127.0.0.1", 8081, "/localhost:/x HTTP/1.0\r\n", false},
        {"127.0.0.1", 8081, "/a/127.0.0.1:8080/ HTTP/1.0\r\n", false},
        {"127.0.0.1", 8081, "/224.0.0.1:80/ HTTP/1.0\r\n", false},
        {"127.0.0.1", 8081, "", false},
        // A target elsewhere is never a loop, whatever its path says.
        {"192.0.2.1", OWN_PORT, "/127.0.0.1:8080/ HTTP/1.0\r\n", false},
    };
    for (const LoopCase& c : cases) {
        std::string head = std::string("GET http://") + c.address + ":" + std::to_string(c.port);
        std::string line = head + c.path;
        RequestTarget target{};
        target.server_address = inet_addr(c.address);
        target.server_port = htons(c.port);
        target.root_path = c.path[0] != '/';
        target.path_start = static_cast<int>(head.size());
        EXPECT_EQ(loops_back(line.c_str(), target, OWN_PORT), c.loops) << line;
    }
}

} // namespace
