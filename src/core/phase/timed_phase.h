// One timed phase from its start to its figures: the clock every rate is taken from and,
// when figures are wanted, the watch beside it.
#pragma once

#include <cstdint>

#include "core/figures/phase_figures.h"
#include "core/phase/phase_progress.h"
#include "core/phase/phase_timer.h"
#include "core/phase/phase_watch.h"

class TimedPhase {
   public:
    // Starts now; the arguments are the watch's (phase_watch.h).
    TimedPhase(int32_t size, bool sending, const PhaseProgress* progress, int socket, bool tcp,
               int stream = 0)
        : watch_(size, sending, progress, socket, tcp, stream) {
        timer_start(timer_);
    }

    // The phase ended now, having moved bytes and datagrams: its ticks, FAILED_TICKS where
    // the connection's end cut it short (lost), which measured nothing.
    int64_t stop(int64_t bytes, int64_t datagrams, bool lost = false) {
        const int64_t ticks = lost ? FAILED_TICKS : timer_stop(timer_);
        watch_.end(bytes, datagrams);
        return ticks;
    }

    // What the rate is taken over: bytes in ticks less what --omit leaves out.
    KeptPart kept(int64_t bytes, int64_t ticks) const { return watch_.kept(bytes, ticks); }

    // stop, then kept.
    KeptPart end(int64_t bytes, int64_t datagrams, bool lost = false) {
        return kept(bytes, stop(bytes, datagrams, lost));
    }

    // After stop: the figures, once what a TCP sender sent is acknowledged.
    PhaseFigures finish() { return watch_.finish(); }

    const PhaseWatch& watch() const { return watch_; }

   private:
    PhaseWatch watch_;
    PhaseTimer timer_;
};
