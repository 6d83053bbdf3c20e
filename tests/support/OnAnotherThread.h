// Runs a call on a thread of its own and gives back its result. A lock that
// the calling thread may still hold cannot let such a call through, since
// the critical sections here are recursive: use it to show a lock is free.
// A call that does not return within kStuck (a lock left held) ends the
// program with a message (Bounded.h).
#pragma once

#include <Bounded.h>

#include <utility>

namespace testing_support {

template <typename Call>
auto onAnotherThread(Call call) {
    return withinBound("a call on another thread (is a lock still held?)", std::move(call));
}

}  // namespace testing_support
