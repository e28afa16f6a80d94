// A request that the proxy answers itself instead of serving it, and the one place that sends it.
#include "connection/refusal.hpp"

#include "output/error_page.hpp"

int answer_refusal(int client_socket, const Refusal& refusal) {
    int code = static_cast<int>(refusal.status);
    if (refusal.message != nullptr)
        send_error_page(client_socket, code, refusal.message, refusal.detail);
    return code;
}
