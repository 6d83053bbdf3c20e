// bqueue_linearizability_test: many short random histories of real calls on
// BQueue<int> (and dequeueAny over two queues; and, where the compiler has
// coroutines, coroutines awaiting dequeueAsync and enqueueAsync on loop
// threads beside the threads that block), each checked against the queue's
// sequential behaviour (QueueModel.h) with Wing and Gong's search and Lowe's
// memoisation (Linearizability.h); and the same harness shown to reject
// queues broken on purpose.
//
//   bqueue_linearizability_test [--seed=N] [--histories=N] [--replay=SEED [--repeat=N]]
//                               [GoogleTest's flags]
//
// --seed changes every history's programme; --histories sets how many each
// test runs (smaller by default under ThreadSanitizer and valgrind); a failure
// prints the seed of its history, and --replay=SEED runs that programme alone,
// --repeat times (default 500), in the tests that --gtest_filter selects.
// Prints how long the checking took.
#include <mpd/queue/BQueue.h>
#include <mpd/queue/Channel.h>
#if MPD_QUEUE_COROUTINES
#include <Coroutines.h>
#endif

#include <Linearizability.h>
#include <QueueModel.h>
#include <Toolchain.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>
#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif
#if MPD_QUEUE_COROUTINES
#include <coroutine>
#endif

using namespace std::chrono_literals;

namespace {

namespace lin = testing_support::linearizability;
namespace qm = testing_support::queue_model;

using qm::Ending;
using qm::Kind;
using qm::kUnbounded;
using Clock = std::chrono::steady_clock;

// --- The command line ----------------------------------------------------------

struct Options {
    std::uint64_t seed = 1;
    long histories = 0;  // 0: the default for this build
    bool replay = false;
    std::uint64_t replaySeed = 0;
    long repeat = 500;
};
Options options;

// Histories for each test of the real queue; a broken queue gets up to twice
// as many to show its fault. Fewer where threads cost more to start and
// calls to make: on Windows (under Wine above all), and under
// ThreadSanitizer and valgrind.
long historiesPerTest() {
    if (options.histories > 0) return options.histories;
    if (testing_support::underValgrind()) return 60;
    if (testing_support::kThreadSanitizer) return 300;
#ifdef _WIN32
    return 750;
#else
    return 3000;
#endif
}

// Time spent running and checking histories, for the line at the end.
std::atomic<std::int64_t> checkingMicroseconds{0};
std::atomic<long> historiesRun{0};

// --- A random programme --------------------------------------------------------

// splitmix64: the same numbers on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
    bool oneIn(unsigned n) { return below(n) == 0; }

private:
    std::uint64_t state_;
};

#if defined(__cpp_lib_jthread)
constexpr bool kStoppable = true;
#else
constexpr bool kStoppable = false;
#endif

// Whether a coroutine's wait may be stoppable: only where a stop callback may
// be destroyed while another thread runs it.
#if MPD_QUEUE_COROUTINES && defined(__cpp_lib_jthread) && MPD_QUEUE_STOP_CALLBACKS_SAFE
#define LINEARIZABILITY_ASYNC_STOPS 1
#else
#define LINEARIZABILITY_ASYNC_STOPS 0
#endif
constexpr bool kAsyncStoppable = LINEARIZABILITY_ASYNC_STOPS;

// Whether a thread may request the stop of another thread's call (see
// Toolchain.h). Where it may not, only stops requested before the history
// begins end stoppable calls, beside the close.
bool stopsFromOtherThreads() { return kStoppable && testing_support::stopsFromOtherThreadsAreFollowed(); }

// Every form of every call, and the stop request that ends stoppable ones.
enum class Form : std::uint8_t {
    enqueueCopy,
    enqueueMove,
    enqueueCopyCode,
    enqueueMoveCode,
    emplace,
    tryEnqueueCopy,
    tryEnqueueMove,
    tryEnqueueCopyCode,
    tryEnqueueMoveCode,
    enqueueForCopy,
    enqueueForMove,
    enqueueForCopyCode,
    enqueueForMoveCode,
    enqueueUntilSteady,
    enqueueUntilSystem,
    enqueueUntilSteadyCode,
    enqueueUntilSystemCode,
    enqueueStoppableCopy,
    enqueueStoppableMove,
    enqueueRange,
    dequeue,
    dequeueCode,
    tryDequeue,
    tryDequeueCode,
    dequeueFor,
    dequeueForCode,
    dequeueUntilSteady,
    dequeueUntilSystem,
    dequeueUntilSteadyCode,
    dequeueUntilSystemCode,
    dequeueStoppable,
    dequeueSome,
    tryDequeueSome,
    dequeueSomeFor,
    values,
    size,
    isClosed,
    closeReason,
    close,
    closeWithReason,
    closeWithNull,
    taskDone,
    waitDone,
    waitDoneFor,
    dequeueAny,
    dequeueAnyCode,
    tryDequeueAny,
    tryDequeueAnyCode,
    dequeueAnyFor,
    dequeueAnyForCode,
    setDequeue,
    setTryDequeueCode,
    setDequeueFor,
    requestStop,
    // A channel's ends going, which its histories make as each actor's last
    // calls (never drawn).
    senderGone,
    senderGoneByException,
    receiverGone,
    dequeueAsync,
    dequeueAsyncCode,
    dequeueAsyncStoppable,
    enqueueAsync,
    enqueueAsyncCode,
    enqueueAsyncStoppable,
    dequeueAsyncRaced,
    enqueueAsyncRaced,
};

enum Use : unsigned {
    kAnyQueue = 1,     // on either queue where there are two
    kTwoQueues = 2,    // only where there are two
    kNeedsStops = 4,   // only where the library has stop tokens
    kLastOnly = 8,     // only as a thread's last call
    kCoroutine = 16,   // made by coroutines, and only by them
    kAsyncStops = 32,  // only where a coroutine's wait may be stoppable
};

struct FormInfo {
    Form form;
    const char* name;
    Kind kind;
    unsigned weight;
    unsigned use;
};

// The mix: puts and takes of every kind most often, observers, batches and
// completion now and then, closes and stop requests rarely.
const FormInfo kForms[] = {
    {Form::enqueueCopy, "enqueue(const T&)", Kind::put, 4, kAnyQueue},
    {Form::enqueueMove, "enqueue(T&&)", Kind::put, 4, kAnyQueue},
    {Form::enqueueCopyCode, "enqueue(const T&, ec)", Kind::put, 2, kAnyQueue},
    {Form::enqueueMoveCode, "enqueue(T&&, ec)", Kind::put, 2, kAnyQueue},
    {Form::emplace, "emplace", Kind::put, 3, kAnyQueue},
    {Form::tryEnqueueCopy, "tryEnqueue(const T&)", Kind::put, 3, kAnyQueue},
    {Form::tryEnqueueMove, "tryEnqueue(T&&)", Kind::put, 3, kAnyQueue},
    {Form::tryEnqueueCopyCode, "tryEnqueue(const T&, ec)", Kind::put, 2, kAnyQueue},
    {Form::tryEnqueueMoveCode, "tryEnqueue(T&&, ec)", Kind::put, 2, kAnyQueue},
    {Form::enqueueForCopy, "enqueueFor(const T&, limit)", Kind::put, 2, kAnyQueue},
    {Form::enqueueForMove, "enqueueFor(T&&, limit)", Kind::put, 2, kAnyQueue},
    {Form::enqueueForCopyCode, "enqueueFor(const T&, limit, ec)", Kind::put, 2, kAnyQueue},
    {Form::enqueueForMoveCode, "enqueueFor(T&&, limit, ec)", Kind::put, 2, kAnyQueue},
    {Form::enqueueUntilSteady, "enqueueUntil(T&&, steady deadline)", Kind::put, 1, kAnyQueue},
    {Form::enqueueUntilSystem, "enqueueUntil(const T&, system deadline)", Kind::put, 1, kAnyQueue},
    {Form::enqueueUntilSteadyCode, "enqueueUntil(const T&, steady deadline, ec)", Kind::put, 1, kAnyQueue},
    {Form::enqueueUntilSystemCode, "enqueueUntil(T&&, system deadline, ec)", Kind::put, 1, kAnyQueue},
    {Form::enqueueStoppableCopy, "enqueue(const T&, stop, ec)", Kind::put, 2, kAnyQueue | kNeedsStops},
    {Form::enqueueStoppableMove, "enqueue(T&&, stop, ec)", Kind::put, 2, kAnyQueue | kNeedsStops},
    {Form::enqueueRange, "enqueueRange", Kind::range, 3, kAnyQueue},
    {Form::dequeue, "dequeue()", Kind::take, 5, kAnyQueue},
    {Form::dequeueCode, "dequeue(ec)", Kind::take, 3, kAnyQueue},
    {Form::tryDequeue, "tryDequeue()", Kind::take, 4, kAnyQueue},
    {Form::tryDequeueCode, "tryDequeue(ec)", Kind::take, 3, kAnyQueue},
    {Form::dequeueFor, "dequeueFor(limit)", Kind::take, 3, kAnyQueue},
    {Form::dequeueForCode, "dequeueFor(limit, ec)", Kind::take, 2, kAnyQueue},
    {Form::dequeueUntilSteady, "dequeueUntil(steady deadline)", Kind::take, 1, kAnyQueue},
    {Form::dequeueUntilSystem, "dequeueUntil(system deadline)", Kind::take, 1, kAnyQueue},
    {Form::dequeueUntilSteadyCode, "dequeueUntil(steady deadline, ec)", Kind::take, 1, kAnyQueue},
    {Form::dequeueUntilSystemCode, "dequeueUntil(system deadline, ec)", Kind::take, 1, kAnyQueue},
    {Form::dequeueStoppable, "dequeue(stop, ec)", Kind::take, 3, kAnyQueue | kNeedsStops},
    {Form::dequeueSome, "dequeueSome", Kind::batch, 2, kAnyQueue},
    {Form::tryDequeueSome, "tryDequeueSome", Kind::batch, 2, kAnyQueue},
    {Form::dequeueSomeFor, "dequeueSomeFor", Kind::batch, 2, kAnyQueue},
    {Form::values, "values() loop", Kind::loop, 2, kAnyQueue | kLastOnly},
    {Form::size, "size", Kind::size, 4, kAnyQueue},
    {Form::isClosed, "isClosed", Kind::isClosed, 2, kAnyQueue},
    {Form::closeReason, "closeReason", Kind::closeReason, 1, kAnyQueue},
    {Form::close, "close()", Kind::close, 1, kAnyQueue},
    {Form::closeWithReason, "close(reason)", Kind::close, 1, kAnyQueue},
    {Form::closeWithNull, "close(nullptr)", Kind::close, 1, kAnyQueue},
    {Form::taskDone, "taskDone", Kind::taskDone, 2, kAnyQueue},
    {Form::waitDone, "waitDone", Kind::waitDone, 1, kAnyQueue},
    {Form::waitDoneFor, "waitDoneFor", Kind::waitDone, 1, kAnyQueue},
    {Form::dequeueAny, "dequeueAny", Kind::takeAny, 5, kTwoQueues},
    {Form::dequeueAnyCode, "dequeueAny(ec)", Kind::takeAny, 3, kTwoQueues},
    {Form::tryDequeueAny, "tryDequeueAny", Kind::takeAny, 4, kTwoQueues},
    {Form::tryDequeueAnyCode, "tryDequeueAny(ec)", Kind::takeAny, 3, kTwoQueues},
    {Form::dequeueAnyFor, "dequeueAnyFor", Kind::takeAny, 3, kTwoQueues},
    {Form::dequeueAnyForCode, "dequeueAnyFor(ec)", Kind::takeAny, 3, kTwoQueues},
    {Form::setDequeue, "QueueSet::dequeue", Kind::takeSet, 3, kTwoQueues},
    {Form::setTryDequeueCode, "QueueSet::tryDequeue(ec)", Kind::takeSet, 3, kTwoQueues},
    {Form::setDequeueFor, "QueueSet::dequeueFor", Kind::takeSet, 2, kTwoQueues},
    {Form::requestStop, "request a stop", Kind::size, 2, kNeedsStops},
    {Form::senderGone, "the Sender goes", Kind::senderGone, 0, 0},
    {Form::senderGoneByException, "the Sender goes by an exception", Kind::senderGone, 0, 0},
    {Form::receiverGone, "the Receiver goes", Kind::receiverGone, 0, 0},
    // A coroutine's take linearizes as dequeue() or dequeue(ec) does; its put
    // as enqueue() or enqueue(value, ec). A stoppable one does what
    // dequeue(stop, ec) or enqueue(value, stop, ec) does, but that a stop
    // that came before it took or put ends it with nothing taken or put,
    // whatever the queue holds (Ending::stopped). A raced one is stoppable,
    // and a timer on its loop requests the stop unless it has completed: as
    // asio's `||` does, the call's result is dropped when the timer won.
    {Form::dequeueAsync, "co_await dequeueAsync()", Kind::take, 2, kAnyQueue | kCoroutine},
    {Form::dequeueAsyncCode, "co_await dequeueAsync(ec)", Kind::take, 5, kAnyQueue | kCoroutine},
    {Form::dequeueAsyncStoppable, "co_await dequeueAsync(stop, ec)", Kind::take, 3,
     kAnyQueue | kCoroutine | kNeedsStops | kAsyncStops},
    {Form::enqueueAsync, "co_await enqueueAsync(T)", Kind::put, 2, kAnyQueue | kCoroutine},
    {Form::enqueueAsyncCode, "co_await enqueueAsync(T, ec)", Kind::put, 5, kAnyQueue | kCoroutine},
    {Form::enqueueAsyncStoppable, "co_await enqueueAsync(T, stop, ec)", Kind::put, 3,
     kAnyQueue | kCoroutine | kNeedsStops | kAsyncStops},
    {Form::dequeueAsyncRaced, "co_await (dequeueAsync(stop, ec) || timer)", Kind::take, 3,
     kAnyQueue | kCoroutine | kAsyncStops},
    {Form::enqueueAsyncRaced, "co_await (enqueueAsync(T, stop, ec) || timer)", Kind::put, 3,
     kAnyQueue | kCoroutine | kAsyncStops},
};

const FormInfo& infoOf(Form form) {
    for (const FormInfo& info : kForms)
        if (info.form == form) return info;
    std::abort();
}

// How long a timed call may wait: not at all, briefly, or so long that only
// a value, room, a stop or the close at the end of the history ends it.
enum class Limit : std::uint8_t { negative, zero, brief, long_ };

std::chrono::milliseconds durationOf(Limit limit) {
    switch (limit) {
    case Limit::negative: return -1ms;
    case Limit::zero: return 0ms;
    case Limit::brief: return 1ms;
    case Limit::long_: return 10s;
    }
    return 0ms;
}

const char* nameOf(Limit limit) {
    switch (limit) {
    case Limit::negative: return "-1 ms";
    case Limit::zero: return "0";
    case Limit::brief: return "1 ms";
    case Limit::long_: return "10 s";
    }
    return "?";
}

// One call that a thread of the history is to make.
struct Planned {
    Form form = Form::size;
    std::uint8_t queue = 0;
    std::vector<qm::Value> values;  // a put's value, a range's values
    Limit limit = Limit::zero;      // timed calls
    std::uint8_t most = 0;          // batch takes
    std::uint8_t reason = 0;        // close(reason): its number
    std::size_t stop = 0;           // stoppable calls and stop requests: which stop source
    std::uint16_t pause = 0;        // before the call: none, spins, or (kYield) a yield
};

constexpr std::uint16_t kYield = 0xffff;

// A moment's delay before a call, so that the threads' calls meet in
// different ways.
void pause(std::uint16_t length) {
    if (length == kYield) {
        std::this_thread::yield();
        return;
    }
    volatile std::uint16_t spins = 0;
    while (spins < length) spins = static_cast<std::uint16_t>(spins + 1);
}

// Which queues a history runs on, and who makes its calls: two to four
// threads, or as many as `threads` says; and, where the compiler has
// coroutines, one coroutine for each letter of `coroutines` (t: it takes,
// p: it puts, b: either), spread over `loops` loop threads. A test of
// coroutines runs a `share`-th of the histories that the others do.
struct Configuration {
    const char* name;
    std::array<std::size_t, qm::kQueues> capacities;
    bool twoQueues;
    unsigned threads = 0;  // 0: two to four
    const char* coroutines = "";
    unsigned loops = 0;
    long share = 1;
};

void PrintTo(const Configuration& configuration, std::ostream* out) { *out << configuration.name; }

const Configuration kConfigurations[] = {
    {"Unbounded", {kUnbounded, kUnbounded}, false},
    {"CapacityOne", {1, kUnbounded}, false},
    {"CapacityTwo", {2, kUnbounded}, false},
    {"TwoQueues", {2, kUnbounded}, true},
#if MPD_QUEUE_COROUTINES
    {"AsyncTakerBesideAThread", {kUnbounded, kUnbounded}, false, 1, "t", 1, 8},
    {"AsyncTwoThreadsTwoCoroutines", {kUnbounded, kUnbounded}, false, 2, "bb", 2, 8},
    {"AsyncCapacityOneOneLoop", {1, kUnbounded}, false, 2, "bb", 1, 8},
    {"AsyncCapacityTwoPutterAndTaker", {2, kUnbounded}, false, 1, "pt", 2, 8},
#endif
};

// The histories that a test of this configuration runs.
long historiesFor(const Configuration& configuration) {
    if (options.histories > 0) return options.histories;
    return std::max(1L, historiesPerTest() / configuration.share);
}

// The calls of a history's threads and coroutines, and how the history
// ends: once every one has finished or none has made progress for a moment,
// a closer closes each queue (with a reason or without), requests every
// stop, and marks every value done, so that every blocked call returns;
// once they have, it reads what is left. Coroutine c runs on loop c % loops.
struct Programme {
    std::vector<std::vector<Planned>> threads;
    std::vector<std::vector<Planned>> coroutines;
    std::size_t loops = 0;
    std::size_t stops = 0;
    std::vector<bool> stoppedAtStart;                     // by stop source
    std::array<std::uint8_t, qm::kQueues> finalReason{};  // 0: a plain close
    bool stopsBeforeClose = false;
};

Programme generate(const Configuration& configuration, std::uint64_t seed) {
    Random random(seed);
    Programme programme;
    qm::Value nextValue = 1;
    std::uint8_t nextReason = 1;
    // Draws `count` calls from the forms that `fits` allows, by weight.
    const auto draw = [&](unsigned count, auto fits) {
        unsigned totalWeight = 0;
        std::vector<const FormInfo*> usable;
        for (const FormInfo& info : kForms) {
            if ((info.use & kTwoQueues) && !configuration.twoQueues) continue;
            if ((info.use & kNeedsStops) && !kStoppable) continue;
            if ((info.use & kAsyncStops) && !kAsyncStoppable) continue;
            if (info.form == Form::requestStop && !stopsFromOtherThreads()) continue;
            if (!fits(info)) continue;
            usable.push_back(&info);
            totalWeight += info.weight;
        }
        std::vector<Planned> calls;
        while (calls.size() < count) {
            unsigned pick = random.below(totalWeight);
            const FormInfo* info = usable.front();
            for (const FormInfo* candidate : usable) {
                if (pick < candidate->weight) {
                    info = candidate;
                    break;
                }
                pick -= candidate->weight;
            }
            if ((info->use & kLastOnly) && calls.size() + 1 != count) continue;
            Planned call;
            call.form = info->form;
            if (configuration.twoQueues && (info->use & kAnyQueue))
                call.queue = static_cast<std::uint8_t>(random.below(2));
            switch (info->kind) {
            case Kind::put: call.values.push_back(nextValue++); break;
            case Kind::range:
                for (unsigned n = random.below(4); n > 0; --n) call.values.push_back(nextValue++);
                break;
            case Kind::batch: call.most = static_cast<std::uint8_t>(random.below(4)); break;
            default: break;
            }
            call.limit = static_cast<Limit>(random.below(4));
            if (random.oneIn(2))
                call.pause = random.oneIn(8) ? kYield : static_cast<std::uint16_t>(random.below(300));
            if (info->form == Form::closeWithReason) call.reason = nextReason++;
            if (info->use & kNeedsStops) {
                if (info->form == Form::requestStop) {
                    if (programme.stops == 0) continue;  // nothing to stop yet
                    call.stop = random.below(static_cast<unsigned>(programme.stops));
                } else {
                    call.stop = programme.stops++;
                    programme.stoppedAtStart.push_back(random.oneIn(4));
                }
            }
            calls.push_back(call);
        }
        return calls;
    };
    // The coroutines' calls first, so that the threads' stop requests may
    // end their waits too.
    for (const char* role = configuration.coroutines; *role != '\0'; ++role)
        programme.coroutines.push_back(draw(2 + random.below(4), [role](const FormInfo& info) {
            if ((info.use & kCoroutine) == 0) return false;
            return *role == 'b' || (*role == 't') == (info.kind == Kind::take);
        }));
    programme.loops = programme.coroutines.empty() ? 0 : std::max(1u, configuration.loops);
    const unsigned threads = configuration.threads != 0 ? configuration.threads : 2 + random.below(3);
    for (unsigned t = 0; t < threads; ++t)
        programme.threads.push_back(
            draw(2 + random.below(4), [](const FormInfo& info) { return (info.use & kCoroutine) == 0; }));
    for (std::size_t q = 0; q < qm::kQueues; ++q) programme.finalReason[q] = random.oneIn(2) ? nextReason++ : 0;
    programme.stopsBeforeClose = random.oneIn(2);
    return programme;
}

// --- Running a history -----------------------------------------------------------

// The exception a close with a reason carries, which names it.
struct Reason {
    std::uint8_t number;
};

std::uint8_t reasonNumber(const std::exception_ptr& reason) {
    if (!reason) return 0;
    try {
        std::rethrow_exception(reason);
    } catch (const Reason& r) {
        return r.number;
    } catch (...) {
        return 255;
    }
}

// A recorded call: the model's view of it, or, when what it returned cannot
// come from any queue (a code its form never reports, a code left set on
// success), why.
struct Recorded {
    lin::Entry<qm::Call> entry;
    const Planned* planned = nullptr;
    std::string wrong;
};

// A stop request is made by a thread of the history but is no call of the
// queue's.
bool isQueueCall(const Recorded& record) { return record.planned->form != Form::requestStop; }

// A code that no form reports, so that a call that leaves it shows.
const std::error_code kStale = std::make_error_code(std::errc::owner_dead);

// What the history's threads share: its queues and its stop sources.
template <class Queue>
struct Subject {
    std::array<std::unique_ptr<Queue>, qm::kQueues> queues;
    // Each thread's QueueSet over the two queues, made at its first use.
    std::array<std::unique_ptr<mpd::QueueSet<int, int>>, qm::kMaxThreads> sets;
#if defined(__cpp_lib_jthread)
    std::vector<std::stop_source> stops;
#endif

    Subject(const Configuration& configuration, const Programme& programme) {
        for (std::size_t q = 0; q < qm::kQueues; ++q)
            queues[q] = configuration.capacities[q] == kUnbounded
                            ? std::make_unique<Queue>()
                            : std::make_unique<Queue>(configuration.capacities[q]);
#if defined(__cpp_lib_jthread)
        stops.resize(programme.stops);
        for (std::size_t s = 0; s < programme.stops; ++s)
            if (programme.stoppedAtStart[s]) stops[s].request_stop();
#else
        (void)programme;
#endif
    }

    mpd::QueueSet<int, int>& setOf(std::size_t thread) {
        if (!sets[thread]) sets[thread] = std::make_unique<mpd::QueueSet<int, int>>(*queues[0], *queues[1]);
        return *sets[thread];
    }
};

// Sets the call's ending from a put's result, given the code with which its
// form gives up (none for a form that only ends with room or the close).
void putEnded(Recorded& record, bool added, const std::error_code& ec, std::optional<mpd::BQueueErrc> givesUp) {
    qm::Call& call = record.entry.call;
    if (added && !ec) {
        call.ending = Ending::done;
    } else if (!added && ec == mpd::BQueueErrc::closed) {
        call.ending = Ending::closed;
    } else if (!added && givesUp && ec == *givesUp) {
        call.ending = Ending::gaveUp;
    } else {
        record.wrong = std::string(added ? "added" : "refused") + " with the code '" + ec.message() + "'";
    }
}

void takeEnded(Recorded& record, const std::optional<int>& value, const std::error_code& ec,
               std::optional<mpd::BQueueErrc> givesUp) {
    qm::Call& call = record.entry.call;
    if (value && !ec) {
        call.ending = Ending::done;
        call.values.push_back(static_cast<qm::Value>(*value));
    } else if (!value && ec == mpd::BQueueErrc::closed) {
        call.ending = Ending::closed;
    } else if (!value && givesUp && ec == *givesUp) {
        call.ending = Ending::gaveUp;
    } else {
        record.wrong = std::string(value ? "a value" : "no value") + " with the code '" + ec.message() + "'";
    }
}

void takeEnded(Recorded& record, const std::optional<int>& value) {
    qm::Call& call = record.entry.call;
    if (value) {
        call.ending = Ending::done;
        call.values.push_back(static_cast<qm::Value>(*value));
    } else {
        call.ending = Ending::noValue;
    }
}

template <class Result>
void anyEnded(Recorded& record, const Result& result) {
    qm::Call& call = record.entry.call;
    call.ending = Ending::done;
    call.number = static_cast<std::uint8_t>(result.index());
    call.values.push_back(static_cast<qm::Value>(std::visit([](int v) { return v; }, result)));
}

template <class Result>
void anyEnded(Recorded& record, const std::optional<Result>& result) {
    if (result)
        anyEnded(record, *result);
    else
        record.entry.call.ending = Ending::noValue;
}

template <class Result>
void anyEnded(Recorded& record, const std::optional<Result>& result, const std::error_code& ec,
              mpd::BQueueErrc givesUp) {
    qm::Call& call = record.entry.call;
    if (result && !ec) {
        anyEnded(record, *result);
    } else if (!result && ec == mpd::BQueueErrc::closed) {
        call.ending = Ending::closed;
    } else if (!result && ec == givesUp) {
        call.ending = Ending::gaveUp;
    } else {
        record.wrong = std::string(result ? "a value" : "no value") + " with the code '" + ec.message() + "'";
    }
}

// Sets a QueueSet call's ending from what it gave: a value, a queue's end,
// nothing, or (with its code) the end of all.
template <class Next>
void setEnded(Recorded& record, const Next& next) {
    if (!next.ended()) {
        anyEnded(record, next.value());  // a value, from the queue its index() names
        return;
    }
    record.entry.call.number = static_cast<std::uint8_t>(next.index());
    record.entry.call.ending = Ending::closed;
}

template <class Next>
void setEnded(Recorded& record, const std::optional<Next>& next) {
    if (next)
        setEnded(record, *next);
    else
        record.entry.call.ending = Ending::noValue;
}

template <class Next>
void setEnded(Recorded& record, const std::optional<Next>& next, const std::error_code& ec,
              mpd::BQueueErrc givesUp) {
    qm::Call& call = record.entry.call;
    if (next && !ec) {
        setEnded(record, *next);
    } else if (!next && ec == mpd::BQueueErrc::closed) {
        call.ending = Ending::closedPlain;
    } else if (!next && ec == givesUp) {
        call.ending = Ending::gaveUp;
    } else {
        record.wrong = std::string(next ? "something" : "nothing") + " with the code '" + ec.message() + "'";
    }
}

// Makes one call and records what it did. Calls dequeueAny and its kin
// unqualified, so that a broken queue may bring its own.
template <class Queue>
void perform(Subject<Queue>& subject, const Planned& planned, Recorded& record) {
    using mpd::BQueueClosed;
    using mpd::BQueueErrc;
    Queue& queue = *subject.queues[planned.queue];
    Queue& first = *subject.queues[0];
    Queue& second = *subject.queues[1];
    qm::Call& call = record.entry.call;
    const int value = planned.values.empty() ? 0 : planned.values.front();
    const auto limit = durationOf(planned.limit);
    const auto steadyDeadline = [&] { return Clock::now() + limit; };
    const auto systemDeadline = [&] { return std::chrono::system_clock::now() + limit; };
    std::error_code ec = kStale;
    // The throwing forms: a false return gives up, where the form can.
    const auto put = [&](auto attempt, bool mayGiveUp) {
        try {
            if (attempt())
                call.ending = Ending::done;
            else if (mayGiveUp)
                call.ending = Ending::gaveUp;
            else
                record.wrong = "refused without saying why";
        } catch (const BQueueClosed&) {
            call.ending = Ending::closed;
        }
    };
    switch (planned.form) {
    case Form::enqueueCopy:
        put(
            [&] {
                queue.enqueue(value);
                return true;
            },
            false);
        break;
    case Form::enqueueMove:
        put(
            [&] {
                queue.enqueue(int(value));
                return true;
            },
            false);
        break;
    case Form::emplace:
        put(
            [&] {
                queue.emplace(value);
                return true;
            },
            false);
        break;
    case Form::enqueueCopyCode: putEnded(record, queue.enqueue(value, ec), ec, std::nullopt); break;
    case Form::enqueueMoveCode: putEnded(record, queue.enqueue(int(value), ec), ec, std::nullopt); break;
    case Form::tryEnqueueCopy: put([&] { return queue.tryEnqueue(value); }, true); break;
    case Form::tryEnqueueMove: put([&] { return queue.tryEnqueue(int(value)); }, true); break;
    case Form::tryEnqueueCopyCode: putEnded(record, queue.tryEnqueue(value, ec), ec, BQueueErrc::full); break;
    case Form::tryEnqueueMoveCode: putEnded(record, queue.tryEnqueue(int(value), ec), ec, BQueueErrc::full); break;
    case Form::enqueueForCopy: put([&] { return queue.enqueueFor(value, limit); }, true); break;
    case Form::enqueueForMove: put([&] { return queue.enqueueFor(int(value), limit); }, true); break;
    case Form::enqueueForCopyCode:
        putEnded(record, queue.enqueueFor(value, limit, ec), ec, BQueueErrc::timedOut);
        break;
    case Form::enqueueForMoveCode:
        putEnded(record, queue.enqueueFor(int(value), limit, ec), ec, BQueueErrc::timedOut);
        break;
    case Form::enqueueUntilSteady:
        put([&] { return queue.enqueueUntil(int(value), steadyDeadline()); }, true);
        break;
    case Form::enqueueUntilSystem: put([&] { return queue.enqueueUntil(value, systemDeadline()); }, true); break;
    case Form::enqueueUntilSteadyCode:
        putEnded(record, queue.enqueueUntil(value, steadyDeadline(), ec), ec, BQueueErrc::timedOut);
        break;
    case Form::enqueueUntilSystemCode:
        putEnded(record, queue.enqueueUntil(int(value), systemDeadline(), ec), ec, BQueueErrc::timedOut);
        break;
#if defined(__cpp_lib_jthread)
    case Form::enqueueStoppableCopy:
        putEnded(record, queue.enqueue(value, subject.stops[planned.stop].get_token(), ec), ec,
                 BQueueErrc::stopped);
        break;
    case Form::enqueueStoppableMove:
        putEnded(record, queue.enqueue(int(value), subject.stops[planned.stop].get_token(), ec), ec,
                 BQueueErrc::stopped);
        break;
    case Form::dequeueStoppable:
        takeEnded(record, queue.dequeue(subject.stops[planned.stop].get_token(), ec), ec, BQueueErrc::stopped);
        break;
    case Form::requestStop: subject.stops[planned.stop].request_stop(); break;
#else
    case Form::enqueueStoppableCopy:
    case Form::enqueueStoppableMove:
    case Form::dequeueStoppable:
    case Form::requestStop: break;
#endif
    case Form::enqueueRange: {
        const std::vector<int> values(planned.values.begin(), planned.values.end());
        call.values = planned.values;
        try {
            queue.enqueueRange(values.begin(), values.end());
            call.ending = Ending::done;
        } catch (const BQueueClosed&) {
            call.ending = Ending::closed;
        }
        return;
    }
    case Form::dequeue:
        try {
            call.values.push_back(static_cast<qm::Value>(queue.dequeue()));
            call.ending = Ending::done;
        } catch (const BQueueClosed&) {
            call.ending = Ending::closedPlain;
        } catch (const Reason& reason) {
            call.ending = Ending::reason;
            call.number = reason.number;
        }
        break;
    case Form::dequeueCode: takeEnded(record, queue.dequeue(ec), ec, std::nullopt); break;
    case Form::tryDequeue: takeEnded(record, queue.tryDequeue()); break;
    case Form::tryDequeueCode: takeEnded(record, queue.tryDequeue(ec), ec, BQueueErrc::empty); break;
    case Form::dequeueFor: takeEnded(record, queue.dequeueFor(limit)); break;
    case Form::dequeueForCode: takeEnded(record, queue.dequeueFor(limit, ec), ec, BQueueErrc::timedOut); break;
    case Form::dequeueUntilSteady: takeEnded(record, queue.dequeueUntil(steadyDeadline())); break;
    case Form::dequeueUntilSystem: takeEnded(record, queue.dequeueUntil(systemDeadline())); break;
    case Form::dequeueUntilSteadyCode:
        takeEnded(record, queue.dequeueUntil(steadyDeadline(), ec), ec, BQueueErrc::timedOut);
        break;
    case Form::dequeueUntilSystemCode:
        takeEnded(record, queue.dequeueUntil(systemDeadline(), ec), ec, BQueueErrc::timedOut);
        break;
    case Form::dequeueSome:
    case Form::tryDequeueSome:
    case Form::dequeueSomeFor: {
        std::vector<int> out;
        const std::size_t count = planned.form == Form::dequeueSome
                                      ? queue.dequeueSome(std::back_inserter(out), planned.most)
                                  : planned.form == Form::tryDequeueSome
                                      ? queue.tryDequeueSome(std::back_inserter(out), planned.most)
                                      : queue.dequeueSomeFor(std::back_inserter(out), planned.most, limit);
        call.number = planned.most;
        for (int v : out) call.values.push_back(static_cast<qm::Value>(v));
        if (count != out.size())
            record.wrong =
                "returned " + std::to_string(count) + " for " + std::to_string(out.size()) + " values written";
        if (count > 0 || planned.most == 0)
            call.ending = Ending::done;
        else
            call.ending = planned.form == Form::dequeueSome ? Ending::closed : Ending::noValue;
        break;
    }
    case Form::values:
        try {
            for (int v : queue.values()) call.values.push_back(static_cast<qm::Value>(v));
            call.ending = Ending::closedPlain;
        } catch (const Reason& reason) {
            call.ending = Ending::reason;
            call.number = reason.number;
        }
        break;
    case Form::size: call.number = static_cast<std::uint8_t>(std::min<std::size_t>(queue.size(), 255)); break;
    case Form::isClosed: call.number = queue.isClosed() ? 1 : 0; break;
    case Form::closeReason: call.number = reasonNumber(queue.closeReason()); break;
    case Form::close: queue.close(); break;
    case Form::closeWithNull: queue.close(nullptr); break;
    case Form::closeWithReason:
        call.number = planned.reason;
        queue.close(std::make_exception_ptr(Reason{planned.reason}));
        break;
    case Form::taskDone: try { queue.taskDone();
        } catch (const std::logic_error&) {
            call.ending = Ending::refused;
        }
        break;
    case Form::waitDone:
        queue.waitDone();
        call.number = 1;
        break;
    case Form::waitDoneFor: call.number = queue.waitDoneFor(limit) ? 1 : 0; break;
    case Form::senderGone:
    case Form::senderGoneByException:
    case Form::receiverGone: std::abort();  // made by the channel's histories themselves (letGo)
    case Form::dequeueAny: try { anyEnded(record, dequeueAny(first, second));
        } catch (const BQueueClosed&) {
            call.ending = Ending::closed;
        }
        break;
    case Form::dequeueAnyCode: anyEnded(record, dequeueAny(ec, first, second), ec, BQueueErrc::closed); break;
    case Form::tryDequeueAny: anyEnded(record, tryDequeueAny(first, second)); break;
    case Form::tryDequeueAnyCode: anyEnded(record, tryDequeueAny(ec, first, second), ec, BQueueErrc::empty); break;
    case Form::dequeueAnyFor: anyEnded(record, dequeueAnyFor(limit, first, second)); break;
    case Form::dequeueAnyForCode:
        anyEnded(record, dequeueAnyFor(limit, ec, first, second), ec, BQueueErrc::timedOut);
        break;
    case Form::setDequeue: try { setEnded(record, subject.setOf(call.thread).dequeue());
        } catch (const BQueueClosed&) {
            call.ending = Ending::closedPlain;
        }
        break;
    case Form::setTryDequeueCode:
        setEnded(record, subject.setOf(call.thread).tryDequeue(ec), ec, BQueueErrc::empty);
        break;
    case Form::setDequeueFor: setEnded(record, subject.setOf(call.thread).dequeueFor(limit)); break;
    case Form::dequeueAsync:
    case Form::dequeueAsyncCode:
    case Form::dequeueAsyncStoppable:
    case Form::enqueueAsync:
    case Form::enqueueAsyncCode:
    case Form::enqueueAsyncStoppable:
    case Form::dequeueAsyncRaced:
    case Form::enqueueAsyncRaced: std::abort();  // only coroutines make them (awaitCalls)
    }
    if (call.kind == Kind::put) call.values = planned.values;
}

// What a history's threads, coroutines and closer share besides the queues:
// the counter that stamps their calls, a count of calls begun and ended,
// which the closer watches, the call that each is making, what each has
// recorded, and how many have finished. Each thread or coroutine is an
// actor, numbered as a call's `thread`; the closer is the last.
struct Run {
    explicit Run(std::size_t actors) : current(actors), records(actors + 1) {
        for (auto& call : current) call = 0;
    }

    // Stamps the call's start; the actor makes it at once.
    void begin(std::size_t actor, const Planned& planned, Recorded& record) {
        record.planned = &planned;
        record.entry.call.kind = infoOf(planned.form).kind;
        record.entry.call.queue = planned.queue;
        record.entry.call.thread = static_cast<std::uint8_t>(actor);
        record.entry.called = clock.fetch_add(1);
    }
    void end(Recorded& record) { record.entry.returned = clock.fetch_add(1); }

    void finish(std::size_t actor) {
        current[actor] = -1;
        const std::lock_guard<std::mutex> held(mutex);
        ++finished;
        ended.notify_all();
    }

    std::atomic<std::uint64_t> clock{0};
    std::atomic<std::uint64_t> activity{0};      // calls begun and ended
    std::vector<std::atomic<int>> current;       // by actor: its call, -1 once it has finished
    std::vector<std::vector<Recorded>> records;  // by actor, and the closer's
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t finished = 0;  // actors; guarded by mutex
};

#if MPD_QUEUE_COROUTINES
using testing_support::RunLoop;
using testing_support::Task;

// Hands the coroutine back to its loop, behind what the loop has to run
// already: a pause in which the loop's other coroutines go on.
struct Reschedule {
    RunLoop::Scheduler scheduler;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine) const noexcept {
        scheduler(mpd::Resumption(&Reschedule::resume, coroutine.address()));
    }
    void await_resume() const noexcept {}
    static void resume(void* coroutine, bool run) noexcept {
        if (run) std::coroutine_handle<>::from_address(coroutine).resume();
    }
};

// The timers that raced calls are given: each, once due, posts its step to
// a loop, as an expired asio timer's completion is posted to its executor;
// one already due is posted at once. Steps not yet posted when the timers
// are destroyed are dropped.
class Timers {
public:
    Timers() : thread_([this] { serve(); }) {}
    ~Timers() {
        {
            const std::lock_guard<std::mutex> held(mutex_);
            ending_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    void after(std::chrono::microseconds delay, RunLoop& loop, std::function<void()> step) {
        if (delay <= 0us) {
            loop.run(std::move(step));
            return;
        }
        {
            const std::lock_guard<std::mutex> held(mutex_);
            due_.emplace(Clock::now() + delay, Timer{&loop, std::move(step)});
        }
        changed_.notify_one();
    }

private:
    struct Timer {
        RunLoop* loop;
        std::function<void()> step;
    };

    void serve() {
        std::unique_lock<std::mutex> held(mutex_);
        while (!ending_) {
            if (due_.empty()) {
                changed_.wait(held);
            } else if (Clock::now() < due_.begin()->first) {
                changed_.wait_until(held, due_.begin()->first);
            } else {
                Timer timer = std::move(due_.begin()->second);
                due_.erase(due_.begin());
                held.unlock();
                timer.loop->run(std::move(timer.step));
                held.lock();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<Clock::time_point, Timer> due_;
    bool ending_ = false;
    std::thread thread_;
};

#if LINEARIZABILITY_ASYNC_STOPS
// A raced call's deadline: at once (a timer already expired), soon, later,
// or so late that only the close at the end of the history ends the call.
std::chrono::microseconds raceDelayOf(Limit limit) {
    switch (limit) {
    case Limit::negative: return 0us;
    case Limit::zero: return 20us;
    case Limit::brief: return 200us;
    case Limit::long_: return 10s;
    }
    return 0us;
}

// One raced call and its timer, on the coroutine's loop: the timer's step
// requests the stop unless the call has completed, and the call's result is
// dropped if the timer's step came first.
struct Race {
    std::stop_source stop;
    bool completed = false;
    bool timerWon = false;
};

std::shared_ptr<Race> startRace(Timers& timers, RunLoop::Scheduler scheduler, Limit limit) {
    auto race = std::make_shared<Race>();
    timers.after(raceDelayOf(limit), *scheduler.loop, [race] {
        if (race->completed) return;
        race->timerWon = true;
        race->stop.request_stop();
    });
    return race;
}

// What the coroutine records of a raced call: what it returned, or, when the
// timer won, nothing taken or put (`||` drops the loser's result), unless it
// found the queue closed.
void raceEnded(Recorded& record, const Race& race) {
    qm::Call& call = record.entry.call;
    if (call.ending == Ending::gaveUp) call.ending = Ending::stopped;
    if (race.timerWon && call.ending == Ending::done) {
        call.ending = Ending::stopped;
        call.values.clear();
    }
}
#endif

// A coroutine's calls, on its loop: each stamped as it is made, before the
// coroutine awaits it, and again once the coroutine has resumed with what it
// gave, so that the call's interval holds the whole of its wait.
template <class Queue>
Task awaitCalls(Subject<Queue>& subject, Run& run, [[maybe_unused]] Timers& timers,
                const std::vector<Planned>& calls, std::size_t actor, RunLoop::Scheduler scheduler) {
    using mpd::BQueueClosed;
    using mpd::BQueueErrc;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Planned& planned = calls[i];
        if (planned.pause == kYield)
            co_await Reschedule{scheduler};
        else
            pause(planned.pause);
        run.current[actor] = static_cast<int>(i);
        ++run.activity;
        Recorded& record = run.records[actor][i];
        qm::Call& call = record.entry.call;
        Queue& queue = *subject.queues[planned.queue];
        const int value = planned.values.empty() ? 0 : planned.values.front();
        std::error_code ec = kStale;
        run.begin(actor, planned, record);
        switch (planned.form) {
        case Form::dequeueAsync:
            try {
                call.values.push_back(static_cast<qm::Value>(co_await queue.dequeueAsync(scheduler)));
                call.ending = Ending::done;
            } catch (const BQueueClosed&) {
                call.ending = Ending::closedPlain;
            } catch (const Reason& reason) {
                call.ending = Ending::reason;
                call.number = reason.number;
            }
            break;
        case Form::dequeueAsyncCode:
            takeEnded(record, co_await queue.dequeueAsync(scheduler, ec), ec, std::nullopt);
            break;
        case Form::enqueueAsync:
            try {
                co_await queue.enqueueAsync(value, scheduler);
                call.ending = Ending::done;
            } catch (const BQueueClosed&) {
                call.ending = Ending::closed;
            }
            break;
        case Form::enqueueAsyncCode:
            putEnded(record, co_await queue.enqueueAsync(value, scheduler, ec), ec, std::nullopt);
            break;
#if LINEARIZABILITY_ASYNC_STOPS
        case Form::dequeueAsyncStoppable:
            takeEnded(record, co_await queue.dequeueAsync(scheduler, subject.stops[planned.stop].get_token(), ec),
                      ec, BQueueErrc::stopped);
            if (call.ending == Ending::gaveUp) call.ending = Ending::stopped;
            break;
        case Form::enqueueAsyncStoppable:
            putEnded(record,
                     co_await queue.enqueueAsync(value, scheduler, subject.stops[planned.stop].get_token(), ec),
                     ec, BQueueErrc::stopped);
            if (call.ending == Ending::gaveUp) call.ending = Ending::stopped;
            break;
        case Form::dequeueAsyncRaced: {
            const std::shared_ptr<Race> race = startRace(timers, scheduler, planned.limit);
            takeEnded(record, co_await queue.dequeueAsync(scheduler, race->stop.get_token(), ec), ec,
                      BQueueErrc::stopped);
            race->completed = true;
            raceEnded(record, *race);
            break;
        }
        case Form::enqueueAsyncRaced: {
            const std::shared_ptr<Race> race = startRace(timers, scheduler, planned.limit);
            putEnded(record, co_await queue.enqueueAsync(value, scheduler, race->stop.get_token(), ec), ec,
                     BQueueErrc::stopped);
            race->completed = true;
            raceEnded(record, *race);
            break;
        }
#endif
        default: std::abort();  // the threads' forms
        }
        run.end(record);
        if (call.kind == Kind::put) call.values = planned.values;
        ++run.activity;
    }
    run.finish(actor);
}
#endif

// The history as it ran, for a failure's message.
std::string describe(const std::vector<Recorded>& records, const std::vector<std::size_t>& placed) {
    std::ostringstream out;
    std::vector<const Recorded*> byCall;
    for (const Recorded& record : records) byCall.push_back(&record);
    std::sort(byCall.begin(), byCall.end(),
              [](const Recorded* a, const Recorded* b) { return a->entry.called < b->entry.called; });
    const auto endingName = [](Ending ending) {
        switch (ending) {
        case Ending::done: return "done";
        case Ending::gaveUp: return "gave up";
        case Ending::stopped: return "stopped";
        case Ending::noValue: return "no value";
        case Ending::closed: return "closed";
        case Ending::closedPlain: return "BQueueClosed";
        case Ending::reason: return "rethrew reason";
        case Ending::refused: return "logic_error";
        }
        return "?";
    };
    for (const Recorded* record : byCall) {
        const qm::Call& call = record->entry.call;
        const Planned& planned = *record->planned;
        out << "  [" << record->entry.called << ", " << record->entry.returned << "] "
            << ((infoOf(planned.form).use & kCoroutine) ? "coroutine " : "thread ") << int(call.thread) << ": "
            << infoOf(planned.form).name;
        const bool onBoth =
            infoOf(planned.form).kind == Kind::takeAny || infoOf(planned.form).kind == Kind::takeSet;
        if (!onBoth) out << " on queue " << int(planned.queue);
        switch (infoOf(planned.form).kind) {
        case Kind::put:
        case Kind::range:
            out << " of {";
            for (std::size_t i = 0; i < planned.values.size(); ++i)
                out << (i ? ", " : "") << int(planned.values[i]);
            out << "}";
            break;
        case Kind::batch: out << ", most " << int(planned.most); break;
        default: break;
        }
        const std::string formName = infoOf(planned.form).name;
        if (formName.find("limit") != std::string::npos || formName.find("deadline") != std::string::npos ||
            planned.form == Form::dequeueSomeFor || planned.form == Form::dequeueAnyFor ||
            planned.form == Form::dequeueAnyForCode || planned.form == Form::setDequeueFor ||
            planned.form == Form::waitDoneFor)
            out << ", limit " << nameOf(planned.limit);
        out << " -> " << endingName(call.ending);
        if (!call.values.empty() && infoOf(planned.form).kind != Kind::put &&
            infoOf(planned.form).kind != Kind::range) {
            out << " {";
            for (std::size_t i = 0; i < call.values.size(); ++i) out << (i ? ", " : "") << int(call.values[i]);
            out << "}";
        }
        if (onBoth && call.ending == Ending::done) out << " from queue " << int(call.number);
        if (call.kind == Kind::takeSet && call.ending == Ending::closed) out << " of queue " << int(call.number);
        if (call.kind == Kind::size || call.kind == Kind::isClosed || call.kind == Kind::closeReason ||
            call.kind == Kind::waitDone || call.ending == Ending::reason || call.kind == Kind::close)
            out << " (" << int(call.number) << ")";
        if (!record->wrong.empty()) out << "  WRONG: " << record->wrong;
        out << "\n";
    }
    if (!placed.empty()) {
        out << "  the longest order found that fits, by call stamp:";
        for (std::size_t i : placed) out << " " << records[i].entry.called;
        out << "\n";
    }
    return out.str();
}

// How a history ended.
struct Outcome {
    bool linearizable = true;
    std::string failure;  // what went wrong, with the history
    std::size_t configurations = 0;
    std::size_t calls = 0;
    std::size_t overlapping = 0;  // calls that overlap another call
};

// The bound on a history's run: after its closer has acted, every call
// returns at once; only a queue that leaves a thread blocked reaches it.
constexpr auto kHistoryBound = 20s;

// Runs one history of the programme on a fresh Subject and checks it.
template <class Queue>
Outcome runHistory(const Configuration& configuration, const Programme& programme) {
    Subject<Queue> subject(configuration, programme);
    const std::size_t threadCount = programme.threads.size();
    const std::size_t actors = threadCount + programme.coroutines.size();
    const auto callsOf = [&](std::size_t actor) -> const std::vector<Planned>& {
        return actor < threadCount ? programme.threads[actor] : programme.coroutines[actor - threadCount];
    };
    Run run(actors);
    for (std::size_t a = 0; a < actors; ++a) run.records[a].resize(callsOf(a).size());
    std::atomic<std::size_t> started{0};
    std::atomic<bool> go{false};

    const auto make = [&](std::size_t actor, const Planned& planned, Recorded& record) {
        run.begin(actor, planned, record);
        perform(subject, planned, record);
        run.end(record);
    };

    // All start together, so that their calls overlap: the threads, and the
    // loops, each of which then starts its coroutines one after the other
    // (each runs until it first waits).
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            ++started;
            while (!go) std::this_thread::yield();
            for (std::size_t i = 0; i < programme.threads[t].size(); ++i) {
                const Planned& planned = programme.threads[t][i];
                pause(planned.pause);
                run.current[t] = static_cast<int>(i);
                ++run.activity;
                make(t, planned, run.records[t][i]);
                ++run.activity;
            }
            run.finish(t);
        });
    }
#if MPD_QUEUE_COROUTINES
    // Made on their loops' threads; destroyed once the loops have ended.
    std::vector<std::optional<Task>> tasks(programme.coroutines.size());
    std::deque<RunLoop> loops(programme.loops);
    std::optional<Timers> timers;  // ended before the loops, to which they post
    if (!loops.empty()) timers.emplace();
    for (std::size_t l = 0; l < loops.size(); ++l)
        loops[l].run([&, l] {
            ++started;
            while (!go) std::this_thread::yield();
            for (std::size_t c = l; c < tasks.size(); c += loops.size())
                tasks[c].emplace(awaitCalls(subject, run, *timers, programme.coroutines[c], threadCount + c,
                                            loops[l].scheduler()));
        });
#endif
    const auto allFinished = [&] {
        std::lock_guard<std::mutex> held(run.mutex);
        return run.finished == actors;
    };
    const auto stuck = [&](const char* when) {
        std::ostringstream out;
        out << "a history did not end within " << kHistoryBound.count() << " s " << when << ":";
        for (std::size_t a = 0; a < actors; ++a)
            if (run.current[a] >= 0) {
                const Planned& planned = callsOf(a)[static_cast<std::size_t>(run.current[a].load())];
                out << (a < threadCount ? " thread " : " coroutine ") << a << " in " << infoOf(planned.form).name
                    << " on queue " << int(planned.queue) << ";";
            }
        // Nothing can free a thread or a coroutine that the queue left
        // blocked: end here rather than hang.
        std::fprintf(stderr, "%s\n", out.str().c_str());
        std::fflush(stderr);
        std::abort();
    };

    const auto startLimit = Clock::now() + kHistoryBound;
    while (started < threadCount + programme.loops) {
        if (Clock::now() > startLimit) stuck("of its start");
        std::this_thread::yield();
    }
    go = true;

    // The closer: once every thread and coroutine has finished, or none has
    // begun or ended a call for a moment (one blocked, or merely slow: either
    // way the close is one more concurrent call), it closes each queue,
    // requests every stop and then calls taskDone until it throws (no put
    // adds to the count once the queue is closed), so that every call
    // returns.
    std::deque<Planned> closerCalls;
    const auto closer = [&](Form form, std::size_t queue, std::uint8_t reason = 0) {
        Planned& planned = closerCalls.emplace_back();
        planned.form = form;
        planned.queue = static_cast<std::uint8_t>(queue);
        planned.reason = reason;
        make(actors, planned, run.records[actors].emplace_back());
        return run.records[actors].back().entry.call;
    };
    for (;;) {
        const std::uint64_t seen = run.activity;
        std::this_thread::sleep_for(1ms);
        if (allFinished() || run.activity == seen) break;
    }
#if defined(__cpp_lib_jthread)
    const auto stopAll = [&] {
        if (!stopsFromOtherThreads()) return;
        for (auto& stop : subject.stops) stop.request_stop();
    };
#else
    const auto stopAll = [] {};
#endif
    const std::size_t queues = configuration.twoQueues ? 2 : 1;
    if (!allFinished()) {
        if (programme.stopsBeforeClose) stopAll();
        for (std::size_t q = 0; q < queues; ++q)
            closer(programme.finalReason[q] ? Form::closeWithReason : Form::close, q, programme.finalReason[q]);
        stopAll();
        for (std::size_t q = 0; q < queues; ++q)
            for (int n = 0; n < 255 && closer(Form::taskDone, q).ending == Ending::done; ++n) {
            }
    }
    {
        std::unique_lock<std::mutex> held(run.mutex);
        if (!run.ended.wait_for(held, kHistoryBound, [&] { return run.finished == actors; })) {
            held.unlock();
            stuck("of its close");
        }
    }
    for (auto& thread : threads) thread.join();
#if MPD_QUEUE_COROUTINES
    timers.reset();
    loops.clear();
    tasks.clear();
#endif

    // Last, what is left: the queue's state, and its values one by one.
    for (std::size_t q = 0; q < queues; ++q) {
        closer(Form::isClosed, q);
        closer(Form::closeReason, q);
        closer(Form::size, q);
        for (int n = 0; n < 255 && closer(Form::tryDequeue, q).ending == Ending::done; ++n) {
        }
    }

    std::vector<Recorded> all;
    for (auto& thread : run.records)
        for (auto& record : thread)
            if (isQueueCall(record)) all.push_back(std::move(record));
    Outcome outcome;
    for (const Recorded& record : all)
        if (!record.wrong.empty()) {
            outcome.linearizable = false;
            outcome.failure = "a call returned what no queue could:\n" + describe(all, {});
            return outcome;
        }
    std::vector<lin::Entry<qm::Call>> history;
    for (const Recorded& record : all) history.push_back(record.entry);
    outcome.calls = history.size();
    for (const auto& a : history)
        for (const auto& b : history)
            if (&a != &b && a.called < b.returned && b.called < a.returned) {
                ++outcome.overlapping;
                break;
            }
    const lin::Verdict verdict = lin::check(qm::Model(configuration.capacities), history, qm::State{});
    outcome.configurations = verdict.configurations;
    if (verdict.exhausted) {
        outcome.linearizable = false;
        outcome.failure = "the search gave up after " + std::to_string(verdict.configurations) +
                          " configurations:\n" + describe(all, {});
    } else if (!verdict.linearizable) {
        outcome.linearizable = false;
        outcome.failure = "not linearizable:\n" + describe(all, verdict.placed);
    }
    return outcome;
}

// Each test's histories have seeds of their own: the base seed, the
// configuration's name, whether the queue is a broken one, and the index.
std::uint64_t historySeed(const Configuration& configuration, long index, std::uint64_t salt) {
    std::uint64_t name = 1469598103934665603u;  // FNV-1a
    for (const char* c = configuration.name; *c; ++c)
        name = (name ^ static_cast<unsigned char>(*c)) * 1099511628211u;
    Random mix(options.seed ^ name ^ (salt << 48) ^ static_cast<std::uint64_t>(index));
    return mix.next();
}

std::string replayHint(std::uint64_t seed) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::ostringstream out;
    out << "history seed " << seed << "; replay: bqueue_linearizability_test --gtest_filter='"
        << test->test_suite_name() << "." << test->name() << "' --replay=" << seed;
    return out.str();
}

// What a run of many histories found.
struct Summary {
    long histories = 0;
    long rejected = 0;
    std::size_t calls = 0;
    std::size_t overlapping = 0;
    std::size_t mostConfigurations = 0;
    std::uint64_t firstRejectedSeed = 0;
    std::string firstFailure;
};

// Runs up to `count` histories (or the replayed one, --repeat times), each
// the Outcome that run(seed) gives, stopping at the first that fails when
// stopAtFirst; prints what it did, naming them `kind`.
template <class RunOne>
Summary runSeeds(const Configuration& configuration, long count, std::uint64_t salt, bool stopAtFirst,
                 const char* kind, RunOne run) {
    Summary summary;
    const auto start = Clock::now();
    const long runs = options.replay ? options.repeat : count;
    for (long i = 0; i < runs; ++i) {
        const std::uint64_t seed = options.replay ? options.replaySeed : historySeed(configuration, i, salt);
        const Outcome outcome = run(seed);
        ++summary.histories;
        summary.mostConfigurations = std::max(summary.mostConfigurations, outcome.configurations);
        summary.overlapping += outcome.overlapping;
        summary.calls += outcome.calls;
        if (!outcome.linearizable) {
            if (summary.rejected++ == 0) {
                summary.firstRejectedSeed = seed;
                summary.firstFailure = outcome.failure;
            }
            if (stopAtFirst) break;
        }
    }
    const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    checkingMicroseconds += spent.count();
    historiesRun += summary.histories;
    std::printf(
        "  %ld %s, %zu calls (%zu of them overlapping another), at most %zu configurations "
        "searched, in %.2f s\n",
        summary.histories, kind, summary.calls, summary.overlapping, summary.mostConfigurations,
        spent.count() / 1e6);
    return summary;
}

template <class Queue>
Summary runHistories(const Configuration& configuration, long count, std::uint64_t salt, bool stopAtFirst) {
    return runSeeds(configuration, count, salt, stopAtFirst, "histories", [&](std::uint64_t seed) {
        return runHistory<Queue>(configuration, generate(configuration, seed));
    });
}

// --- The checker on histories made by hand ------------------------------------------

// A call of a history made by hand: what it was, what it returned, and its
// stamps.
struct Step {
    Kind kind;
    Ending ending;
    std::vector<qm::Value> values;
    std::uint64_t called;
    std::uint64_t returned;
    std::uint8_t number = 0;
    std::uint8_t queue = 0;
    std::uint8_t thread = 0;
};

struct HandMade {
    const char* name;
    std::array<std::size_t, qm::kQueues> capacities;
    std::vector<Step> steps;
    bool linearizable;
};

// clang-format off: a table, laid out by hand
const HandMade kHandMade[] = {
    {"a put, then a take of its value",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1}, {Kind::take, Ending::done, {1}, 2, 3}},
     true},
    {"a take of a value never put",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1}, {Kind::take, Ending::done, {2}, 2, 3}},
     false},
    {"a take before the put it took from began",
     {kUnbounded, kUnbounded},
     {{Kind::take, Ending::done, {1}, 0, 1}, {Kind::put, Ending::done, {1}, 2, 3}},
     false},
    {"two puts one after the other, taken in the other order",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1},
      {Kind::put, Ending::done, {2}, 2, 3},
      {Kind::take, Ending::done, {2}, 4, 5},
      {Kind::take, Ending::done, {1}, 6, 7}},
     false},
    {"two overlapping puts, taken in either order",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 3},
      {Kind::put, Ending::done, {2}, 1, 2, 0, 0, 1},
      {Kind::take, Ending::done, {1}, 4, 5},
      {Kind::take, Ending::done, {2}, 6, 7}},
     true},
    {"a value taken twice",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1},
      {Kind::take, Ending::done, {1}, 2, 5},
      {Kind::take, Ending::done, {1}, 3, 4, 0, 0, 1}},
     false},
    {"a try take that found nothing while a value was queued throughout",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1}, {Kind::take, Ending::gaveUp, {}, 2, 3}},
     false},
    {"a try take that found nothing, beside the put",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 3}, {Kind::take, Ending::gaveUp, {}, 1, 2, 0, 0, 1}},
     true},
    {"a coroutine's take stopped before it took, beside a queued value, which stays",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1},
      {Kind::take, Ending::stopped, {}, 2, 3},
      {Kind::take, Ending::done, {1}, 4, 5}},
     true},
    {"a coroutine's take stopped, and the value it took lost",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1},
      {Kind::take, Ending::stopped, {}, 2, 3},
      {Kind::take, Ending::gaveUp, {}, 4, 5}},
     false},
    {"a coroutine's take stopped on a queue closed and drained throughout",
     {kUnbounded, kUnbounded},
     {{Kind::close, Ending::done, {}, 0, 1}, {Kind::take, Ending::stopped, {}, 2, 3}},
     false},
    {"a coroutine's take stopped on a closed queue with a value left",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1},
      {Kind::close, Ending::done, {}, 2, 3},
      {Kind::take, Ending::stopped, {}, 4, 5},
      {Kind::take, Ending::done, {1}, 6, 7}},
     true},
    {"a coroutine's put stopped, and its value put all the same",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::stopped, {1}, 0, 1}, {Kind::take, Ending::done, {1}, 2, 3}},
     false},
    {"a timed put that gave up with room there all along",
     {2, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1}, {Kind::put, Ending::gaveUp, {2}, 2, 3}},
     false},
    {"a timed put that gave up on a full queue",
     {1, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1}, {Kind::put, Ending::gaveUp, {2}, 2, 3}},
     true},
    {"a size that was never true",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1}, {Kind::size, Ending::done, {}, 2, 3, 2}},
     false},
    {"a size read while a take overlaps it",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1},
      {Kind::take, Ending::done, {1}, 2, 5},
      {Kind::size, Ending::done, {}, 3, 4, 0, 0, 1},
      {Kind::size, Ending::done, {}, 6, 7, 0}},
     true},
    {"an end reported before the last value was taken",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1},
      {Kind::close, Ending::done, {}, 2, 3},
      {Kind::take, Ending::closed, {}, 4, 5}},
     false},
    {"a put added after the close had returned",
     {kUnbounded, kUnbounded},
     {{Kind::close, Ending::done, {}, 0, 1}, {Kind::put, Ending::done, {1}, 2, 3}},
     false},
    {"isClosed false after the close had returned",
     {kUnbounded, kUnbounded},
     {{Kind::close, Ending::done, {}, 0, 1}, {Kind::isClosed, Ending::done, {}, 2, 3, 0}},
     false},
    {"the second close's reason",
     {kUnbounded, kUnbounded},
     {{Kind::close, Ending::done, {}, 0, 1, 1},
      {Kind::close, Ending::done, {}, 2, 3, 2},
      {Kind::closeReason, Ending::done, {}, 4, 5, 2}},
     false},
    {"two closes at once: either reason",
     {kUnbounded, kUnbounded},
     {{Kind::close, Ending::done, {}, 0, 3, 1},
      {Kind::close, Ending::done, {}, 1, 2, 2, 0, 1},
      {Kind::take, Ending::reason, {}, 4, 5, 2}},
     true},
    {"a batch that took fewer than were queued",
     {kUnbounded, kUnbounded},
     {{Kind::range, Ending::done, {1, 2, 3}, 0, 1}, {Kind::batch, Ending::done, {1}, 2, 3, 2}},
     false},
    {"a batch that took all it could",
     {kUnbounded, kUnbounded},
     {{Kind::range, Ending::done, {1, 2, 3}, 0, 1}, {Kind::batch, Ending::done, {1, 2}, 2, 3, 2}},
     true},
    {"half a range seen on an unbounded queue",
     {kUnbounded, kUnbounded},
     {{Kind::range, Ending::done, {1, 2}, 0, 3}, {Kind::size, Ending::done, {}, 1, 2, 1, 0, 1}},
     false},
    {"a range going into a bounded queue piece by piece",
     {1, kUnbounded},
     {{Kind::range, Ending::done, {1, 2}, 0, 5},
      {Kind::take, Ending::done, {1}, 1, 2, 0, 0, 1},
      {Kind::size, Ending::done, {}, 3, 4, 1, 0, 1}},
     true},
    {"a take from the second queue while the first held a value throughout",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1},
      {Kind::put, Ending::done, {2}, 2, 3, 0, 1},
      {Kind::takeAny, Ending::done, {2}, 4, 5, 1}},
     false},
    {"a take from the second queue after the first one's value went meanwhile",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1},
      {Kind::put, Ending::done, {2}, 2, 3, 0, 1},
      {Kind::takeAny, Ending::done, {2}, 4, 7, 1},
      {Kind::take, Ending::done, {1}, 5, 6, 0, 0, 1}},
     true},
    {"the end of two queues while one was open throughout",
     {kUnbounded, kUnbounded},
     {{Kind::close, Ending::done, {}, 0, 1}, {Kind::takeAny, Ending::closed, {}, 2, 3}},
     false},
    {"a set's end of the second queue while the first still held a value",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1},
      {Kind::close, Ending::done, {}, 2, 3, 0, 1},
      {Kind::takeSet, Ending::closed, {}, 4, 5, 1}},
     false},
    {"a set's two ends, then the end of all",
     {kUnbounded, kUnbounded},
     {{Kind::close, Ending::done, {}, 0, 1},
      {Kind::close, Ending::done, {}, 2, 3, 0, 1},
      {Kind::takeSet, Ending::closed, {}, 4, 5, 0},
      {Kind::takeSet, Ending::closed, {}, 6, 7, 1},
      {Kind::takeSet, Ending::closedPlain, {}, 8, 9}},
     true},
    {"a set reporting one queue's end twice",
     {kUnbounded, kUnbounded},
     {{Kind::close, Ending::done, {}, 0, 1},
      {Kind::takeSet, Ending::closed, {}, 2, 3, 0},
      {Kind::takeSet, Ending::closed, {}, 4, 5, 0}},
     false},
    {"each thread's set reports the same end once",
     {kUnbounded, kUnbounded},
     {{Kind::close, Ending::done, {}, 0, 1},
      {Kind::takeSet, Ending::closed, {}, 2, 3, 0, 0, 0},
      {Kind::takeSet, Ending::closed, {}, 4, 5, 0, 0, 1}},
     true},
    {"too many taskDone calls",
     {kUnbounded, kUnbounded},
     {{Kind::put, Ending::done, {1}, 0, 1},
      {Kind::taskDone, Ending::done, {}, 2, 3},
      {Kind::taskDone, Ending::done, {}, 4, 5}},
     false},
};
// clang-format on

void PrintTo(const HandMade& made, std::ostream* out) { *out << made.name; }

class LinearizabilityCheckerTest : public ::testing::TestWithParam<HandMade> {};

TEST_P(LinearizabilityCheckerTest, JudgesAHistoryMadeByHand) {
    const HandMade& made = GetParam();
    std::vector<lin::Entry<qm::Call>> history;
    for (const Step& step : made.steps) {
        qm::Call call;
        call.kind = step.kind;
        call.ending = step.ending;
        call.values = step.values;
        call.number = step.number;
        call.queue = step.queue;
        call.thread = step.thread;
        history.push_back({call, step.called, step.returned});
    }
    const lin::Verdict verdict = lin::check(qm::Model(made.capacities), history, qm::State{});
    EXPECT_FALSE(verdict.exhausted);
    EXPECT_EQ(verdict.linearizable, made.linearizable);
}

INSTANTIATE_TEST_SUITE_P(Histories, LinearizabilityCheckerTest, ::testing::ValuesIn(kHandMade),
                         [](const auto& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// --- The real queue ----------------------------------------------------------------

class BQueueLinearizabilityTest : public ::testing::TestWithParam<Configuration> {};

TEST_P(BQueueLinearizabilityTest, EveryHistoryIsLinearizable) {
    const Summary summary =
        runHistories<mpd::BQueue<int>>(GetParam(), historiesFor(GetParam()), 0, /*stopAtFirst=*/false);
    EXPECT_EQ(summary.rejected, 0) << summary.rejected << " of " << summary.histories
                                   << " histories failed; the first, " << replayHint(summary.firstRejectedSeed)
                                   << "\n"
                                   << summary.firstFailure;
}

INSTANTIATE_TEST_SUITE_P(Queues, BQueueLinearizabilityTest, ::testing::ValuesIn(kConfigurations),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Channels: the same calls through a channel's ends --------------------------------
//
// A channel's history: each thread and coroutine is a producer, holding a
// Sender of one channel, or a consumer, holding a Receiver of each; its calls
// are those of a queue's history that its end has, made through that end,
// and its last are its ends' going, each recorded as a call: out of scope,
// assigned an empty end, or, for a Sender, by stack unwinding. The model
// counts the ends: the last Sender's going is a close, by an exception one
// with ChannelAbandoned for its reason, and the last Receiver's a close that
// then takes out what is left. A history ends by itself, as the ends go: a
// consumer's wait ends once the producers have gone, a producer's once the
// consumers have, and the closer only lets a coroutine's ends go once it has
// finished. So nothing reads the channels at the end: once every end has
// gone there is nothing left to read.

// One actor's ends, as perform() and awaitCalls() use a queue: puts through
// its Sender, takes through its Receiver. The calls that ends do not have
// are never drawn for them.
class Ends {
public:
    template <class... A>
    decltype(auto) enqueue(A&&... a) {
        return sender.enqueue(std::forward<A>(a)...);
    }
    template <class... A>
    void emplace(A&&... a) {
        sender.emplace(std::forward<A>(a)...);
    }
    template <class... A>
    bool tryEnqueue(A&&... a) {
        return sender.tryEnqueue(std::forward<A>(a)...);
    }
    template <class... A>
    bool enqueueFor(A&&... a) {
        return sender.enqueueFor(std::forward<A>(a)...);
    }
    template <class... A>
    bool enqueueUntil(A&&... a) {
        return sender.enqueueUntil(std::forward<A>(a)...);
    }
    template <class It>
    void enqueueRange(It first, It last) {
        sender.enqueueRange(first, last);
    }
    template <class... A>
    decltype(auto) dequeue(A&&... a) {
        return receiver.dequeue(std::forward<A>(a)...);
    }
    template <class... A>
    std::optional<int> tryDequeue(A&&... a) {
        return receiver.tryDequeue(std::forward<A>(a)...);
    }
    template <class... A>
    std::optional<int> dequeueFor(A&&... a) {
        return receiver.dequeueFor(std::forward<A>(a)...);
    }
    template <class... A>
    std::optional<int> dequeueUntil(A&&... a) {
        return receiver.dequeueUntil(std::forward<A>(a)...);
    }
    template <class... A>
    std::size_t dequeueSome(A&&... a) {
        return receiver.dequeueSome(std::forward<A>(a)...);
    }
    template <class... A>
    std::size_t tryDequeueSome(A&&... a) {
        return receiver.tryDequeueSome(std::forward<A>(a)...);
    }
    template <class... A>
    std::size_t dequeueSomeFor(A&&... a) {
        return receiver.dequeueSomeFor(std::forward<A>(a)...);
    }
    auto values() { return receiver.values(); }
#if MPD_QUEUE_COROUTINES
    template <class... A>
    auto dequeueAsync(A&&... a) {
        return receiver.dequeueAsync(std::forward<A>(a)...);
    }
    template <class... A>
    auto enqueueAsync(A&&... a) {
        return sender.enqueueAsync(std::forward<A>(a)...);
    }
#endif
    std::size_t size() const noexcept { return sender ? sender.size() : receiver.size(); }
    bool isClosed() const noexcept { return sender ? sender.isClosed() : receiver.isClosed(); }
    std::exception_ptr closeReason() const noexcept { return receiver.closeReason(); }
    template <class... A>
    void close(A&&... a) noexcept {
        sender.close(std::forward<A>(a)...);
    }
    [[noreturn]] void taskDone() { std::abort(); }
    [[noreturn]] void waitDone() { std::abort(); }
    template <class Limit>
    [[noreturn]] bool waitDoneFor(Limit) {
        std::abort();
    }

    mpd::Sender<int> sender;
    mpd::Receiver<int> receiver;
};

auto dequeueAny(Ends& first, Ends& second) { return mpd::dequeueAny(first.receiver, second.receiver); }
auto dequeueAny(std::error_code& ec, Ends& first, Ends& second) {
    return mpd::dequeueAny(ec, first.receiver, second.receiver);
}
auto tryDequeueAny(Ends& first, Ends& second) { return mpd::tryDequeueAny(first.receiver, second.receiver); }
auto tryDequeueAny(std::error_code& ec, Ends& first, Ends& second) {
    return mpd::tryDequeueAny(ec, first.receiver, second.receiver);
}
auto dequeueAnyFor(std::chrono::milliseconds limit, Ends& first, Ends& second) {
    return mpd::dequeueAnyFor(limit, first.receiver, second.receiver);
}
auto dequeueAnyFor(std::chrono::milliseconds limit, std::error_code& ec, Ends& first, Ends& second) {
    return mpd::dequeueAnyFor(limit, ec, first.receiver, second.receiver);
}

// What one actor of a channel's history reaches: its own ends of each
// channel, its own QueueSet over its Receivers, and the history's stop
// sources (copies share their stop state).
template <>
struct Subject<Ends> {
    std::array<std::unique_ptr<Ends>, qm::kQueues> queues{std::make_unique<Ends>(), std::make_unique<Ends>()};
    std::unique_ptr<mpd::QueueSet<int, int>> set;
#if defined(__cpp_lib_jthread)
    std::vector<std::stop_source> stops;
#endif

    mpd::QueueSet<int, int>& setOf(std::size_t) {
        if (!set) set = std::make_unique<mpd::QueueSet<int, int>>(queues[0]->receiver, queues[1]->receiver);
        return *set;
    }
};

enum class Role : std::uint8_t { producer, consumer };

// How an end goes: out of scope, assigned an empty end, or (a Sender) as
// the stack unwinds.
enum class Going : std::uint8_t { scope, assigned, unwinding };

// A channel's history: a queue's programme, each actor's calls kept to what
// its role's end has, and who holds what.
struct ChannelPlan {
    Programme programme;
    std::vector<Role> roles;             // by actor: the threads, then the coroutines
    std::vector<std::uint8_t> channels;  // by actor: a producer's channel
    std::vector<Going> goings;           // by actor
};

bool fitsRole(const Planned& call, Role role) {
    if (call.form == Form::requestStop) return true;
    switch (infoOf(call.form).kind) {
    case Kind::put:
    case Kind::range:
    case Kind::close: return role == Role::producer;
    case Kind::take:
    case Kind::batch:
    case Kind::loop:
    case Kind::closeReason:
    case Kind::takeAny:
    case Kind::takeSet: return role == Role::consumer;
    case Kind::size:
    case Kind::isClosed: return true;
    default: return false;  // completion, which ends do not have
    }
}

// The queue's programme for the configuration, its calls shared out by role:
// each thread is given a role at random, with one producer of each channel
// and one consumer at least; a coroutine puts ('p') or takes ('t'), on
// channel 0.
ChannelPlan generateChannel(const Configuration& configuration, std::uint64_t seed) {
    ChannelPlan plan;
    plan.programme = generate(configuration, seed);
    Programme& programme = plan.programme;
    Random random(seed ^ 0x5eedc4a77e1u);
    const std::size_t threads = programme.threads.size();
    const unsigned channels = configuration.twoQueues ? 2 : 1;
    for (std::size_t t = 0; t < threads; ++t)
        plan.roles.push_back(random.oneIn(2) ? Role::producer : Role::consumer);
    for (const char* role = configuration.coroutines; *role != '\0'; ++role)
        plan.roles.push_back(*role == 'p' ? Role::producer : Role::consumer);
    const auto count = [&](Role role) {
        return static_cast<unsigned>(std::count(plan.roles.begin(), plan.roles.end(), role));
    };
    if (count(Role::consumer) == 0) plan.roles[threads - 1] = Role::consumer;
    for (std::size_t t = 0; count(Role::producer) < channels; ++t)
        if (count(Role::consumer) > 1 || plan.roles[t] == Role::producer) plan.roles[t] = Role::producer;
    // Only threads catch what a take rethrows: a coroutine's channel is never
    // abandoned.
    const bool mayAbandon = programme.coroutines.empty();
    unsigned producers = 0;
    for (std::size_t a = 0; a < plan.roles.size(); ++a) {
        const bool producer = plan.roles[a] == Role::producer;
        plan.channels.push_back(producer ? static_cast<std::uint8_t>(producers++ % channels) : 0);
        const unsigned ways = producer && mayAbandon ? 3 : 2;
        plan.goings.push_back(static_cast<Going>(random.below(ways)));
    }
    for (std::size_t t = 0; t < threads; ++t) {
        std::vector<Planned>& calls = programme.threads[t];
        calls.erase(std::remove_if(calls.begin(), calls.end(),
                                   [&](const Planned& call) { return !fitsRole(call, plan.roles[t]); }),
                    calls.end());
        if (plan.roles[t] == Role::producer)
            for (Planned& call : calls) call.queue = plan.channels[t];
    }
    return plan;
}

// Runs one channel's history and checks it. With `sendersCloseAsTheyGo`,
// a broken channel: every Sender closes the channel as it goes, the last or
// not.
Outcome runChannelHistory(const Configuration& configuration, const ChannelPlan& plan, bool sendersCloseAsTheyGo) {
    const Programme& programme = plan.programme;
    const std::size_t threadCount = programme.threads.size();
    const std::size_t actors = threadCount + programme.coroutines.size();
    const std::size_t channels = configuration.twoQueues ? 2 : 1;
    const auto callsOf = [&](std::size_t actor) -> const std::vector<Planned>& {
        return actor < threadCount ? programme.threads[actor] : programme.coroutines[actor - threadCount];
    };
#if defined(__cpp_lib_jthread)
    std::vector<std::stop_source> stops(programme.stops);
    for (std::size_t s = 0; s < programme.stops; ++s)
        if (programme.stoppedAtStart[s]) stops[s].request_stop();
#endif

    // The channels, and each actor's ends of them: the first ends go before
    // the history begins, so each channel starts with as many of each kind
    // as actors hold.
    std::vector<Subject<Ends>> subjects(actors);
    qm::State initial;
    // Each actor's ends' going, the calls that record it.
    std::vector<std::vector<Planned>> goings(actors);
    {
        std::vector<std::pair<mpd::Sender<int>, mpd::Receiver<int>>> made;
        for (std::size_t q = 0; q < channels; ++q)
            made.push_back(configuration.capacities[q] == kUnbounded
                               ? mpd::makeChannel<int>()
                               : mpd::makeChannel<int>(configuration.capacities[q]));
        for (std::size_t a = 0; a < actors; ++a) {
#if defined(__cpp_lib_jthread)
            subjects[a].stops = stops;
#endif
            for (std::size_t q = 0; q < channels; ++q) {
                Ends& ends = *subjects[a].queues[q];
                Planned going;
                going.queue = static_cast<std::uint8_t>(q);
                if (plan.roles[a] == Role::producer) {
                    if (plan.channels[a] != q) continue;
                    ends.sender = made[q].first;
                    ++initial.queues[q].senders;
                    going.form =
                        plan.goings[a] == Going::unwinding ? Form::senderGoneByException : Form::senderGone;
                } else {
                    ends.receiver = made[q].second;
                    ++initial.queues[q].receivers;
                    going.form = Form::receiverGone;
                }
                goings[a].push_back(going);
            }
        }
    }

    Run run(actors);
    // A thread records its ends' going after its calls; the closer records a
    // coroutine's.
    for (std::size_t a = 0; a < actors; ++a)
        run.records[a].resize(callsOf(a).size() + (a < threadCount ? goings[a].size() : 0));
    std::atomic<std::size_t> started{0};
    std::atomic<bool> go{false};

    const auto make = [&](std::size_t actor, const Planned& planned, Recorded& record) {
        run.begin(actor, planned, record);
        try {
            perform(subjects[actor], planned, record);
        } catch (const mpd::ChannelAbandoned&) {
            record.entry.call.ending = Ending::reason;
            record.entry.call.number = qm::kAbandoned;
        }
        run.end(record);
    };
    // The actor's ends go, each recorded in `records` from `slot` on.
    const auto letGo = [&](std::size_t actor, std::vector<Recorded>& records, std::size_t slot) {
        Subject<Ends>& subject = subjects[actor];
        subject.set.reset();  // the set goes before the Receivers it takes from
        for (const Planned& going : goings[actor]) {
            Recorded& record = records[slot++];
            Ends& ends = *subject.queues[going.queue];
            ++run.activity;
            run.begin(actor, going, record);
            if (going.form == Form::receiverGone) {
                if (plan.goings[actor] == Going::assigned)
                    ends.receiver = {};
                else
                    const mpd::Receiver<int> gone = std::move(ends.receiver);
            } else {
                if (sendersCloseAsTheyGo) ends.sender.close();
                if (going.form == Form::senderGoneByException) {
                    record.entry.call.number = qm::kAbandoned;
                    try {
                        const mpd::Sender<int> gone = std::move(ends.sender);
                        throw Reason{0};
                    } catch (const Reason&) {
                    }
                } else if (plan.goings[actor] == Going::assigned) {
                    ends.sender = {};
                } else {
                    const mpd::Sender<int> gone = std::move(ends.sender);
                }
            }
            run.end(record);
            ++run.activity;
        }
    };

    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            ++started;
            while (!go) std::this_thread::yield();
            for (std::size_t i = 0; i < programme.threads[t].size(); ++i) {
                const Planned& planned = programme.threads[t][i];
                pause(planned.pause);
                run.current[t] = static_cast<int>(i);
                ++run.activity;
                make(t, planned, run.records[t][i]);
                ++run.activity;
            }
            letGo(t, run.records[t], programme.threads[t].size());
            run.finish(t);
        });
    }
#if MPD_QUEUE_COROUTINES
    std::vector<std::optional<Task>> tasks(programme.coroutines.size());
    std::deque<RunLoop> loops(programme.loops);
    std::optional<Timers> timers;  // ended before the loops, to which they post
    if (!loops.empty()) timers.emplace();
    for (std::size_t l = 0; l < loops.size(); ++l)
        loops[l].run([&, l] {
            ++started;
            while (!go) std::this_thread::yield();
            for (std::size_t c = l; c < tasks.size(); c += loops.size())
                tasks[c].emplace(awaitCalls(subjects[threadCount + c], run, *timers, programme.coroutines[c],
                                            threadCount + c, loops[l].scheduler()));
        });
#endif
    const auto stuck = [&](const char* when) {
        std::ostringstream out;
        out << "a channel's history did not end within " << kHistoryBound.count() << " s " << when << ":";
        for (std::size_t a = 0; a < actors; ++a)
            if (run.current[a] >= 0) {
                const std::vector<Planned>& calls = callsOf(a);
                const auto i = static_cast<std::size_t>(run.current[a].load());
                out << (a < threadCount ? " thread " : " coroutine ") << a << " in "
                    << (i < calls.size() ? infoOf(calls[i].form).name : "its ends' going") << ";";
            }
        std::fprintf(stderr, "%s\n", out.str().c_str());
        std::fflush(stderr);
        std::abort();
    };
    const auto limit = Clock::now() + kHistoryBound;
    while (started < threadCount + programme.loops) {
        if (Clock::now() > limit) stuck("of its start");
        std::this_thread::yield();
    }
    go = true;

    // The closer lets each coroutine's ends go once it has finished, and
    // waits for every actor to finish.
    std::vector<bool> coroutineLetGo(actors, false);
    for (;;) {
        bool allLetGo = true;
        for (std::size_t c = threadCount; c < actors; ++c) {
            if (!coroutineLetGo[c] && run.current[c] < 0) {
                std::vector<Recorded>& records = run.records[actors];
                const std::size_t slot = records.size();
                records.resize(slot + goings[c].size());
                letGo(c, records, slot);
                coroutineLetGo[c] = true;
            }
            allLetGo = allLetGo && coroutineLetGo[c];
        }
        {
            std::unique_lock<std::mutex> held(run.mutex);
            if (allLetGo && run.finished == actors) break;
            run.ended.wait_for(held, 1ms);
        }
        if (Clock::now() > limit) stuck("as its ends went");
    }
    for (auto& thread : threads) thread.join();
#if MPD_QUEUE_COROUTINES
    timers.reset();
    loops.clear();
    tasks.clear();
#endif

    std::vector<Recorded> all;
    for (auto& records : run.records)
        for (auto& record : records)
            if (isQueueCall(record)) all.push_back(std::move(record));
    Outcome outcome;
    for (const Recorded& record : all)
        if (!record.wrong.empty()) {
            outcome.linearizable = false;
            outcome.failure = "a call returned what no channel could:\n" + describe(all, {});
            return outcome;
        }
    std::vector<lin::Entry<qm::Call>> history;
    for (const Recorded& record : all) history.push_back(record.entry);
    outcome.calls = history.size();
    for (const auto& a : history)
        for (const auto& b : history)
            if (&a != &b && a.called < b.returned && b.called < a.returned) {
                ++outcome.overlapping;
                break;
            }
    const lin::Verdict verdict = lin::check(qm::Model(configuration.capacities), history, initial);
    outcome.configurations = verdict.configurations;
    if (verdict.exhausted) {
        outcome.linearizable = false;
        outcome.failure = "the search gave up after " + std::to_string(verdict.configurations) +
                          " configurations:\n" + describe(all, {});
    } else if (!verdict.linearizable) {
        outcome.linearizable = false;
        outcome.failure = "not linearizable:\n" + describe(all, verdict.placed);
    }
    return outcome;
}

Summary runChannelHistories(const Configuration& configuration, long count, bool sendersCloseAsTheyGo) {
    return runSeeds(configuration, count, sendersCloseAsTheyGo ? 3 : 2, /*stopAtFirst=*/sendersCloseAsTheyGo,
                    "channel histories", [&](std::uint64_t seed) {
                        return runChannelHistory(configuration, generateChannel(configuration, seed),
                                                 sendersCloseAsTheyGo);
                    });
}

// One channel; the same bounded; two channels, whose consumers take from
// either or both; producer and consumer coroutines beside threads.
const Configuration kChannelConfigurations[] = {
    {"Unbounded", {kUnbounded, kUnbounded}, false},
    {"CapacityOne", {1, kUnbounded}, false},
    {"TwoChannels", {2, kUnbounded}, true, 4},
#if MPD_QUEUE_COROUTINES
    {"AsyncPutterAndTakerBesideThreads", {1, kUnbounded}, false, 2, "pt", 2, 8},
#endif
};

class ChannelLinearizabilityTest : public ::testing::TestWithParam<Configuration> {};

TEST_P(ChannelLinearizabilityTest, EveryHistoryIsLinearizable) {
    const Summary summary = runChannelHistories(GetParam(), historiesFor(GetParam()), false);
    EXPECT_EQ(summary.rejected, 0) << summary.rejected << " of " << summary.histories
                                   << " histories failed; the first, " << replayHint(summary.firstRejectedSeed)
                                   << "\n"
                                   << summary.firstFailure;
}

INSTANTIATE_TEST_SUITE_P(Channels, ChannelLinearizabilityTest, ::testing::ValuesIn(kChannelConfigurations),
                         [](const auto& info) { return std::string(info.param.name); });

// The checker counts the ends: a channel whose every Sender closes it as it
// goes, not only the last, must have a history rejected.
TEST(BrokenChannelTest, SendersThatCloseAsTheyGoHaveAHistoryRejected) {
    const Summary summary = runChannelHistories(kChannelConfigurations[0], 2 * historiesPerTest(), true);
    ASSERT_GT(summary.rejected, 0) << "no history of " << summary.histories << " showed the fault";
    std::printf("  rejected, %s\n  %s", replayHint(summary.firstRejectedSeed).c_str(),
                summary.firstFailure.c_str());
}

}  // namespace

// --- Queues broken on purpose -----------------------------------------------------------
//
// Each wraps BQueue<int> and breaks one of its promises; the harness must
// reject some history of each. They hide the calls they break, so the
// harness, which is a template over the queue's type, calls theirs.

namespace broken {

using Base = mpd::BQueue<int>;

// A count shared by each kind of broken queue, so that a fault comes every
// few calls whatever the thread.
template <class Tag>
bool everyThird() {
    static std::atomic<unsigned> calls{0};
    return ++calls % 3 == 0;
}

// tryDequeue reports an empty queue now and then without looking.
class SpuriousEmpty : public Base {
public:
    using Base::Base;
    std::optional<int> tryDequeue() {
        if (everyThird<SpuriousEmpty>()) return std::nullopt;
        return Base::tryDequeue();
    }
    std::optional<int> tryDequeue(std::error_code& ec) {
        if (everyThird<SpuriousEmpty>()) {
            ec = mpd::BQueueErrc::empty;
            return std::nullopt;
        }
        return Base::tryDequeue(ec);
    }
};

// A timed put with a short limit gives up without looking for room.
class TimedPutGivesUpEarly : public Base {
public:
    using Base::Base;
    template <class V, class Rep, class Period>
    bool enqueueFor(V&& value, std::chrono::duration<Rep, Period> limit) {
        if (limit <= 1ms) return false;
        return Base::enqueueFor(std::forward<V>(value), limit);
    }
    template <class V, class Rep, class Period>
    bool enqueueFor(V&& value, std::chrono::duration<Rep, Period> limit, std::error_code& ec) {
        if (limit <= 1ms) {
            ec = mpd::BQueueErrc::timedOut;
            return false;
        }
        return Base::enqueueFor(std::forward<V>(value), limit, ec);
    }
};

// The close does not stick: isClosed reads false now and then after it.
class CloseNotSticky : public Base {
public:
    using Base::Base;
    bool isClosed() const noexcept { return Base::isClosed() && !everyThird<CloseNotSticky>(); }
};

// size() is one short once two values or more are queued.
class SizeOffByOne : public Base {
public:
    using Base::Base;
    std::size_t size() const noexcept {
        const std::size_t n = Base::size();
        return n >= 2 ? n - 1 : n;
    }
};

// The last close's reason wins instead of the first one's.
class LastReasonWins : public Base {
public:
    using Base::Base;
    void close() noexcept { Base::close(); }
    void close(std::exception_ptr reason) noexcept {
        {
            std::lock_guard<std::mutex> held(mutex_);
            if (reason) last_ = reason;
        }
        Base::close(std::move(reason));
    }
    std::exception_ptr closeReason() const noexcept {
        std::lock_guard<std::mutex> held(mutex_);
        return last_ ? last_ : Base::closeReason();
    }

private:
    mutable std::mutex mutex_;
    std::exception_ptr last_;
};

// Batch takes take one value however many are queued.
class ShortBatches : public Base {
public:
    using Base::Base;
    template <class Out>
    std::size_t dequeueSome(Out out, std::size_t most) {
        return Base::dequeueSome(out, std::min<std::size_t>(most, 1));
    }
    template <class Out>
    std::size_t tryDequeueSome(Out out, std::size_t most) {
        return Base::tryDequeueSome(out, std::min<std::size_t>(most, 1));
    }
    template <class Out, class Rep, class Period>
    std::size_t dequeueSomeFor(Out out, std::size_t most, std::chrono::duration<Rep, Period> limit) {
        return Base::dequeueSomeFor(out, std::min<std::size_t>(most, 1), limit);
    }
};

// A take from a closed queue reports the end while values are still queued.
class EndBeforeLastValue : public Base {
public:
    using Base::Base;
    using Base::dequeue;
    std::optional<int> dequeue(std::error_code& ec) {
        if (isClosed()) {
            ec = mpd::BQueueErrc::closed;
            return std::nullopt;
        }
        return Base::dequeue(ec);
    }
};

// A put that adds its value twice now and then.
class DuplicatingPut : public Base {
public:
    using Base::Base;
    using Base::tryEnqueue;
    bool tryEnqueue(const int& value) {
        const bool added = Base::tryEnqueue(value);
        if (added && everyThird<DuplicatingPut>()) (void)Base::tryEnqueue(value);
        return added;
    }
};

// dequeueAny and its kin look at the second queue first.
class SecondQueueFirst : public Base {
public:
    using Base::Base;
};

using Any = std::variant<int, int>;

Any swapped(const std::variant<int, int>& got) {
    return got.index() == 0 ? Any(std::in_place_index<1>, std::get<0>(got))
                            : Any(std::in_place_index<0>, std::get<1>(got));
}
std::optional<Any> swapped(const std::optional<std::variant<int, int>>& got) {
    if (!got) return std::nullopt;
    return swapped(*got);
}

Base& real(SecondQueueFirst& queue) { return queue; }

Any dequeueAny(SecondQueueFirst& first, SecondQueueFirst& second) {
    return swapped(mpd::dequeueAny(real(second), real(first)));
}
std::optional<Any> dequeueAny(std::error_code& ec, SecondQueueFirst& first, SecondQueueFirst& second) {
    return swapped(mpd::dequeueAny(ec, real(second), real(first)));
}
std::optional<Any> tryDequeueAny(SecondQueueFirst& first, SecondQueueFirst& second) {
    return swapped(mpd::tryDequeueAny(real(second), real(first)));
}
std::optional<Any> tryDequeueAny(std::error_code& ec, SecondQueueFirst& first, SecondQueueFirst& second) {
    return swapped(mpd::tryDequeueAny(ec, real(second), real(first)));
}
std::optional<Any> dequeueAnyFor(std::chrono::milliseconds limit, SecondQueueFirst& first,
                                 SecondQueueFirst& second) {
    return swapped(mpd::dequeueAnyFor(limit, real(second), real(first)));
}
std::optional<Any> dequeueAnyFor(std::chrono::milliseconds limit, std::error_code& ec, SecondQueueFirst& first,
                                 SecondQueueFirst& second) {
    return swapped(mpd::dequeueAnyFor(limit, ec, real(second), real(first)));
}

#if MPD_QUEUE_COROUTINES
// A coroutine's operation that, when `early` holds a result, finishes with it
// at once, with the code `code`, without asking the queue; otherwise it is
// the queue's own.
template <class Inner, class Result>
class ShortCut {
public:
    template <class Make>
    ShortCut(Make make, std::optional<Result> early, std::error_code& ec, std::error_code code)
        : inner_(make()), early_(std::move(early)), ec_(ec), code_(code) {}

    bool await_ready() { return early_ || inner_.await_ready(); }
    bool await_suspend(std::coroutine_handle<> coroutine) { return inner_.await_suspend(coroutine); }
    Result await_resume() {
        if (!early_) return inner_.await_resume();
        ec_ = code_;
        return std::move(*early_);
    }

private:
    Inner inner_;
    std::optional<Result> early_;
    std::error_code& ec_;
    std::error_code code_;
};

// A coroutine's take from a closed queue reports the end without looking
// for values left.
class AsyncEndBeforeLastValue : public Base {
public:
    using Base::Base;
    using Base::dequeueAsync;
    template <class Scheduler>
    auto dequeueAsync(Scheduler scheduler, std::error_code& ec) {
        const auto make = [&] { return Base::dequeueAsync(std::move(scheduler), ec); };
        std::optional<std::optional<int>> early;
        if (isClosed()) early.emplace();
        return ShortCut<decltype(make()), std::optional<int>>(make, std::move(early), ec, mpd::BQueueErrc::closed);
    }
};

// A coroutine's put reports every third value put without putting it.
class AsyncPutDropsValues : public Base {
public:
    using Base::Base;
    using Base::enqueueAsync;
    template <class Scheduler>
    auto enqueueAsync(int value, Scheduler scheduler, std::error_code& ec) {
        const auto make = [&] { return Base::enqueueAsync(value, std::move(scheduler), ec); };
        std::optional<bool> early;
        if (everyThird<AsyncPutDropsValues>()) early = true;
        return ShortCut<decltype(make()), bool>(make, early, ec, std::error_code());
    }
};

#if LINEARIZABILITY_ASYNC_STOPS
// A coroutine's stoppable take and put pay no heed to their stop, as one that
// looks for a value or room before its stop does: a raced one then takes or
// puts after its timer has won, and `||` drops what it did.
class AsyncCallsIgnoreTheirStop : public Base {
public:
    using Base::Base;
    using Base::dequeueAsync;
    using Base::enqueueAsync;
    template <class Scheduler>
    auto dequeueAsync(Scheduler scheduler, std::stop_token, std::error_code& ec) {
        return Base::dequeueAsync(std::move(scheduler), ec);
    }
    template <class Scheduler>
    auto enqueueAsync(int value, Scheduler scheduler, std::stop_token, std::error_code& ec) {
        return Base::enqueueAsync(value, std::move(scheduler), ec);
    }
};
#endif
#endif

}  // namespace broken

namespace {

struct BrokenQueue {
    const char* name;
    const Configuration* configuration;
    Summary (*run)(const Configuration&, long);
};

template <class Queue>
Summary runBroken(const Configuration& configuration, long count) {
    return runHistories<Queue>(configuration, count, 1, /*stopAtFirst=*/true);
}

const Configuration& kUnboundedQueue = kConfigurations[0];
const Configuration& kCapacityTwo = kConfigurations[2];
const Configuration& kPairOfQueues = kConfigurations[3];
#if MPD_QUEUE_COROUTINES
const Configuration& kAsyncUnbounded = kConfigurations[5];
const Configuration& kAsyncCapacityOne = kConfigurations[6];
#endif

const BrokenQueue kBroken[] = {
    {"SpuriousEmpty", &kUnboundedQueue, runBroken<broken::SpuriousEmpty>},
    {"TimedPutGivesUpEarly", &kCapacityTwo, runBroken<broken::TimedPutGivesUpEarly>},
    {"CloseNotSticky", &kUnboundedQueue, runBroken<broken::CloseNotSticky>},
    {"SizeOffByOne", &kUnboundedQueue, runBroken<broken::SizeOffByOne>},
    {"LastReasonWins", &kUnboundedQueue, runBroken<broken::LastReasonWins>},
    {"ShortBatches", &kUnboundedQueue, runBroken<broken::ShortBatches>},
    {"EndBeforeLastValue", &kUnboundedQueue, runBroken<broken::EndBeforeLastValue>},
    {"DuplicatingPut", &kUnboundedQueue, runBroken<broken::DuplicatingPut>},
    {"SecondQueueFirst", &kPairOfQueues, runBroken<broken::SecondQueueFirst>},
#if MPD_QUEUE_COROUTINES
    {"AsyncEndBeforeLastValue", &kAsyncCapacityOne, runBroken<broken::AsyncEndBeforeLastValue>},
    {"AsyncPutDropsValues", &kAsyncUnbounded, runBroken<broken::AsyncPutDropsValues>},
#if LINEARIZABILITY_ASYNC_STOPS
    {"AsyncCallsIgnoreTheirStop", &kAsyncUnbounded, runBroken<broken::AsyncCallsIgnoreTheirStop>},
#endif
#endif
};

void PrintTo(const BrokenQueue& queue, std::ostream* out) { *out << queue.name; }

class BrokenQueueTest : public ::testing::TestWithParam<BrokenQueue> {};

TEST_P(BrokenQueueTest, SomeHistoryIsRejected) {
    // A check of the checker, on the interleavings of real threads. valgrind
    // runs one thread at a time, which gives a fault that needs a race (a
    // timer's stop beside a take) too few chances in its histories to count
    // on; every other build runs it.
    if (testing_support::underValgrind()) GTEST_SKIP() << "valgrind runs one thread at a time";
    const BrokenQueue& queue = GetParam();
    const Summary summary = queue.run(*queue.configuration, 2 * historiesPerTest());
    ASSERT_GT(summary.rejected, 0) << "no history of " << summary.histories << " showed the fault";
    std::printf("  rejected, %s\n  %s", replayHint(summary.firstRejectedSeed).c_str(),
                summary.firstFailure.c_str());
}

INSTANTIATE_TEST_SUITE_P(Queues, BrokenQueueTest, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

// Prints how long the histories took, once every test has run.
class CheckingTime : public ::testing::Environment {
public:
    void TearDown() override {
        std::printf("Linearizability checking: %ld histories run and checked in %.1f s\n", historiesRun.load(),
                    checkingMicroseconds.load() / 1e6);
    }
};

bool parseNumber(const char* text, std::uint64_t& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&](const char* prefix) -> const char* {
            const std::size_t length = std::strlen(prefix);
            return argument.compare(0, length, prefix) == 0 ? argv[i] + length : nullptr;
        };
        std::uint64_t number = 0;
        bool understood = false;
        if (const char* text = value("--seed=")) {
            understood = parseNumber(text, options.seed);
        } else if (const char* text = value("--histories=")) {
            understood = parseNumber(text, number) && number > 0;
            options.histories = static_cast<long>(number);
        } else if (const char* text = value("--replay=")) {
            understood = options.replay = parseNumber(text, options.replaySeed);
        } else if (const char* text = value("--repeat=")) {
            understood = parseNumber(text, number) && number > 0;
            options.repeat = static_cast<long>(number);
        }
        if (!understood) {
            std::fprintf(stderr,
                         "usage: %s [--seed=N] [--histories=N] [--replay=SEED [--repeat=N]] [GoogleTest flags]\n"
                         "not understood: %s\n",
                         argv[0], argument.c_str());
            return 64;
        }
    }
    ::testing::AddGlobalTestEnvironment(new CheckingTime);
    return RUN_ALL_TESTS();
}
