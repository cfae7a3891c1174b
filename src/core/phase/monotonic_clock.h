// The one clock phases are timed and scheduled on.
#pragma once

#include <cstdint>
#include <ctime>

constexpr int64_t NANOSECONDS_PER_SECOND = 1000000000;

// Monotonic, so a wall-clock step during a phase cannot distort a rate or a schedule.
inline int64_t monotonic_nanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * NANOSECONDS_PER_SECOND + now.tv_nsec;
}

// Sleeps until when on the monotonic clock, whatever signals come meanwhile.
void sleep_until_nanoseconds(int64_t when);
