// The stop's notice: whoever decides first, the worker with a whole request line or the stop,
// decides for both, and a connection turned away is refused without a word to its client.
#include "connection/stop_notice.hpp"

#include "connection/context.hpp"
#include "connection/request_line.hpp"
#include "connection/request_target.hpp"
#include "support/socket_pair.hpp"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(StopNotice, TheFirstToDecideDecidesForBoth) {
    StopNotice claimed_first{-1, {}};
    await_request_line(&claimed_first, 7);
    EXPECT_EQ(claimed_first.wake_fd, 7);
    EXPECT_TRUE(claim_request(&claimed_first));
    EXPECT_TRUE(settle_at_stop(&claimed_first));

    StopNotice settled_first{-1, {}};
    await_request_line(&settled_first, 7);
    EXPECT_FALSE(settle_at_stop(&settled_first));
    EXPECT_FALSE(claim_request(&settled_first));

    // A connection that waited for its slot through the stop's start is served whatever comes.
    StopNotice held{7, {}};
    serve_whatever_comes(&held);
    EXPECT_EQ(held.wake_fd, -1);
    EXPECT_TRUE(settle_at_stop(&held));
    EXPECT_TRUE(claim_request(&held));

    EXPECT_TRUE(claim_request(nullptr));
}

// The worker and the stop race; each notice is decided one way, and both see that way.
TEST(StopNotice, ARaceEndsTheSameWayForBothSides) {
    constexpr int ROUNDS = 2000;
    std::vector<StopNotice> notices(ROUNDS);
    for (StopNotice& notice : notices)
        await_request_line(&notice, -1);
    std::vector<int> claimed(ROUNDS), settled(ROUNDS);
    std::thread worker([&] {
        for (int i = 0; i < ROUNDS; ++i)
            claimed[i] = claim_request(&notices[i]) ? 1 : 0;
    });
    for (int i = 0; i < ROUNDS; ++i)
        settled[i] = settle_at_stop(&notices[i]) ? 1 : 0;
    worker.join();
    for (int i = 0; i < ROUNDS; ++i)
        EXPECT_EQ(claimed[i], settled[i]) << i;
}

struct Turned {
    int status;
    bool silent;       // the refusal tells the client nothing
    std::string reply; // what the client received
};

// Parses what was sent on a connection whose notice has the given state and wake.
Turned parse_with(const std::string& sent, StopNotice* notice) {
    SocketPair pair = make_socket_pair();
    send_bytes(pair.end[1], sent);
    ConnectionContext connection;
    begin_context(&connection, {0, pair.end[0], -1, 0, nullptr, notice});
    Outcome outcome = parse_request_line(&connection);
    Turned turned{static_cast<int>(outcome.status), outcome.message == nullptr, ""};
    if (outcome.over)
        turned.status = answer_refusal(pair.end[0], outcome);
    close(pair.end[0]);
    turned.reply = read_to_end(pair.end[1]);
    close(pair.end[1]);
    return turned;
}

TEST(ParseRequestLine, AConnectionTurnedAwayIsToldNothing) {
    int wake[2];
    ASSERT_EQ(pipe(wake), 0);
    close(wake[1]);
    const std::string whole = "GET http://127.0.0.1:81/ HTTP/1.0\r\n";
    // Woken while the line is not whole, or settled by the stop before the claim.
    StopNotice woken{-1, {}};
    await_request_line(&woken, wake[0]);
    Turned partial = parse_with("GET http://127.0.0.1", &woken);
    EXPECT_EQ(partial.status, 400);
    EXPECT_TRUE(partial.silent);
    EXPECT_EQ(partial.reply, "");

    StopNotice settled{-1, {}};
    await_request_line(&settled, -1);
    settle_at_stop(&settled);
    Turned late = parse_with(whole, &settled);
    EXPECT_EQ(late.status, 400);
    EXPECT_TRUE(late.silent);
    EXPECT_EQ(late.reply, "");

    // A whole line that is there goes on, although the stop has woken the wait.
    StopNotice claimed{-1, {}};
    await_request_line(&claimed, wake[0]);
    EXPECT_EQ(parse_with(whole, &claimed).status, 200);
    EXPECT_TRUE(settle_at_stop(&claimed));
    close(wake[0]);
}

} // namespace
