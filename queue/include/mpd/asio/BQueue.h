// BQueue<T> for asio: async_dequeue(queue, token) and async_enqueue(queue,
// value, token), asynchronous operations as asio's own are, for standalone
// asio (1.22 or later). Threads block on the queue while asio's handlers and
// coroutines wait on it, with one order, one close and one reason.
//
// A waiting operation is listed on its side of the queue, as a stoppable
// thread is, and holds no thread. Whatever would wake a thread of that side
// posts the operation's next look to the handler's associated executor, and
// the handler is invoked there, as by asio::dispatch on that executor: never
// inside another thread's put or take, never with a lock of the queue held,
// never inside the initiating call. The take or the put itself happens there
// too, in the look that invokes the handler: the initiating call only lists
// the operation, or posts its first look. Each operation keeps outstanding
// work on that executor until it completes. A handler without an associated
// executor runs on asio::system_executor, asio's default, on a thread of its
// own: bind the executor it is to run on (asio::bind_executor;
// asio::use_awaitable does so for its coroutine). asio 1.22's parallel
// groups give an operation that has no I/O object of its own, as these have
// not, a handler without one: bind it there too, as in
// async_dequeue(queue, asio::bind_executor(ex, asio::experimental::deferred)).
//
// Completion: async_dequeue's signature is void(std::error_code, T): the
// oldest value and no error, or, once the queue is closed and drained,
// BQueueErrc::closed and a default-constructed T (queue.closeReason() tells
// why it was closed). async_enqueue's is void(std::error_code): none when it
// put, BQueueErrc::closed on a closed queue. Errors from building a value
// (T's constructors) or from memory end the operation by the exception,
// thrown from the initiating call when it comes there and otherwise from the
// executor's run(), as asio does for a handler's own.
//
// Cancellation, through the handler's associated cancellation slot, is
// asio's own: an operation that a cancellation reaches before it has taken
// or put completes with asio::error::operation_aborted, having taken or put
// nothing; a wake-up it had been given goes on to the next waiter, and its
// value (a put's) is destroyed. One that had taken or put completes with
// success: the cancellation came too late. Every type, terminal, partial or
// total, gets total's guarantee: a cancelled operation has no effect, and the
// queue is as if it had never been started. asio emits a cancellation from
// the executor that runs the operation (its operator|| and its parallel
// groups do so from the completion of the branch that won), so on a
// single-threaded io_context or a strand the look that takes or puts and the
// cancellation never overlap: `async_dequeue(q, use_awaitable) || timer`
// loses no value and a put retried after its timer won is never put twice.
// Where the operation's executor runs handlers on several threads at once,
// emit cancellations from the operation's strand; one that overlaps the look
// leaves the operation either done or cancelled, never both.
//
// The queue must outlive its operations. The execution context of an
// operation's executor (its io_context) may be destroyed while operations
// wait, as asio's own I/O objects allow: the operations still listed are
// taken off their queues and destroyed, handlers unrun; one already woken,
// whose next look was posted, passes its wake-up on as the look is destroyed
// unrun, so no value or room is lost to the other waiters. No other thread
// may hand the context work meanwhile, as asio requires of any context being
// destroyed: a put that wakes one of its operations is such work.
#pragma once

#include <mpd/platform/detail/Diagnostics.h>
#include <mpd/queue/BQueue.h>
#include <mpd/queue/detail/NamedWaiters.h>
#include <mpd/queue/detail/Waiters.h>

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#if MPD_QUEUE_COROUTINES
#include <mpd/queue/Async.h>
#endif

namespace mpd::asio {

namespace detail {

using mpd::detail::ListedWaiter;
using mpd::detail::Listing;
using mpd::detail::NamedWaiters;
using mpd::detail::QueueCore;
using mpd::detail::WaitResult;

// The operations of one execution context that have not completed, so that
// the context's destruction can end those that wait. A service of the
// context: asio shuts it down before the context's scheduler, which then
// destroys the looks and invocations still posted.
// Defined whole here, so its vtable is emitted where it is used; and its id is
// a static object, as asio's own services' are.
MPD_CLANG_ALLOW_BEGIN("-Wweak-vtables")
class Registry final : public ::asio::execution_context::service {
public:
    MPD_CLANG_ALLOW_BEGIN("-Wglobal-constructors")
    MPD_CLANG_ALLOW_BEGIN("-Wexit-time-destructors")
    static inline ::asio::execution_context::id id;
    MPD_CLANG_ALLOW_END
    MPD_CLANG_ALLOW_END

    struct Node : mpd::detail::ListHook<Node> {
        void (*drop)(Node&) noexcept = nullptr;  // at the context's shutdown
    };

    explicit Registry(::asio::execution_context& context) : service(context) {}

    void add(Node& node) {
        const std::lock_guard<std::mutex> lock(mutex_);
        nodes_.pushBack(node);
    }

    void remove(Node& node) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        nodes_.remove(node);
    }

private:
    void shutdown() override {
        for (;;) {
            Node* node = nullptr;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                node = nodes_.front();
                if (!node) return;
                nodes_.remove(*node);
            }
            node->drop(*node);
        }
    }

    std::mutex mutex_;
    mpd::detail::IntrusiveList<Node> nodes_;
};
MPD_CLANG_ALLOW_END

// The work of one operation, Take or Put, around its handler: listed while it
// waits, its next look posted to the handler's executor when something wakes
// it or it is cancelled, and, in the look that takes or puts, the handler
// invoked. Kind gives list(core, op), attempt(core, op, stopped, kind),
// cancel(core, op), passOn(core, op) and the arguments the handler is
// invoked with.
template <class Kind, class Handler>
class Operation : ListedWaiter, Registry::Node {
    using Executor = ::asio::associated_executor_t<Handler>;
    using WorkExecutor = std::decay_t<decltype(::asio::prefer(std::declval<Executor>(),
                                                              ::asio::execution::outstanding_work.tracked))>;
    using Allocator =
        typename std::allocator_traits<::asio::associated_allocator_t<Handler>>::template rebind_alloc<Operation>;

public:
    using Core = typename Kind::Core;

    // Starts the operation: lists it, or, when it need not wait, posts its
    // look, which takes or puts on the handler's executor. Nothing is taken
    // or put here, so that a cancellation that the caller emits before the
    // executor runs the look still finds nothing done.
    template <class... KindArgs>
    static void start(Core& core, Handler&& handler, KindArgs&&... kindArgs) {
        Allocator allocator(::asio::get_associated_allocator(handler));
        Operation* op = std::allocator_traits<Allocator>::allocate(allocator, 1);
        try {
            ::new (static_cast<void*>(op))
                Operation(core, std::move(handler), std::forward<KindArgs>(kindArgs)...);
        } catch (...) {
            std::allocator_traits<Allocator>::deallocate(allocator, op, 1);
            throw;
        }
        op->registry_->add(*op);
        op->connectCancellation();
        if (Kind::list(core, *op)) return;
        try {
            ::asio::post(op->work_, Look(op));
        } catch (...) {
            // The look was never posted: nothing was taken, put or woken.
            op->destroy();
            throw;
        }
    }

private:
    template <class... KindArgs>
    Operation(Core& core, Handler&& handler, KindArgs&&... kindArgs)
        : core_(core),
          kind_(std::forward<KindArgs>(kindArgs)...),
          work_(::asio::prefer(::asio::get_associated_executor(handler),
                               ::asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)),
          registry_(&::asio::use_service<Registry>(::asio::query(work_, ::asio::execution::context))) {
        wake = &Operation::wakeUp;
        drop = &Operation::dropAtShutdown;
    }

    // The posted next look: on the handler's executor, it takes or puts and
    // invokes the handler in the same step, or lists the operation again.
    // Destroyed unrun, it passes on the wake-up it was posted for, if a
    // signal posted it, and frees the operation, handler and all.
    struct Look {
        Operation* op;
        explicit Look(Operation* o) noexcept : op(o) {}
        Look(Look&& other) noexcept : op(std::exchange(other.op, nullptr)) {}
        Look& operator=(Look&&) = delete;
        ~Look() {
            if (op) {
                Kind::passOn(op->core_, *op);
                op->destroy();
            }
        }
        void operator()() {
            Operation* self = std::exchange(op, nullptr);
            bool finished = false;
            try {
                finished = Kind::attempt(self->core_, *self, self->stopped(), self->kind_);
            } catch (...) {
                self->destroy();
                throw;
            }
            if (finished) self->complete();
        }
    };

    // Called from the cancellation's emitter, which asio's rules put on the
    // operation's executor: a listed operation is taken off its queue and
    // its look posted, to complete it; one whose look is posted already
    // finds the cancellation when it looks.
    struct Cancel {
        Operation* op;
        void operator()(::asio::cancellation_type type) const {
            if (type == ::asio::cancellation_type::none) return;
            op->cancelled_.store(true, std::memory_order_relaxed);
            if (Kind::cancel(op->core_, *op)) ::asio::post(op->work_, Look(op));
        }
    };

    void connectCancellation() {
        auto slot = ::asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{this});
    }
    void disconnectCancellation() noexcept {
        auto slot = ::asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) slot.clear();
    }

    auto stopped() const noexcept {
        return [this]() noexcept { return cancelled_.load(std::memory_order_relaxed); };
    }

    // The context is being destroyed: a listed operation is taken off its
    // queue and destroyed; a posted look is left to the context's scheduler,
    // which destroys it next.
    static void dropAtShutdown(Registry::Node& node) noexcept {
        auto& op = static_cast<Operation&>(node);
        if (Kind::cancel(op.core_, op)) op.destroy();
    }

    // Holding the side's lock: hands the next look to the executor.
    static void wakeUp(ListedWaiter& waiter) noexcept {
        auto& op = static_cast<Operation&>(waiter);
        ::asio::post(op.work_, Look(&op));
    }

    // On the handler's executor, in the look that took or put: frees the
    // operation, then invokes the handler, as asio's own operations do, so
    // that the handler may start the next one.
    void complete() {
        disconnectCancellation();
        auto arguments = [this] {
            try {
                return kind_.arguments(cancelled_.load(std::memory_order_relaxed));
            } catch (...) {
                destroy();
                throw;
            }
        }();
        Allocator allocator(::asio::get_associated_allocator(handler_));
        Handler handler(std::move(handler_));
        const WorkExecutor work(std::move(work_));  // until the handler has run
        release(allocator);
        std::apply(std::move(handler), std::move(arguments));
    }

    void destroy() noexcept {
        disconnectCancellation();
        release(Allocator(::asio::get_associated_allocator(handler_)));
    }

    void release(Allocator allocator) noexcept {
        registry_->remove(*this);
        this->~Operation();
        std::allocator_traits<Allocator>::deallocate(allocator, this, 1);
    }

    Core& core_;
    Kind kind_;
    WorkExecutor work_;
    Handler handler_;
    Registry* registry_;
    std::atomic<bool> cancelled_{false};
};

// What the handler of an operation that neither took nor put is told: it was
// cancelled (whatever the queue held), or the queue has its end to report.
inline std::error_code endCode(bool cancelled) noexcept {
    return mpd::detail::errorOf(cancelled ? WaitResult::gaveUp : WaitResult::closed,
                                ::asio::error::operation_aborted);
}

template <class T>
class Take {
public:
    using Core = QueueCore<T>;

    static bool list(Core& core, ListedWaiter& waiter) noexcept {
        return NamedWaiters<T>(core).registerTaker(waiter);
    }
    template <class Stopped>
    static bool attempt(Core& core, ListedWaiter& waiter, const Stopped& stopped, Take& take) {
        return NamedWaiters<T>(core).lookToTake(waiter, take.value_, stopped, Listing::registers).has_value();
    }
    static bool cancel(Core& core, ListedWaiter& waiter) noexcept {
        return NamedWaiters<T>(core).unregisterTaker(waiter);
    }
    static void passOn(Core& core, const ListedWaiter& waiter) noexcept {
        NamedWaiters<T>(core).passOnTake(waiter);
    }

    std::tuple<std::error_code, T> arguments(bool cancelled) {
        if (value_) return {std::error_code(), T(std::move(*value_))};
        return {endCode(cancelled), T()};
    }

private:
    std::optional<T> value_;
};

template <class T>
class Put {
public:
    using Core = QueueCore<T>;

    explicit Put(T&& value) : value_(std::move(value)) {}

    static bool list(Core& core, ListedWaiter& waiter) noexcept {
        return NamedWaiters<T>(core).registerPutter(waiter);
    }
    template <class Stopped>
    static bool attempt(Core& core, ListedWaiter& waiter, const Stopped& stopped, Put& put) {
        const std::optional<WaitResult> end =
            NamedWaiters<T>(core).lookToPut(waiter, stopped, Listing::registers, std::move(put.value_));
        if (end) put.put_ = *end == WaitResult::ready;
        return end.has_value();
    }
    static bool cancel(Core& core, ListedWaiter& waiter) noexcept {
        return NamedWaiters<T>(core).unregisterPutter(waiter);
    }
    static void passOn(Core& core, const ListedWaiter& waiter) noexcept {
        NamedWaiters<T>(core).passOnPut(waiter);
    }

    std::tuple<std::error_code> arguments(bool cancelled) const {
        if (put_) return {std::error_code()};
        return {endCode(cancelled)};
    }

private:
    T value_;
    bool put_ = false;
};

template <class T>
struct InitiateTake {
    BQueue<T>* queue;
    template <class Handler>
    void operator()(Handler&& handler) const {
        Operation<Take<T>, std::decay_t<Handler>>::start(mpd::detail::coreOf(*queue),
                                                         std::forward<Handler>(handler));
    }
};

template <class T>
struct InitiatePut {
    BQueue<T>* queue;
    template <class Handler>
    void operator()(Handler&& handler, T value) const {
        Operation<Put<T>, std::decay_t<Handler>>::start(mpd::detail::coreOf(*queue),
                                                        std::forward<Handler>(handler), std::move(value));
    }
};

}  // namespace detail

// Takes the oldest value of `queue`, waiting while it is empty and open.
// Completion signature void(std::error_code, T); T must be
// default-constructible, for the value that comes with an error. Cancelled
// before it took, it takes nothing (operation_aborted; see above).
template <class T, class CompletionToken>
auto async_dequeue(BQueue<T>& queue, CompletionToken&& token) {
    static_assert(std::is_default_constructible_v<T>,
                  "async_dequeue completes with a default-constructed T beside an error");
    return ::asio::async_initiate<CompletionToken, void(std::error_code, T)>(detail::InitiateTake<T>{&queue},
                                                                             token);
}

// Puts `value` at the back of `queue`, waiting while it is full and open.
// Completion signature void(std::error_code). A put that does not go ahead,
// closed or cancelled before it put (operation_aborted; see above), destroys
// its value.
template <class T, class CompletionToken>
auto async_enqueue(BQueue<T>& queue, T value, CompletionToken&& token) {
    return ::asio::async_initiate<CompletionToken, void(std::error_code)>(detail::InitiatePut<T>{&queue}, token,
                                                                          std::move(value));
}

#if MPD_QUEUE_COROUTINES
namespace detail {

// A Resumption posted to an executor: run by it, or dropped when it is
// destroyed unrun (its context is destroyed with it still queued).
class PostedResumption {
public:
    explicit PostedResumption(Resumption resumption) noexcept : resumption_(resumption) {}
    PostedResumption(PostedResumption&& other) noexcept
        : resumption_(std::exchange(other.resumption_, std::nullopt)) {}
    PostedResumption& operator=(PostedResumption&&) = delete;
    ~PostedResumption() {
        if (resumption_) resumption_->drop();
    }

    void operator()() noexcept { (*std::exchange(resumption_, std::nullopt))(); }

private:
    std::optional<Resumption> resumption_;
};

}  // namespace detail

// A scheduler for the awaitable forms of mpd/queue/Async.h that runs each
// resumption on an asio executor: queue.dequeueAsync(mpd::asio::resumeOn(ex)).
// A resumption still queued when the executor's context is destroyed is
// dropped: what the coroutine was woken for goes on to another waiter, and
// the coroutine stays suspended, for its owner to destroy. The process ends
// if the post cannot allocate.
template <class Executor>
struct ResumeOn {
    Executor executor;
    void operator()(Resumption resumption) const noexcept {
        ::asio::post(executor, detail::PostedResumption(resumption));
    }
};
template <class Executor>
ResumeOn<Executor> resumeOn(Executor executor) {
    return ResumeOn<Executor>{std::move(executor)};
}
#endif

}  // namespace mpd::asio
