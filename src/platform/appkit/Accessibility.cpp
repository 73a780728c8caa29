/*
 * Keeps one process-wide flag; a change is stored before the notification is posted, so an
 * observer asking for the value finds it updated.
 */
#include "platform/appkit/Accessibility.h"

#include <atomic>

#include "platform/foundation/NotificationCenter.h"

namespace appkit {

namespace {
std::atomic<bool> gReduceMotion{false};
}

bool Accessibility::shouldReduceMotion() { return gReduceMotion.load(); }

void Accessibility::setShouldReduceMotion(bool reduce) {
    if (gReduceMotion.exchange(reduce) == reduce) return;
    foundation::NotificationCenter::defaultCenter().post(kAccessibilityDisplayOptionsDidChangeNotification);
}

}  // namespace appkit
