// One direction of a path with delay: a FIFO that holds each packet for a fixed time and,
// when given a rate, spaces departures by each packet's serialization time. What a packet
// waits beyond the fixed time is its time in the queue, which the line tallies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>

class DelayLine {
   public:
    using Clock = std::chrono::steady_clock;

    // The largest packet taken, whatever the MTU.
    static constexpr size_t MAX_PACKET = 65535;

    // rate_bits_per_second 0 means no rate cap. queue_bytes bounds the packet bytes held,
    // those still in their delay included; queue_limit, when not 0, the time a packet may
    // wait in the queue (an arrival that would wait longer is dropped).
    DelayLine(std::chrono::nanoseconds one_way, int64_t rate_bits_per_second, size_t queue_bytes,
              std::chrono::nanoseconds queue_limit = std::chrono::nanoseconds(0));

    // Takes a copy of a packet that arrived at arrival (not before any earlier one); false
    // when it was dropped because the queue would exceed its limit.
    bool push(Clock::time_point arrival, std::span<const uint8_t> packet);

    bool empty() const { return held_.empty(); }
    // When the oldest packet leaves; only when not empty.
    Clock::time_point next_departure() const { return held_.front().departure; }
    // The oldest packet, and when its delay ends; only when not empty.
    std::span<const uint8_t> front() const;
    Clock::time_point front_due() const { return held_.front().due; }
    // Takes the oldest packet out, as it leaves at now: its time in the queue is from when
    // its delay ended to now, the forwarder's own lateness included.
    void pop(Clock::time_point now);

    size_t queued_bytes() const { return queued_bytes_; }
    uint64_t dropped() const { return dropped_; }

    // The packets taken since the last call, their bytes and their times in the queue.
    struct QueueTally {
        uint64_t packets = 0;
        uint64_t bytes = 0;
        std::chrono::nanoseconds waited{0};
    };
    QueueTally take_tally() { return std::exchange(tally_, QueueTally{}); }

   private:
    struct Held {
        Clock::time_point due;  // arrival plus the delay
        Clock::time_point departure;
        size_t offset;
        size_t length;
    };

    std::chrono::nanoseconds one_way_;
    std::chrono::nanoseconds queue_limit_;
    QueueTally tally_;
    int64_t rate_;
    size_t limit_;
    // Packet bytes in a ring, each one contiguous; a packet that does not fit before the
    // end starts again at 0.
    size_t capacity_;
    std::unique_ptr<uint8_t[]> ring_;
    size_t tail_ = 0;
    std::deque<Held> held_;
    size_t queued_bytes_ = 0;
    uint64_t dropped_ = 0;
    Clock::time_point last_departure_{};
};
