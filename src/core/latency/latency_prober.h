// The client's side of latency probes (--latency): small records sent at a fixed pace on a
// connection of their own and timed until the server echoes them, gathered in windows that
// the run opens and closes around its idle baseline and its phases.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/latency/round_trip_figures.h"
#include "core/socket_setup.h"

// A probe unanswered this long counts as lost.
constexpr auto PROBE_ANSWER_LIMIT = std::chrono::seconds(2);
// The most probes a second, whatever the interval asked for.
constexpr int MOST_PROBES_A_SECOND = 100;
// Probes' bytes, both ways, stay under this share of the bytes a phase has moved.
constexpr int64_t PROBE_SHARE_DIVISOR = 100;

// What a window takes in beside the probes: the bytes its phase has moved so far, which
// bound the probes; the loaded connections to read TCP's round-trip time of.
struct ProbeWindowLoad {
    std::function<int64_t()> moved;  // empty: unbounded (the idle baseline)
    std::vector<int> tcp_sockets;
    bool sending = false;  // this side sends on tcp_sockets
};

class LatencyProber {
   public:
    // Probes on connection every interval (at least 1 / MOST_PROBES_A_SECOND s), but only
    // while a window is open.
    LatencyProber(Socket connection, std::chrono::microseconds interval);
    LatencyProber(const LatencyProber&) = delete;
    LatencyProber& operator=(const LatencyProber&) = delete;
    ~LatencyProber();

    // False, after a line saying so, when no thread could be had.
    bool start();

    // Opens a window: probes go out from now on, the first at once.
    void open_window(ProbeWindowLoad load);
    // Stops probing and waits for the window's probes still on their way (each at most
    // PROBE_ANSWER_LIMIT after it left): their figures. Of a phase's window, only the
    // probes sent while its bytes still moved count: the rest crossed a path the load had
    // left.
    RoundTripFigures close_window();

   private:
    struct Outstanding {
        uint32_t sequence;
        std::chrono::steady_clock::time_point sent;
        bool in_window;  // sent in the open window, not a closed one
    };
    // A probe of the window, once answered or lost.
    struct Outcome {
        std::chrono::steady_clock::time_point sent;
        double round_trip_ms;  // negative: lost
    };

    void probe_loop();
    void send_probe(std::chrono::steady_clock::time_point now);
    void take_answers(std::chrono::steady_clock::time_point now);
    void expire(std::chrono::steady_clock::time_point now);
    void read_tcp_rtt();
    void note_growth(std::chrono::steady_clock::time_point now);
    bool budget_allows() const;

    Socket connection_;
    std::chrono::microseconds interval_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex lock_;  // guards all below
    std::condition_variable settled_;
    bool window_open_ = false;
    bool broken_ = false;  // the connection failed: nothing more will be answered
    ProbeWindowLoad load_;
    uint32_t next_sequence_ = 0;
    std::deque<Outstanding> outstanding_;
    int64_t window_sent_ = 0;
    int64_t window_waiting_ = 0;  // of the window's probes, still on their way
    std::vector<Outcome> window_outcomes_;
    std::vector<double> window_tcp_rtt_ms_;
    int64_t last_moved_ = 0;  // what the load had moved when it last grew, and when
    std::chrono::steady_clock::time_point last_growth_{};
    std::chrono::steady_clock::time_point next_send_{};
    unsigned char partial_[8] = {};
    size_t partial_length_ = 0;
};
