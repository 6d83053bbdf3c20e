// The queue and memory: an allocation that fails at every point along a
// put, a range put, a take and a batch take; and what the queue holds once
// a million values have passed through it. Linked with CountingNew.cpp,
// which replaces the global operator new.
#include <mpd/queue/BQueue.h>

#include <CountingNew.h>
#include <Eventually.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace mpd;

using testing_support::eventually;
using testing_support::allocation::FailingAt;
using testing_support::allocation::inEffect;
using testing_support::allocation::liveBlocks;
using testing_support::allocation::liveBytes;

namespace {

// A value on the heap, whose copies allocate, and which counts its live
// instances. With kNothrowMove false its move may throw, so a take copies
// it out.
template <bool kNothrowMove>
class BasicBoxed {
public:
    static inline std::atomic<int> live{0};

    explicit BasicBoxed(int value) : box_(new int(value)) { ++live; }
    BasicBoxed(const BasicBoxed& other) : box_(new int(*other.box_)) { ++live; }
    BasicBoxed(BasicBoxed&& other) noexcept(kNothrowMove) : box_(std::move(other.box_)) { ++live; }
    BasicBoxed& operator=(const BasicBoxed& other) {
        box_.reset(new int(*other.box_));
        return *this;
    }
    BasicBoxed& operator=(BasicBoxed&&) noexcept = default;
    ~BasicBoxed() { --live; }

    int value() const { return box_ ? *box_ : -1; }

private:
    std::unique_ptr<int> box_;
};

using Boxed = BasicBoxed<true>;
using CopiedOut = BasicBoxed<false>;

std::vector<int> upTo(int count, int from = 1) {
    std::vector<int> values(static_cast<std::size_t>(count > 0 ? count : 0));
    std::iota(values.begin(), values.end(), from);
    return values;
}

// What the queue holds, taken out, read on another thread: a lock that a
// failure had left held by this thread would keep that thread out. One that
// is not free within a bound that only a hang reaches ends the program.
template <class T>
std::vector<int> drainFromAnotherThread(BQueue<T>& queue) {
    std::vector<int> values;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (std::optional<T> value = queue.tryDequeue()) values.push_back(value->value());
        done = true;
    });
    if (!eventually([&] { return done.load(); })) {
        std::fputs("the queue's lock stayed held after a failed allocation\n", stderr);
        std::abort();
    }
    reader.join();
    return values;
}

// --- An allocation that fails --------------------------------------------

constexpr int kRange = 5;

// One operation, run on a queue that holds 1..queued; what it leaves is
// checked against what it may leave, whether it failed or not.
struct FailureCase {
    const char* name;
    std::size_t capacity;  // 0: unbounded
    bool takes;            // a take, which an empty queue gives nothing to try
    // Runs the operation; may throw std::bad_alloc. `values` are 100 and
    // on, kRange of them, for a put; `out` receives what a take took.
    std::function<void(BQueue<Boxed>&, const std::vector<Boxed>& values, std::vector<Boxed>& out)> run;
    // Whether what is in the queue and what was taken are what the operation
    // may leave: all of it, when it did not fail.
    std::function<bool(int queued, const std::vector<int>& left, const std::vector<int>& taken, bool failed)>
        leaves;
};

std::vector<FailureCase> failureCases() {
    // A put adds the value, or nothing.
    const auto putLeaves = [](int queued, const std::vector<int>& left, const std::vector<int>& taken,
                              bool failed) {
        std::vector<int> expected = upTo(queued);
        if (!failed) expected.push_back(100);
        return taken.empty() && left == expected;
    };
    // A range put adds its values in order up to the one whose copy failed.
    const auto rangeLeaves = [](int queued, const std::vector<int>& left, const std::vector<int>& taken,
                                bool failed) {
        if (!taken.empty() || left.size() < static_cast<std::size_t>(queued)) return false;
        const std::vector<int> expected = upTo(queued);
        if (!std::equal(expected.begin(), expected.end(), left.begin())) return false;
        const std::vector<int> added(left.begin() + queued, left.end());
        const std::size_t count = added.size();
        return added == upTo(static_cast<int>(count), 100) &&
               (failed ? count < static_cast<std::size_t>(kRange) : count == static_cast<std::size_t>(kRange));
    };
    // A batch take takes the oldest values in order, up to the one whose
    // writing failed; the rest stay, in order.
    const auto batchLeaves = [](int queued, const std::vector<int>& left, const std::vector<int>& taken,
                                bool failed) {
        std::vector<int> all = taken;
        all.insert(all.end(), left.begin(), left.end());
        const std::size_t most = static_cast<std::size_t>(kRange);
        const std::size_t whole = std::min(most, static_cast<std::size_t>(queued));
        return all == upTo(queued) && (failed ? taken.size() < whole : taken.size() == whole);
    };
    using Values = const std::vector<Boxed>&;
    const auto put = [](BQueue<Boxed>& queue, Values values, std::vector<Boxed>&) {
        queue.enqueue(values.front());  // copied in, under the lock
    };
    const auto range = [](BQueue<Boxed>& queue, Values values, std::vector<Boxed>&) {
        queue.enqueueRange(values.begin(), values.end());
    };
    const auto batch = [](BQueue<Boxed>& queue, Values, std::vector<Boxed>& out) {
        (void)queue.tryDequeueSome(std::back_inserter(out), kRange);  // the vector grows
    };
    return {
        {"enqueue, unbounded", 0, false, put, putLeaves},
        {"enqueue, bounded", 1000, false, put, putLeaves},
        {"emplace, unbounded", 0, false,
         [](BQueue<Boxed>& queue, Values, std::vector<Boxed>&) { queue.emplace(100); }, putLeaves},
        {"tryEnqueue, bounded", 1000, false,
         [](BQueue<Boxed>& queue, Values values, std::vector<Boxed>&) { (void)queue.tryEnqueue(values.front()); },
         putLeaves},
        {"enqueueRange, unbounded", 0, false, range, rangeLeaves},
        {"enqueueRange, bounded", 1000, false, range, rangeLeaves},
        {"dequeueSome, unbounded", 0, true, batch, batchLeaves},
        {"dequeueSome, bounded", 1000, true, batch, batchLeaves},
    };
}

// Queue lengths on either side of where a container's storage grows: the
// blocks of a deque, the doublings of a ring buffer.
const int kQueued[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129};

TEST(BQueueAllocationTest, AFailedAllocationAtAnyPointLeavesTheQueueWholeAndUsable) {
    if (!inEffect()) GTEST_SKIP() << "another operator new is in effect here (valgrind's)";
    for (const FailureCase& c : failureCases()) {
        for (const int queued : kQueued) {
            if (c.takes && queued == 0) continue;
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(queued) + " queued");
            int failures = 0;
            for (long n = 1;; ++n) {
                ASSERT_LT(n, 1000) << "the operation never stopped allocating";
                std::vector<int> left, taken;
                left.reserve(1000);
                taken.reserve(1000);
                const std::int64_t bytesBefore = liveBytes(), blocksBefore = liveBlocks();
                bool failed = false;
                {
                    BQueue<Boxed> queue = c.capacity ? BQueue<Boxed>(c.capacity) : BQueue<Boxed>();
                    for (int v = 1; v <= queued; ++v) queue.emplace(v);
                    std::vector<Boxed> values;
                    for (int v = 100; v < 100 + kRange; ++v) values.emplace_back(v);
                    std::vector<Boxed> out;
                    try {
                        const FailingAt failing(n);
                        c.run(queue, values, out);
                        failed = failing.failed();
                        if (failed) ADD_FAILURE() << "an allocation failed, and nothing said so";
                    } catch (const std::bad_alloc&) {
                        failed = true;
                    }
                    for (const int v : drainFromAnotherThread(queue)) left.push_back(v);
                    for (const Boxed& box : out) taken.push_back(box.value());
                    // Usable: a put and a take go through.
                    queue.emplace(7);
                    EXPECT_EQ(queue.dequeue().value(), 7);
                }
                EXPECT_TRUE(c.leaves(queued, left, taken, failed))
                    << (failed ? "failed at allocation " : "succeeded, with allocations: ") << n << "; left "
                    << ::testing::PrintToString(left) << ", taken " << ::testing::PrintToString(taken);
                EXPECT_EQ(Boxed::live, 0) << "values leaked or destroyed twice";
                EXPECT_EQ(liveBytes(), bytesBefore) << "memory leaked";
                EXPECT_EQ(liveBlocks(), blocksBefore) << "memory leaked";
                if (!failed) break;
                ++failures;
            }
            // The puts copy or build their values in; a batch take writes
            // into a vector that grows.
            EXPECT_GT(failures, 0) << "nothing ever failed";
        }
    }
}

// A value whose move may throw is copied out; a copy that cannot allocate
// keeps it at the front.
TEST(BQueueAllocationTest, AFailedAllocationInATakeKeepsTheFrontValue) {
    if (!inEffect()) GTEST_SKIP() << "another operator new is in effect here (valgrind's)";
    // clang-format off: a table, laid out by hand
    const std::function<std::optional<int>(BQueue<CopiedOut>&)> takes[] = {
        [](BQueue<CopiedOut>& queue) { return std::optional<int>(queue.dequeue().value()); },
        [](BQueue<CopiedOut>& queue) {
            const std::optional<CopiedOut> value = queue.tryDequeue();
            return value ? std::optional<int>(value->value()) : std::nullopt;
        },
        [](BQueue<CopiedOut>& queue) {
            for (const CopiedOut& value : queue.values()) return std::optional<int>(value.value());
            return std::optional<int>();
        },
    };
    // clang-format on
    for (const auto& take : takes) {
        for (long n = 1;; ++n) {
            ASSERT_LT(n, 100);
            std::optional<int> got;
            bool failed = false;
            std::vector<int> left;
            {
                BQueue<CopiedOut> queue;
                for (int v = 1; v <= 3; ++v) queue.emplace(v);
                try {
                    const FailingAt failing(n);
                    got = take(queue);
                } catch (const std::bad_alloc&) {
                    failed = true;
                }
                left = drainFromAnotherThread(queue);
            }
            EXPECT_EQ(CopiedOut::live, 0);
            if (failed) {
                EXPECT_EQ(left, upTo(3)) << "allocation " << n;
                continue;
            }
            EXPECT_EQ(got, 1);
            EXPECT_EQ(left, upTo(2, 2));
            EXPECT_GT(n, 1) << "the copy out never allocated";
            break;
        }
    }
}

// --- Memory after many values -------------------------------------------

constexpr std::uint64_t kMillion = 1000000;

// Bytes that the queue holds beyond what it held when it was made.
class Held {
public:
    Held() : start_(liveBytes()) {}
    std::int64_t now() const { return liveBytes() - start_; }

private:
    std::int64_t start_;
};

TEST(BQueueMemoryTest, AMillionValuesThroughAThousandAtATimeLeaveLittleHeld) {
    if (!inEffect()) GTEST_SKIP() << "another operator new is in effect here (valgrind's)";
    constexpr std::uint64_t kAtATime = 1000;
    std::int64_t held = 0, most = 0;
    {
        std::vector<std::uint64_t> out, in(kAtATime);
        out.reserve(kAtATime);
        BQueue<std::uint64_t> queue;
        const Held since;
        for (std::uint64_t v = 0; v < kMillion;) {
            for (std::uint64_t& value : in) value = v++;
            // One put of a thousand: one wake-up for them all, which costs
            // a call into the kernel on Windows (and Wine's server).
            queue.enqueueRange(in.begin(), in.end());
            most = std::max(most, since.now());
            out.clear();
            while (out.size() < kAtATime) (void)queue.tryDequeueSome(std::back_inserter(out), kAtATime);
        }
        held = since.now();
    }
    std::printf(
        "a million values through, a thousand at a time: the queue held at most %lld bytes, "
        "and %lld once drained\n",
        static_cast<long long>(most), static_cast<long long>(held));
    RecordProperty("bytesHeldOnceDrained", std::to_string(held));
    // A thousand 8-byte values take 8000 bytes; their storage, grown by
    // doubling or in blocks, and its bookkeeping, a few times that.
    EXPECT_LE(most, 64 * 1024);
    EXPECT_LE(held, 64 * 1024);
}

TEST(BQueueMemoryTest, DrainedAfterBurstsOfAMillionTheQueueHoldsNoMoreThanAtTheFirstPeak) {
    if (!inEffect()) GTEST_SKIP() << "another operator new is in effect here (valgrind's)";
    std::vector<std::uint64_t> out, in(4096);
    out.reserve(4096);
    BQueue<std::uint64_t> queue;
    const Held since;
    std::int64_t firstPeak = 0;
    std::vector<std::int64_t> heldAfter;
    heldAfter.reserve(3);
    for (int burst = 1; burst <= 3; ++burst) {
        // Puts of 4096 values at a time, for the same reason.
        for (std::uint64_t v = 0; v < kMillion;) {
            const auto count = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(in.size(), kMillion - v));
            for (std::ptrdiff_t i = 0; i < count; ++i) in[static_cast<std::size_t>(i)] = v++;
            queue.enqueueRange(in.begin(), in.begin() + count);
        }
        const std::int64_t peak = since.now();
        if (burst == 1) firstPeak = peak;
        while (queue.tryDequeueSome(std::back_inserter(out), 4096) > 0) out.clear();
        const std::int64_t held = since.now();
        std::printf("burst %d of a million values: the queue held %lld bytes, and %lld once drained\n", burst,
                    static_cast<long long>(peak), static_cast<long long>(held));
        heldAfter.push_back(held);
        // Room for the values themselves: at least 8 MB at the peak.
        EXPECT_GE(peak, static_cast<std::int64_t>(kMillion * sizeof(std::uint64_t)));
        EXPECT_LE(held, firstPeak) << "burst " << burst << " left more held than the first burst's peak";
    }
    // Recorded last, as a recorded property is itself an allocation.
    for (std::size_t i = 0; i < heldAfter.size(); ++i)
        RecordProperty("bytesHeldAfterBurst" + std::to_string(i + 1), std::to_string(heldAfter[i]));
}

}  // namespace
