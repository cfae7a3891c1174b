/*
 * Waits for a client on a listening socket and screens it before a server role talks to it.
 * accept_client loops on select with an hourly timeout and accepts, then hands the connection to
 * admit_client. admit_client checks the --allow list, then applies buffer sizes, congestion
 * control and the idle limit. A refused client or a failed accept just sends the loop back to
 * waiting.
 */
#include "core/server/accept_loop.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "core/congestion_control.h"
#include "core/server/client_allow.h"

bool admit_client(int connection, const sockaddr_in6& peer, const char* protocol) {
    if (!client_allowed(peer.sin6_addr)) {
        char address[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &peer.sin6_addr, address, sizeof address);
        printf("%s connection from %s refused: not in --allow.\n", protocol, address);
        // Returning false leaves the close to the caller's Socket, which drops the connection on
        // the loop's continue.
        return false;
    }
    set_socket_buffers(connection);
    set_congestion_control(connection);
    set_idle_limit(connection);
    return true;
}

Socket accept_client(int listener, const char* protocol, const char* listening_line,
                     const char* established_text, sockaddr_in6& peer) {
    puts(listening_line);
    for (;;) {
        int ready = 0;
        fd_set readable;
        // The set and the timeout are rebuilt on each try, as select may change both.
        do {
            FD_ZERO(&readable);
            FD_SET(listener, &readable);
            timeval wait{ACCEPT_WAIT_SECONDS, 0};
            ready = select(FD_SETSIZE, &readable, nullptr, nullptr, &wait);
            // A signal that stopped and continued the process: wait on.
        } while (ready < 0 && errno == EINTR);
        if (ready < 0) {
            perror("select()");
            return Socket();
        }
        if (ready == 0) {
            puts(listening_line);
            continue;
        }
        if (!FD_ISSET(listener, &readable)) {
            continue;
        }
        socklen_t length = sizeof peer;
        Socket connection(accept(listener, reinterpret_cast<sockaddr*>(&peer), &length));
        if (!connection.is_open()) {
            continue;
        }
        if (!admit_client(connection.fd(), peer, protocol)) {
            continue;
        }
        fputs(established_text, stdout);
        fflush(stdout);
        return connection;
    }
}
