#pragma once
// In-process notifications: observers register for a name and/or a sender and are called when
// someone posts. Registration returns an ObserverToken that unregisters when it is destroyed.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Value.h"

namespace foundation {

// A posted notification. object identifies the sender by address only: observers compare it,
// never dereference it unless they know its type from the notification's name.
struct Notification {
    std::string name;
    const void *object = nullptr;
    Dictionary userInfo;
    // A shared object the poster hands to every observer by reference, so observers can compare
    // it by identity; observers that know the notification's name know its type.
    std::shared_ptr<const void> attachment = nullptr;
};

using NotificationHandler = std::function<void(const Notification &)>;

class NotificationCenter;

// Keeps one registration alive. Move-only; destroying or resetting it unregisters the observer.
// It may outlive its center. After reset() returns on a thread, that thread sees no further
// calls; a call already started on another thread may still be running.
class [[nodiscard]] ObserverToken {
public:
    ObserverToken() = default;
    ~ObserverToken();
    ObserverToken(ObserverToken &&o) noexcept;
    ObserverToken &operator=(ObserverToken &&o) noexcept;
    ObserverToken(const ObserverToken &) = delete;
    ObserverToken &operator=(const ObserverToken &) = delete;

    // Unregisters the observer now (nothing happens for an empty token).
    void reset();
    // True while the token holds a registration.
    bool isActive() const;

    struct Registration;

private:
    friend class NotificationCenter;
    explicit ObserverToken(std::shared_ptr<Registration> r) : r_(std::move(r)) {}
    std::shared_ptr<Registration> r_;
};

class NotificationCenter {
public:
    // The process-wide center. It lives until the process ends.
    static NotificationCenter &defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter &) = delete;
    NotificationCenter &operator=(const NotificationCenter &) = delete;

    // Registers handler for notifications named name (empty: every name) from object (nullptr:
    // any sender). With a valid queue the handler runs asynchronously on it; with a null queue
    // it runs synchronously on the posting thread.
    ObserverToken addObserver(std::string name, const void *object, DispatchQueue queue, NotificationHandler handler);
    // Same, delivered synchronously on the posting thread.
    ObserverToken addObserver(std::string name, const void *object, NotificationHandler handler);

    // Delivers to every matching observer before returning (queued observers get their block
    // submitted). Observers added or removed by a handler take effect from the next post.
    void post(const Notification &notification) const;
    void post(std::string name, const void *object = nullptr, Dictionary userInfo = {}) const;
    // Posts on the main thread: at once when already on it, else asynchronously on the main queue.
    void postOnMain(std::string name, const void *object = nullptr, Dictionary userInfo = {}) const;

    // Number of registered observers (tests and diagnostics).
    size_t observerCount() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace foundation
