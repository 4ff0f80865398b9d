#include "daemon/os/stop_requests.hpp"

#include <pthread.h>

#include <csignal>

namespace quillfen::os {
namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void holdStopRequests() {
    // Blocked here, the signals stay pending for sigwait; threads started
    // later inherit the mask.
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void waitForStopRequest() {
    sigset_t set = stopSignals();
    int sig = 0;
    sigwait(&set, &sig);
}

}  // namespace quillfen::os
