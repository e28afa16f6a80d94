// The loop refusal: the proxy's own port on this machine, and a request line whose next hop,
// read as this proxy reads a target, is this machine again.
#include "connection/loop_guard.hpp"
#include "connection/request_line.hpp"

#include "connection/context.hpp"
#include "connection/line_reader.hpp"
#include "support/socket_pair.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t OWN_PORT = 8080;
// Another proxy on this machine, the target of the requests below.
const std::string OTHER = "127.0.0.1:8081";

struct Checked {
    bool loops;
    std::string left; // what the client's socket still held behind the request line's first read
};

// The line as the parser reads it from a client that has sent these bytes, and the loop check on
// what it found; ended: the client has also ended its stream.
Checked check(const std::string& sent, bool ended = true) {
    SocketPair pair = make_socket_pair();
    send_bytes(pair.end[1], sent);
    if (ended)
        shutdown(pair.end[1], SHUT_WR);
    Settings settings{};
    settings.listening_port = OWN_PORT;
    ConnectionContext connection;
    begin_context(&connection, {0, pair.end[0], -1, 0, &settings, nullptr});
    Outcome parsed = parse_request_line(&connection);
    EXPECT_FALSE(parsed.over) << sent;
    Checked checked{!parsed.over && guard_loop(&connection).over, ""};
    shutdown(pair.end[1], SHUT_WR);
    checked.left = read_to_end(pair.end[0]);
    close_pair(pair);
    return checked;
}

bool loops(const std::string& sent) {
    return check(sent).loops;
}

// Every IPv4 address of this machine's interfaces.
std::vector<std::string> interface_addresses() {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return found;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        found.emplace_back(inet_ntop(AF_INET, &address->sin_addr, text, sizeof text));
    }
    freeifaddrs(list);
    return found;
}

TEST(LoopsBack, RefusesItsOwnPortOnThisMachineOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"GET http://127.0.0.1:8080/ HTTP/1.0\r\n", true},
        {"GET http://0.0.0.0:8080/ HTTP/1.0\r\n", true},
        {"GET http://127.0.0.5:8080\r\n", true},
        {"GET /localhost:+8080/ HTTP/1.0\r\n", true},
        {"GET http://127.0.0.1:73616/ HTTP/1.0\r\n", true},
        // A datagram socket binds to these, but no listener answers there.
        {"GET http://224.0.0.1:8080/ HTTP/1.0\r\n", false},
        {"GET http://239.255.255.250:8080/ HTTP/1.0\r\n", false},
        {"GET http://255.255.255.255:8080/ HTTP/1.0\r\n", false},
    };
    for (const auto& [line, loop] : cases)
        EXPECT_EQ(loops(line), loop) << line;
}

// The next hop skips every leading slash and reads the port as a signed number that keeps its
// low 16 bits, so each of these names 127.0.0.1 (or another address here) and port 8082.
TEST(LoopsBack, SeesTheNextHopInEverySpellingOfThisMachine) {
    std::vector<std::string> hosts = {"127.0.0.1", "127.1.2.3",  "127.1",   "2130706433",
                                      "0x7f.1",    "0177.0.0.1", "0.0.0.0", "0",
                                      "localhost", "LocalHost"};
    for (const std::string& address : interface_addresses())
        hosts.push_back(address);
    const char* ports[] = {"8082", "+8082", "-57454", "0008082", "73618"};
    const char* forms[] = {"GET http://", "GET /"};
    for (const char* form : forms)
        for (const std::string& host : hosts)
            for (const char* port : ports)
                for (int slashes = 1; slashes <= 3; ++slashes) {
                    std::string line = form + OTHER;
                    line.append(static_cast<size_t>(slashes), '/').append(host + ":");
                    line.append(port).append("/x HTTP/1.0\r\n");
                    EXPECT_TRUE(loops(line)) << line;
                }
}

TEST(LoopsBack, LetsThroughWhatTheNextHopSendsNowhereOrElsewhere) {
    const std::string paths[] = {
        "/a/b HTTP/1.0\r\n",
        // No port, or port 0 as the next hop reads it: it connects nowhere here.
        "/127.0.0.1/x HTTP/1.0\r\n",
        "/localhost:/x HTTP/1.0\r\n",
        "/127.0.0.1:0/x HTTP/1.0\r\n",
        "/127.0.0.1:65536/x HTTP/1.0\r\n",
        "/127.0.0.1:-65536/ HTTP/1.0\r\n",
        "/127.0.0.1:x/ HTTP/1.0\r\n",
        // A blank behind the colon ends the authority: no port text.
        "/127.0.0.1: 8080/x HTTP/1.0\r\n",
        // The host of the next hop is not this machine, or is no host at all.
        "/224.0.0.1:80/ HTTP/1.0\r\n",
        "/192.0.2.1:8080/ HTTP/1.0\r\n",
        "/nosuch.invalid:8080/ HTTP/1.0\r\n",
        "/http://127.0.0.1:8080/ HTTP/1.0\r\n",
        // Only the first segment is the next hop's target.
        "/a/127.0.0.1:8080/ HTTP/1.0\r\n",
        "?127.0.0.1:8080/ HTTP/1.0\r\n",
        "/a?127.0.0.1:8080/ HTTP/1.0\r\n",
        "#127.0.0.1:8080/ HTTP/1.0\r\n",
        " HTTP/1.0\r\n",
        "\r\n",
        // A first segment that ends within the bytes read, with a long path behind it.
        "/a/" + std::string(70, 'p') + " HTTP/1.0\r\n",
    };
    for (const std::string& path : paths) {
        std::string line = "GET http://" + OTHER;
        line += path;
        EXPECT_FALSE(loops(line)) << line;
    }
    // A target elsewhere is never a loop, whatever its path says.
    EXPECT_FALSE(loops("GET http://192.0.2.1:8080/127.0.0.1:8080/ HTTP/1.0\r\n"));
}

// Where the bytes read end inside the next hop's target, the rest of the request line that has
// arrived tells it, and stays where it is for the header loop; a next hop that is not this
// machine is not affected.
TEST(LoopsBack, ReadsTheNextHopOnIntoTheRestOfTheLineThatHasArrived) {
    const std::pair<std::string, bool> cases[] = {
        {"/" + std::string(60, '/') + "127.0.0.1:8080/ HTTP/1.0\r\n", true},
        {"/127." + std::string(60, '0') + "1:8080/ HTTP/1.0\r\n", true},
        {"/127.0.0.1:" + std::string(60, '0') + "8080/ HTTP/1.0\r\n", true},
        {"/" + std::string(60, '/') + "localhost:8080?x HTTP/1.0\r\n", true},
        // A long first segment is a host without a port, or none that is here.
        {"/" + std::string(70, 'p') + " HTTP/1.0\r\n", false},
        {"/" + std::string(70, 'p') + "/x HTTP/1.0\r\n", false},
        {"/" + std::string(70, 'p') + "?q=127.0.0.1:8080 HTTP/1.0\r\n", false},
        {"/" + std::string(60, '/') + "192.0.2.1:8080/ HTTP/1.0\r\n", false},
        {"/127.0.0.1:" + std::string(60, '0') + "/ HTTP/1.0\r\n", false},
    };
    for (const auto& [path, loop] : cases) {
        SCOPED_TRACE(path);
        std::string line = "GET http://" + OTHER;
        line.append(path).append("Host: h\r\n\r\n");
        Checked checked = check(line);
        EXPECT_EQ(checked.loops, loop);
        EXPECT_EQ(checked.left, line.substr(LINE_SIZE - 1));
        EXPECT_FALSE(loops("GET http://192.0.2.1:8080" + path));
    }
}

// The next hop's target must end within the request line's first NEXT_HOP_LINE_SIZE - 1 bytes,
// among the bytes that have arrived with the first read: no wait for more, and a NUL would cut
// the line. Otherwise what follows could name this machine.
TEST(LoopsBack, CountsANextHopThatEndsPastWhatItCanSeeAsALoop) {
    const std::string head = "GET http://" + OTHER + "/";
    // The blank behind the segment is the last byte that the check sees.
    const size_t longest = static_cast<size_t>(NEXT_HOP_LINE_SIZE) - 2 - head.size();
    EXPECT_FALSE(loops(head + std::string(longest, 'p') + " HTTP/1.0\r\n"));
    EXPECT_TRUE(loops(head + std::string(longest + 1, 'p') + " HTTP/1.0\r\n"));
    EXPECT_TRUE(
        loops(head + std::string(NEXT_HOP_LINE_SIZE, '/') + "127.0.0.1:8080/ HTTP/1.0\r\n"));
    const std::string unfinished = head + std::string(90, 'p');
    Checked checked = check(unfinished, false);
    EXPECT_TRUE(checked.loops);
    EXPECT_EQ(checked.left, unfinished.substr(LINE_SIZE - 1));
    EXPECT_TRUE(loops(head + std::string(80, 'p') + std::string(1, '\0') + "p HTTP/1.0\r\n"));
    // Ended by the stream, the rest looks no different from one that has not arrived yet.
    EXPECT_TRUE(loops(head + std::string(90, 'p')));
}

} // namespace
