/*
 * Reports each phase a server served: the verbose figures on standard output and, when
 * served_phase_log is set, one JSON object per line. phase_line builds the object from the peer,
 * protocol, size, direction and byte count, then adds the rate fields and the phase figures.
 * served_stream copies one stream's share of a run over several into a ServedPhase for the same
 * path. A mutex keeps the lines of the two server roles whole.
 */
#include "core/figures/served_phase_log.h"

#include <arpa/inet.h>

#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/figures/rate_fields.h"
#include "core/run_config.h"

FILE* served_phase_log = nullptr;

namespace {

using Json = nlohmann::ordered_json;

// Both server roles log: each line goes out whole.
std::mutex log_use;

// UTC with milliseconds, as log collectors read it.
std::string time_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const size_t length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // strftime's length puts the milliseconds right after the seconds; nanoseconds over 1000000
    // give 0 to 999.
    snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

Json phase_line(const ServedPhase& phase) {
    char peer[INET6_ADDRSTRLEN] = "";
    // The peer is always formatted as an IPv6 address.
    inet_ntop(AF_INET6, &phase.peer.sin6_addr, peer, sizeof peer);
    Json line = {
        {"time", time_now()},
        {"peer", peer},
        {"protocol", phase.tcp ? "tcp" : "udp"},
        {"block_size", phase.size},
        {"direction", phase.figures.sending ? "tx" : "rx"},
        {"bytes", phase.bytes},
    };
    // stream and streams appear only for runs over several streams, where stream counts from 1.
    if (phase.stream > 0) {
        line["stream"] = phase.stream;
        line["streams"] = phase.streams;
    }
    // The datagram fields appear only for a datagram phase; segmentation is null when it is not
    // known.
    if (phase.datagrams) {
        line["datagrams"] = *phase.datagrams;
        line["offload"] = run_config.offload ? "auto" : "off";
        line["segmentation"] = phase.segmentation ? Json(*phase.segmentation) : Json(nullptr);
    }
    add_rate_fields(line, phase.bytes, phase.ticks);
    add_phase_figures_json(line, phase.figures);
    return line;
}

}  // namespace

ServedPhase served_stream(const sockaddr_in6& peer, bool tcp, int32_t size,
                          const StreamRecord& stream, size_t streams) {
    ServedPhase served;
    served.peer = peer;
    served.tcp = tcp;
    served.size = size;
    served.bytes = stream.bytes;
    served.ticks = stream.ticks;
    served.datagrams = stream.datagrams;
    served.figures = stream.figures;
    served.stream = stream.number;
    served.streams = static_cast<int>(streams);
    return served;
}

void report_served_phase(const ServedPhase& phase) {
    if (run_config.verbose) {
        fputs("\n  ", stdout);
        print_phase_figures(phase.figures);
    }
    if (served_phase_log == nullptr) {
        return;
    }
    // The line is serialized before the lock is taken; the replace handler writes invalid UTF-8 as
    // a replacement character instead of throwing.
    const std::string text =
        phase_line(phase).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Only the write and the flush hold the lock, so lines from both roles never interleave.
    const std::lock_guard hold(log_use);
    fwrite(text.data(), 1, text.size(), served_phase_log);
    fflush(served_phase_log);
}
