/*
 * Reads the kernel's TCP_INFO record for a socket into a TcpSnapshot, keeping each field only when
 * the kernel's answer is long enough to hold it, and turns a phase's end snapshot and retransmit
 * count into a text fragment or JSON. Two TIOCOUTQ helpers report and wait out a socket's
 * unacknowledged send queue, so that a phase can be read after its last bytes are acknowledged.
 * Where TCP_INFO or TIOCOUTQ is not defined, the functions fall back to an empty snapshot, 0, an
 * always-established answer, or an immediate return.
 */
#include "core/figures/tcp_figures.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/figures/figure_fields.h"

namespace {

constexpr double MICROSECONDS_PER_MILLISECOND = 1000.0;
// Long enough for a few retransmission time-outs of a lossy path.
constexpr int ACKNOWLEDGE_WAIT_MILLISECONDS = 5000;
// One millisecond per poll, so the wait loop counts its iterations as milliseconds; time spent in
// ioctl and getsockopt is not counted, so the real wait can run longer.
constexpr timespec ACKNOWLEDGE_POLL{0, 1000000};

using Json = nlohmann::ordered_json;

// A connection that was reset or aborted keeps its unacknowledged bytes for ever.
bool connection_established(int socket) {
#if defined(TCP_INFO)
    tcp_info info{};
    socklen_t length = sizeof info;
    // A failed query answers true, so only a readable state other than established ends the wait
    // early.
    return getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
           info.tcpi_state == TCP_ESTABLISHED;
#else
    (void)socket;
    return true;
#endif
}

}  // namespace

#if defined(TCP_INFO)

// Older kernels give a shorter record: a field counts only if the answer reaches its end.
#define FLENKO_TCP_FIELD(field) (length >= offsetof(tcp_info, field) + sizeof info.field)

TcpSnapshot read_tcp_snapshot(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    TcpSnapshot snapshot;
    // A failed query returns a snapshot with every field empty, never zeros.
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return snapshot;
    }
    if (FLENKO_TCP_FIELD(tcpi_total_retrans)) {
        snapshot.total_retransmits = info.tcpi_total_retrans;
    }
    if (FLENKO_TCP_FIELD(tcpi_rttvar)) {
        // The kernel gives these in microseconds: 52 becomes 0.052 ms. Both hang on the
        // tcpi_rttvar check, which lies after tcpi_rtt in the record.
        snapshot.rtt_ms = info.tcpi_rtt / MICROSECONDS_PER_MILLISECOND;
        snapshot.rttvar_ms = info.tcpi_rttvar / MICROSECONDS_PER_MILLISECOND;
    }
    if (FLENKO_TCP_FIELD(tcpi_snd_cwnd)) {
        // The window comes in segments; multiplying by the send MSS, widened to 64 bits first,
        // gives bytes: 10 segments of 1448 give 14480.
        snapshot.cwnd_bytes = int64_t{info.tcpi_snd_cwnd} * info.tcpi_snd_mss;
    }
    if (FLENKO_TCP_FIELD(tcpi_pmtu)) {
        snapshot.pmtu = info.tcpi_pmtu;
    }
    // 0 until the receiver has timed a round trip of its own.
    if (FLENKO_TCP_FIELD(tcpi_rcv_rtt) && info.tcpi_rcv_rtt != 0) {
        snapshot.rcv_rtt_ms = info.tcpi_rcv_rtt / MICROSECONDS_PER_MILLISECOND;
    }
    if (FLENKO_TCP_FIELD(tcpi_rcv_space)) {
        snapshot.rcv_space_bytes = info.tcpi_rcv_space;
    }
    return snapshot;
}

#undef FLENKO_TCP_FIELD

#else

TcpSnapshot read_tcp_snapshot(int /*socket*/) {
    return TcpSnapshot{};
}

#endif

std::optional<int64_t> retransmits_between(const TcpSnapshot& before, const TcpSnapshot& after) {
    // A reading without the counter leaves the difference unknown rather than 0.
    if (!before.total_retransmits || !after.total_retransmits) {
        return std::nullopt;
    }
    return *after.total_retransmits - *before.total_retransmits;
}

int64_t unacknowledged_bytes(int socket) {
#if defined(TIOCOUTQ)
    int unacknowledged = 0;
    // A failed ioctl is reported as 0, the same as an empty queue.
    if (ioctl(socket, TIOCOUTQ, &unacknowledged) == 0) {
        return unacknowledged;
    }
#else
    (void)socket;
#endif
    return 0;
}

void wait_until_acknowledged(int socket) {
#if defined(TIOCOUTQ)
    for (int waited = 0; waited < ACKNOWLEDGE_WAIT_MILLISECONDS; ++waited) {
        int unacknowledged = 0;
        // Ends on a failed query, an empty send queue, or a connection that has left the
        // established state and would never see its bytes acknowledged.
        if (ioctl(socket, TIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0 ||
            !connection_established(socket)) {
            return;
        }
        nanosleep(&ACKNOWLEDGE_POLL, nullptr);
    }
#else
    (void)socket;
#endif
}

void print_tcp_figures(const TcpFigures& figures) {
    const TcpSnapshot& end = figures.end;
    bool first = true;
    // The sender reports its retransmits, rtt and congestion window; the receiver only its rtt
    // estimate and receive space; pmtu is printed for both.
    if (figures.sending) {
        print_field(first, "retransmits", figures.retransmits, 1.0, "%.0f", "");
        print_field(first, "rtt", end.rtt_ms, 1.0, "%.3f", " ms");
        print_field(first, "rttvar", end.rttvar_ms, 1.0, "%.3f", " ms");
        // Scaling by 1/1024 prints bytes as KByte: 14480 shows as 14.1.
        print_field(first, "cwnd", end.cwnd_bytes, 1.0 / 1024.0, "%.1f", " KByte");
    } else {
        print_field(first, "rcv_rtt", end.rcv_rtt_ms, 1.0, "%.3f", " ms");
        print_field(first, "rcv_space", end.rcv_space_bytes, 1.0 / 1024.0, "%.1f", " KByte");
    }
    print_field(first, "pmtu", end.pmtu, 1.0, "%.0f", "");
}

Json tcp_figures_json(const TcpFigures& figures) {
    const TcpSnapshot& end = figures.end;
    // The JSON follows the same sending and receiving split, each optional field passed through
    // value_or_null.
    if (figures.sending) {
        return {
            {"retransmits", value_or_null(figures.retransmits)},
            {"rtt_ms", value_or_null(end.rtt_ms)},
            {"rttvar_ms", value_or_null(end.rttvar_ms)},
            {"cwnd_bytes", value_or_null(end.cwnd_bytes)},
            {"pmtu", value_or_null(end.pmtu)},
        };
    }
    return {
        {"rcv_rtt_ms", value_or_null(end.rcv_rtt_ms)},
        {"rcv_space_bytes", value_or_null(end.rcv_space_bytes)},
        {"pmtu", value_or_null(end.pmtu)},
    };
}
