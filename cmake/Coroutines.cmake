# mpd_have_coroutines: whether this compiler and standard library have C++20
# coroutines, for the awaitable puts and takes (mpd/queue/Async.h) that the
# tests and the benchmarks compile as C++20.
if(NOT DEFINED mpd_have_coroutines)
    set(mpd_coroutine_probe "${PROJECT_BINARY_DIR}/coroutine_probe.cpp")
    file(WRITE "${mpd_coroutine_probe}" [=[
#include <coroutine>
#include <version>
#if !defined(__cpp_impl_coroutine) || !defined(__cpp_lib_coroutine)
#error no coroutines
#endif
int main() { return std::coroutine_handle<>() ? 1 : 0; }
]=])
    try_compile(mpd_have_coroutines "${PROJECT_BINARY_DIR}/coroutine_probe"
        SOURCES "${mpd_coroutine_probe}" CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON)
endif()

# mpd_have_asio_awaitable: whether asio, where it is found, gives this
# compiler its coroutines (asio::awaitable, asio::use_awaitable), which the
# asio tests, the async benchmark and examples/async-pipeline use. asio 1.22
# takes them from the standard library's <coroutine> under GCC, but under
# Clang only from libc++'s, so Clang with libstdc++ has coroutines and no
# asio::awaitable.
if(mpd_have_asio AND mpd_have_coroutines AND NOT DEFINED mpd_have_asio_awaitable)
    set(mpd_awaitable_probe "${PROJECT_BINARY_DIR}/asio_awaitable_probe.cpp")
    file(WRITE "${mpd_awaitable_probe}" [=[
#include <asio/awaitable.hpp>
asio::awaitable<void> probe() { co_return; }
int main() { return 0; }
]=])
    try_compile(mpd_have_asio_awaitable "${PROJECT_BINARY_DIR}/asio_awaitable_probe"
        SOURCES "${mpd_awaitable_probe}" CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${MPD_ASIO_INCLUDE_DIR}"
        CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON)
elseif(NOT DEFINED mpd_have_asio_awaitable)
    set(mpd_have_asio_awaitable OFF)
endif()
