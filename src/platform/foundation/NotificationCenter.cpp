/*
 * Delivers posted notifications to registered handlers, either on the posting thread or through a
 * dispatch queue. A registration is shared between the center's list, the token given to the
 * caller and any delivery in progress, so it lives until the last of them lets go. One mutex
 * guards the list and the id counter, while the atomic active flag lets a token cancel deliveries
 * that have already left the list.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace foundation {

struct ObserverToken::Registration {
    std::uint64_t id = 0;
    std::string name;
    const void *object = nullptr;
    DispatchQueue queue;
    NotificationHandler handler;
    // Cleared when the token goes away; every delivery checks it right before the call, so a
    // handler whose token was destroyed after a post took its snapshot is not called.
    std::atomic<bool> active{true};
    // Weak, because State owns the registrations through observers and a strong pointer back would
    // keep both alive forever. It also lets a token notice that its center is gone.
    std::weak_ptr<NotificationCenter::State> center;

    bool matches(const Notification &n) const {
        return (name.empty() || name == n.name) && (object == nullptr || object == n.object);
    }
};

struct NotificationCenter::State {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<ObserverToken::Registration>> observers;
    std::uint64_t nextId = 1;

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex);
        auto it = std::find_if(observers.begin(), observers.end(), [id](const auto &r) { return r->id == id; });
        if (it != observers.end()) observers.erase(it);
    }

    // Matches are collected under the lock but handlers run after it is released. A handler may
    // add an observer or reset a token, and both take this same non-recursive mutex, so calling it
    // under the lock would deadlock.
    void post(const Notification &n) const {
        std::vector<std::shared_ptr<ObserverToken::Registration>> snapshot;
        {
            std::lock_guard lock(mutex);
            snapshot.reserve(observers.size());
            for (const auto &r : observers)
                if (r->matches(n)) snapshot.push_back(r);
        }
        for (const auto &r : snapshot) {
            if (!r->active.load()) continue;
            if (r->queue.valid()) {
                // The block holds its own copy of the notification and a share of the
                // registration, as both may be gone from the caller's side when it runs. Only the
                // address in object is copied, not what it points to.
                r->queue.async([r, n] {
                    if (r->active.load()) r->handler(n);
                });
            } else {
                r->handler(n);
            }
        }
    }
};

ObserverToken::~ObserverToken() { reset(); }

ObserverToken::ObserverToken(ObserverToken &&o) noexcept : r_(std::move(o.r_)) {}

ObserverToken &ObserverToken::operator=(ObserverToken &&o) noexcept {
    if (this != &o) {
        reset();
        r_ = std::move(o.r_);
    }
    return *this;
}

void ObserverToken::reset() {
    // Emptying r_ first makes a repeated or nested reset a no-op. The flag is cleared before the
    // removal, so a post that already holds a snapshot skips this observer.
    auto r = std::move(r_);
    if (!r) return;
    r->active.store(false);
    if (auto center = r->center.lock()) center->remove(r->id);
    // A handler that destroys its own token runs inside a copy of the registration held by the
    // post's snapshot, so the handler object stays alive until that call returns.
}

// Looks at the token alone, not at the registration's active flag, so it stays true after the
// center has been destroyed.
bool ObserverToken::isActive() const { return r_ != nullptr; }

NotificationCenter &NotificationCenter::defaultCenter() {
    // Never destroyed: observers held by other static objects may unregister during exit.
    static NotificationCenter *center = new NotificationCenter();
    return *center;
}

NotificationCenter::NotificationCenter() : state_(std::make_shared<State>()) {}

// The list is swapped out so that the registrations are released after the lock is, since
// destroying a handler may run destructors that reset other tokens of this center.
NotificationCenter::~NotificationCenter() {
    std::vector<std::shared_ptr<ObserverToken::Registration>> observers;
    {
        std::lock_guard lock(state_->mutex);
        observers.swap(state_->observers);
    }
    for (auto &r : observers) r->active.store(false);
}

ObserverToken NotificationCenter::addObserver(std::string name, const void *object, DispatchQueue queue,
                                              NotificationHandler handler) {
    auto r = std::make_shared<ObserverToken::Registration>();
    r->name = std::move(name);
    r->object = object;
    r->queue = std::move(queue);
    r->handler = std::move(handler);
    r->center = state_;
    {
        std::lock_guard lock(state_->mutex);
        r->id = state_->nextId++;
        // The list takes its share before r is moved into the token below. The id is drawn under
        // the same lock, so ids are unique and follow list order.
        state_->observers.push_back(r);
    }
    return ObserverToken(std::move(r));
}

ObserverToken NotificationCenter::addObserver(std::string name, const void *object, NotificationHandler handler) {
    // The default-constructed queue is the null queue that post tests with valid(), which selects
    // the synchronous path.
    return addObserver(std::move(name), object, DispatchQueue(), std::move(handler));
}

void NotificationCenter::post(const Notification &notification) const { state_->post(notification); }

void NotificationCenter::post(std::string name, const void *object, Dictionary userInfo) const {
    state_->post(Notification{std::move(name), object, std::move(userInfo)});
}

void NotificationCenter::postOnMain(std::string name, const void *object, Dictionary userInfo) const {
    Notification n{std::move(name), object, std::move(userInfo)};
    if (isMainThread()) {
        state_->post(n);
        return;
    }
    // Captures the shared state, not this, so the block stays valid if the center is destroyed
    // first; the destructor has then emptied the list and nothing is delivered.
    DispatchQueue::main().async([state = state_, n = std::move(n)] { state->post(n); });
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->observers.size();
}

}  // namespace foundation
