#include "core/phase/send_pacing.h"

#include <algorithm>

#include "core/phase/monotonic_clock.h"
#include "core/phase/receive_nap.h"
#include "core/run_config.h"

SendPacer::SendPacer(int32_t block_size, int64_t credit_bytes)
    : rate_(run_config.rate_bits_per_second) {
    if (rate_ <= 0) {
        return;
    }
    block_bits_ = int64_t{block_size} * 8;
    sent_bits_ = -credit_bytes * 8;
    most_behind_ = std::max(PACING_BURST_BLOCKS * pacing_due_nanoseconds(block_bits_, rate_),
                            PACING_CATCH_UP_NANOSECONDS);
    half_block_ = pacing_due_nanoseconds(block_bits_, rate_) / 2;
    start_ = monotonic_nanoseconds();
    last_turn_ = start_ - half_block_;
    // Sleeps that end within a few microseconds of their time, not fifty later.
    tighten_timer_slack();
}

int pacing_blocks_due(int64_t sent_bits, int64_t block_bits, int64_t rate, int64_t elapsed,
                      int most) {
    int due = 1;
    while (due < most &&
           pacing_due_nanoseconds(sent_bits + (due + 1) * block_bits, rate) <= elapsed) {
        ++due;
    }
    return due;
}

int SendPacer::wait_for_blocks(int most, const PhaseDeadline& deadline) {
    if (rate_ <= 0) {
        return most;
    }
    if (!past_deadline_) {
        const int64_t now = wait(&deadline);
        if (now >= 0 && now < deadline.at()) {
            if (half_block_ >= PACING_SHORTEST_GAP_NANOSECONDS) {
                return 1;
            }
            return pacing_blocks_due(sent_bits_, block_bits_, rate_, now - start_,
                                     std::min(most, PACING_BURST_BLOCKS));
        }
        // Past the deadline, woken late for a block due before it or found so: what is owed
        // goes now. -1: the next turn falls after the deadline, and nothing is owed.
        past_deadline_ = true;
        keeping_up_ = keeping_up_ && now >= 0;
        if (keeping_up_ && deadline.at() - scheduled_turn() > most_behind_) {
            // Asleep for longer than a phase may catch up: the rest is given up.
            start_ += deadline.at() - most_behind_ - scheduled_turn();
        }
    }
    if (!keeping_up_ || scheduled_turn() > deadline.at()) {
        return 0;
    }
    return pacing_blocks_due(sent_bits_, block_bits_, rate_, deadline.at() - start_, most);
}

void SendPacer::wait_for_final_block() {
    wait(nullptr);
}

int64_t SendPacer::wait(const PhaseDeadline* deadline) {
    if (rate_ <= 0) {
        return 0;
    }
    const int64_t earned = sent_bits_ + block_bits_;
    int64_t now = monotonic_nanoseconds();
    if (deadline != nullptr) {
        if (now >= deadline->at()) {
            return now;
        }
        keeping_up_ = now - scheduled_turn() <= PACING_MOST_LATE_NANOSECONDS;
    }
    if (now - (start_ + pacing_due_nanoseconds(earned, rate_)) > most_behind_) {
        // Too far behind to catch up: what lies beyond is given up.
        start_ = now - most_behind_ - pacing_due_nanoseconds(earned, rate_);
    }
    int64_t due = start_ + pacing_due_nanoseconds(earned, rate_);
    if (half_block_ >= PACING_SHORTEST_GAP_NANOSECONDS) {
        // Behind, blocks go at twice the rate until the phase is back on schedule.
        due = std::max(due, std::max(last_turn_, now - PACING_MOST_LATE_NANOSECONDS) + half_block_);
    }
    if (deadline != nullptr && due > deadline->at()) {
        // The phase ends first: wake at its end, with nothing to send.
        sleep_until_nanoseconds(deadline->at());
        return -1;
    }
    if (now < due) {
        sleep_until_nanoseconds(due);
        now = monotonic_nanoseconds();
    }
    last_turn_ = due;
    return now;
}
