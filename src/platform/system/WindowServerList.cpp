/*
 * Keeps one process-wide window source behind a mutex, with a default that reports no windows.
 */
#include "platform/system/WindowServerList.h"

#include <mutex>

namespace sys {

std::vector<WindowServerEntry> WindowServerList::onScreenWindows(bool) const { return {}; }

namespace {
std::mutex &sharedMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<WindowServerList> &sharedSlot() {
    static std::shared_ptr<WindowServerList> list;
    return list;
}
}  // namespace

std::shared_ptr<WindowServerList> WindowServerList::shared() {
    std::lock_guard lock(sharedMutex());
    // Created on first use and again after setShared(nullptr); callers holding the earlier source
    // keep it alive.
    if (!sharedSlot()) sharedSlot() = std::make_shared<WindowServerList>();
    return sharedSlot();
}

void WindowServerList::setShared(std::shared_ptr<WindowServerList> list) {
    std::lock_guard lock(sharedMutex());
    sharedSlot() = std::move(list);
}

}  // namespace sys
