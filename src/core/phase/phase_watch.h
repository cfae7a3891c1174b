// Watching a phase beyond its rate: interval reports, TCP's own figures and CPU use, read
// while it runs and at its end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/figures/phase_figures.h"
#include "core/phase/phase_progress.h"

// What a rate is computed over.
struct KeptPart {
    int64_t bytes = 0;
    int64_t ticks = 0;
};

// Watches one phase from its construction when run_config.watch_phases is set, and does
// nothing otherwise. Nothing is read per block: the phase loop publishes its counts in
// progress, and another thread reads them, and TCP_INFO, once per interval.
class PhaseWatch {
   public:
    // socket carries the phase's data: a TCP connection when tcp, else datagrams; stream
    // numbers the streams of a run over several, for the interval lines.
    PhaseWatch(int32_t size, bool sending, const PhaseProgress* progress, int socket, bool tcp,
               int stream = 0);
    PhaseWatch(const PhaseWatch&) = delete;
    PhaseWatch& operator=(const PhaseWatch&) = delete;
    ~PhaseWatch();

    // The phase is timed to end now, with these totals: its last interval ends here.
    void end(int64_t bytes, int64_t datagrams);

    // After end: bytes moved in ticks less the part --omit leaves out, if any.
    KeptPart kept(int64_t bytes, int64_t ticks) const;
    const std::optional<OmittedPart>& omitted() const { return figures_.omitted; }
    // When the watch began, on the monotonic clock; 0 when not watched.
    int64_t started_microseconds() const { return start_; }

    // The figures, once what the phase sent is acknowledged (TCP), so that the retransmits
    // its last blocks needed are counted in it. Prints the last interval line.
    PhaseFigures finish();

   private:
    void watch_phase();
    void report_intervals(const std::function<bool(int64_t)>& stopped_by);
    // The interval from the last one kept until now, the phase having moved bytes and
    // datagrams since its start.
    IntervalFigures interval_until_now(int64_t bytes, int64_t datagrams) const;
    void keep_interval(const IntervalFigures& interval);
    void add_tcp_reading(IntervalFigures& interval, const TcpSnapshot& reading);
    void stop_reporting();

    PhaseFigures figures_;
    const PhaseProgress* progress_ = nullptr;
    int socket_ = -1;
    IntervalLabel label_;
    int64_t start_ = 0;  // monotonic microseconds
    CpuSample cpu_start_;
    TcpSnapshot tcp_start_;
    TcpSnapshot tcp_last_;  // at the end of the last interval
    int64_t reported_bytes_ = 0;
    int64_t reported_datagrams_ = 0;
    bool ended_ = false;

    std::mutex stop_lock_;
    std::condition_variable stop_signal_;
    bool stopping_ = false;
    std::thread reporter_;
};
