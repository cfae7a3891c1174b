/*
 * Carries the opening of a multi-stream session over the control connection. The client's
 * request_session sends CMD_OPEN_SESSION with the stream count, plus the probes flag under
 * --latency. It sorts the reply into opened, refused, or a server that knows no sessions. The
 * server's streams_allowed checks that same value and, when it refuses, puts its --max-streams in
 * the reply.
 */
#include "core/session_opening.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>

#include "core/run_config.h"
#include "core/wire/control_message.h"

std::optional<uint32_t> request_session(RunRecord& run, int control) {
    const int wanted = run_config.parallel_streams;
    const bool probes = run_config.latency;
    const uint32_t asked = static_cast<uint32_t>(wanted) | (probes ? SESSION_WITH_PROBES : 0);
    const char* const unserved = probes ? "The server does not answer latency probes (--latency)."
                                        : "The server does not serve runs over several streams "
                                          "(--parallel).";
    ControlMessage answer{};
    if (send_message(control, make_control_message(CMD_OPEN_SESSION, asked)) != 0) {
        run.refused = "the session could not be opened";
        return std::nullopt;
    }
    const int answered = recv_message(control, answer);
    // A reset is not counted as a silent server: it falls through to the next test, along with any
    // other nonzero result.
    if (answered < 0 && errno != ECONNRESET) {
        // Said why; a server busy with another client past the idle limit ends here.
        puts("The server did not answer the session's opening.");
        run.refused = "the server did not answer";
        return std::nullopt;
    }
    if (answered != 0) {
        // A server without sessions takes the record for the end of the connection.
        puts(unserved);
        run.refused =
            probes ? "the server does not serve --latency" : "the server does not serve --parallel";
        return std::nullopt;
    }
    if (message_command(answer) == CMD_REFUSE_SESSION) {
        // A refusal carries the server's --max-streams. For example, asking for 4 streams with
        // probes and getting 8 back means the count fit, so the flag was refused.
        if (probes && message_value(answer) >= static_cast<uint32_t>(wanted)) {
            // It serves these streams: what it took for too many was the probes.
            puts(unserved);
            run.refused = "the server does not serve --latency";
            return std::nullopt;
        }
        printf("The server serves at most %u streams a run; --parallel=%d asks for more.\n",
               message_value(answer), wanted);
        run.refused = "the server serves fewer streams";
        return std::nullopt;
    }
    if (message_command(answer) != CMD_OPEN_SESSION) {
        puts("The server answered the session's opening with something else.");
        run.refused = "the server does not serve --parallel";
        return std::nullopt;
    }
    return message_value(answer);
}

bool streams_allowed(int control, const sockaddr_in6& peer, uint32_t asked) {
    const uint32_t wanted = asked & SESSION_STREAMS_MASK;
    // Any bit beyond the count and the probes flag refuses, as does a count of 0 or one above
    // --max-streams. The value sent back is what request_session compares with the count it asked
    // for.
    if ((asked & ~(SESSION_STREAMS_MASK | SESSION_WITH_PROBES)) == 0 && wanted >= 1 &&
        wanted <= static_cast<uint32_t>(run_config.max_streams)) {
        return true;
    }
    char address[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &peer.sin6_addr, address, sizeof address);
    printf("\n%s asked for %u streams; this server serves at most %d (--max-streams).", address,
           wanted, run_config.max_streams);
    send_message(control, make_control_message(CMD_REFUSE_SESSION,
                                               static_cast<uint32_t>(run_config.max_streams)));
    return false;
}

void print_session_opened(uint32_t streams, bool probes) {
    // There is no newline, and the flush makes the line show before the run's own output follows
    // it on the same line.
    printf("%u stream%s%s ... ", streams, streams == 1 ? "" : "s",
           probes ? " and latency probes" : "");
    fflush(stdout);
}
