/*
 * Checks that text written through SyncOutput by several threads comes out unmixed and flushed,
 * and that the lock behind it is shared and re-entrant. The parameterised cases let 2, 4 or 8
 * threads write into one string stream, join them, then take the text apart to find a piece out of
 * place. The other cases follow a chain, a flush or a failed write, mostly with a second thread
 * that shows whether the lock is held or free.
 */
#include <mpd/threads/SyncOutput.h>

#include <mpd/platform/TestSeams.h>

#include <Eventually.h>
#include <OnAnotherThread.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace mpd;

using testing_support::eventually;
using testing_support::holdsFor;
using testing_support::onAnotherThread;

namespace {

// Returns after every thread has been joined, so body may refer to the caller's locals, and the
// caller may then read the shared text without the lock.
void runOnThreads(int count, const std::function<void(int)>& body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
    for (auto& thread : threads) thread.join();
}

class ConcurrentOutputTest : public ::testing::TestWithParam<int> {
protected:
    std::ostringstream text;
    SyncOutput out{text};
};

// Chains of five pieces, "<", thread, ":", round, ">", must come out whole.
TEST_P(ConcurrentOutputTest, LockedChainsOfSeveralThreadsNeverInterleave) {
    constexpr int kRounds = 300;
    const int threads = GetParam();
    runOnThreads(threads, [&](int t) {
        const std::string name = std::to_string(t);
        for (int round = 0; round < kRounds; ++round)
            out << lock << "<" << name << ":" << std::to_string(round) << ">" << unlock;
    });

    std::istringstream in(text.str());
    std::vector<int> nextRound(threads, 0);
    char open = 0, colon = 0, close = 0;
    int thread = 0, round = 0;
    int chains = 0;
    // Reads "<3:17>" as '<', 3, ':', 17, '>'. The end of the text stops the loop with eof set; a
    // bracket where a number belongs stops it without, which the check after the loop tells apart.
    while (in >> open >> thread >> colon >> round >> close) {
        ASSERT_EQ(open, '<');
        ASSERT_EQ(colon, ':');
        ASSERT_EQ(close, '>');
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, threads);
        // Safe as an index after the two range checks. Each thread's rounds must count 0, 1, 2 and
        // so on, so a lost or repeated chain shows too.
        ASSERT_EQ(round, nextRound[thread]++) << "chain of thread " << thread;
        ++chains;
    }
    EXPECT_TRUE(in.eof()) << "broken chain near offset " << in.tellg();
    EXPECT_EQ(chains, threads * kRounds);
}

TEST_P(ConcurrentOutputTest, SingleInsertionsOfSeveralThreadsComeOutWhole) {
    constexpr int kRounds = 300;
    constexpr std::size_t kLength = 64;
    const int threads = GetParam();
    runOnThreads(threads, [&](int t) {
        const std::string piece(kLength, static_cast<char>('a' + t));
        for (int round = 0; round < kRounds; ++round) out << piece;
    });

    const std::string written = text.str();
    ASSERT_EQ(written.size(), kLength * kRounds * threads);
    // Pieces written whole start at multiples of 64, so each slice must be one letter repeated.
    for (std::size_t at = 0; at < written.size(); at += kLength)
        ASSERT_EQ(written.substr(at, kLength), std::string(kLength, written[at])) << "at " << at;
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, ConcurrentOutputTest, ::testing::Values(2, 4, 8));

TEST(SyncOutputTest, AChainOnOneThreadReentersTheLockItHolds) {
    std::ostringstream text;
    SyncOutput out(text);
    // The thread's hold on the section goes to 1 at lock, to 2 and back within each insertion, and
    // to 0 at unlock.
    out << lock << "x" << std::string("y") << unlock;  // would block if not re-entrant
    // Free again: another thread gets through.
    onAnotherThread([&] { out << "z"; });
    EXPECT_EQ(text.str(), "xyz");
}

TEST(SyncOutputTest, AnOpenChainKeepsOtherThreadsOutUntilUnlock) {
    std::ostringstream text;
    SyncOutput out(text);
    std::atomic<bool> otherDone{false};

    out << lock << "a";
    std::thread other([&] {
        out << "b";
        otherDone = true;
    });
    EXPECT_TRUE(holdsFor([&] { return !otherDone; }));
    out << "c" << unlock;
    other.join();
    EXPECT_EQ(text.str(), "acb");
}

// Records the text it holds at every flush.
class FlushRecorder : public std::stringbuf {
public:
    std::vector<std::string> flushes;

protected:
    int sync() override {
        // flush() on the stream ends up here. str() is all the text so far, so the entries grow:
        // "one", then "one two".
        flushes.push_back(str());
        return 0;
    }
};

TEST(SyncOutputTest, EveryInsertionIsFlushedAtOnce) {
    FlushRecorder recorder;
    std::ostream stream(&recorder);
    SyncOutput out(stream);
    out << "one" << std::string(" two");
    out << lock << " three" << unlock;
    EXPECT_EQ(recorder.flushes, (std::vector<std::string>{"one", "one two", "one two three"}));
}

// A device that is always full.
class FullBuffer : public std::streambuf {
protected:
    // With no put area set, each character written comes here, and the eof returned makes the
    // stream set badbit.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(SyncOutputTest, AFailedWriteOnlySetsTheStreamsFlags) {
    FullBuffer full;
    std::ostream broken(&full);
    SyncOutput out(broken);
    out << "lost";
    EXPECT_TRUE(broken.bad());
    onAnotherThread([&] { out << "lost too"; });  // lock was released
}

TEST(StaticLockTest, OnlySyncOutLivesOutsideTheseTestsAndSectionOutlivesManipulators) {
    const auto sections = platform::seams::liveCriticalSections();
    EXPECT_EQ(StaticLock::instanceCount(), 1) << "syncOut, from static initialisation";
    {
        StaticLock another;
        EXPECT_EQ(StaticLock::instanceCount(), 2);
    }
    EXPECT_EQ(StaticLock::instanceCount(), 1);

    // The count goes from 1 to 2 and back for each manipulator; it does not reach 0, so the
    // section stays.
    syncOut << lock << unlock;  // each manipulator's own StaticLock comes and goes
    EXPECT_EQ(StaticLock::instanceCount(), 1);
    EXPECT_EQ(platform::seams::liveCriticalSections(), sections)
        << "the section is neither created nor deleted while syncOut lives";

    // Still a working lock, shared by all objects: one holds it, another waits.
    StaticLock holder;
    holder.lock();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        StaticLock mine;
        mine.lock();
        entered = true;
        mine.unlock();
    });
    EXPECT_TRUE(holdsFor([&] { return !entered; }));
    holder.unlock();
    other.join();
    EXPECT_TRUE(entered);
}

}  // namespace
