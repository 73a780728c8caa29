#pragma once
// Polls a condition that other threads make true, every millisecond for at most timeoutSeconds
// of real time.

#include <functional>

#include "support/WaitFor.h"

namespace foundation::testing {

inline bool waitFor(const std::function<bool()> &pred, double timeoutSeconds = 5) { return testsupport::waitFor(pred, timeoutSeconds, 0.001); }

}  // namespace foundation::testing
