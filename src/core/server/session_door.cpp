/*
 * Runs the server's listener on its own thread while a multi-stream session is served. The
 * constructor starts keep_door, which polls the listener, screens each accepted client with
 * admit_client and passes it to admit. admit peeks at the first record. It files the connection as
 * one of the session's streams under joined_lock_, or queues it in waiting for next_client to
 * serve later. take_streams waits for the joins and ends joining, and the destructor stops the
 * thread.
 */
#include "core/server/session_door.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#if __has_include(<sys/random.h>)
#include <sys/random.h>
#endif

#include "core/quiet_thread.h"
#include "core/server/accept_loop.h"
#include "core/wire/control_message.h"

namespace {

// How often the door looks whether its session has ended.
constexpr int DOOR_POLL_MILLISECONDS = 100;
// How long a new connection may take to say what it is; a client sends its first record
// as soon as it has connected.
constexpr int FIRST_RECORD_MILLISECONDS = 1000;

bool same_address(const sockaddr_in6& one, const sockaddr_in6& other) {
    return memcmp(&one.sin6_addr, &other.sin6_addr, sizeof one.sin6_addr) == 0;
}

void print_peer(const char* text, const char* protocol, const sockaddr_in6& peer) {
    char address[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &peer.sin6_addr, address, sizeof address);
    printf(text, protocol, address);
}

}  // namespace

uint32_t make_session_key() {
    uint32_t key = 0;
#if __has_include(<sys/random.h>)
    // A short or failed read leaves key 0, and the loop below then draws from std::random_device
    // until it gets a nonzero value.
    if (getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
        key = 0;
    }
#endif
    while (key == 0) {
        std::random_device source;
        key = source();
    }
    return key;
}

Socket next_client(int listener, WaitingClients& waiting, const char* protocol,
                   const char* listening_line, const char* established_text, sockaddr_in6& peer) {
    if (waiting.empty()) {
        return accept_client(listener, protocol, listening_line, established_text, peer);
    }
    // A queued client already passed admit_client when the door took it, so it is handed over with
    // the same lines and no second screening.
    puts(listening_line);
    Socket connection = std::move(waiting.front().connection);
    peer = waiting.front().peer;
    waiting.pop_front();
    fputs(established_text, stdout);
    fflush(stdout);
    return connection;
}

void report_foreign_join(const char* protocol, const sockaddr_in6& peer) {
    print_peer("%s connection from %s names no session it belongs to; closed.\n", protocol, peer);
}

SessionDoor::SessionDoor(int listener, const char* protocol, const sockaddr_in6& owner,
                         uint32_t key, int streams, WaitingClients& waiting)
    : listener_(listener),
      protocol_(protocol),
      owner_(owner),
      key_(key),
      streams_(streams),
      waiting_(waiting) {
    start_quiet_thread(door_, [this] { keep_door(); });
}

SessionDoor::~SessionDoor() {
    // keep_door sees the flag once its current poll wait, or an admit in progress, returns.
    stopping_ = true;
    if (door_.joinable()) {
        door_.join();
    }
}

std::vector<Socket> SessionDoor::take_streams() {
    std::unique_lock hold(joined_lock_);
    joined_signal_.wait_for(hold, std::chrono::seconds(STREAM_JOIN_SECONDS),
                            [this] { return static_cast<int>(joined_.size()) == streams_; });
    // Once this is cleared under the lock, admit refuses any later join as foreign, even when
    // fewer streams came than asked.
    joining_ = false;
    return std::move(joined_);
}

void SessionDoor::keep_door() {
    while (!stopping_.load()) {
        pollfd door{listener_, POLLIN, 0};
        // A timeout or error goes straight back to the stopping test, so the flag is checked after
        // every poll wait.
        if (poll(&door, 1, DOOR_POLL_MILLISECONDS) <= 0) {
            continue;
        }
        sockaddr_in6 peer{};
        socklen_t length = sizeof peer;
        Socket connection(accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length));
        if (connection.is_open() && admit_client(connection.fd(), peer, protocol_)) {
            admit(std::move(connection), peer);
        }
    }
}

void SessionDoor::admit(Socket connection, const sockaddr_in6& peer) {
    // Looks at the first record without taking it: a client that waits its turn finds it
    // where it left it.
    ControlMessage first{};
    pollfd said{connection.fd(), POLLIN, 0};
    const bool join = poll(&said, 1, FIRST_RECORD_MILLISECONDS) == 1 &&
                      recv(connection.fd(), &first, sizeof first, MSG_PEEK) == sizeof first &&
                      message_command(first) == CMD_JOIN_SESSION;
    if (join) {
        // Now the record is consumed. The number sent back counts from 1, so the second stream to
        // join is told 2.
        recv(connection.fd(), &first, sizeof first, 0);
        const std::lock_guard hold(joined_lock_);
        // The key must match, and the peer must share the owner's address, its port aside.
        if (!joining_ || message_value(first) != key_ || !same_address(peer, owner_) ||
            static_cast<int>(joined_.size()) >= streams_) {
            report_foreign_join(protocol_, peer);
            return;
        }
        const auto number = static_cast<uint32_t>(joined_.size() + 1);
        if (send_message(connection.fd(), make_control_message(CMD_JOIN_SESSION, number)) != 0) {
            return;
        }
        joined_.push_back(std::move(connection));
        joined_signal_.notify_one();
        return;
    }
    if (waiting_.size() >= MOST_WAITING_CLIENTS) {
        print_peer("%s connection from %s closed: too many clients wait.\n", protocol_, peer);
        return;
    }
    waiting_.push_back({std::move(connection), peer});
}
