// Coroutines on a BQueue<T>: co_await queue.dequeueAsync(scheduler) and
// co_await queue.enqueueAsync(value, scheduler), beside threads that block on
// the same queue. C++20.
//
// A coroutine that has to wait is listed on its side of the queue, as a
// stoppable thread is, and suspended: it holds no thread and no kernel event
// while it waits. Whatever wakes a waiting thread of that side (a put, a
// take that leaves values or room, close) takes it off the list instead and
// hands its scheduler a Resumption; when the scheduler runs it, the
// coroutine's operation looks again and either finishes, resuming the
// coroutine right there, or is listed again (another consumer may have taken
// the value meanwhile). So the queue's order, close, close reason and
// exactly-once delivery hold for coroutines as for threads, and a coroutine
// never runs inside another thread's put or take, nor with a lock of the
// queue held. The take or the put happens in the step that resumes the
// coroutine with its result, and a stop requested before that step (the
// stoppable forms) leaves the queue unchanged: a coroutine never takes a
// value that it then drops for being stopped.
//
// A scheduler is any object `s` for which `s(resumption)` arranges for
// `resumption()` to be called once, later, on a thread of the scheduler's
// choosing: the thread of an event loop, a pool. It is called holding a lock
// of the queue, from whichever thread woke the coroutine, so it must only
// hand the Resumption on: not call it, not call the queue, not block, not
// throw (the process ends if it does). Posting to an executor's queue is the
// usual scheduler; mpd/asio/BQueue.h has one for asio executors. A scheduler
// that will never call a Resumption it holds (its event loop is destroyed
// with the Resumption still queued) calls `resumption.drop()` instead, so
// that the value, room or close the coroutine was woken for goes on to
// another waiter.
//
// An operation's awaitable is used once, by the coroutine that made it, and
// neither copied nor moved. A coroutine suspended on it may be destroyed
// while it is listed: the destruction takes it off the list, and since it had
// not been woken, no value or room is lost; and once its Resumption has been
// dropped. Destroying a coroutine whose Resumption has been handed to its
// scheduler and neither run nor dropped is undefined, as for any awaitable
// whose completion has been posted: end its wait with a stop first, or close
// the queue, and let the scheduler run. The queue must outlive every
// coroutine waiting on it.
#pragma once

#include <mpd/queue/BQueue.h>
#include <mpd/queue/detail/NamedWaiters.h>

#if !MPD_QUEUE_COROUTINES
#error "mpd/queue/Async.h needs C++20 coroutines"
#endif

#include <coroutine>
#include <exception>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace mpd {

// One call that a scheduler is to make, once, later: the next step of a
// coroutine's queue operation. Two pointers; copying it does not make a
// second call allowed.
class Resumption {
public:
    Resumption(void (*step)(void*, bool run) noexcept, void* operation) noexcept
        : step_(step), operation_(operation) {}

    // Makes the operation's next step on the calling thread, which holds no
    // lock of the queue: it looks again, and either finishes, resuming the
    // coroutine inside this call, or lists the coroutine again.
    void operator()() const noexcept { step_(operation_, true); }

    // In place of the call, for a scheduler that will never make it: passes
    // on to another waiter of the queue what the operation was woken for.
    // The coroutine stays suspended, and may then be destroyed.
    void drop() const noexcept { step_(operation_, false); }

private:
    void (*step_)(void*, bool run) noexcept;
    void* operation_;
};

namespace detail {

// What ends a coroutine's wait besides the queue: nothing, or a stop token.
class NoStop {
protected:
    bool stopped() const noexcept { return false; }
    template <class Cancel>
    void armStop(Cancel) noexcept {}
    void disarmStop() noexcept {}
};

#if defined(__cpp_lib_jthread)
class WithStop {
protected:
    explicit WithStop(std::stop_token stop) noexcept : stop_(std::move(stop)) {}
    bool stopped() const noexcept { return stop_.stop_requested(); }
    // The callback takes the waiter off the list under the side's lock, so it
    // is made before the waiter is listed and destroyed holding no lock.
    template <class Cancel>
    void armStop(Cancel cancel) {
        static_assert(kStopCallbacksAreSafe && sizeof(Cancel) != 0,  // checked where it is used
                      "this standard library can hang destroying a std::stop_callback that another thread is "
                      "running; a coroutine's wait cannot be stoppable here");
        callback_.emplace(stop_, Callback{cancel.function, cancel.operation});
    }
    void disarmStop() noexcept { callback_.reset(); }

    struct Callback {
        void (*function)(void*) noexcept;
        void* operation;
        void operator()() const noexcept { function(operation); }
    };
    struct CancelBy {
        void (*function)(void*) noexcept;
        void* operation;
    };

private:
    std::stop_token stop_;
    std::optional<std::stop_callback<Callback>> callback_;
};
#endif

// What a finished operation gives the coroutine: for a take, the value or
// the end; for a put, whether it put. Throwing forms throw as dequeue() and
// enqueue() do; error_code forms report as theirs do.
enum class AsyncEnd { throws, reports };

// The parts that a take and a put share: the listing, the stop, the
// Resumption, and the handing back of the coroutine. Op is the derived
// operation, with attempt(mayList), which returns whether it finished,
// cancel(), which takes the waiter off its side's list, and passOn(), which
// passes a wake-up it will not use on.
template <class Op, class Scheduler, class Stop>
class AsyncWaiter : protected ListedWaiter, protected Stop {
protected:
    template <class... StopArgs>
    explicit AsyncWaiter(Scheduler scheduler, StopArgs&&... stop)
        : Stop(std::forward<StopArgs>(stop)...), scheduler_(std::move(scheduler)) {
        wake = &AsyncWaiter::wakeUp;
    }
    ~AsyncWaiter() = default;

public:
    AsyncWaiter(const AsyncWaiter&) = delete;
    AsyncWaiter& operator=(const AsyncWaiter&) = delete;

    // Tries first without listing, so that an operation that can finish at
    // once makes no stop callback.
    bool await_ready() { return self().attempt(false); }

    bool await_suspend(std::coroutine_handle<> coroutine) {
        coroutine_ = coroutine;
        if constexpr (!std::is_same_v<Stop, NoStop>)
            this->armStop(typename Stop::CancelBy{&AsyncWaiter::stopRequested, this});
        // Set before the attempt lists the waiter: once it is listed, a signal
        // or the stop may resume the coroutine on another thread at any
        // moment, so this call touches nothing more then.
        waiting_ = true;
        if (!self().attempt(true)) return true;
        waiting_ = false;
        return false;
    }

protected:
    // Ends the wait of a coroutine destroyed while it is suspended.
    void abandon() noexcept {
        if (waiting_) self().cancel();
        this->disarmStop();
    }

    void finished() noexcept { this->disarmStop(); }

    std::exception_ptr error_;  // what an attempt made by a Resumption threw

private:
    Op& self() noexcept { return static_cast<Op&>(*this); }

    // A signal took the waiter off the list, holding the side's lock.
    static void wakeUp(ListedWaiter& waiter) noexcept {
        auto& self = static_cast<AsyncWaiter&>(waiter);
        self.scheduler_(Resumption(&AsyncWaiter::resume, &self));
    }

    // On the scheduler's thread, holding no lock of the queue.
    static void resume(void* operation, bool run) noexcept {
        auto& self = *static_cast<AsyncWaiter*>(operation);
        if (!run) {
            // Still waiting_, so that the coroutine's destruction unregisters it,
            // which finds it off the list and does nothing.
            self.self().passOn();
            return;
        }
        try {
            if (!self.self().attempt(true)) return;  // listed again
        } catch (...) {
            self.error_ = std::current_exception();
        }
        self.waiting_ = false;
        self.coroutine_.resume();
    }

    // The stop callback, on the thread that requested the stop, or at once.
    static void stopRequested(void* operation) noexcept {
        auto& self = *static_cast<AsyncWaiter*>(operation);
        if (self.self().cancel()) self.scheduler_(Resumption(&AsyncWaiter::resume, &self));
    }

    Scheduler scheduler_;
    std::coroutine_handle<> coroutine_;
    bool waiting_ = false;  // listed, or woken and not yet resumed
};

// co_await queue.dequeueAsync(...).
template <class T, class Scheduler, AsyncEnd End, class Stop = NoStop>
class AsyncTake : public AsyncWaiter<AsyncTake<T, Scheduler, End, Stop>, Scheduler, Stop> {
    using Base = AsyncWaiter<AsyncTake, Scheduler, Stop>;
    friend Base;

public:
    template <class... StopArgs>
    AsyncTake(QueueCore<T>& core, Scheduler scheduler, std::error_code* ec, StopArgs&&... stop)
        : Base(std::move(scheduler), std::forward<StopArgs>(stop)...), core_(core), ec_(ec) {}
    ~AsyncTake() { this->abandon(); }

    // The value; at the end, the throwing form rethrows the close's reason or
    // throws BQueueClosed, and the error_code form gives no value, with
    // `closed` (or `stopped`). Rethrows what building the value threw.
    auto await_resume() {
        this->finished();
        if (this->error_) std::rethrow_exception(this->error_);
        if constexpr (End == AsyncEnd::throws) {
            if (!value_) {
                if (std::exception_ptr reason = core_.closeReason()) std::rethrow_exception(reason);
                throw BQueueClosed();
            }
            return T(std::move(*value_));
        } else {
            *ec_ = errorOf(end_, BQueueErrc::stopped);
            return std::move(value_);
        }
    }

private:
    bool attempt(bool mayList) {
        const std::optional<WaitResult> end = NamedWaiters<T>(core_).lookToTake(
            *this, value_, [this] { return this->stopped(); }, mayList ? Listing::registers : Listing::none);
        if (!end) return false;
        end_ = *end;
        return true;
    }
    bool cancel() noexcept { return NamedWaiters<T>(core_).unregisterTaker(*this); }
    void passOn() noexcept { NamedWaiters<T>(core_).passOnTake(*this); }

    QueueCore<T>& core_;
    std::error_code* ec_;
    std::optional<T> value_;
    WaitResult end_ = WaitResult::ready;
};

// co_await queue.enqueueAsync(value, ...).
template <class T, class Scheduler, AsyncEnd End, class Stop = NoStop>
class AsyncPut : public AsyncWaiter<AsyncPut<T, Scheduler, End, Stop>, Scheduler, Stop> {
    using Base = AsyncWaiter<AsyncPut, Scheduler, Stop>;
    friend Base;

public:
    template <class... StopArgs>
    AsyncPut(QueueCore<T>& core, T&& value, Scheduler scheduler, std::error_code* ec, StopArgs&&... stop)
        : Base(std::move(scheduler), std::forward<StopArgs>(stop)...),
          core_(core),
          value_(std::move(value)),
          ec_(ec) {}
    ~AsyncPut() { this->abandon(); }

    // The throwing form throws BQueueClosed when the queue was closed; the
    // error_code form returns whether it put, with `closed` or `stopped`.
    auto await_resume() {
        this->finished();
        if (this->error_) std::rethrow_exception(this->error_);
        if constexpr (End == AsyncEnd::throws) {
            if (end_ == WaitResult::closed) throw BQueueClosed();
        } else {
            *ec_ = errorOf(end_, BQueueErrc::stopped);
            return end_ == WaitResult::ready;
        }
    }

private:
    bool attempt(bool mayList) {
        const std::optional<WaitResult> end = NamedWaiters<T>(core_).lookToPut(
            *this, [this] { return this->stopped(); }, mayList ? Listing::registers : Listing::none,
            std::move(value_));
        if (!end) return false;
        end_ = *end;
        return true;
    }
    bool cancel() noexcept { return NamedWaiters<T>(core_).unregisterPutter(*this); }
    void passOn() noexcept { NamedWaiters<T>(core_).passOnPut(*this); }

    QueueCore<T>& core_;
    T value_;
    std::error_code* ec_;
    WaitResult end_ = WaitResult::ready;
};

}  // namespace detail

template <typename T>
template <class Scheduler>
auto BQueue<T>::dequeueAsync(Scheduler scheduler) {
    return detail::AsyncTake<T, Scheduler, detail::AsyncEnd::throws>(core_, std::move(scheduler), nullptr);
}

template <typename T>
template <class Scheduler>
auto BQueue<T>::dequeueAsync(Scheduler scheduler, std::error_code& ec) {
    return detail::AsyncTake<T, Scheduler, detail::AsyncEnd::reports>(core_, std::move(scheduler), &ec);
}

#if defined(__cpp_lib_jthread)
template <typename T>
template <class Scheduler>
auto BQueue<T>::dequeueAsync(Scheduler scheduler, std::stop_token stop, std::error_code& ec) {
    return detail::AsyncTake<T, Scheduler, detail::AsyncEnd::reports, detail::WithStop>(
        core_, std::move(scheduler), &ec, std::move(stop));
}

#endif

template <typename T>
template <class Scheduler>
auto BQueue<T>::enqueueAsync(T value, Scheduler scheduler) {
    return detail::AsyncPut<T, Scheduler, detail::AsyncEnd::throws>(core_, std::move(value), std::move(scheduler),
                                                                    nullptr);
}

template <typename T>
template <class Scheduler>
auto BQueue<T>::enqueueAsync(T value, Scheduler scheduler, std::error_code& ec) {
    return detail::AsyncPut<T, Scheduler, detail::AsyncEnd::reports>(core_, std::move(value), std::move(scheduler),
                                                                     &ec);
}

#if defined(__cpp_lib_jthread)
template <typename T>
template <class Scheduler>
auto BQueue<T>::enqueueAsync(T value, Scheduler scheduler, std::stop_token stop, std::error_code& ec) {
    return detail::AsyncPut<T, Scheduler, detail::AsyncEnd::reports, detail::WithStop>(
        core_, std::move(value), std::move(scheduler), &ec, std::move(stop));
}

#endif

}  // namespace mpd
