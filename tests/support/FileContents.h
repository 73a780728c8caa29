#pragma once
// Reading a file a test wrote or made a program write.

#include <string>

#include "platform/foundation/FileWriting.h"

namespace testsupport {

// The whole file at path; "" when it can't be read, so a test compares it with what it expects.
inline std::string readFile(const std::string &path) { return foundation::readFile(path).valueOr(""); }

}  // namespace testsupport
