/*
 * Watches one phase beside its timer. The constructor records CPU, TCP and start snapshots. When
 * intervals or an omit period are set and counts are published, it also starts a signal-blocked
 * reporter thread. That thread waits on a condition variable until each boundary measured from the
 * start, reads the published counts and a TCP snapshot, and keeps and prints each interval half an
 * interval later. end stops and joins the thread, records CPU use and closes the last interval
 * from the final totals. finish adds TCP totals, congestion control and buffer sizes, then prints
 * that interval.
 */
#include "core/phase/phase_watch.h"

#include <chrono>
#include <cstdio>

#include "core/congestion_control.h"
#include "core/phase/phase_timer.h"
#include "core/quiet_thread.h"
#include "core/run_config.h"

namespace {

using Clock = std::chrono::steady_clock;

// steady_clock's epoch, so start_ plus an offset rebuilds the time point that watch_phase waits
// for.
int64_t now_microseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
        .count();
}

}  // namespace

PhaseWatch::PhaseWatch(int32_t size, bool sending, const PhaseProgress* progress, int socket,
                       bool tcp, int stream) {
    // Unwatched, figures_.watched stays false and no thread starts, so end and finish return at
    // once.
    if (!run_config.watch_phases) {
        return;
    }
    figures_.watched = true;
    figures_.sending = sending;
    figures_.tcp = tcp;
    progress_ = progress;
    socket_ = socket;
    label_ = make_interval_label(size, sending, stream);
    if (figures_.tcp) {
        tcp_start_ = read_tcp_snapshot(socket);
        tcp_last_ = tcp_start_;
    }
    cpu_start_ = read_cpu_sample();
    start_ = now_microseconds();
    if ((run_config.interval_microseconds <= 0 && run_config.omit_microseconds <= 0) ||
        progress == nullptr) {
        return;
    }
    // The thread uses this, so the destructor must join it; if the thread cannot start, reporter_
    // stays unjoinable and stop_reporting skips the join.
    start_quiet_thread(reporter_, [this] { watch_phase(); });
}

PhaseWatch::~PhaseWatch() {
    stop_reporting();
}

void PhaseWatch::watch_phase() {
    std::unique_lock hold(stop_lock_);
    const auto stopped_at = [&](int64_t offset) {
        const Clock::time_point due{std::chrono::microseconds(start_ + offset)};
        // True only once stop_reporting has set stopping_; the wait releases stop_lock_ while
        // asleep.
        return stop_signal_.wait_until(hold, due, [this] { return stopping_; });
    };
    const int64_t omit = run_config.omit_microseconds;
    bool omit_pending = omit > 0;
    // Waits until offset into the phase, taking the omitted part's totals on the way.
    const auto stopped_by = [&](int64_t offset) {
        // Example: omit 1.5 s, interval 1 s. The wait for 1.5 s first stops at the omit point,
        // takes the omitted totals, then returns at once.
        if (omit_pending && omit <= offset) {
            omit_pending = false;
            if (stopped_at(omit)) {
                return true;
            }
            figures_.omitted = OmittedPart{progress_->bytes.load(std::memory_order_relaxed),
                                           progress_->datagrams.load(std::memory_order_relaxed),
                                           now_microseconds() - start_};
        }
        return stopped_at(offset);
    };
    if (run_config.interval_microseconds > 0) {
        report_intervals(stopped_by);
    } else if (!stopped_by(omit)) {
        stop_signal_.wait(hold, [this] { return stopping_; });
    }
}

void PhaseWatch::report_intervals(const std::function<bool(int64_t)>& stopped_by) {
    const int64_t interval = run_config.interval_microseconds;
    // Boundaries count from start_, so a late wake-up never shifts later ones.
    for (int64_t boundary = interval;; boundary += interval) {
        if (stopped_by(boundary)) {
            return;
        }
        IntervalFigures closed =
            interval_until_now(progress_->bytes.load(std::memory_order_relaxed),
                               progress_->datagrams.load(std::memory_order_relaxed));
        const TcpSnapshot reading = figures_.tcp ? read_tcp_snapshot(socket_) : TcpSnapshot{};
        // Kept half an interval late: where the phase ends meanwhile (the peer's phases may
        // be longer or shorter than ours), its last interval takes this one in, rather than
        // a sliver of an interval closing the phase.
        if (stopped_by(boundary + interval / 2)) {
            return;
        }
        // tcp_last_ moves only with a kept interval, so a dropped reading never becomes the
        // baseline for the last interval's retransmits.
        if (figures_.tcp) {
            add_tcp_reading(closed, reading);
        }
        keep_interval(closed);
        print_interval(label_, closed, figures_.tcp && figures_.sending);
    }
}

IntervalFigures PhaseWatch::interval_until_now(int64_t bytes, int64_t datagrams) const {
    IntervalFigures interval;
    interval.start_microseconds =
        figures_.intervals.empty() ? 0 : figures_.intervals.back().end_microseconds;
    interval.end_microseconds = now_microseconds() - start_;
    interval.bytes = bytes - reported_bytes_;
    // On TCP datagrams stays empty, and keep_interval adds 0 for it.
    if (!figures_.tcp) {
        interval.datagrams = datagrams - reported_datagrams_;
    }
    return interval;
}

void PhaseWatch::keep_interval(const IntervalFigures& interval) {
    reported_bytes_ += interval.bytes;
    reported_datagrams_ += interval.datagrams.value_or(0);
    figures_.intervals.push_back(interval);
}

void PhaseWatch::add_tcp_reading(IntervalFigures& interval, const TcpSnapshot& reading) {
    interval.retransmits = retransmits_between(tcp_last_, reading);
    interval.rtt_ms = reading.rtt_ms;
    interval.cwnd_bytes = reading.cwnd_bytes;
    tcp_last_ = reading;
}

void PhaseWatch::stop_reporting() {
    // After the join reporter_ is unjoinable, so the destructor's call after end returns here.
    if (!reporter_.joinable()) {
        return;
    }
    {
        const std::lock_guard hold(stop_lock_);
        // Set under the lock so the waiting predicate cannot miss it.
        stopping_ = true;
    }
    stop_signal_.notify_one();
    reporter_.join();
}

void PhaseWatch::end(int64_t bytes, int64_t datagrams) {
    if (!figures_.watched || ended_) {
        return;
    }
    ended_ = true;
    stop_reporting();
    figures_.cpu = cpu_between(cpu_start_, read_cpu_sample());
    // The last interval runs from the last kept boundary to now, taking in the half interval held
    // back.
    if (run_config.interval_microseconds > 0) {
        keep_interval(interval_until_now(bytes, datagrams));
    }
}

KeptPart PhaseWatch::kept(int64_t bytes, int64_t ticks) const {
    // FAILED_TICKS passes through unchanged. Example: 2,000,000 omitted microseconds are 2048
    // ticks, so 10240 ticks keep 8192, less the omitted bytes.
    if (!figures_.omitted || ticks == FAILED_TICKS) {
        return {bytes, ticks};
    }
    const int64_t omitted_ticks = figures_.omitted->microseconds * TICKS_PER_SECOND / 1000000;
    return {bytes - figures_.omitted->bytes, ticks - omitted_ticks};
}

PhaseFigures PhaseWatch::finish() {
    if (!figures_.watched) {
        return figures_;
    }
    if (figures_.tcp) {
        if (figures_.sending) {
            wait_until_acknowledged(socket_);
        }
        const TcpSnapshot last = read_tcp_snapshot(socket_);
        figures_.tcp_figures = {figures_.sending, retransmits_between(tcp_start_, last), last};
        // The last interval gets retransmits since the last kept reading, plus the final readings.
        if (!figures_.intervals.empty()) {
            add_tcp_reading(figures_.intervals.back(), last);
        }
        figures_.congestion = read_congestion_control(socket_);
    }
    figures_.buffers = read_socket_buffers(socket_);
    if (!figures_.intervals.empty()) {
        print_interval(label_, figures_.intervals.back(), figures_.tcp && figures_.sending);
    }
    return figures_;
}
