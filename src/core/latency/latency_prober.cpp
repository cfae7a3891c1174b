/*
 * Runs the client's probe loop on a thread of its own: while a window is open it sends small
 * control records at a fixed pace, matches echoed records to the queue of outstanding probes by
 * sequence, and expires those unanswered after PROBE_ANSWER_LIMIT. open_window and close_window
 * are called from another thread; every field they share with the loop is guarded by lock_, and
 * close_window waits on settled_ until the window's probes are answered, expired, or the
 * connection breaks. During a phase, probes are held to a share of the bytes the load has moved,
 * and TCP's own round-trip time is sampled on each send tick.
 */
#include "core/latency/latency_prober.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "core/figures/tcp_figures.h"
#include "core/latency/probe_echo.h"
#include "core/quiet_thread.h"
#include "core/wire/control_message.h"

namespace {

using Clock = std::chrono::steady_clock;

// A probe's record, out and back.
constexpr int64_t PROBE_ROUND_TRIP_BYTES = 2 * sizeof(ControlMessage);
// How often the prober looks for an opened window while none is.
constexpr auto IDLE_LOOK = std::chrono::milliseconds(5);
// At 100 probes a second this is 10000 microseconds; the constructor raises any shorter interval
// to it.
constexpr auto FASTEST_INTERVAL = std::chrono::microseconds(1'000'000 / MOST_PROBES_A_SECOND);

double milliseconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

LatencyProber::LatencyProber(Socket connection, std::chrono::microseconds interval)
    : connection_(std::move(connection)), interval_(std::max(interval, FASTEST_INTERVAL)) {
    set_probe_socket_options(connection_.fd());
}

LatencyProber::~LatencyProber() {
    // stopping_ is read by the loop without the lock, so it ends only once the loop's current
    // ppoll returns and it looks again.
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool LatencyProber::start() {
    return start_quiet_thread(thread_, [this] { probe_loop(); });
}

void LatencyProber::open_window(ProbeWindowLoad load) {
    const std::lock_guard hold(lock_);
    load_ = std::move(load);
    // Resetting last_moved_ means a phase's budget starts at zero: no probe goes out until its
    // load has reported enough moved bytes.
    window_sent_ = 0;
    window_waiting_ = 0;
    window_outcomes_.clear();
    window_tcp_rtt_ms_.clear();
    last_moved_ = 0;
    last_growth_ = {};
    // Probes still queued from an earlier window stay in outstanding_: close_window marked them
    // out of window, so their answers are only dequeued.
    next_send_ = Clock::now();
    window_open_ = true;
}

RoundTripFigures LatencyProber::close_window() {
    std::unique_lock hold(lock_);
    // Clearing the flag first stops new sends while the wait below runs.
    window_open_ = false;
    // The bound on each probe ends this wait; the margin is for a prober that is late.
    settled_.wait_for(hold, PROBE_ANSWER_LIMIT + std::chrono::seconds(1),
                      [this] { return window_waiting_ == 0 || broken_; });
    // Whatever is still out is lost to this window, answered or not later.
    for (Outstanding& probe : outstanding_) {
        // A probe from this window still queued is recorded as lost; it stays in the queue so its
        // late answer is matched and discarded.
        if (probe.in_window) {
            probe.in_window = false;
            window_outcomes_.push_back({probe.sent, -1.0});
        }
    }
    window_waiting_ = 0;
    std::vector<double> round_trips_ms;
    int64_t sent = 0;
    int64_t lost = 0;
    for (const Outcome& outcome : window_outcomes_) {
        // With a load, a probe sent after its moved count last grew is left out of both sent and
        // lost: if the load last grew at 4.0 s, a probe sent at 4.2 s is not counted. The idle
        // window, with no load, keeps every outcome.
        if (load_.moved && outcome.sent > last_growth_) {
            continue;
        }
        ++sent;
        if (outcome.round_trip_ms < 0.0) {
            ++lost;
        } else {
            round_trips_ms.push_back(outcome.round_trip_ms);
        }
    }
    RoundTripFigures figures = summarize_round_trips(std::move(round_trips_ms), sent, lost);
    if (!window_tcp_rtt_ms_.empty()) {
        std::sort(window_tcp_rtt_ms_.begin(), window_tcp_rtt_ms_.end());
        // The median over every loaded socket's readings from every send tick of the window.
        figures.loaded_rtt_ms = sample_quantile(window_tcp_rtt_ms_, 0.5);
    }
    // Clearing load_ drops the moved callback, so nothing calls into the phase once its window is
    // closed.
    load_ = {};
    return figures;
}

void LatencyProber::probe_loop() {
    while (!stopping_.load()) {
        Clock::time_point wake;
        bool listening = true;
        {
            const std::lock_guard hold(lock_);
            const Clock::time_point now = Clock::now();
            // Expiry runs on every pass, window open or not, so probes of a closed window still
            // leave the queue.
            expire(now);
            if (window_open_ && !broken_ && now >= next_send_) {
                note_growth(now);
                // The tick advances even when the budget holds back a probe, so a refused probe is
                // skipped, not sent later; TCP's rtt is still read on that tick.
                if (budget_allows()) {
                    send_probe(now);
                }
                read_tcp_rtt();
                next_send_ += interval_;
                if (next_send_ <= now) {
                    // Late (a busy host): the pace resumes rather than catching up in a burst.
                    next_send_ = now + interval_;
                }
            }
            // With no open window, or a broken connection, the loop wakes every IDLE_LOOK to look
            // again.
            wake = window_open_ && !broken_ ? next_send_ : now + IDLE_LOOK;
            if (!outstanding_.empty()) {
                // The queue is in send order, so its front is the next to expire.
                wake = std::min(wake, outstanding_.front().sent + PROBE_ANSWER_LIMIT);
            }
            // A connection that ended stays readable: nothing more is read from it.
            listening = !broken_;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(wake - Clock::now(), Clock::duration::zero()));
        const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                               static_cast<long>(left.count() % 1'000'000'000)};
        // ppoll ignores a negative descriptor, so with a broken connection the loop only sleeps
        // until its timeout.
        pollfd answers{listening ? connection_.fd() : -1, POLLIN, 0};
        if (ppoll(&answers, 1, &timeout, nullptr) > 0) {
            const std::lock_guard hold(lock_);
            take_answers(Clock::now());
        }
    }
}

void LatencyProber::note_growth(Clock::time_point now) {
    if (!load_.moved) {
        return;
    }
    const int64_t moved = load_.moved();
    // Only growth counts: an unchanged moved count leaves last_growth_ where it was, and
    // close_window compares send times against it.
    if (moved > last_moved_) {
        last_moved_ = moved;
        last_growth_ = now;
    }
}

bool LatencyProber::budget_allows() const {
    // The (n+1)th probe needs the load to have moved (n+1) * PROBE_ROUND_TRIP_BYTES * 100 bytes,
    // which keeps probes' bytes both ways at most 1% of the load.
    return !load_.moved ||
           (window_sent_ + 1) * PROBE_ROUND_TRIP_BYTES * PROBE_SHARE_DIVISOR <= last_moved_;
}

void LatencyProber::send_probe(Clock::time_point now) {
    // The sequence is taken before sending, so a probe that is not sent still uses a number;
    // answers are compared only with the queue's front, so gaps do not matter.
    const uint32_t sequence = next_sequence_++;
    const ControlMessage probe = make_control_message(CMD_PROBE, sequence);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&probe);
    ssize_t sent = send(connection_.fd(), bytes, sizeof probe, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The connection holds earlier probes still: this one is not sent at all.
        return;
    }
    // The rest of a record begun goes out whole, so that the echo stays in step.
    for (ssize_t rest = 0; sent > 0 && sent < static_cast<ssize_t>(sizeof probe); sent += rest) {
        rest = send(connection_.fd(), bytes + sent, sizeof probe - static_cast<size_t>(sent),
                    MSG_NOSIGNAL);
        // A failed or empty send of the rest leaves the echo out of step, so the connection is
        // treated as broken.
        if (rest <= 0) {
            sent = -1;
            break;
        }
    }
    if (sent < 0) {
        // Waking close_window here lets it end without waiting for the window's probes, none of
        // which will be answered.
        broken_ = true;
        settled_.notify_all();
        return;
    }
    outstanding_.push_back({sequence, now, true});
    ++window_sent_;
    ++window_waiting_;
}

void LatencyProber::take_answers(Clock::time_point now) {
    // Bytes left over from the last read, less than one record, go ahead of the new ones so a
    // record split across reads is read whole.
    unsigned char bytes[512];
    const size_t kept = partial_length_;
    std::copy_n(partial_, kept, bytes);
    const ssize_t received =
        recv(connection_.fd(), bytes + kept, sizeof bytes - kept, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (received <= 0) {
        broken_ = true;
        settled_.notify_all();
        return;
    }
    const size_t length = kept + static_cast<size_t>(received);
    size_t at = 0;
    // Only whole records are taken; a trailing part of one is kept in partial_ for the next read.
    for (; at + sizeof(ControlMessage) <= length; at += sizeof(ControlMessage)) {
        ControlMessage answer{};
        std::copy_n(bytes + at, sizeof answer, reinterpret_cast<unsigned char*>(&answer));
        const uint32_t sequence = message_value(answer);
        // Answers come in the order sent; one whose probe expired finds it gone.
        if (outstanding_.empty() || outstanding_.front().sequence != sequence) {
            continue;
        }
        // Copied before pop_front, which would leave a reference to the front dangling.
        const Outstanding probe = outstanding_.front();
        outstanding_.pop_front();
        // A probe of a closed window is dequeued but not recorded.
        if (probe.in_window) {
            window_outcomes_.push_back({probe.sent, milliseconds_between(probe.sent, now)});
            --window_waiting_;
        }
    }
    partial_length_ = length - at;
    std::copy_n(bytes + at, partial_length_, partial_);
    if (window_waiting_ == 0) {
        settled_.notify_all();
    }
}

void LatencyProber::expire(Clock::time_point now) {
    // Popping only from the front works because probes enter the queue in order of their send
    // times.
    while (!outstanding_.empty() && outstanding_.front().sent + PROBE_ANSWER_LIMIT <= now) {
        if (outstanding_.front().in_window) {
            window_outcomes_.push_back({outstanding_.front().sent, -1.0});
            --window_waiting_;
        }
        outstanding_.pop_front();
    }
    // A notify with nothing to wake does no harm: close_window's predicate is rechecked under the
    // lock.
    if (window_waiting_ == 0) {
        settled_.notify_all();
    }
}

void LatencyProber::read_tcp_rtt() {
    for (const int socket : load_.tcp_sockets) {
        const TcpSnapshot reading = read_tcp_snapshot(socket);
        // A sender reads its smoothed rtt, a receiver its own estimate, which stays empty until
        // the kernel has one.
        const std::optional<double>& rtt = load_.sending ? reading.rtt_ms : reading.rcv_rtt_ms;
        if (rtt) {
            window_tcp_rtt_ms_.push_back(*rtt);
        }
    }
}
