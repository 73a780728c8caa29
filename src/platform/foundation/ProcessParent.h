#pragma once
// Facts of a running process from /proc/PID/stat: its parent and its start time.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace foundation {

// From the fourth field of /proc/PID/stat (counted after the name's closing parenthesis: a name
// may hold spaces and parentheses); 0 when unknown. procRoot stands for /proc.
pid_t parentProcessID(pid_t pid, const std::string &procRoot = "/proc");

// The 22nd field (starttime, clock ticks after boot), which tells a process apart from a later
// one that reuses its pid; nullopt when the process is gone or the file has no such field.
std::optional<std::uint64_t> processStartTime(pid_t pid, const std::string &procRoot = "/proc");

}  // namespace foundation
