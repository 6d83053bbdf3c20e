// Element types that count their live instances and whose copies (and, for
// one kind, moves) can be made to throw, to show leaks, double destruction
// and exception safety.
//
// Tracked moves without throwing, so a queue may move it out. RiskyMove's
// move may throw, so a queue must copy it out to keep the front value safe;
// its moves throw too while FailingMoves lives. Each kind counts its own
// instances.
#pragma once

#include <atomic>
#include <stdexcept>

namespace testing_support {

struct CopyFailure : std::runtime_error {
    CopyFailure() : std::runtime_error("copy failed") {}
};

struct MoveFailure : std::runtime_error {
    MoveFailure() : std::runtime_error("move failed") {}
};

inline std::atomic<bool> copiesThrow{false};
inline std::atomic<bool> movesThrow{false};

template <bool kNothrowMove>
class BasicTracked {
public:
    static inline std::atomic<int> live{0};

    BasicTracked() noexcept { ++live; }
    explicit BasicTracked(int value) noexcept : value_(value) { ++live; }
    BasicTracked(const BasicTracked& other) : value_(other.value_) {
        if (copiesThrow) throw CopyFailure();
        ++live;
    }
    BasicTracked(BasicTracked&& other) noexcept(kNothrowMove) : value_(other.value_) {
        if constexpr (!kNothrowMove) {
            if (movesThrow) throw MoveFailure();
        }
        ++live;
    }
    BasicTracked& operator=(const BasicTracked& other) {
        if (copiesThrow) throw CopyFailure();
        value_ = other.value_;
        return *this;
    }
    ~BasicTracked() { --live; }

    int value() const noexcept { return value_; }

private:
    int value_ = 0;
};

using Tracked = BasicTracked<true>;
using RiskyMove = BasicTracked<false>;

// Makes copies of either kind throw for its lifetime.
class FailingCopies {
public:
    FailingCopies() { copiesThrow = true; }
    ~FailingCopies() { copiesThrow = false; }
    FailingCopies(const FailingCopies&) = delete;
    FailingCopies& operator=(const FailingCopies&) = delete;
};

// Makes moves of RiskyMove throw for its lifetime.
class FailingMoves {
public:
    FailingMoves() { movesThrow = true; }
    ~FailingMoves() { movesThrow = false; }
    FailingMoves(const FailingMoves&) = delete;
    FailingMoves& operator=(const FailingMoves&) = delete;
};

}  // namespace testing_support
