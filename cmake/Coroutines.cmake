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
