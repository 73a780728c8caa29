#pragma once
// The parent of a running process.

#include <sys/types.h>

#include <string>

namespace foundation {

// From the fourth field of /proc/PID/stat (counted after the name's closing parenthesis: a name
// may hold spaces and parentheses); 0 when unknown. procRoot stands for /proc.
pid_t parentProcessID(pid_t pid, const std::string &procRoot = "/proc");

}  // namespace foundation
