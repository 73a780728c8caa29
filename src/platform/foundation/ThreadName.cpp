/*
 * Setting a name shortens it, hands it to pthreads and stores the same text in a thread-local,
 * which the getter returns without another system call.
 */
#include "platform/foundation/ThreadName.h"

#include <pthread.h>

#include <algorithm>
#include <optional>

namespace foundation {

namespace {

// The name the system shows for this thread, once known.
thread_local std::optional<std::string> t_name;

}  // namespace

void setCurrentThreadName(std::string_view name) {
    // Linux limits a name to 16 bytes including the terminator; pthread_setname_np rejects a
    // longer one outright.
    size_t n = std::min<size_t>(name.size(), 15);
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    std::string kept(name.substr(0, n));
    pthread_setname_np(pthread_self(), kept.c_str());
    t_name = std::move(kept);
}

const std::string &currentThreadName() {
    if (!t_name) {
        char name[64] = {};
        t_name = pthread_getname_np(pthread_self(), name, sizeof name) == 0 ? std::string(name) : std::string();
    }
    return *t_name;
}

}  // namespace foundation
