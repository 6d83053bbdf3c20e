// UnwatchedAtomic<V>: a std::atomic<V> that race detectors which follow only
// locks (valgrind's helgrind, in a build with the platform's annotations)
// leave unchecked for its lifetime. Its accesses order themselves, which
// such a detector cannot see: it would take each for a race. The same
// object, layout and operations as the std::atomic<V> it is; without the
// annotations, nothing more.
#pragma once

#include <mpd/platform/Platform.h>

#include <atomic>

namespace mpd::detail {

template <class V>
class UnwatchedAtomic : public std::atomic<V> {
public:
    explicit UnwatchedAtomic(V value) noexcept : std::atomic<V>(value) {
        platform::ignoreRaces(this, sizeof *this);
    }
    ~UnwatchedAtomic() { platform::watchRaces(this, sizeof *this); }
    UnwatchedAtomic(const UnwatchedAtomic&) = delete;
    UnwatchedAtomic& operator=(const UnwatchedAtomic&) = delete;

    using std::atomic<V>::operator=;
};

static_assert(sizeof(UnwatchedAtomic<int>) == sizeof(std::atomic<int>));

}  // namespace mpd::detail
