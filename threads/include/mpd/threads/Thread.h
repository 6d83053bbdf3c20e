// Work that runs on a thread of its own, and the thread that runs it.
//
// IThread_Processing is what a Thread runs: run() is the thread's work.
// A processing object X derives publicly from Thread_Processing<X>, supplies
// run() and is copy-constructible; clone() then gives a heap copy of it,
// owned by the caller, to be deleted through a Thread_Processing<X> or X
// pointer (the interface itself cannot be deleted through).
//
// Thread runs one processing object, which it neither copies nor owns. Its
// owner keeps this order: construct the processing object, construct the
// Thread over it (the thread is created suspended), start(), wait(), destroy
// the Thread, destroy the processing object. Only the owner calls the
// Thread's operations; the new thread reads the Thread when it begins and
// uses the processing object until run() returns, so both must live until
// wait() has returned.
//
// start() lets the thread run; a second start changes nothing. wait() blocks
// without time limit until run() has returned, and returns at once after
// that, every time. The destructor releases the thread handle without
// waiting for the thread or stopping it.
//
// Failure: the constructor throws std::exception ("_beginthreadex failed in
// Thread::Thread()") when the thread cannot be created; clone() throws
// std::exception ("class must derive from Thread_Processing<DerivedType>")
// when the object is not a DerivedType, and allocates nothing then. An
// exception that leaves run() ends the process.
#pragma once

#include <mpd/platform/Platform.h>

#include <cstdint>
#include <stdexcept>

namespace mpd {

struct IThread_Processing {
    virtual IThread_Processing* clone() const = 0;
    virtual void run() = 0;

protected:
    // Not virtual, so not public: a processing object is never deleted
    // through this interface.
    ~IThread_Processing() = default;
};

template <typename DerivedType>
class Thread_Processing : public IThread_Processing {
public:
    IThread_Processing* clone() const override {
        const auto* self = dynamic_cast<const DerivedType*>(this);
        if (!self) throw std::logic_error("class must derive from Thread_Processing<DerivedType>");
        return new DerivedType(*self);
    }

    virtual ~Thread_Processing() {}
};

class Thread {
public:
    explicit Thread(IThread_Processing& processing)
        : processing_(&processing),
          handle_(platform::beginThreadSuspended(&Thread::ThreadProc, this, nullptr)) {
        if (!handle_) throw std::runtime_error("_beginthreadex failed in Thread::Thread()");
    }

    ~Thread() { platform::closeThread(handle_); }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void start() noexcept { platform::resumeThread(handle_); }
    void wait() noexcept { platform::waitForThread(handle_); }

private:
    // The entry routine of every Thread's thread: runs the processing object
    // of the Thread given as argument, once, and gives the exit code 0.
    // noexcept, so an exception from run() ends the process on every platform.
    static unsigned MPD_PLATFORM_THREAD_CALL ThreadProc(void* argument) noexcept {
        static_cast<Thread*>(argument)->processing_->run();
        return 0;
    }

    IThread_Processing* processing_;
    platform::ThreadHandle handle_;
};

}  // namespace mpd
