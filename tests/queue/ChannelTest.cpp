// Channels: the ends that close their channel as they go. The last Sender's
// going ends the stream (by an exception, with ChannelAbandoned), the last
// Receiver's going fails the puts and destroys what is queued, and both
// release the other side's waiters: threads in every form, coroutines;
// moved-from ends count for nothing, and the counting holds with copies,
// assignments and destructions on many threads at once; dequeueAny and
// QueueSet take Receivers beside queues. Built as C++20, where stop tokens
// and coroutines exist, and as C++17, without them.
#include <mpd/queue/Channel.h>
#if MPD_QUEUE_COROUTINES
#include <Coroutines.h>
#endif

#include <Bounded.h>
#include <Tracked.h>
#include <WaitGate.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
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

using testing_support::BoundedThreads;
using testing_support::Tracked;
using testing_support::WaitGate;
using testing_support::withinBound;

namespace {

struct Failure : std::runtime_error {
    Failure() : std::runtime_error("the producer failed") {}
};

// How a call ended, by name: what it returned, as the case's lambda tells
// it, or what it threw.
std::string endOf(const std::function<std::string()>& call) {
    try {
        return call();
    } catch (const ChannelAbandoned&) {
        return "ChannelAbandoned";
    } catch (const BQueueClosed&) {
        return "BQueueClosed";
    } catch (const Failure&) {
        return "Failure";
    }
}

std::string codeOf(const std::error_code& ec) { return ec == BQueueErrc::closed ? "closed" : ec.message(); }

// Lets `sender` go as the stack unwinds past it.
template <class T>
void dropByException(Sender<T>& sender) {
    try {
        const Sender<T> doomed = std::move(sender);
        throw Failure();
    } catch (const Failure&) {
    }
}

TEST(Channel, MakesBoundedAndUnboundedChannels) {
    auto [sender, receiver] = makeChannel<std::string>(3);
    EXPECT_EQ(sender.capacity(), 3u);
    EXPECT_EQ(receiver.capacity(), 3u);
    sender.enqueue("one");
    EXPECT_EQ(receiver.size(), 1u);
    EXPECT_EQ(receiver.dequeue(), "one");
    auto [unboundedSender, unboundedReceiver] = makeChannel<int>();
    EXPECT_EQ(unboundedReceiver.capacity(), static_cast<std::size_t>(-1));
    EXPECT_THROW((void)makeChannel<int>(0), std::invalid_argument);
}

// The first promise: a values() loop ends, with every value, once
// the last of several Senders on several threads is gone. Each producer's
// values arrive in its order; a producer that copies its Sender puts through
// both copies.
TEST(Channel, AValuesLoopEndsWithEveryValueOnceTheLastOfSeveralSendersIsGone) {
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    auto [sender, receiver] = makeChannel<int>(8);
    BoundedThreads producers;
    for (int p = 0; p < kProducers; ++p)
        producers.start("a producer of the channel", [p, mine = sender]() mutable {
            Sender<int> second = mine;  // one more end, on this thread
            for (int i = 0; i < kEach; ++i) (i % 2 ? second : mine).enqueue(p * kEach + i);
        });
    sender = {};  // the producers hold the only Senders now

    std::vector<int> got;
    withinBound("a values() loop over a channel whose Senders all go", [&, &receiver = receiver] {
        for (int value : receiver.values()) got.push_back(value);
        return 0;
    });
    producers.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
    std::array<int, kProducers> next{};
    for (int value : got) {
        const int p = value / kEach;
        EXPECT_EQ(value % kEach, next[static_cast<std::size_t>(p)]++) << "producer " << p << " out of order";
    }
    EXPECT_TRUE(receiver.isClosed());
    EXPECT_EQ(receiver.closeReason(), nullptr);
}

// How the last Sender goes, and what the Receiver sees once it has taken the
// values sent before: the end of a producer that finished, or of one that
// failed. "More uncaught exceptions than when it was made" is what counts.
TEST(Channel, TheLastSendersGoingEndsTheStreamAndTellsAFailureFromAFinish) {
    struct DropsWhileUnwinding {
        Sender<int>* sender;
        ~DropsWhileUnwinding() { const Sender<int> local = std::move(*sender); }  // made and gone in unwinding
    };
    struct Case {
        const char* how;
        std::function<void(Sender<int>&)> go;
        const char* end;  // what dequeue() throws once the values are taken
    };
    const Case cases[] = {
        {"out of scope", [](Sender<int>& s) { const Sender<int> gone = std::move(s); }, "BQueueClosed"},
        {"assigned an empty end", [](Sender<int>& s) { s = {}; }, "BQueueClosed"},
        {"destroyed by stack unwinding", [](Sender<int>& s) { dropByException(s); }, "ChannelAbandoned"},
        {"made and destroyed while the stack unwinds, in a destructor",
         [](Sender<int>& s) {
             try {
                 const DropsWhileUnwinding drops{&s};
                 throw Failure();
             } catch (const Failure&) {
             }
         },
         "BQueueClosed"},
        {"closed with a reason, then destroyed by unwinding: the first close wins",
         [](Sender<int>& s) {
             s.close(std::make_exception_ptr(Failure()));
             dropByException(s);
         },
         "Failure"},
        {"a copy destroyed by unwinding first, then the last one plainly",
         [](Sender<int>& s) {
             Sender<int> copy = s;
             dropByException(copy);
             const Sender<int> gone = std::move(s);
         },
         "BQueueClosed"},
        {"assigned over by a Sender of another channel, during unwinding",
         [](Sender<int>& s) {
             auto [other, otherReceiver] = makeChannel<int>();
             struct AssignsWhileUnwinding {
                 Sender<int>* sender;
                 Sender<int>* from;
                 ~AssignsWhileUnwinding() { *sender = *from; }
             };
             try {
                 const AssignsWhileUnwinding assigns{&s, &other};
                 throw Failure();
             } catch (const Failure&) {
             }
             other = {};
             EXPECT_FALSE(otherReceiver.isClosed()) << "s is one of its Senders now";
         },
         "BQueueClosed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        auto [sender, receiver] = makeChannel<int>();
        sender.enqueue(1);
        sender.enqueue(2);
        c.go(sender);
        EXPECT_TRUE(receiver.isClosed());
        EXPECT_EQ(receiver.dequeue(), 1) << "the values sent come first";
        EXPECT_EQ(receiver.dequeue(), 2);
        EXPECT_EQ(endOf([&, &receiver = receiver] { return std::to_string(receiver.dequeue()); }), c.end);
        EXPECT_EQ(endOf([&, &receiver = receiver] {
                      for (int value : receiver.values()) (void)value;
                      return std::string("the loop ended quietly");
                  }),
                  std::string(c.end) == "BQueueClosed" ? "the loop ended quietly" : c.end);
        std::error_code ec;
        EXPECT_EQ(receiver.dequeue(ec), std::nullopt);
        EXPECT_EQ(ec, BQueueErrc::closed);
    }
}

// Threads blocked on an empty channel, in every kind of take, are released
// when the last Sender goes, here by an exception: each reports the end as
// its form does.
TEST(Channel, TakesWaitingOnAnEmptyChannelAreReleasedWhenTheLastSenderGoes) {
    BQueue<int> drained;  // closed and drained: dequeueAny passes over it
    drained.close();
    struct Take {
        const char* form;
        std::function<std::string(Receiver<int>&)> take;
        const char* end;
    };
    const Take takes[] = {
        {"dequeue()", [](Receiver<int>& r) { return std::to_string(r.dequeue()); }, "ChannelAbandoned"},
        {"dequeue(ec)",
         [](Receiver<int>& r) {
             std::error_code ec;
             return r.dequeue(ec) ? "a value" : codeOf(ec);
         },
         "closed"},
        {"dequeueFor(1 h, ec)",
         [](Receiver<int>& r) {
             std::error_code ec;
             return r.dequeueFor(1h, ec) ? "a value" : codeOf(ec);
         },
         "closed"},
        {"dequeueUntil(in 1 h)",
         [](Receiver<int>& r) {
             return r.dequeueUntil(std::chrono::system_clock::now() + 1h) ? "a value" : "no value";
         },
         "no value"},
        {"dequeueSome",
         [](Receiver<int>& r) {
             std::vector<int> out;
             return std::to_string(r.dequeueSome(std::back_inserter(out), 4));
         },
         "0"},
        {"values() loop",
         [](Receiver<int>& r) {
             for (int value : r.values()) (void)value;
             return std::string("ended quietly");
         },
         "ChannelAbandoned"},
#if defined(__cpp_lib_jthread)
        {"dequeue(stop, ec)",
         [](Receiver<int>& r) {
             std::stop_source never;
             std::error_code ec;
             return r.dequeue(never.get_token(), ec) ? "a value" : codeOf(ec);
         },
         "closed"},
#endif
        {"dequeueAny(receiver, a drained queue)",
         [&drained](Receiver<int>& r) { return std::to_string(dequeueAny(r, drained).index()); }, "BQueueClosed"},
        {"a QueueSet's dequeue()",
         [&drained](Receiver<int>& r) {
             QueueSet set(drained, r);
             std::string ends;
             for (int n = 0; n < 2; ++n) {  // the drained queue's end at once, then the channel's
                 const auto next = set.dequeue();
                 ends += next.ended() ? "the end of " + std::to_string(next.index()) + "; " : "a value; ";
             }
             return ends;
         },
         "the end of 0; the end of 1; "},
    };
    auto [sender, receiver] = makeChannel<int>();
    std::vector<std::string> ends(std::size(takes));
    {
        WaitGate gate;
        BoundedThreads threads;
        for (std::size_t i = 0; i < std::size(takes); ++i)
            threads.start(takes[i].form, [&, i, mine = receiver]() mutable {
                ends[i] = endOf([&] { return takes[i].take(mine); });
            });
        gate.awaitArrivals(static_cast<int>(std::size(takes)));  // each at its wait
        dropByException(sender);
        threads.join();
    }
    for (std::size_t i = 0; i < std::size(takes); ++i) EXPECT_EQ(ends[i], takes[i].end) << takes[i].form;
}

// Threads blocked on a full channel, in every kind of put, are released when
// the last Receiver goes, adding nothing; every put after fails at once, and
// the value that was queued is destroyed with that Receiver.
TEST(Channel, PutsWaitingOnAFullChannelAreReleasedWhenTheLastReceiverGoes) {
    struct Put {
        const char* form;
        std::function<std::string(Sender<Tracked>&)> put;
        const char* end;
    };
    const Put puts[] = {
        {"enqueue(const T&)",
         [](Sender<Tracked>& s) {
             const Tracked value(1);
             s.enqueue(value);
             return "put";
         },
         "BQueueClosed"},
        {"enqueue(T&&, ec)",
         [](Sender<Tracked>& s) {
             std::error_code ec;
             return s.enqueue(Tracked(2), ec) ? "put" : codeOf(ec);
         },
         "closed"},
        {"emplace",
         [](Sender<Tracked>& s) {
             s.emplace(3);
             return "put";
         },
         "BQueueClosed"},
        {"enqueueFor(T&&, 1 h)",
         [](Sender<Tracked>& s) { return s.enqueueFor(Tracked(4), 1h) ? "put" : "no room"; }, "BQueueClosed"},
        {"enqueueUntil(const T&, in 1 h, ec)",
         [](Sender<Tracked>& s) {
             const Tracked value(5);
             std::error_code ec;
             return s.enqueueUntil(value, std::chrono::steady_clock::now() + 1h, ec) ? "put" : codeOf(ec);
         },
         "closed"},
        {"enqueueRange",
         [](Sender<Tracked>& s) {
             const std::vector<Tracked> values(2);
             s.enqueueRange(values.begin(), values.end());
             return "put";
         },
         "BQueueClosed"},
#if defined(__cpp_lib_jthread)
        {"enqueue(T&&, stop, ec)",
         [](Sender<Tracked>& s) {
             std::stop_source never;
             std::error_code ec;
             return s.enqueue(Tracked(6), never.get_token(), ec) ? "put" : codeOf(ec);
         },
         "closed"},
#endif
    };
    const int liveBefore = Tracked::live;
    auto [sender, receiver] = makeChannel<Tracked>(1);
    sender.enqueue(Tracked(0));
    std::vector<std::string> ends(std::size(puts));
    {
        WaitGate gate;
        BoundedThreads threads;
        for (std::size_t i = 0; i < std::size(puts); ++i)
            threads.start(puts[i].form,
                          [&, i, mine = sender]() mutable { ends[i] = endOf([&] { return puts[i].put(mine); }); });
        gate.awaitArrivals(static_cast<int>(std::size(puts)));
        receiver = {};
        threads.join();
    }
    for (std::size_t i = 0; i < std::size(puts); ++i) EXPECT_EQ(ends[i], puts[i].end) << puts[i].form;
    EXPECT_EQ(Tracked::live, liveBefore) << "the queued value went with the Receiver";
    EXPECT_TRUE(sender.isClosed());
    EXPECT_EQ(sender.size(), 0u);
    EXPECT_THROW((void)sender.tryEnqueue(Tracked(7)), BQueueClosed);
    std::error_code ec;
    EXPECT_FALSE(sender.tryEnqueue(Tracked(8), ec));
    EXPECT_EQ(ec, BQueueErrc::closed);
}

// The values still queued when the last Receiver goes are destroyed then,
// while Senders live on: by that thread, in order, each once it has left the
// queue and with no lock held, so that a value's destructor may call the
// channel. Here each value holds a Sender of its own channel, the last ones
// among them: the channel then goes with the last value, and nothing leaks
// (AddressSanitizer's leak check) or is used after it has gone.
TEST(Channel, QueuedValuesAreDestroyedWhenTheLastReceiverGoesByThatThreadWithNoLockHeld) {
    struct Seen {
        std::size_t size;
        bool closed;
        std::thread::id thread;
    };
    struct HoldsItsChannel {
        HoldsItsChannel(Sender<HoldsItsChannel> channel, std::vector<Seen>* seen)
            : channel(std::move(channel)), seen(seen) {}
        HoldsItsChannel(HoldsItsChannel&&) noexcept = default;
        HoldsItsChannel& operator=(HoldsItsChannel&&) noexcept = default;
        ~HoldsItsChannel() {
            // A call into the channel; MPD_QUEUE_CHECKS would end the test
            // if the queue ran this holding its lock.
            if (channel) seen->push_back({channel.size(), channel.isClosed(), std::this_thread::get_id()});
        }
        Sender<HoldsItsChannel> channel;
        std::vector<Seen>* seen;
    };
    std::vector<Seen> seen;
    {
        auto [sender, receiver] = makeChannel<HoldsItsChannel>();
        for (int i = 0; i < 3; ++i) sender.enqueue(HoldsItsChannel(sender, &seen));
        sender = {};  // the values hold the only Senders
        receiver = {};
        ASSERT_EQ(seen.size(), 3u) << "every value destroyed as the Receiver went";
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].size, 2 - i) << "value " << i << " destroyed after it left the queue";
        EXPECT_TRUE(seen[i].closed);
        EXPECT_EQ(seen[i].thread, std::this_thread::get_id());
    }

    const int liveBefore = Tracked::live;
    auto [sender, receiver] = makeChannel<Tracked>();
    for (int i = 0; i < 3; ++i) sender.enqueue(Tracked(i));
    Receiver<Tracked> copy = receiver;
    receiver = {};
    EXPECT_EQ(Tracked::live, liveBefore + 3) << "not while a copy lives";
    copy = {};
    EXPECT_EQ(Tracked::live, liveBefore) << "destroyed with the last Receiver, the Sender still alive";
}

// A moved-from end counts for nothing, and assignment moves an end from one
// channel to another, letting the old channel go as a destruction would.
TEST(Channel, AMovedFromEndClosesNothingAndAssignmentLetsTheOldChannelGo) {
    auto [sender, receiver] = makeChannel<int>();
    {
        Sender<int> moved = std::move(sender);
        EXPECT_FALSE(sender);
        const Sender<int> movedAgain = std::move(sender);  // from an end of no channel: still none
        EXPECT_FALSE(movedAgain);
        sender = std::move(moved);
    }  // `moved` and `movedAgain` go, holding nothing
    EXPECT_FALSE(receiver.isClosed()) << "a moved-from Sender closed the channel";
    {
        const Receiver<int> moved = std::move(receiver);
        receiver = moved;
    }
    sender.enqueue(1);
    EXPECT_FALSE(sender.isClosed()) << "a moved-from Receiver closed the channel for puts";

    Sender<int>& same = sender;
    sender = same;  // self-assignment: still the one Sender
    sender = std::move(same);
    ASSERT_TRUE(sender);
    EXPECT_FALSE(receiver.isClosed());

    auto [otherSender, otherReceiver] = makeChannel<int>();
    Sender<int> second = otherSender;
    second = sender;  // one Sender more here, one fewer there
    EXPECT_FALSE(otherReceiver.isClosed());
    otherSender = sender;
    EXPECT_TRUE(otherReceiver.isClosed()) << "its last Sender assigned over";
    EXPECT_THROW((void)otherReceiver.dequeue(), BQueueClosed);

    sender = {};
    second = {};
    EXPECT_FALSE(receiver.isClosed()) << "otherSender is still one of its Senders";
    otherSender = Sender<int>();
    EXPECT_TRUE(receiver.isClosed());
    EXPECT_EQ(receiver.dequeue(), 1);

    const Sender<int> none;
    const Receiver<int> nobody;
    EXPECT_FALSE(none);
    EXPECT_FALSE(nobody);
}

// Closing one Sender closes the channel for all of them.
TEST(Channel, ASendersCloseClosesTheChannelForEverySender) {
    auto [sender, receiver] = makeChannel<int>();
    const Sender<int> other = sender;
    sender.enqueue(1);
    sender.close();
    EXPECT_TRUE(other.isClosed());
    EXPECT_THROW(Sender<int>(other).enqueue(2), BQueueClosed);
    EXPECT_EQ(receiver.dequeue(), 1);
    EXPECT_THROW((void)receiver.dequeue(), BQueueClosed);
}

// The counting with copies, assignments, moves and destructions of both
// kinds of end on many threads at once, beside puts and takes through them:
// no put fails (the channel closed early for puts), the consumers' loops end
// with every value (it closed, and only once every Sender had gone), and the
// state goes once (AddressSanitizer, ThreadSanitizer).
TEST(Channel, EndsCopiedAssignedAndDestroyedOnManyThreadsAtOnceAreEachCounted) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kEach = 1500;
    auto [sender, receiver] = makeChannel<int>(4);
    std::atomic<int> taken{0};
    std::atomic<bool> putFailed{false};
    BoundedThreads threads;
    for (int p = 0; p < kProducers; ++p)
        threads.start("a producer that copies and assigns its Senders", [&, mine = sender]() mutable {
            std::array<Sender<int>, 3> ends{mine, mine, {}};
            for (int i = 0; i < kEach; ++i) {
                ends[static_cast<std::size_t>(i) % 3] = ends[static_cast<std::size_t>(i + 1) % 3];
                if (!ends[0]) ends[0] = mine;
                Sender<int> moved = std::move(ends[0]);
                std::error_code ec;
                if (!moved.enqueue(i, ec)) putFailed = true;
                ends[0] = std::move(moved);
            }
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.start("a consumer that copies and assigns its Receivers", [&, mine = receiver]() mutable {
            Receiver<int> other = mine;
            for (int i = 0;; ++i) {
                Receiver<int>& end = i % 2 ? other : mine;
                std::error_code ec;
                if (!end.dequeue(ec)) break;
                ++taken;
                other = Receiver<int>(mine);
            }
        });
    sender = {};
    receiver = {};
    threads.join();
    EXPECT_FALSE(putFailed);
    EXPECT_EQ(taken, kProducers * kEach);
}

// The last Sender and the last Receiver going at the same moment on two
// threads: the channel goes once, with the values that were queued.
TEST(Channel, TheLastEndsOfBothKindsGoingAtOnceLetTheChannelGoOnce) {
    const int liveBefore = Tracked::live;
    for (int round = 0; round < 200; ++round) {
        auto [sender, receiver] = makeChannel<Tracked>();
        sender.enqueue(Tracked(round));
        std::atomic<int> ready{0};
        const auto together = [&ready] {
            ++ready;
            while (ready < 2) std::this_thread::yield();
        };
        BoundedThreads threads;
        threads.start("the last Sender's going", [&, &sender = sender] {
            together();
            sender = {};
        });
        threads.start("the last Receiver's going", [&, &receiver = receiver] {
            together();
            receiver = {};
        });
        threads.join();
    }
    EXPECT_EQ(Tracked::live, liveBefore);
}

// dequeueAny, its kin and QueueSet take Receivers mixed with queues: the
// order given is the priority, and a channel counts as closed once its last
// Sender has gone.
TEST(Channel, DequeueAnyAndQueueSetTakeFromReceiversBesideQueues) {
    BQueue<int> control;
    auto [sender, receiver] = makeChannel<std::string>();
    sender.enqueue("work");
    control.enqueue(1);
    auto got = dequeueAny(control, receiver);
    EXPECT_EQ(got.index(), 0u) << "the first source given with a value";
    got = dequeueAny(control, receiver);
    ASSERT_EQ(got.index(), 1u);
    EXPECT_EQ(std::get<std::string>(got), "work");

    std::error_code ec;
    EXPECT_EQ(tryDequeueAny(ec, receiver, control), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::empty);
    EXPECT_EQ(dequeueAnyFor(0ms, receiver, control), std::nullopt);
    EXPECT_EQ(dequeueAnyUntil(std::chrono::steady_clock::now(), ec, control, receiver), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::timedOut);

    auto [otherSender, otherReceiver] = makeChannel<int>();
    otherSender.enqueue(7);
    const auto fromReceivers = tryDequeueAny(receiver, otherReceiver);
    ASSERT_TRUE(fromReceivers);
    EXPECT_EQ(std::get<1>(*fromReceivers), 7) << "Receivers alone";

    // The channel's end, reported once by a set, passed over by dequeueAny.
    sender.enqueue("last");
    QueueSet set(receiver, control);
    sender = {};
    auto next = set.dequeue();
    ASSERT_FALSE(next.ended());
    EXPECT_EQ(std::get<std::string>(next.value()), "last") << "the values sent before the end";
    next = set.dequeue();
    EXPECT_TRUE(next.ended());
    EXPECT_EQ(next.index(), 0u);
    control.enqueue(2);
    EXPECT_EQ(std::get<0>(dequeueAny(ec, control, receiver).value()), 2);
    control.close();
    EXPECT_THROW((void)dequeueAny(receiver, control), BQueueClosed);
    EXPECT_EQ(dequeueAny(ec, control, receiver), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::closed);
#if defined(__cpp_lib_jthread)
    std::stop_source stop;
    EXPECT_EQ(dequeueAny(stop.get_token(), ec, receiver, control), std::nullopt);
    EXPECT_EQ(ec, BQueueErrc::closed);
#endif
}

#if MPD_QUEUE_COROUTINES
using testing_support::HeldResumptions;
using testing_support::Task;

Task takeAll(Receiver<int>& receiver, HeldResumptions::Scheduler scheduler, std::vector<int>& got) {
    for (;;) got.push_back(co_await receiver.dequeueAsync(scheduler));
}

Task takeOne(Receiver<int>& receiver, HeldResumptions::Scheduler scheduler, std::error_code& ec) {
    (void)co_await receiver.dequeueAsync(scheduler, ec);
}

Task putOne(Sender<int>& sender, int value, HeldResumptions::Scheduler scheduler, std::error_code& ec) {
    (void)co_await sender.enqueueAsync(value, scheduler, ec);
}

// Coroutines waiting on an empty channel are resumed, through their
// schedulers, when the last Sender goes; on a full one, when the last
// Receiver goes.
TEST(Channel, CoroutinesWaitingOnAChannelAreResumedWhenTheLastEndOfTheOtherSideGoes) {
    HeldResumptions held;
    {
        auto [sender, receiver] = makeChannel<int>();
        std::vector<int> got;
        std::error_code ec;
        sender.enqueue(1);
        Task throwing = takeAll(receiver, held.scheduler(), got);  // takes 1, then waits
        Task reporting = takeOne(receiver, held.scheduler(), ec);
        dropByException(sender);
        EXPECT_FALSE(throwing.finished()) << "resumed only through its scheduler";
        held.runAll();
        ASSERT_TRUE(throwing.finished());
        EXPECT_EQ(got, std::vector<int>{1});
        EXPECT_THROW(std::rethrow_exception(throwing.error()), ChannelAbandoned);
        ASSERT_TRUE(reporting.finished());
        EXPECT_EQ(ec, BQueueErrc::closed);
    }
    {
        auto [sender, receiver] = makeChannel<int>(1);
        std::error_code ec;
        sender.enqueue(1);
        Task put = putOne(sender, 2, held.scheduler(), ec);
        receiver = {};
        held.runAll();
        ASSERT_TRUE(put.finished());
        EXPECT_EQ(ec, BQueueErrc::closed);
        EXPECT_EQ(sender.size(), 0u) << "the queued value went with the Receiver";
    }
}
#endif

TEST(ChannelDeathTest, AnEndOfNoChannelUsedEndsTheProgramWithAMessage) {
    if (!detail::kQueueChecks) GTEST_SKIP() << "built without MPD_QUEUE_CHECKS";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto [sender, receiver] = makeChannel<int>();
    const Sender<int> moved = std::move(sender);
    EXPECT_DEATH((void)sender.size(), "mpd::Sender: used with no channel");
    const Receiver<int> none;
    EXPECT_DEATH((void)Receiver<int>(none).tryDequeue(), "mpd::Receiver: used with no channel");
}

}  // namespace
