// BQueue<T>: an unbounded first-in-first-out queue that threads share.
//
// Construct the queue before any other thread can reach it; after that any
// thread may call enqueue and dequeue, any number of times, in any order.
// Destroy it only when no thread is inside either call or will call again.
//
// enqueue appends a copy of its argument and waits only for the queue's own
// lock. dequeue removes and returns the oldest value, blocking without time
// limit while the queue is empty; it never polls. Values leave in the order
// in which their enqueue calls took the lock, each through exactly one
// dequeue. No consumer stays blocked while a value is queued, however many
// consumers there are; a single consumer wakes once for a burst of enqueues,
// and one dequeue waits at most once.
//
// The queue owns the values it holds; values still queued when it is
// destroyed are destroyed without being delivered. There is no way to close
// it: consumers learn from the values themselves that the stream has ended.
//
// Failure: the constructor throws std::exception ("CreateEvent failed in
// BQueue<T>::BQueue()") when its event cannot be created. An exception from
// copying T leaves the queue as it was and its lock free: a failed enqueue
// adds nothing and signals nothing; a failed dequeue keeps the front value.
// The result leaves dequeue by move (or in place), not by copy.
//
// Lock: the queue's critical section, owned by one queue, entered and left
// through lock() and unlock().
#pragma once

#include <platform/Platform.h>

#include <mutex>
#include <queue>
#include <stdexcept>

class Lock {
public:
    Lock() noexcept { platform::initializeCriticalSection(section_); }
    ~Lock() { platform::deleteCriticalSection(section_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    void lock() noexcept { platform::enterCriticalSection(section_); }
    void unlock() noexcept { platform::leaveCriticalSection(section_); }

private:
    platform::CriticalSection section_;
};

template <typename T>
class BQueue {
public:
    // Members are built in order, so when the event cannot be created the
    // lock and the empty container are already built and are destroyed
    // before the exception reaches the caller.
    BQueue() : event_(platform::createEvent(true)) {
        if (!event_) throw std::runtime_error("CreateEvent failed in BQueue<T>::BQueue()");
    }

    ~BQueue() { platform::closeEvent(event_); }

    BQueue(const BQueue&) = delete;
    BQueue& operator=(const BQueue&) = delete;

    void enqueue(const T& value) {
        std::lock_guard<Lock> held(lock_);
        elements_.push(value);
        // Set while the lock is held: no consumer can find the queue empty and
        // reset the event between the append and the signal.
        platform::setEvent(event_);
    }

    T dequeue() {
        T result{};
        for (;;) {
            {
                std::lock_guard<Lock> held(lock_);
                if (elements_.size() != 0) {
                    result = elements_.front();
                    elements_.pop();
                    // The event holds at most one signal, so a burst of enqueues
                    // may have woken one consumer for several values: pass the
                    // wake-up on to the next consumer while any value is left.
                    if (elements_.size() != 0) platform::setEvent(event_);
                    break;
                }
                // Found empty: clear signals whose values are already taken, so
                // that the wait below ends only for a value enqueued from now on.
                // An enqueue that comes after this reset and before the wait
                // leaves its signal pending, and the wait returns at once.
                platform::resetEvent(event_);
            }
            platform::waitForEvent(event_);
        }
        return result;
    }

private:
    std::queue<T> elements_;
    Lock lock_;
    platform::Event event_;
};
