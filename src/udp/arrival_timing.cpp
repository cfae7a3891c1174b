/*
 * Times a receiving phase from the kernel's arrival stamps of its numbered datagrams, or keeps the
 * record's ticks where they tell no span.
 */
#include "udp/arrival_timing.h"

#include "core/phase/phase_timer.h"

namespace {

int64_t ticks_of(double nanoseconds) {
    return static_cast<int64_t>(nanoseconds * TICKS_PER_SECOND / 1e9);
}

}  // namespace

int64_t arrival_ticks(const ArrivalSpan& arrivals, const PhaseWatch& watch, int64_t record_ticks) {
    if (arrivals.numbered < 2 || record_ticks == FAILED_TICKS ||
        arrivals.last_nanoseconds <= arrivals.first_nanoseconds) {
        return record_ticks;
    }
    if (watch.omitted()) {
        return ticks_of(
            static_cast<double>(arrivals.last_nanoseconds - watch.started_microseconds() * 1000));
    }
    // n arrivals span n - 1 gaps: 5 datagrams whose first and last arrive 4 ms apart give 4 ms × 5
    // / 4 = 5 ms.
    const auto gaps = static_cast<double>(arrivals.numbered - 1);
    return ticks_of(static_cast<double>(arrivals.last_nanoseconds - arrivals.first_nanoseconds) *
                    (gaps + 1) / gaps);
}
