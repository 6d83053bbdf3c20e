// What the compiler and the standard library of this translation unit give
// the queue: coroutines, and stop tokens whose callbacks may be waited for
// safely.
#pragma once

#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

// C++20 coroutines: the awaitable puts and takes of mpd/queue/Async.h.
#if defined(__cpp_impl_coroutine) && defined(__cpp_lib_coroutine)
#define MPD_QUEUE_COROUTINES 1
#else
#define MPD_QUEUE_COROUTINES 0
#endif

// Where the library has stop tokens: whether a std::stop_callback may be
// destroyed while another thread runs it. libstdc++ before GCC 13, where
// std::atomic waits have no futex beneath them (on Windows, for one), can
// lose the wake-up that ~stop_callback waits for when the callback is still
// running on the thread that requested the stop, and hang the waiter for
// good.
#if defined(__cpp_lib_jthread)
#if defined(__GLIBCXX__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13 && \
    !defined(_GLIBCXX_HAVE_PLATFORM_WAIT)
#define MPD_QUEUE_STOP_CALLBACKS_SAFE 0
#else
#define MPD_QUEUE_STOP_CALLBACKS_SAFE 1
#endif
#endif
