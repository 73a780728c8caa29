#pragma once
// Polls a condition that other threads or processes make true, every pollSeconds for at most
// seconds of real time. True as soon as it holds; otherwise what it says at the deadline.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline bool waitFor(const std::function<bool()> &condition, double seconds = 10, double pollSeconds = 0.005) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds));
    }
    return condition();
}

}  // namespace testsupport
