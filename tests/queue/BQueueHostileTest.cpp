// Values and kernels that turn against the queue: a value whose own code
// calls back into the queue that runs it, and a kernel that cannot make the
// event that a waiting call needs. Built as C++20, so that the stoppable
// waits take part, and with the queue's misuse checks on (MPD_QUEUE_CHECKS).
#include <mpd/platform/TestSeams.h>
#include <mpd/queue/BQueue.h>

#include <Eventually.h>
#include <OnAnotherThread.h>
#include <WaitGate.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

using namespace mpd;
using namespace std::chrono_literals;

using testing_support::eventually;
using testing_support::kGenerous;
using testing_support::onAnotherThread;
using testing_support::WaitGate;

namespace {

#if defined(__cpp_lib_jthread)
// A token that is never stopped. One source for all, made once: GCC 12 warns
// that a std::stop_source made in place may be used uninitialized.
std::stop_token neverStopped() {
    static std::stop_source source;
    return source.get_token();
}
#endif

static_assert(detail::kQueueChecks, "these tests are built with the queue's misuse checks");

// --- Values whose own code calls the queue ----------------------------------

// A lease on a slot of a pool, which gives itself back when its holder drops
// it: its destructor puts a lease of the next generation into the pool it
// came from, as long as it still holds the slot (one moved from holds
// nothing) and for three generations, so that the test ends.
class Lease {
public:
    Lease(BQueue<Lease>& pool, int generation) : pool_(&pool), generation_(generation) {}
    Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), generation_(other.generation_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
        if (!pool_ || generation_ == 3) return;
        givenBack.push_back(generation_ + 1);
        pool_->enqueue(Lease(*pool_, generation_ + 1));
    }

    // The generations given back, in order.
    static inline std::vector<int> givenBack;

private:
    BQueue<Lease>* pool_;
    int generation_;
};

struct DropCase {
    const char* name;
    std::size_t capacity;
    // Takes the lease and drops it, outside the queue.
    std::function<void(BQueue<Lease>&)> takeAndDrop;
};

const DropCase kDropCases[] = {
    {"dequeue", 0, [](BQueue<Lease>& pool) { (void)pool.dequeue(); }},
    {"dequeue on a queue of capacity 1", 1, [](BQueue<Lease>& pool) { (void)pool.dequeue(); }},
    {"tryDequeue", 0, [](BQueue<Lease>& pool) { (void)pool.tryDequeue(); }},
    {"dequeueFor", 1, [](BQueue<Lease>& pool) { (void)pool.dequeueFor(kGenerous); }},
    {"dequeue with a code", 0,
     [](BQueue<Lease>& pool) {
         std::error_code ec;
         (void)pool.dequeue(ec);
     }},
    {"dequeueSome", 1,
     [](BQueue<Lease>& pool) {
         std::vector<Lease> out;
         (void)pool.dequeueSome(std::back_inserter(out), 4);
     }},
    {"values loop", 0,
     [](BQueue<Lease>& pool) {
         for (Lease lease : pool.values()) {
             (void)lease;
             break;
         }
     }},
    {"dequeueAny", 1,
     [](BQueue<Lease>& pool) {
         BQueue<int> other;
         (void)dequeueAny(other, pool);
     }},
};

TEST(BQueueReentryTest, AValueMayCallItsQueueFromCodeThatTheCallerRuns) {
    for (const DropCase& c : kDropCases) {
        SCOPED_TRACE(c.name);
        BQueue<Lease> pool = c.capacity ? BQueue<Lease>(c.capacity) : BQueue<Lease>();
        Lease::givenBack.clear();
        pool.enqueue(Lease(pool, 0));  // the argument, moved from, gives nothing back
        for (std::size_t taken = 1; taken <= 4; ++taken) {
            ASSERT_EQ(pool.size(), 1u);
            c.takeAndDrop(pool);
            EXPECT_EQ(Lease::givenBack.size(), std::min<std::size_t>(taken, 3));
            EXPECT_EQ(onAnotherThread([&] { return pool.size(); }), taken < 4 ? 1u : 0u)
                << "the lock is free, and the lease came back once";
            if (taken == 4) break;
        }
        EXPECT_EQ(Lease::givenBack, (std::vector<int>{1, 2, 3}));
    }
}

// A value whose move puts into another queue: other queues are no concern.
struct Forwarder {
    BQueue<int>* elsewhere;
    int value;
    Forwarder(BQueue<int>& e, int v) : elsewhere(&e), value(v) {}
    Forwarder(Forwarder&& other) noexcept : elsewhere(other.elsewhere), value(other.value) {
        elsewhere->enqueue(value);
    }
};

TEST(BQueueReentryTest, AValuesCodeMayCallOtherQueues) {
    BQueue<int> elsewhere;
    BQueue<Forwarder> queue;
    queue.enqueue(Forwarder(elsewhere, 5));  // moved in
    EXPECT_EQ(queue.dequeue().value, 5);     // moved out
    EXPECT_EQ(elsewhere.size(), 2u);
    EXPECT_EQ(elsewhere.tryDequeue(), 5);
}

// A value that runs a given call from its copy, move or destructor, once it
// is armed: each case arms the one that the queue runs holding its lock.
struct Hook {
    static inline std::function<void()> onCopy, onMove, onDestroy;
    int value = 0;
    explicit Hook(int v) : value(v) {}
    Hook(const Hook& other) : value(other.value) {
        if (onCopy) onCopy();
    }
    Hook(Hook&& other) noexcept(false) : value(other.value) {
        if (onMove) onMove();
    }
    Hook& operator=(const Hook&) = default;
    ~Hook() {
        if (onDestroy) onDestroy();
    }
};

struct CallBackCase {
    const char* name;
    std::function<void()> run;  // ends the process with the check's message
};

const CallBackCase kCallBackCases[] = {
    {"a copy in enqueue that reads the size",
     [] {
         BQueue<Hook> queue;
         const Hook hook(1);
         Hook::onCopy = [&] { (void)queue.size(); };
         queue.enqueue(hook);
     }},
    {"a move in enqueue that puts",
     [] {
         BQueue<Hook> queue;
         Hook::onMove = [&] { (void)queue.tryEnqueue(Hook(2)); };
         queue.enqueue(Hook(1));
     }},
    {"a copy in dequeue that takes",
     [] {
         BQueue<Hook> queue;
         queue.enqueue(Hook(1));
         queue.enqueue(Hook(2));
         // Its move may throw, so the queue copies it out.
         Hook::onCopy = [&] { (void)queue.tryDequeue(); };
         (void)queue.dequeue();
     }},
    {"a destructor that puts, as a take removes the front value",
     [] {
         BQueue<Hook> queue;
         queue.enqueue(Hook(1));
         bool once = false;
         Hook::onDestroy = [&] {
             if (!std::exchange(once, true)) queue.enqueue(Hook(2));
         };
         (void)queue.tryDequeue();
     }},
    {"a copy in enqueueRange that closes the queue",
     [] {
         BQueue<Hook> queue(8);
         const std::vector<Hook> range{Hook(1), Hook(2)};
         Hook::onCopy = [&] { queue.close(); };
         queue.enqueueRange(range.begin(), range.end());
     }},
    {"the output of a batch take that reads the size",
     [] {
         BQueue<int> queue;
         queue.enqueue(1);
         struct Output {
             BQueue<int>* queue;
             Output& operator*() { return *this; }
             Output& operator=(int) {
                 (void)queue->size();
                 return *this;
             }
             Output& operator++() { return *this; }
         } out{&queue};
         (void)queue.dequeueSome(out, 4);
     }},
    {"a copy in a values loop that marks a task done",
     [] {
         BQueue<Hook> queue;
         queue.enqueue(Hook(1));
         Hook::onCopy = [&] { queue.taskDone(); };
         for (const Hook& hook : queue.values()) (void)hook;
     }},
    {"a copy in dequeueAny that takes from the same queue",
     [] {
         BQueue<Hook> queue;
         BQueue<int> other;
         queue.enqueue(Hook(1));
         Hook::onCopy = [&] { (void)queue.tryDequeue(); };
         (void)tryDequeueAny(other, queue);
     }},
    {"a copy that calls another queue whose value's copy calls the first",
     [] {
         BQueue<Hook> first, second;
         second.enqueue(Hook(2));
         const Hook hook(1);
         bool inFirst = false;
         Hook::onCopy = [&] {
             if (!std::exchange(inFirst, true))
                 (void)second.tryDequeue();  // second's copy of its value
             else
                 (void)first.size();
         };
         first.enqueue(hook);
     }},
};

TEST(BQueueReentryDeathTest, AValueCallingBackIntoItsQueueEndsTheProgramWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const CallBackCase& c : kCallBackCases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.run(), "called back into the same queue");
    }
}

// --- A kernel that cannot make a waiting call's event -----------------------

using platform::seams::Call;
using StringQueue = BQueue<std::string>;

constexpr const char* kWaitEventFailure = "CreateEvent failed in a BQueue<T> wait";

struct Queues {
    explicit Queues(std::size_t capacity) : queue(capacity ? StringQueue(capacity) : StringQueue()) {}
    StringQueue queue;
    StringQueue other;
};

std::vector<std::string> drain(StringQueue& queue) {
    std::vector<std::string> values;
    while (std::optional<std::string> value = queue.tryDequeue()) values.push_back(*value);
    return values;
}

// A call that has to wait, on an event of its own, and so fails; then a
// call of the same kind that waits, listed where the first would have been,
// and what ends its wait. A waiter that the failed call had left listed
// would take the one wake-up meant for the second.
struct CreationFailureCase {
    const char* name;
    std::size_t capacity;
    std::function<void(Queues&)> setUp;
    std::function<void(Queues&)> failing;          // throws std::runtime_error
    std::vector<std::string> afterFailure;         // the queue's values then
    std::function<std::string(Queues&)> follower;  // waits, on another thread
    std::function<void(Queues&)> release;          // ends the follower's wait
    std::function<void(Queues&)> unstick;          // ends it when release did not
    std::string followerResult;
};

void fillAB(Queues& q) {
    q.queue.enqueue("a");
    q.queue.enqueue("b");
}

std::vector<CreationFailureCase> creationFailureCases() {
    const auto nothing = [](Queues&) {};
    const auto closeBoth = [](Queues& q) {
        q.queue.close();
        q.other.close();
    };
    const auto unfinished = [](Queues& q) {
        q.queue.enqueue("a");
        (void)q.queue.dequeue();
    };
    std::vector<CreationFailureCase> cases = {
        {"dequeueAny",
         0,
         nothing,
         [](Queues& q) { (void)dequeueAny(q.queue, q.other); },
         {},
         [](Queues& q) {
             const auto got = dequeueAnyFor(kGenerous, q.queue, q.other);
             return got ? std::get<1>(*got) : "none";
         },
         [](Queues& q) { q.other.enqueue("x"); },
         closeBoth,
         "x"},
        {"dequeueAny with a code",
         0,
         nothing,
         [](Queues& q) {
             std::error_code ec;
             (void)dequeueAny(ec, q.queue, q.other);
         },
         {},
         [](Queues& q) {
             const auto got = dequeueAnyFor(kGenerous, q.queue, q.other);
             return got ? std::get<0>(*got) : "none";
         },
         [](Queues& q) { q.queue.enqueue("x"); },
         closeBoth,
         "x"},
        {"dequeueAnyFor",
         0,
         nothing,
         [](Queues& q) { (void)dequeueAnyFor(kGenerous, q.queue, q.other); },
         {},
         [](Queues& q) {
             const auto got = dequeueAnyFor(kGenerous, q.queue, q.other);
             return got ? std::get<1>(*got) : "none";
         },
         [](Queues& q) { q.other.enqueue("x"); },
         closeBoth,
         "x"},
        {"waitDone",
         0,
         unfinished,
         [](Queues& q) { q.queue.waitDone(); },
         {},
         [](Queues& q) { return q.queue.waitDoneFor(kGenerous) ? "done" : "gave up"; },
         [](Queues& q) { q.queue.taskDone(); },
         nothing,
         "done"},
        {"waitDoneFor",
         0,
         unfinished,
         [](Queues& q) { (void)q.queue.waitDoneFor(kGenerous); },
         {},
         [](Queues& q) { return q.queue.waitDoneFor(kGenerous) ? "done" : "gave up"; },
         [](Queues& q) { q.queue.taskDone(); },
         nothing,
         "done"},
    };
#if defined(__cpp_lib_jthread)
    // One stop source for every follower: unstick requests it.
    static std::stop_source* stop = nullptr;
    const auto stopFollower = [](Queues&) { stop->request_stop(); };
    const auto armStop = [](Queues&) {
        static std::stop_source source;
        source = std::stop_source();
        stop = &source;
    };
    cases.push_back({"stoppable dequeue",
                     0,
                     armStop,
                     [](Queues& q) {
                         std::error_code ec;
                         (void)q.queue.dequeue(neverStopped(), ec);
                     },
                     {},
                     [](Queues& q) {
                         std::error_code ec;
                         const std::optional<std::string> value = q.queue.dequeue(stop->get_token(), ec);
                         return ec ? ec.message() : *value;
                     },
                     [](Queues& q) { q.queue.enqueue("x"); },
                     stopFollower,
                     "x"});
    cases.push_back({"stoppable enqueue on a full queue",
                     2,
                     [=](Queues& q) {
                         armStop(q);
                         fillAB(q);
                     },
                     [](Queues& q) {
                         std::string value = "refused";
                         std::error_code ec;
                         try {
                             (void)q.queue.enqueue(std::move(value), neverStopped(), ec);
                         } catch (...) {
                             EXPECT_EQ(value, "refused") << "the argument was taken";
                             throw;
                         }
                     },
                     {"a", "b"},
                     [](Queues& q) {
                         std::error_code ec;
                         return q.queue.enqueue("x", stop->get_token(), ec) ? std::string("added") : ec.message();
                     },
                     [](Queues& q) { (void)q.queue.dequeue(); },
                     stopFollower,
                     "added"});
#endif
    return cases;
}

TEST(BQueueEventFailureTest, AWaitWhoseEventCannotBeMadeThrowsAndLeavesTheQueueUsable) {
    for (const CreationFailureCase& c : creationFailureCases()) {
        SCOPED_TRACE(c.name);
        Queues q(c.capacity);
        c.setUp(q);
        platform::seams::failNext(Call::createEvent);
        try {
            c.failing(q);
            ADD_FAILURE() << "the call did not fail";
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), kWaitEventFailure);
        }
        // The lock is free, and the queue as it was.
        EXPECT_EQ(onAnotherThread([&] {
                      std::vector<std::string> values = drain(q.queue);
                      for (const std::string& value : values) q.queue.enqueue(value);
                      return values;
                  }),
                  c.afterFailure);

        std::string result;
        std::atomic<bool> returned{false};
        {
            WaitGate gate;  // open: it counts the waits
            std::thread follower([&] {
                result = c.follower(q);
                returned = true;
            });
            gate.awaitArrivals(1);
            c.release(q);
            EXPECT_TRUE(eventually([&] { return returned.load(); }))
                << "the one wake-up went to a waiter that the failed call left listed";
            if (!returned) c.unstick(q);
            follower.join();
        }
        EXPECT_EQ(result, c.followerResult);
        // Nothing lost: what was queued is still there, in order, behind
        // what the follower took or put.
        std::vector<std::string> left = drain(q.queue);
        if (c.followerResult == "added") {
            EXPECT_EQ(left, (std::vector<std::string>{"b", "x"}));
        } else {
            EXPECT_EQ(left, c.afterFailure);
        }
    }
}

TEST(BQueueEventFailureTest, ACallThatNeedNotWaitMakesNoEvent) {
    // clang-format off: a table, laid out by hand
    const std::function<void(Queues&)> calls[] = {
        [](Queues& q) { EXPECT_EQ(std::get<0>(dequeueAny(q.queue, q.other)), "a"); },
        [](Queues& q) { EXPECT_TRUE(dequeueAnyFor(kGenerous, q.queue, q.other)); },
        [](Queues& q) {
            (void)q.queue.dequeue();
            (void)q.queue.dequeue();
            q.queue.taskDone();
            q.queue.taskDone();
            q.queue.waitDone();
        },
#if defined(__cpp_lib_jthread)
        [](Queues& q) {
            std::error_code ec;
            EXPECT_EQ(q.queue.dequeue(neverStopped(), ec), "a");
        },
        [](Queues& q) {
            std::error_code ec;
            EXPECT_TRUE(q.queue.enqueue("c", neverStopped(), ec));
        },
#endif
    };
    // clang-format on
    for (const auto& call : calls) {
        Queues q(3);
        fillAB(q);
        platform::seams::failNext(Call::createEvent);
        call(q);
        // The failure asked for is still pending: this creation takes it.
        const platform::Event event = platform::createEvent(false);
        EXPECT_EQ(event, nullptr) << "a call that needed no wait made an event";
        platform::closeEvent(event);
    }
}

// A timed or stoppable wait whose kernel call fails is reported, by the end
// of the process with the platform's message, not taken for a time-out or
// a wake-up that found nothing.
TEST(BQueueEventFailureDeathTest, AWaitWhoseKernelCallFailsEndsTheProcessWithAMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct FailingWait {
        const char* name;
        std::function<void()> run;
    };
    const auto failingWait = [] { platform::seams::failNext(Call::waitForEvent); };
    // clang-format off: a table, laid out by hand
    const FailingWait waits[] = {
        {"dequeue",
         [&] {
             StringQueue queue;
             failingWait();
             (void)queue.dequeue();
         }},
        {"dequeueFor",
         [&] {
             StringQueue queue;
             failingWait();
             (void)queue.dequeueFor(kGenerous);
         }},
        {"dequeueUntil",
         [&] {
             StringQueue queue;
             failingWait();
             (void)queue.dequeueUntil(std::chrono::system_clock::now() + kGenerous);
         }},
        {"enqueueFor on a full queue",
         [&] {
             StringQueue queue(1);
             queue.enqueue("a");
             failingWait();
             (void)queue.enqueueFor("b", kGenerous);
         }},
        {"dequeueSomeFor",
         [&] {
             StringQueue queue;
             std::vector<std::string> out;
             failingWait();
             (void)queue.dequeueSomeFor(std::back_inserter(out), 4, kGenerous);
         }},
        {"dequeueAnyFor",
         [&] {
             StringQueue queue, other;
             failingWait();
             (void)dequeueAnyFor(kGenerous, queue, other);
         }},
        {"waitDoneFor",
         [&] {
             StringQueue queue;
             queue.enqueue("a");
             failingWait();
             (void)queue.waitDoneFor(kGenerous);
         }},
#if defined(__cpp_lib_jthread)
        {"stoppable dequeue",
         [&] {
             StringQueue queue;
             std::error_code ec;
             failingWait();
             (void)queue.dequeue(neverStopped(), ec);
         }},
#endif
    };
    // clang-format on
    for (const FailingWait& w : waits) {
        SCOPED_TRACE(w.name);
        EXPECT_DEATH(
            {
                w.run();
                std::fputs("the wait returned\n", stderr);
            },
            "fatal: .* failed with error");
    }
}

}  // namespace
