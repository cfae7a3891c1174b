#include "app/start_roles.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "core/run_config.h"
#include "tcp/tcp_roles.h"
#include "udp/udp_roles.h"

namespace {

constexpr unsigned SERVER_SLEEP_SECONDS = 86400;

// Roles are never joined; they end on their own or with the process.
bool start_role(void* (*role)(void*), void* argument = nullptr) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, role, argument) != 0) {
        puts("Cannot create additional thread.");
        return false;
    }
    pthread_detach(thread);
    return true;
}

}  // namespace

void on_interrupt(int /*signal*/) {
    _exit(0);
}

int run_server() {
    putchar('\n');
    if (run_config.tcp_enabled && !start_role(tcp_server)) {
        return 2;
    }
    // The UDP server's receiver, for as long as the process lives.
    std::optional<UdpReceiver> receiver;
    if (run_config.udp_enabled) {
        switch (receiver.emplace().start()) {
            case UdpReceiver::Start::NO_THREAD:
                return 2;
            case UdpReceiver::Start::SET_UP_FAILED:
                // Without its datagram socket the UDP server could serve nobody: leave it out.
                break;
            case UdpReceiver::Start::READY:
                if (!start_role(udp_server, &*receiver)) {
                    return 2;
                }
                break;
        }
    }
    for (;;) {
        sleep(SERVER_SLEEP_SECONDS);
    }
}

int run_client(RunRecord& run) {
    // Probes travel on a connection of the run's session, which the plain dialogue has not.
    const bool session = run_config.parallel_streams > 1 || run_config.latency;
    if (run_config.tcp_enabled && session) {
        tcp_session_client(run);
        if (run.refused != nullptr) {
            return 1;
        }
    } else if (run_config.tcp_enabled) {
        tcp_client(run);
    } else if (session) {
        // Its streams bind ports of their own: the UDP port stays free.
        udp_session_client(run);
        if (run.refused != nullptr) {
            return 1;
        }
    } else {
        UdpReceiver receiver;
        switch (receiver.start()) {
            case UdpReceiver::Start::NO_THREAD:
                return 2;
            case UdpReceiver::Start::SET_UP_FAILED:
                return 1;
            case UdpReceiver::Start::READY:
                break;
        }
        udp_client(run, receiver);
    }
    putchar('\n');
    return 0;
}
