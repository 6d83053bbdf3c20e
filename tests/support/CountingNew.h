// A replacement of the global operator new, for the tests that link
// CountingNew.cpp: it counts what is allocated, and can make the n-th
// allocation of a thread fail.
//
// Every form of operator new and delete goes through it (the aligned ones
// for alignments up to 256), in the whole program: the
// counts are process-wide, and so mean something only while one thread
// allocates. A failure is asked for on one thread and touches no other: the
// throwing forms throw std::bad_alloc, the nothrow forms return null.
#pragma once

#include <cstdint>

namespace testing_support::allocation {

// Whether the replacement is the program's operator new: not where a tool
// such as valgrind puts its own in its place.
bool inEffect() noexcept;

// Bytes (as asked for, and an aligned one's padding) and blocks allocated
// and not yet freed.
std::int64_t liveBytes() noexcept;
std::int64_t liveBlocks() noexcept;

// Makes the n-th allocation on the calling thread from now (1: the next one)
// fail, and only that one, for its lifetime; failed() says whether it came.
class FailingAt {
public:
    explicit FailingAt(long n) noexcept;
    ~FailingAt();
    FailingAt(const FailingAt&) = delete;
    FailingAt& operator=(const FailingAt&) = delete;

    bool failed() const noexcept;
};

}  // namespace testing_support::allocation
