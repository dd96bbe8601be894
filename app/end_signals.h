#pragma once

#include <atomic>
#include <functional>
#include <thread>

// SIGTERM, SIGINT and SIGHUP, as sent by systemd, a session logout, `timeout` or Ctrl+C: the
// first one calls onFirst(signal) on a thread of its own; later ones are taken and dropped, so
// they cannot cut the clean-up the first one started short. The handlers stay installed after
// this object is gone (later signals are still dropped); programs started afterwards get the
// default handling back when they exec. One object per process.
class EndSignals {
public:
    explicit EndSignals(std::function<void(int)> onFirst);
    EndSignals(const EndSignals&) = delete;
    EndSignals& operator=(const EndSignals&) = delete;
    ~EndSignals();

    // How many signals arrived so far (first included).
    int Count() const { return m_count; }

private:
    void Watch();

    std::function<void(int)> m_onFirst;
    std::atomic<int> m_count{0};
    std::thread m_thread;
};
