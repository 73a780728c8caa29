/*
 * Formats a message once and sends the same text to standard error, behind a process-wide prefix,
 * and to the system log.
 */
#include "platform/netext/NetextLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/foundation/SystemLog.h"

namespace netext {

namespace {

std::mutex &prefixMutex() {
    static std::mutex m;
    return m;
}

std::string &prefix() {
    static std::string p = "netext";
    return p;
}

}  // namespace

void openNetextLog(const std::string &name, const std::string &tag) {
    {
        std::lock_guard lock(prefixMutex());
        prefix() = name;
    }
    if (!tag.empty()) foundation::openSystemLog(tag);
}

void netextLog(const char *level, const char *format, ...) {
    // Longer text is cut at 2047 bytes, as vsnprintf stays within the buffer and terminates it.
    char buffer[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::string name;
    {
        // Copied under the lock, so the output below runs without holding it.
        std::lock_guard lock(prefixMutex());
        name = prefix();
    }
    std::fprintf(stderr, "%s: %s\n", name.c_str(), buffer);
    foundation::writeSystemLog(level, buffer);
}

}  // namespace netext
