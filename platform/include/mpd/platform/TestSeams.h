// Seams through which tests make the platform fail or show what it does.
//
// Both backends honour them. They are process-wide: a test that sets one
// clears it again before it ends. Any thread may call these functions.
#pragma once

#include <cstdint>

namespace mpd::platform::seams {

enum class Call { createEvent, beginThread, waitForEvent };

// The next call of that kind fails as the kernel call would. createEvent
// and beginThread create nothing and return a null handle. waitForEvent: the
// next waitForEvent, or waitForEventFor with a limit above zero, whose wait
// reaches the kernel (on the POSIX backend, one that finds no signal
// pending) has that kernel call fail, which ends the process with a message
// (Platform.h, Failure). Calls add up: failNext twice fails the next two
// calls. With succeeding, that many calls succeed before the failure (set it
// while no failure of that kind is pending).
void failNext(Call call, int succeeding = 0) noexcept;

// Critical sections initialised and not yet deleted, in the whole process.
std::int32_t liveCriticalSections() noexcept;

// A hook that waitForEvent and waitForEventFor run on the waiting thread just
// before the wait begins, after the caller has done everything it does before
// waiting; not for a null event, on which no wait begins. Null removes it.
// Set or remove it only while no thread can be in waitForEvent.
using WaitHook = void (*)(void* context);
void setBeforeEventWait(WaitHook hook, void* context) noexcept;

// Whether this build ends the process on the misuse that Platform.h lists:
// true on the POSIX backend built with MPD_PLATFORM_CHECKS, false otherwise.
bool catchesMisuse() noexcept;

}  // namespace mpd::platform::seams
