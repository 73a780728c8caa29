#include "platform/foundation/ProcessParent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace foundation {

namespace {

// Field `number` (3 or later) of /proc/PID/stat as text, or empty. The name in field 2 is in
// parentheses and may itself hold spaces and parentheses, so fields are counted from the last
// ')'. Read with one read(): this runs for every intercepted flow.
std::string statField(pid_t pid, const std::string &procRoot, int number) {
    const std::string path = procRoot + "/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[4096];
    ssize_t n;
    do n = ::read(fd, buffer, sizeof buffer - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return {};
    buffer[n] = '\0';
    const char *close = std::strrchr(buffer, ')');
    if (!close) return {};
    const char *p = close + 1;
    for (int field = 3;; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0' || *p == '\n') return {};
        const char *end = p + std::strcspn(p, " \n");
        if (field == number) return std::string(p, end);
        p = end;
    }
}

}  // namespace

pid_t parentProcessID(pid_t pid, const std::string &procRoot) {
    const std::string text = statField(pid, procRoot, 4);
    long parent = std::strtol(text.c_str(), nullptr, 10);
    return parent > 0 ? pid_t(parent) : 0;
}

std::optional<std::uint64_t> processStartTime(pid_t pid, const std::string &procRoot) {
    const std::string text = statField(pid, procRoot, 22);
    if (text.empty()) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return std::uint64_t(value);
}

}  // namespace foundation
