// How a connection that has not yet sent a whole request line learns that the proxy is stopping,
// and the one decision, taken either by its worker or by the stop, whether its request goes on.
#include "connection/stop_notice.hpp"

namespace {

// Whoever moves the stage away from AWAITING_LINE first decides; the other one finds the result.
int decide(StopNotice* notice, int outcome) {
    int expected = AWAITING_LINE;
    if (notice->stage.compare_exchange_strong(expected, outcome, std::memory_order_acq_rel))
        return outcome;
    return expected;
}

} // namespace

// The hand-over (the busy flag's release store, or the thread's start) publishes both fields.
void await_request_line(StopNotice* notice, int wake_fd) {
    notice->wake_fd = wake_fd;
    notice->stage.store(AWAITING_LINE, std::memory_order_relaxed);
}

void serve_whatever_comes(StopNotice* notice) {
    notice->wake_fd = -1;
    notice->stage.store(IN_PROGRESS, std::memory_order_relaxed);
}

bool claim_request(StopNotice* notice) {
    return notice == nullptr || decide(notice, IN_PROGRESS) == IN_PROGRESS;
}

bool settle_at_stop(StopNotice* notice) {
    return decide(notice, TURNED_AWAY) == IN_PROGRESS;
}
