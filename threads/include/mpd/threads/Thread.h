// Work that runs on a thread of its own, and the thread that runs it.
//
// A processing object X derives from Thread_Processing<X> and supplies run();
// a Thread runs it, or any callable, once on a new thread. A Thread is
// created suspended, start() lets it run, wait() blocks until run() has
// returned. A Thread moves (into a std::vector, say), started or not, but
// does not copy. Only the Thread's owner calls its operations; it is not
// guarded by any lock. Everything the owner did before start() happens
// before run() begins, and everything run() did happens before wait() (or a
// waitFor() that returns true) returns.
//
// A build with MPD_THREAD_CHECKS 1 (the default where NDEBUG is not defined;
// a build may define it to 0 or 1 itself, the same in every file that
// includes Thread.h) ends the process with a message on standard error when a
// started Thread whose work has not returned is destroyed or assigned over,
// and when wait() is called on a Thread that was never started.
#pragma once

#include <mpd/platform/Platform.h>
#include <mpd/platform/detail/Diagnostics.h>
#include <mpd/platform/detail/TimeLimits.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#if !defined(MPD_THREAD_CHECKS)
#if defined(NDEBUG)
#define MPD_THREAD_CHECKS 0
#else
#define MPD_THREAD_CHECKS 1
#endif
#endif

namespace mpd {

// What a Thread runs. run() is the thread's work; clone() gives a heap copy,
// owned by the caller. The interface has no public destructor: a processing
// object is destroyed through its own type or its Thread_Processing base.
struct IThread_Processing {
    virtual IThread_Processing* clone() const = 0;
    virtual void run() = 0;

protected:
    ~IThread_Processing() = default;
};

// The base of a processing object X: class X : public Thread_Processing<X>.
// X must be copy-constructible for clone().
template <typename DerivedType>
class Thread_Processing : public IThread_Processing {
public:
    // Returns a new DerivedType copied from this object, to be deleted
    // through a Thread_Processing<DerivedType> or DerivedType pointer.
    // Throws std::logic_error ("class must derive from
    // Thread_Processing<DerivedType>") when this object is not a DerivedType,
    // allocating nothing; passes on what DerivedType's copy constructor or
    // the allocation throws.
    IThread_Processing* clone() const override {
        const auto* self = dynamic_cast<const DerivedType*>(this);
        if (!self) throw std::logic_error("class must derive from Thread_Processing<DerivedType>");
        return new DerivedType(*self);
    }

    virtual ~Thread_Processing() {}
};

namespace detail {

inline constexpr bool kThreadChecks = MPD_THREAD_CHECKS != 0;

// A callable that a Thread owns and runs. Defined whole here, so its vtable
// is emitted where it is used.
MPD_CLANG_ALLOW_BEGIN("-Wweak-vtables")
struct ThreadWork {
    virtual ~ThreadWork() = default;
    virtual void run() = 0;
};
MPD_CLANG_ALLOW_END

template <class F>
struct CallableThreadWork final : ThreadWork {
    template <class G>
    explicit CallableThreadWork(G&& g) : f(std::forward<G>(g)) {}
    void run() override { f(); }
    F f;
};

}  // namespace detail

// Not copyable; movable. A moved-from Thread holds no thread: start() does
// nothing, wait() returns at once, waitFor() returns false, and destroying it
// or assigning to it releases nothing. The thread runs on, unaware of the
// move: it reads the work it runs, never the Thread.
class Thread {
public:
    // Creates the thread, suspended, to run processing.run() once. The
    // Thread neither copies nor owns processing, which must live until wait()
    // has returned. Throws std::runtime_error ("_beginthreadex failed in
    // Thread::Thread()") when the thread cannot be created. An exception that
    // leaves run() is caught by no one: it ends the whole process through
    // std::terminate. Catch inside run() what must not do that.
    explicit Thread(IThread_Processing& processing)
        : processing_(&processing), handle_(create(&ThreadProc<IThread_Processing>, processing_)) {}

    // Creates the thread, suspended, to call a copy of work (moved in when
    // given an rvalue) once. The Thread owns that copy and destroys it with
    // itself. Throws std::runtime_error ("_beginthreadex failed in
    // Thread::Thread()") when the thread cannot be created, and passes on
    // what copying or moving work throws; nothing runs then. An exception
    // that leaves the call of work is caught by no one: it ends the whole
    // process through std::terminate.
    template <class F, class = std::enable_if_t<
                           !std::is_base_of_v<IThread_Processing, std::remove_reference_t<F>> &&
                           !std::is_same_v<std::decay_t<F>, Thread> && std::is_invocable_v<std::decay_t<F>&>>>
    explicit Thread(F&& work)
        : work_(std::make_unique<detail::CallableThreadWork<std::decay_t<F>>>(std::forward<F>(work))),
          handle_(create(&ThreadProc<detail::ThreadWork>, work_.get())) {}

    // Takes over other's thread, started or not, and the callable it owns;
    // other is left holding no thread. Never blocks.
    Thread(Thread&& other) noexcept
        : processing_(std::exchange(other.processing_, nullptr)),
          work_(std::move(other.work_)),
          handle_(std::exchange(other.handle_, nullptr)),
          started_(std::exchange(other.started_, false)) {}

    // Releases this Thread's thread as the destructor does, under the same
    // rule and the same check, then takes over other's as the move
    // constructor does. Assigning a Thread to itself changes nothing. Never
    // blocks.
    Thread& operator=(Thread&& other) noexcept {
        if (this != &other) {
            release("assigned over");
            processing_ = std::exchange(other.processing_, nullptr);
            work_ = std::move(other.work_);
            handle_ = std::exchange(other.handle_, nullptr);
            started_ = std::exchange(other.started_, false);
        }
        return *this;
    }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Releases the thread handle without waiting for the thread or stopping
    // it. So a started Thread, with a callable it owns, and a processing
    // object it runs, must live until run() has returned: call wait() first,
    // or know from waitFor() that it has. MPD_THREAD_CHECKS catches a Thread
    // destroyed before then. A thread never started stays suspended: it never
    // runs, and what it would have run may go at once.
    ~Thread() { release("destroyed"); }

    // Lets the thread run. Never blocks; a second start changes nothing.
    void start() noexcept {
        platform::resumeThread(handle_);
        started_ = true;
    }

    // Blocks without time limit until run() has returned and the thread has
    // ended; at once, every time, after that, and at once on a Thread moved
    // from. Call it only after start(): the thread of a Thread never started
    // never ends, so the wait would never return; with MPD_THREAD_CHECKS the
    // process ends with a message instead.
    void wait() noexcept {
        if constexpr (detail::kThreadChecks) {
            if (handle_ && !started_) {
                std::fputs(
                    "mpd::Thread: wait() on a Thread that was never started, which would block for "
                    "ever; call start() first\n",
                    stderr);
                std::abort();
            }
        }
        platform::waitForThread(handle_);
    }

    // Blocks at most the limit (zero or below: not at all) until run() has
    // returned; returns whether it has. Time runs on a monotonic clock. The
    // thread may still be tearing down its own thread-local objects when this
    // returns true; wait() waits for that too.
    template <class Rep, class Period>
    [[nodiscard]] bool waitFor(std::chrono::duration<Rep, Period> limit) noexcept {
        using Clock = std::chrono::steady_clock;
        if (!handle_) return false;
        if (limit <= limit.zero()) return platform::waitForThreadFor(handle_, 0);
        const Clock::time_point until = detail::steadyDeadlineAfter(limit);
        // The kernel's timer may end a wait a little early: wait again for
        // what is left.
        for (;;) {
            if (platform::waitForThreadFor(handle_, detail::waitMilliseconds(until - Clock::now()))) return true;
            if (Clock::now() >= until) return false;
        }
    }

private:
    // Closes the handle. With MPD_THREAD_CHECKS, ends the process first when
    // the work was started and has not returned: what the thread still uses
    // may go as soon as this returns.
    void release(const char* how) noexcept {
        if constexpr (detail::kThreadChecks) {
            if (handle_ && started_ && !platform::waitForThreadFor(handle_, 0)) {
                std::fprintf(stderr,
                             "mpd::Thread: %s while the work it started has not returned; call wait() "
                             "first, or know from waitFor() that it has\n",
                             how);
                std::abort();
            }
        }
        platform::closeThread(handle_);
    }

    static platform::ThreadHandle create(platform::ThreadRoutine routine, void* work) {
        platform::ThreadHandle handle = platform::beginThreadSuspended(routine, work, nullptr);
        if (!handle) throw std::runtime_error("_beginthreadex failed in Thread::Thread()");
        return handle;
    }

    // The entry routine of every Thread's thread: runs the work given as
    // argument (a processing object, or a callable the Thread owns), once,
    // and gives the exit code 0. Not the Thread itself, which may move while
    // its thread runs. noexcept, so that an exception from run() ends the
    // process on every platform, as the constructors say.
    template <class Work>
    static unsigned MPD_PLATFORM_THREAD_CALL ThreadProc(void* argument) noexcept {
        static_cast<Work*>(argument)->run();
        return 0;
    }

    IThread_Processing* processing_ = nullptr;
    std::unique_ptr<detail::ThreadWork> work_;
    // Made once the work that the new thread runs is in place.
    platform::ThreadHandle handle_ = nullptr;
    bool started_ = false;  // for MPD_THREAD_CHECKS
};

}  // namespace mpd
