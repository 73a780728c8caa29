#pragma once
// The calling thread's name, kept per thread so that a frequent reader (the log) asks the system
// once instead of once per call.

#include <string>
#include <string_view>

namespace foundation {

// Names the calling thread: the system keeps the first 15 bytes, cut at a character boundary.
// A thread that renames itself should use this rather than pthread_setname_np, which
// currentThreadName would not see once it has read the name.
void setCurrentThreadName(std::string_view name);

// The calling thread's name as the system shows it (at most 15 bytes). Read from the system on
// the thread's first call unless the thread was named through setCurrentThreadName.
const std::string &currentThreadName();

}  // namespace foundation
