// A seeded random run of hostile peers against one both-protocol server: bad, broken and
// torn-off dialogues on both control ports and stray datagrams on the UDP port. After each
// of them a well-formed client must be served in full, and the server must hold the same
// descriptors as before. FLENKO_HOSTILE_SEED and FLENKO_HOSTILE_SECONDS make a longer or
// different run; run the test binary itself beyond the ctest time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/socket_setup.h"
#include "core/wire/control_message.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/server_watch.h"
#include "support/tcp_transcript.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr unsigned long DEFAULT_SEED = 20240611;
constexpr unsigned long DEFAULT_SECONDS = 40;

// Every code the servers know, and some they must refuse.
constexpr uint32_t COMMANDS[] = {CMD_END, CMD_TO_SERVER, CMD_TO_CLIENT, CMD_COUNT,   4,
                                 5,       255,           256,           0x80000000U, 0xffffffffU};
// Around the edges of the accepted block sizes and of the sign bit.
constexpr uint32_t VALUES[] = {0,     1,     2,           1023,        1024,        65535,
                               65536, 65537, 0x7fffffffU, 0x80000000U, 0x80000001U, 0xffffffffU};
// Block sizes the servers serve.
constexpr uint32_t SIZES[] = {1, 7, 1000, 1024, 32767, 65536};
// 65507 is the largest datagram that also fits IPv4.
constexpr size_t DATAGRAMS[] = {0, 1, 1024, 65507};

// What stderr may hold: the reports of connections that failed, and the one of a UDP phase
// whose blocks no datagram can carry.
const std::vector<std::string> ALLOWED_REPORTS = {
    "recv(): ", "send(): ", "sendto(): Message too long"};

// Rates of a UDP count answer, which may come within one tick of the phase start.
const std::string UDP_RATE = " (?:[0-9]+(?:\\.[0-9]+)?|inf|-?nan) (?:Byte|KByte|MByte|GByte)/s";

unsigned long environment_number(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long number = std::strtoul(text, &end, 10);
    if (*end != '\0') {
        ADD_FAILURE() << name << " is not a number: " << text;
        return fallback;
    }
    return number;
}

bool fits_block(uint32_t size) {
    return size >= 1 && size <= 65536;
}

void limit_waits(int socket) {
    const timeval limit{5, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

enum class Read { WHOLE, ENDED, TIMED_OUT };

// Reads exactly bytes.size() bytes unless the peer ends the connection or time runs out.
Read read_exactly(int socket, std::vector<unsigned char>& bytes, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    size_t have = 0;
    while (have < bytes.size()) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        pollfd readable{socket, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return Read::TIMED_OUT;
        }
        const ssize_t got = recv(socket, bytes.data() + have, bytes.size() - have, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            bytes.resize(have);
            return Read::ENDED;
        }
        have += got > 0 ? static_cast<size_t>(got) : 0;
    }
    return Read::WHOLE;
}

// True when the peer ends the connection within the time without sending a byte.
bool ends_without_data(int socket, milliseconds timeout) {
    std::vector<unsigned char> byte(1);
    return read_exactly(socket, byte, timeout) == Read::ENDED;
}

enum class Ending { CLOSE, RESET, HALF_CLOSE, SILENT };
const char* const ENDING_NAMES[] = {"close", "reset", "half-close and drain", "silent"};

// Drives the run: hostile connections, each followed by a well-formed client of the same
// protocol. Every step gives a failure that names the connection and what it did.
class HostileRun {
   public:
    HostileRun(ChildProcess& server, int port, unsigned long seed)
        : server_(server),
          port_(port),
          random_(static_cast<std::mt19937::result_type>(seed)),
          datagrams_(socket(AF_INET6, SOCK_DGRAM, 0)),
          last_real_client_(Clock::now()) {}

    testing::AssertionResult start() {
        descriptors_ = open_descriptors(server_.pid());
        if (descriptors_ < 0 || !datagrams_.is_open()) {
            return testing::AssertionFailure() << "cannot watch the server or open a socket";
        }
        return testing::AssertionSuccess();
    }

    testing::AssertionResult hostile_connection(bool udp) {
        log_ = std::string(udp ? "udp" : "tcp") + " connection " + std::to_string(tcp_ + udp_ + 1) +
               ":";
        Socket peer = connect_to("::1", udp ? port_ + 1 : port_);
        if (!peer.is_open()) {
            return failure("cannot connect");
        }
        (udp ? udp_ : tcp_) += 1;
        limit_waits(peer.fd());
        certain_ = true;
        going_on_ = true;
        for (size_t moves = pick({15, 40, 25, 12, 8}); moves > 0; --moves) {
            const testing::AssertionResult moved = udp ? udp_move(peer.fd()) : tcp_move(peer.fd());
            if (!moved) {
                return moved;
            }
            if (!going_on_) {
                break;
            }
        }
        return end_connection(peer);
    }

    // A well-formed client of the protocol is served in full and the server is as before;
    // for TCP now and then a real client, which takes two phases.
    testing::AssertionResult well_formed(bool udp, bool real_client = false) {
        log_ += udp ? " then a well-formed UDP client:" : " then a well-formed TCP client:";
        const size_t from = server_.out().size();
        testing::AssertionResult served = testing::AssertionSuccess();
        if (udp) {
            served = udp_client();
        } else if (real_client || Clock::now() - last_real_client_ >= seconds(10)) {
            served = real_tcp_client(from);
        } else {
            served = tcp_client(from);
        }
        return served ? settled() : served;
    }

    size_t connections() const { return tcp_ + udp_; }

   private:
    testing::AssertionResult real_tcp_client(size_t from) {
        note("a real client");
        last_real_client_ = Clock::now();
        const ProcessResult client = run_tcp_client("::1", port_, {"-b", "1k"});
        tcp_ += 1;
        if (client.exit_status != 0 || !client.err.empty()) {
            return failure("client exit " + std::to_string(client.exit_status) + ", stderr " +
                           client.err);
        }
        testing::AssertionResult printed = FullyMatches(client.out, client_run_pattern({" 1k"}));
        if (printed) {
            printed = served_as(from, served_session_pattern({" 1k"}));
        }
        return printed ? printed : failure(printed.message());
    }

    size_t pick(std::initializer_list<unsigned> weights) {
        std::discrete_distribution<size_t> choose(weights.begin(), weights.end());
        return choose(random_);
    }

    template <typename T, size_t N>
    T pick_from(const T (&table)[N]) {
        return table[std::uniform_int_distribution<size_t>(0, N - 1)(random_)];
    }

    size_t up_to(size_t most) { return std::uniform_int_distribution<size_t>(0, most)(random_); }

    testing::AssertionResult failure(const std::string& what) const {
        return testing::AssertionFailure() << log_ << "\n  " << what;
    }

    void note(const std::string& what) { log_ += " " + what + ";"; }

    // Sends bytes in writes of random lengths, with a short pause between them at times.
    bool send_in_pieces(int socket, const std::vector<unsigned char>& bytes, bool split) {
        size_t at = 0;
        while (at < bytes.size()) {
            size_t length = bytes.size() - at;
            if (split && length > 1) {
                length = 1 + up_to(length - 1);
                if (up_to(1) == 0) {
                    std::this_thread::sleep_for(milliseconds(1 + up_to(10)));
                }
            }
            const ssize_t sent = send(socket, bytes.data() + at, length, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            at += static_cast<size_t>(sent);
        }
        return true;
    }

    // A record as a peer may put it on the wire: whole, split over writes, cut short, or
    // with bytes after it.
    struct Sent {
        bool whole;     // one write of exactly the record: the server takes it as one
        bool going_on;  // the dialogue can go on after it
        bool written;   // all of it went out
    };

    Sent send_record_somehow(int socket, uint32_t command, uint32_t value) {
        std::vector<unsigned char> bytes = record_bytes(command, value);
        char name[64];
        snprintf(name, sizeof name, "{%u, %u}", command, value);
        switch (pick({70, 15, 7, 8})) {
            case 0:
                note(std::string("record ") + name);
                return {true, true, send_in_pieces(socket, bytes, false)};
            case 1:
                note(std::string("record ") + name + " split");
                return {false, true, send_in_pieces(socket, bytes, true)};
            case 2: {
                const size_t keep = 1 + up_to(6);
                bytes.resize(keep);
                note(std::string("first ") + std::to_string(keep) + " bytes of " + name);
                send_in_pieces(socket, bytes, false);
                return {false, false, false};
            }
            default: {
                const size_t extra = 1 + up_to(11);
                for (size_t i = 0; i < extra; ++i) {
                    bytes.push_back(static_cast<unsigned char>(up_to(255)));
                }
                note(std::string("record ") + name + " and " + std::to_string(extra) +
                     " bytes more");
                send_in_pieces(socket, bytes, false);
                return {false, false, false};
            }
        }
    }

    // The reply the server owes, of which the leading bytes are known, or its end of the
    // connection where that is allowed.
    testing::AssertionResult expect_reply(int socket, size_t length, milliseconds timeout,
                                          const std::vector<unsigned char>& expected) {
        std::vector<unsigned char> reply(length);
        switch (read_exactly(socket, reply, timeout)) {
            case Read::TIMED_OUT:
                return failure("no reply and no end of the connection");
            case Read::ENDED:
                if (certain_) {
                    return failure("the server ended the connection instead of replying");
                }
                going_on_ = false;
                break;
            case Read::WHOLE:
                certain_ = true;
                break;
        }
        const size_t known = std::min(reply.size(), expected.size());
        if (!std::equal(expected.begin(), expected.begin() + static_cast<ptrdiff_t>(known),
                        reply.begin())) {
            return failure("wrong reply");
        }
        return testing::AssertionSuccess();
    }

    // A record the server does not serve ends the connection without a byte.
    testing::AssertionResult expect_refusal(int socket) {
        going_on_ = false;
        note("refused");
        if (!ends_without_data(socket, seconds(3))) {
            return failure("an unserved record did not end the connection at once and silently");
        }
        return testing::AssertionSuccess();
    }

    uint32_t random_command(std::initializer_list<unsigned> weights,
                            std::initializer_list<uint32_t> dialogue, uint32_t& value) {
        const size_t choice = pick(weights);
        if (choice < dialogue.size()) {
            value = up_to(4) != 0 ? pick_from(SIZES) : pick_from(VALUES);
            return dialogue.begin()[choice];
        }
        value = pick_from(VALUES);
        return pick_from(COMMANDS);
    }

    testing::AssertionResult tcp_move(int socket) {
        uint32_t size = 0;
        const uint32_t command = random_command({45, 15, 40}, {CMD_TO_SERVER, CMD_TO_CLIENT}, size);
        const Sent sent = send_record_somehow(socket, command, size);
        certain_ = certain_ && sent.whole;
        going_on_ = sent.going_on;
        if (!sent.written) {
            return check_written(sent);
        }
        if ((command != CMD_TO_SERVER && command != CMD_TO_CLIENT) || !fits_block(size)) {
            return expect_refusal(socket);
        }
        return command == CMD_TO_SERVER ? upload(socket, size) : download(socket, size);
    }

    // A record that went out whole must have reached a server that is still there.
    testing::AssertionResult check_written(const Sent& sent) {
        going_on_ = false;
        if (sent.going_on && certain_) {
            return failure("the record could not be sent");
        }
        return testing::AssertionSuccess();
    }

    // Blocks of a receiving phase, in writes that split them anywhere: the marked last one,
    // or none marked; at times a part of one more, which after a marked block is taken for
    // a record.
    testing::AssertionResult upload(int socket, uint32_t size) {
        const size_t blocks = up_to(3);
        const bool marked = blocks > 0 && up_to(3) != 0;
        const size_t partial = size > 1 && up_to(9) == 0 ? 1 + up_to(size - 2) : 0;
        std::vector<unsigned char> bytes(blocks * size + partial, 0x5a);
        for (size_t block = 0; block <= blocks && block * size < bytes.size(); ++block) {
            bytes[block * size] = marked && block == blocks - 1 ? 1 : 0;
        }
        note(std::to_string(blocks) + " blocks" + (marked ? " marked" : "") +
             (partial > 0 ? " and " + std::to_string(partial) + " bytes" : ""));
        going_on_ = marked && partial == 0;
        const bool taken_whole = certain_ && (!marked || partial == 0);
        if (!send_in_pieces(socket, bytes, up_to(1) == 0) && taken_whole) {
            return failure("blocks could not be sent");
        }
        return testing::AssertionSuccess();
    }

    // The server's sending phase: read to its marked block, checking the framing, or only
    // some of it before the connection ends.
    testing::AssertionResult download(int socket, uint32_t size) {
        if (up_to(9) >= 5) {
            // A phase of small blocks may be shorter than this: then the wait runs out.
            const size_t wanted = up_to(65536);
            note("reads " + std::to_string(wanted) + " bytes of the phase");
            std::vector<unsigned char> bytes(wanted);
            going_on_ = false;
            read_exactly(socket, bytes, seconds(2));
            return testing::AssertionSuccess();
        }
        note("reads the phase");
        std::vector<unsigned char> chunk(262144);
        uint64_t total = 0;
        uint64_t end = 0;  // just past the marked block, once it is seen
        const auto deadline = Clock::now() + seconds(8);
        while (end == 0 || total < end) {
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            pollfd readable{socket, POLLIN, 0};
            if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                return failure("the phase did not end within 8 s");
            }
            const ssize_t got = recv(socket, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                going_on_ = false;
                return certain_ ? failure("the connection ended before the marked block")
                                : testing::AssertionSuccess();
            }
            if (got < 0) {
                continue;
            }
            const auto length = static_cast<uint64_t>(got);
            if (end != 0 && total + length > end) {
                return failure("bytes after the marked block");
            }
            for (uint64_t at = (size - total % size) % size; at < length; at += size) {
                const unsigned char marker = chunk[at];
                if (end != 0 || marker > 1) {
                    return failure("block " + std::to_string((total + at) / size) +
                                   " starts with " + std::to_string(marker) +
                                   (end != 0 ? " after the marked block" : ""));
                }
                if (marker == 1) {
                    end = total + at + size;
                    if (total + length > end) {
                        return failure("bytes after the marked block");
                    }
                }
            }
            total += length;
        }
        certain_ = true;
        return testing::AssertionSuccess();
    }

    testing::AssertionResult udp_move(int socket) {
        if (up_to(3) == 0) {
            std::string lengths;
            for (size_t count = 1 + up_to(3); count > 0; --count) {
                const size_t length = pick_from(DATAGRAMS);
                lengths += ' ';
                lengths += std::to_string(length);
                if (!send_datagram(datagrams_.fd(), port_ + 1, length)) {
                    return failure("cannot send a datagram of " + std::to_string(length));
                }
            }
            note("datagrams of" + lengths + " bytes");
            datagrams_sent_ = true;
            return testing::AssertionSuccess();
        }
        uint32_t value = 0;
        const uint32_t command =
            random_command({40, 20, 10, 30}, {CMD_TO_SERVER, CMD_COUNT, CMD_TO_CLIENT}, value);
        const Sent sent = send_record_somehow(socket, command, value);
        certain_ = certain_ && sent.whole;
        going_on_ = sent.going_on;
        // The server's sending phase sends its datagrams to its own port on this host.
        datagrams_sent_ = datagrams_sent_ || command == CMD_TO_CLIENT;
        if (!sent.written) {
            return check_written(sent);
        }
        const bool served =
            command == CMD_COUNT ||
            ((command == CMD_TO_SERVER || command == CMD_TO_CLIENT) && fits_block(value));
        if (!served) {
            return expect_refusal(socket);
        }
        // Some replies are left unread: the peer then ends with them still on the way.
        if (up_to(6) == 0) {
            note("does not wait for the reply");
            going_on_ = false;
            return testing::AssertionSuccess();
        }
        if (command == CMD_TO_SERVER) {
            return expect_reply(socket, 8, seconds(3), record_bytes(command, value));
        }
        // A count answer: its command is fixed, its figure is checked by the clean client.
        const std::vector<unsigned char> count = record_bytes(CMD_COUNT, 0);
        const milliseconds wait = command == CMD_TO_CLIENT ? seconds(6) : seconds(3);
        return expect_reply(socket, 8, wait, {count.begin(), count.begin() + 4});
    }

    testing::AssertionResult end_connection(Socket& peer) {
        const auto ending = static_cast<Ending>(pick({40, 36, 20, 4}));
        note(ENDING_NAMES[static_cast<int>(ending)]);
        switch (ending) {
            case Ending::CLOSE:
                peer = Socket();
                break;
            case Ending::RESET:
                reset_connection(peer);
                break;
            case Ending::HALF_CLOSE:
                shutdown(peer.fd(), SHUT_WR);
                if (!drain_until_closed(peer.fd(), 8000)) {
                    return failure("the server did not close after the peer's end");
                }
                break;
            case Ending::SILENT:
                // Past the idle limit, which ends the connection where it applies; where the
                // server may wait longer (a peer's datagram phase), the peer goes in the end.
                if (!WaitsIdle(server_, served_, tcp_, udp_, seconds(8))) {
                    note("still held");
                }
                peer = Socket();
                break;
        }
        const testing::AssertionResult idle = WaitsIdle(server_, served_, tcp_, udp_, seconds(10));
        peer = Socket();
        return idle ? settled() : failure(idle.message());
    }

    // Alive, every connection ended and closed, and nothing else left open.
    testing::AssertionResult settled() {
        const testing::AssertionResult idle = WaitsIdle(server_, served_, tcp_, udp_, seconds(10));
        if (!idle) {
            return failure(idle.message());
        }
        const int open = settled_descriptors(server_.pid(), descriptors_, seconds(2));
        if (open != descriptors_) {
            return failure("the server holds " + std::to_string(open) + " descriptors, " +
                           std::to_string(descriptors_) + " before");
        }
        return testing::AssertionSuccess();
    }

    // What the server printed for the one connection since from.
    testing::AssertionResult served_as(size_t from, const std::string& pattern) {
        const testing::AssertionResult idle = WaitsIdle(server_, served_, tcp_, udp_, seconds(10));
        if (!idle) {
            return failure(idle.message());
        }
        const testing::AssertionResult printed = FullyMatches(server_.out().substr(from), pattern);
        return printed ? printed : failure(printed.message());
    }

    // One receiving phase of three blocks, then the end record.
    testing::AssertionResult tcp_client(size_t from) {
        Socket client = connect_to("::1", port_);
        if (!client.is_open()) {
            return failure("cannot connect");
        }
        tcp_ += 1;
        limit_waits(client.fd());
        // Built in place: GCC 12 misreads resize and insert on a short vector at -O3.
        std::vector<unsigned char> bytes(8 + 3 * 1024 + 8, 0x5a);
        const std::vector<unsigned char> start = record_bytes(CMD_TO_SERVER, 1024);
        const std::vector<unsigned char> end = record_bytes(CMD_END, 0);
        std::copy(start.begin(), start.end(), bytes.begin());
        bytes[8] = 0;
        bytes[8 + 1024] = 0;
        bytes[8 + 2 * 1024] = 1;
        std::copy(end.begin(), end.end(), bytes.end() - 8);
        if (!send_bytes(client.fd(), bytes) || !ends_without_data(client.fd(), seconds(5))) {
            return failure("the phase and end record were not taken as sent");
        }
        return served_as(from, literal("TCP connection established ... \nReceiving from client, "
                                       "packet size  1k ... ") +
                                   std::string(INSTANT_RATE_PATTERN) +
                                   literal("\nDone.\nTCP server listening.\n"));
    }

    // The receiver's count after a reset: every datagram but the empty one, and no more.
    testing::AssertionResult udp_client() {
        const size_t from = server_.out().size();
        Socket client = connect_to("::1", port_ + 1);
        if (!client.is_open()) {
            return failure("cannot connect");
        }
        udp_ += 1;
        limit_waits(client.fd());
        uint32_t command = 0;
        uint32_t value = 0;
        // Datagrams sent before may still be on their way through a loaded host: the count
        // must stay 0 for a while after a reset.
        const milliseconds quiet = datagrams_sent_ ? milliseconds(250) : milliseconds(20);
        datagrams_sent_ = false;
        const auto deadline = Clock::now() + seconds(10);
        for (;;) {
            if (!send_record(client.fd(), CMD_TO_SERVER, 1024) ||
                !read_record(client.fd(), command, value) || command != CMD_TO_SERVER ||
                value != 1024) {
                return failure("no echo of {1, 1024}");
            }
            std::this_thread::sleep_for(quiet);
            if (!send_record(client.fd(), CMD_COUNT, 1024) ||
                !read_record(client.fd(), command, value) || command != CMD_COUNT) {
                return failure("no count answer");
            }
            if (value == 0) {
                break;
            }
            if (Clock::now() >= deadline) {
                return failure("the count never came back to 0 after a reset");
            }
        }
        for (const size_t length : DATAGRAMS) {
            if (!send_datagram(datagrams_.fd(), port_ + 1, length)) {
                return failure("cannot send a datagram of " + std::to_string(length));
            }
        }
        const uint32_t expected = 3;
        const auto counted_by = Clock::now() + seconds(5);
        do {
            std::this_thread::sleep_for(milliseconds(value < expected ? 5 : 50));
            if (!send_record(client.fd(), CMD_COUNT, 1024) ||
                !read_record(client.fd(), command, value) || command != CMD_COUNT) {
                return failure("no count answer");
            }
        } while (value < expected && Clock::now() < counted_by);
        // Asked once more after a pause, so that one counted late would show.
        if (value == expected) {
            std::this_thread::sleep_for(milliseconds(50));
            if (!send_record(client.fd(), CMD_COUNT, 1024) ||
                !read_record(client.fd(), command, value) || command != CMD_COUNT) {
                return failure("no count answer");
            }
        }
        if (value != expected) {
            return failure("counted " + std::to_string(value) + " datagrams, sent " +
                           std::to_string(expected) + " and an empty one");
        }
        if (!send_record(client.fd(), CMD_END, 0) || !ends_without_data(client.fd(), seconds(5))) {
            return failure("the end record did not end the connection");
        }
        return served_as(
            from, literal("UDP connection established ... ") +
                      "(?:" + literal("\nReceiving from client, packet size  1k ... ") +
                      "(?:" + UDP_RATE + ")*)+" + literal("\nDone.\nUDP server listening.\n"));
    }

    ChildProcess& server_;
    ServedCount served_;
    int port_;
    std::mt19937 random_;
    Socket datagrams_;
    Clock::time_point last_real_client_;
    int descriptors_ = -1;
    size_t tcp_ = 0;
    size_t udp_ = 0;
    std::string log_;
    bool certain_ = true;          // every record so far reached the server as one record
    bool going_on_ = true;         // the dialogue can go on with another record
    bool datagrams_sent_ = false;  // since the last count of a well-formed client
};

TEST(HostilePeer, RandomBadPeersNeitherStopNorLeakTheServer) {
    const unsigned long seed = environment_number("FLENKO_HOSTILE_SEED", DEFAULT_SEED);
    const unsigned long bound = environment_number("FLENKO_HOSTILE_SECONDS", DEFAULT_SECONDS);
    printf("hostile peers: FLENKO_HOSTILE_SEED=%lu FLENKO_HOSTILE_SECONDS=%lu\n", seed, bound);
    RecordProperty("seed", std::to_string(seed));

    const int port = fresh_port();
    const auto server = start_both_server(port);
    ASSERT_NE(server, nullptr);
    HostileRun run(*server, port, seed);
    ASSERT_TRUE(run.start());

    const auto deadline = Clock::now() + seconds(bound);
    std::mt19937 protocols(static_cast<std::mt19937::result_type>(seed ^ 0x5bd1e995UL));
    while (Clock::now() < deadline) {
        const bool udp = (protocols() & 1) != 0;
        ASSERT_TRUE(run.hostile_connection(udp));
        ASSERT_TRUE(run.well_formed(udp));
    }
    ASSERT_TRUE(run.well_formed(false, true));
    printf("hostile peers: %zu connections in all\n", run.connections());

    server->send_signal(SIGINT);
    const ProcessResult result = server->finish(seconds(5));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(OnlyReports(result.err, ALLOWED_REPORTS));
}

}  // namespace
