/*
 * Sleeps to an absolute point on the monotonic clock.
 */
#include "core/phase/monotonic_clock.h"

#include <cerrno>

void sleep_until_nanoseconds(int64_t when) {
    const timespec due{static_cast<time_t>(when / NANOSECONDS_PER_SECOND),
                       static_cast<long>(when % NANOSECONDS_PER_SECOND)};
    // Absolute time, so retrying after EINTR keeps the original wake-up point.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}
