#include "app/end_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The handler only writes the signal's number into a pipe (async-signal-safe); a 0 byte asks
// the watching thread to end. Both ends live until the process ends.
int g_pipe[2] = {-1, -1};

void OnSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (write(g_pipe[1], &byte, 1) < 0) {
        // A full pipe drops the signal: the first one is in it already.
    }
    errno = saved;
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

EndSignals::EndSignals(std::function<void(int)> onFirst) : m_onFirst(std::move(onFirst))
{
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;  // the signals keep their default handling
    }
    // Signals that arrived after an earlier object of this kind ended were meant for it.
    unsigned char stale[64];
    while (read(g_pipe[0], stale, sizeof stale) > 0) {
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals)
        sigaction(signal, &action, nullptr);
    m_thread = std::thread([this] { Watch(); });
}

EndSignals::~EndSignals()
{
    if (!m_thread.joinable())
        return;
    const unsigned char stop = 0;
    while (write(g_pipe[1], &stop, 1) < 0 && errno == EINTR) {
    }
    m_thread.join();
}

void EndSignals::Watch()
{
    while (true) {
        pollfd p{g_pipe[0], POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR)
            return;
        unsigned char byte = 0;
        ssize_t n;
        while ((n = read(g_pipe[0], &byte, 1)) == 1) {
            if (byte == 0)
                return;
            if (m_count.fetch_add(1) == 0 && m_onFirst)
                m_onFirst(byte);
        }
    }
}
