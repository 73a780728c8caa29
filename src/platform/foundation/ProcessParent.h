#pragma once
// The parent of a running process.

#include <sys/types.h>

namespace foundation {

// From the fourth field of /proc/PID/stat (counted after the name's closing parenthesis: a name
// may hold spaces and parentheses); 0 when unknown.
pid_t parentProcessID(pid_t pid);

}  // namespace foundation
