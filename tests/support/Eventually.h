// Waiting in tests for what other threads do, without timing windows.
//
// eventually() waits for a condition with a bound so generous that only a
// hang reaches it. holdsFor() checks that something does not happen for a
// while: it can miss a fault that comes late, but never fails correct code.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kGenerous = 60s;
inline constexpr std::chrono::milliseconds kAWhile = 100ms;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kGenerous) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

template <typename Condition>
bool holdsFor(Condition condition, std::chrono::milliseconds span = kAWhile) {
    const auto end = std::chrono::steady_clock::now() + span;
    do {
        if (!condition()) return false;
        std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < end);
    return condition();
}

}  // namespace testing_support
