// Runs a call on a thread of its own and gives back its result. A lock that
// the calling thread may still hold cannot let such a call through, since
// the critical sections here are recursive: use it to show a lock is free.
#pragma once

#include <future>

namespace testing_support {

template <typename Call>
auto onAnotherThread(Call call) {
    return std::async(std::launch::async, call).get();
}

}  // namespace testing_support
