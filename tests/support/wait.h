#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Polls condition until it holds or timeout has passed; the last result. For states that
// offer nothing to block on (a file, another process, a flag set by a callback).
template <class Condition>
bool WaitUntil(Condition condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test_support
