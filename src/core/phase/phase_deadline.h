// When a sending phase ends: a point on the monotonic clock that the phase owns, so that
// phases of several roles or streams in one process end each at its own time.
#pragma once

#include <cstdint>

#include "core/phase/monotonic_clock.h"

// The default length of a sending phase, set by the build (build_defaults.h); the shortest
// and the longest one may be given.
extern const double PHASE_SECONDS;
constexpr double MIN_PHASE_SECONDS = 0.1;
constexpr int MAX_PHASE_SECONDS = 3600;

// The send loops look at it between blocks: one clock read (tens of nanoseconds through
// the vDSO) against a system call per block, and a phase never overruns by more than the
// block in hand, however slowly blocks go (a paced one, by the blocks its schedule earned
// before the deadline, when the sender ran again only after it: see SendPacer).
class PhaseDeadline {
   public:
    // Ends length_nanoseconds from now.
    explicit PhaseDeadline(int64_t length_nanoseconds)
        : at_(monotonic_nanoseconds() + length_nanoseconds) {}

    bool passed() const { return monotonic_nanoseconds() >= at_; }
    int64_t at() const { return at_; }

   private:
    int64_t at_;
};
