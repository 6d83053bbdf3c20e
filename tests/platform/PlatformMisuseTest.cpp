// Misuse of critical sections and events, which the POSIX backend catches when
// built with MPD_PLATFORM_CHECKS: each case must end the process with a
// message that names what was done wrong. Skipped where misuse is not caught.
#include <mpd/platform/Platform.h>
#include <mpd/platform/TestSeams.h>

#include <Eventually.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>

using namespace mpd;

using testing_support::eventually;

namespace {

// Another thread, which enters the section and holds it until destroyed.
class HeldElsewhere {
public:
    explicit HeldElsewhere(platform::CriticalSection& section)
        : thread_([this, &section] {
              platform::enterCriticalSection(section);
              holds_ = true;
              while (!letGo_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              platform::leaveCriticalSection(section);
          }) {
        eventually([&] { return holds_.load(); });
    }
    ~HeldElsewhere() {
        letGo_ = true;
        thread_.join();
    }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;

private:
    std::atomic<bool> holds_{false};
    std::atomic<bool> letGo_{false};
    std::thread thread_;
};

void leaveWithoutEntering() {
    platform::CriticalSection section;
    platform::initializeCriticalSection(section);
    platform::leaveCriticalSection(section);
}

void leaveOnceMoreThanEntered() {
    platform::CriticalSection section;
    platform::initializeCriticalSection(section);
    platform::enterCriticalSection(section);
    platform::enterCriticalSection(section);
    platform::leaveCriticalSection(section);
    platform::leaveCriticalSection(section);
    platform::leaveCriticalSection(section);
}

void leaveWhatAnotherThreadHolds() {
    platform::CriticalSection section;
    platform::initializeCriticalSection(section);
    HeldElsewhere other(section);
    platform::leaveCriticalSection(section);
}

void deleteWhileHoldingIt() {
    platform::CriticalSection section;
    platform::initializeCriticalSection(section);
    platform::enterCriticalSection(section);
    platform::deleteCriticalSection(section);
}

void deleteWhatAnotherThreadHolds() {
    platform::CriticalSection section;
    platform::initializeCriticalSection(section);
    HeldElsewhere other(section);
    platform::deleteCriticalSection(section);
}

// Closes the event once another thread has begun to wait on it: the wait
// hook runs inside the wait call, on the waiting thread.
template <bool timed>
void closeWhileAThreadWaits() {
    platform::Event event = platform::createEvent(false);
    std::atomic<bool> waiting{false};
    platform::seams::setBeforeEventWait([](void* raw) { static_cast<std::atomic<bool>*>(raw)->store(true); },
                                        &waiting);
    std::thread waiter([event] {
        if (timed)
            platform::waitForEventFor(event, platform::kLongestEventWait);
        else
            platform::waitForEvent(event);
    });
    eventually([&] { return waiting.load(); });
    platform::closeEvent(event);
    // Only when the close was let through: end without waiting for the waiter.
    platform::seams::setBeforeEventWait(nullptr, nullptr);
    waiter.detach();
}

struct Misuse {
    const char* name;
    void (*commit)();
    const char* message;
};

void PrintTo(const Misuse& misuse, std::ostream* out) { *out << misuse.name; }

class MisuseTest : public ::testing::TestWithParam<Misuse> {
protected:
    void SetUp() override {
        if (!platform::seams::catchesMisuse())
            GTEST_SKIP() << "misuse is not caught in this build (Win32 backend, or MPD_PLATFORM_CHECKS off)";
        // The misuse is committed with threads about, so the child process
        // starts afresh rather than as a fork of this one.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_P(MisuseTest, EndsTheProcessNamingIt) { EXPECT_DEATH(GetParam().commit(), GetParam().message); }

constexpr const char* kNotHeld = "leaveCriticalSection: the calling thread does not hold the critical section";
constexpr const char* kHeld = "deleteCriticalSection: the critical section is held";
constexpr const char* kWaitedOn = "closeEvent: a thread is waiting on the event";

INSTANTIATE_TEST_SUITE_P(
    Checks, MisuseTest,
    ::testing::Values(Misuse{"LeaveWithoutEntering", &leaveWithoutEntering, kNotHeld},
                      Misuse{"LeaveOnceMoreThanEntered", &leaveOnceMoreThanEntered, kNotHeld},
                      Misuse{"LeaveWhatAnotherThreadHolds", &leaveWhatAnotherThreadHolds, kNotHeld},
                      Misuse{"DeleteWhileHoldingIt", &deleteWhileHoldingIt, kHeld},
                      Misuse{"DeleteWhatAnotherThreadHolds", &deleteWhatAnotherThreadHolds, kHeld},
                      Misuse{"CloseWhileAThreadWaits", &closeWhileAThreadWaits<false>, kWaitedOn},
                      Misuse{"CloseWhileAThreadWaitsWithALimit", &closeWhileAThreadWaits<true>, kWaitedOn}),
    [](const ::testing::TestParamInfo<Misuse>& info) { return std::string(info.param.name); });

}  // namespace
