// The monotonic clock in milliseconds, which the deadlines of a connection's waits are kept in.
#pragma once

#include <time.h>

inline long now_ms() {
    constexpr long MS_PER_SECOND = 1000;
    constexpr long NS_PER_MS = 1000L * 1000;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * MS_PER_SECOND + now.tv_nsec / NS_PER_MS;
}
