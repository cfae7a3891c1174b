// The server's port while a run over several streams is served: the run's streams join it,
// other clients wait their turn as they would in the listen queue, and a connection that
// names a session it does not belong to is closed with a line.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/socket_setup.h"

// A client accepted while a session ran, served once it is over, its first record unread.
struct WaitingClient {
    Socket connection;
    sockaddr_in6 peer{};
};
using WaitingClients = std::deque<WaitingClient>;

// The next client to serve, as accept_client gives it (the same lines printed): the one
// that has waited longest while a session ran, or else the next one the listener accepts.
Socket next_client(int listener, WaitingClients& waiting, const char* protocol,
                   const char* listening_line, const char* established_text, sockaddr_in6& peer);

// Clients held at most while a session runs; any further one is closed with a line.
constexpr size_t MOST_WAITING_CLIENTS = 8;
// How long the streams of a session may take to join, all together.
constexpr int STREAM_JOIN_SECONDS = 10;

// A key no one can guess from the last, never 0.
uint32_t make_session_key();

// Says that a connection from peer named a session it does not belong to.
void report_foreign_join(const char* protocol, const sockaddr_in6& peer);

class SessionDoor {
   public:
    // From now until its end, accepts on listener (admitted as accept_client does): joins
    // naming key from owner's address become the session's streams, at most streams of them;
    // other clients go to waiting. Says so and stays shut when no thread can be had.
    SessionDoor(int listener, const char* protocol, const sockaddr_in6& owner, uint32_t key,
                int streams, WaitingClients& waiting);
    SessionDoor(const SessionDoor&) = delete;
    SessionDoor& operator=(const SessionDoor&) = delete;
    ~SessionDoor();

    // Waits until every stream has joined, at most STREAM_JOIN_SECONDS; gives the streams
    // in the order they joined, each told its number. Later joins are foreign.
    std::vector<Socket> take_streams();

   private:
    void keep_door();
    void admit(Socket connection, const sockaddr_in6& peer);

    int listener_;
    const char* protocol_;
    sockaddr_in6 owner_;
    uint32_t key_;
    int streams_;
    WaitingClients& waiting_;  // the door's alone until it ends

    std::mutex joined_lock_;
    std::condition_variable joined_signal_;
    std::vector<Socket> joined_;
    bool joining_ = true;

    std::atomic<bool> stopping_{false};
    std::thread door_;
};
