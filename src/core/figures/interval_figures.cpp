/*
 * Turns one interval of a phase into a text line or a JSON object. make_interval_label builds the
 * bracketed prefix from the size label, the direction and the stream. print_interval and
 * interval_json both work the rate out over the interval's own length in run_config.unit_mode.
 * Both add retransmits, rtt and cwnd only when the caller says this process sends over TCP, and
 * datagrams only when the interval counted them.
 */
#include "core/figures/interval_figures.h"

#include <cstdio>

#include "core/figures/figure_fields.h"
#include "core/figures/report.h"

namespace {

constexpr double MICROSECONDS_PER_SECOND = 1e6;

// Interval times are kept in microseconds from the phase start: 1500000 becomes 1.5.
double seconds(int64_t microseconds) {
    return static_cast<double>(microseconds) / MICROSECONDS_PER_SECOND;
}

}  // namespace

IntervalLabel make_interval_label(int32_t size, bool sending, int stream) {
    IntervalLabel label;
    // SUM_OF_STREAMS is -1, so it is tested before the positive case; 0 and other negative numbers
    // give the plain label.
    if (stream == SUM_OF_STREAMS) {
        // snprintf cuts the text to the label's 24 bytes, the terminator included.
        snprintf(label.text, sizeof label.text, "[%s %s SUM]", make_size_label(size),
                 sending ? "Tx" : "Rx");
    } else if (stream > 0) {
        snprintf(label.text, sizeof label.text, "[%s %s #%d]", make_size_label(size),
                 sending ? "Tx" : "Rx", stream);
    } else {
        snprintf(label.text, sizeof label.text, "[%s %s]", make_size_label(size),
                 sending ? "Tx" : "Rx");
    }
    return label;
}

void print_interval(const IntervalLabel& label, const IntervalFigures& interval, bool tcp_sending) {
    const double length = seconds(interval.end_microseconds - interval.start_microseconds);
    char rate[RATE_TEXT_SIZE];
    format_rate_over(rate, interval.bytes, length, run_config.unit_mode);
    // A server's lines begin with their line break, a client's end with it.
    const bool server = run_config.server_mode != 0;
    printf("%s%s %6.2f-%6.2f s %12lld bytes %s", server ? "\n" : "", label.text,
           seconds(interval.start_microseconds), seconds(interval.end_microseconds),
           static_cast<long long>(interval.bytes), rate);
    // first starts false because the rate already ends the line's fixed part, so each optional
    // field opens with ", ".
    bool first = false;
    if (interval.datagrams) {
        print_field(first, "datagrams", interval.datagrams, 1.0, "%.0f", "");
    }
    if (tcp_sending) {
        print_field(first, "retransmits", interval.retransmits, 1.0, "%.0f", "");
        print_field(first, "rtt", interval.rtt_ms, 1.0, "%.3f", " ms");
        // cwnd is shown in KByte: 65536 bytes times 1/1024 prints 64.0.
        print_field(first, "cwnd", interval.cwnd_bytes, 1.0 / 1024.0, "%.1f", " KByte");
    }
    // A server's line stays open here and is ended by the break that begins the next line.
    if (!server) {
        putchar('\n');
    }
    fflush(stdout);
}

nlohmann::ordered_json interval_json(const IntervalFigures& interval, bool tcp_sending) {
    const double length = seconds(interval.end_microseconds - interval.start_microseconds);
    const RateInUnit rate = rate_over(interval.bytes, length, run_config.unit_mode);
    // bytes_per_second and rate are null for a length of zero or less, since JSON has no infinity;
    // unit is null only for an unknown mode.
    nlohmann::ordered_json document = {
        {"start", seconds(interval.start_microseconds)},
        {"end", seconds(interval.end_microseconds)},
        {"bytes", interval.bytes},
        {"bytes_per_second",
         length > 0 ? nlohmann::ordered_json(static_cast<double>(interval.bytes) / length)
                    : nlohmann::ordered_json(nullptr)},
        {"rate", length > 0 ? nlohmann::ordered_json(rate.value) : nlohmann::ordered_json(nullptr)},
        {"unit", rate.unit == nullptr ? nlohmann::ordered_json(nullptr)
                                      : nlohmann::ordered_json(rate.unit)},
    };
    // datagrams is left out rather than null when the interval did not count them, while the TCP
    // fields are written as null when unknown.
    if (interval.datagrams) {
        document["datagrams"] = *interval.datagrams;
    }
    if (tcp_sending) {
        document["retransmits"] = value_or_null(interval.retransmits);
        document["rtt_ms"] = value_or_null(interval.rtt_ms);
        document["cwnd_bytes"] = value_or_null(interval.cwnd_bytes);
    }
    return document;
}
