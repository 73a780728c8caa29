#pragma once
// Reading a whole file, and replacing a file's contents so that readers and crashes see either
// the old file or the whole new one.

#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace foundation {

// The POSIX error errnum about the file at path (carrying "NSFilePath"), as file operations report.
Error fileError(int errnum, const std::string &path);

// The whole contents of the file at path, bytes as stored (also files whose size the system
// doesn't report, such as those under /proc). A file that can't be opened or read is a POSIX
// error (ENOENT, EACCES, EISDIR, ...) carrying "NSFilePath".
Expected<std::string> readFile(const std::string &path);

// Writes bytes to a temporary file in path's folder, gives it mode (e.g. 0600, set before the
// file gets its name, so the contents are never readable under a wider mode), fsyncs it and
// renames it over path, then syncs the folder. On failure the temporary file is removed, path is
// untouched, and the error is a POSIX error carrying "NSFilePath".
Expected<void> writeFileAtomically(const std::string &path, const Data &bytes, int mode = 0644);
Expected<void> writeFileAtomically(const std::string &path, std::string_view bytes, int mode = 0644);

}  // namespace foundation
