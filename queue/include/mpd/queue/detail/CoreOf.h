// The way from a BQueue to its inside, declared apart from BQueue.h so that
// the headers that BQueue.h includes after the class (DequeueAny.h) need not
// include it back.
#pragma once

namespace mpd {

template <typename T>
class BQueue;

namespace detail {

template <class T, class Hooks>
class QueueCore;
struct NoHooks;

// The queue's inside, for what waits on it by name (NamedWaiters.h).
template <class T>
QueueCore<T, NoHooks>& coreOf(BQueue<T>& queue) noexcept;

}  // namespace detail
}  // namespace mpd
