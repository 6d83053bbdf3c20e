// What the backends call so that the seams of TestSeams.h take effect.
#pragma once

#include <mpd/platform/TestSeams.h>

namespace mpd::platform::seams::detail {

// True when a failure of this call was asked for; that request is used up.
bool takeFailure(Call call) noexcept;

void criticalSectionInitialized() noexcept;
void criticalSectionDeleted() noexcept;

void beforeEventWait() noexcept;

}  // namespace mpd::platform::seams::detail
