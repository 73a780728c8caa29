#pragma once
// Polls a condition that other threads make true, for at most timeoutSeconds of real time.

#include <chrono>
#include <functional>
#include <thread>

namespace foundation::testing {

inline bool waitFor(const std::function<bool()> &pred, double timeoutSeconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace foundation::testing
