// An element type that counts its live instances and whose copies can be
// made to throw, to show leaks, double destruction and exception safety.
#pragma once

#include <atomic>
#include <stdexcept>

namespace testing_support {

struct CopyFailure : std::runtime_error {
    CopyFailure() : std::runtime_error("copy failed") {}
};

class Tracked {
public:
    static inline std::atomic<int> live{0};
    static inline std::atomic<bool> copiesThrow{false};

    Tracked() noexcept { ++live; }
    explicit Tracked(int value) noexcept : value_(value) { ++live; }
    Tracked(const Tracked& other) : value_(other.value_) {
        if (copiesThrow) throw CopyFailure();
        ++live;
    }
    Tracked(Tracked&& other) noexcept : value_(other.value_) { ++live; }
    Tracked& operator=(const Tracked& other) {
        if (copiesThrow) throw CopyFailure();
        value_ = other.value_;
        return *this;
    }
    ~Tracked() { --live; }

    int value() const noexcept { return value_; }

private:
    int value_ = 0;
};

// Makes copies of Tracked throw for its lifetime.
class FailingCopies {
public:
    FailingCopies() { Tracked::copiesThrow = true; }
    ~FailingCopies() { Tracked::copiesThrow = false; }
    FailingCopies(const FailingCopies&) = delete;
    FailingCopies& operator=(const FailingCopies&) = delete;
};

}  // namespace testing_support
