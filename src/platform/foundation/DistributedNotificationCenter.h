#pragma once
// Notifications between the processes of one user. Each observing process listens on its own
// Unix socket "dn-<pid>.sock" in the "distributed" folder of the runtime folder (0700 folder,
// 0600 sockets); a post connects to every other socket there and sends the notification.
// Receivers accept only peers of their own user (SO_PEERCRED) and deliver on the main queue.
// No daemon is involved; sockets of processes that died are removed by the next post.

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

namespace foundation {

struct DistributedNotification {
    std::string name;
    // The sender's identifying string (empty when none); it is carried as text, not as an object.
    std::string object;
    Dictionary userInfo;
    // The posting process, as the kernel reported it.
    pid_t senderPid = 0;
};

using DistributedNotificationHandler = std::function<void(const DistributedNotification &)>;

class DistributedNotificationCenter {
public:
    // The process-wide center. It lives until the process ends; its socket is removed at exit.
    static DistributedNotificationCenter &defaultCenter();

    // Registers handler for notifications named name (empty: every name) whose object equals
    // object (empty: any). Starts listening on first use; handlers run on the main thread.
    // A failure to listen is reported on standard error; the token is then still valid but
    // nothing arrives (startListening() tells why).
    ObserverToken addObserver(std::string name, std::string object, DistributedNotificationHandler handler);

    // Sends a notification to every other listening process of this user and to this
    // process's own observers (asynchronously, on the main queue). Returns how many other
    // processes it reached. userInfo must be a property-list dictionary; the encoded
    // notification may take at most kMaxMessageSize bytes.
    Expected<int> post(const std::string &name, const std::string &object = {}, const Dictionary &userInfo = {});

    // Opens this process's socket if it is not open yet.
    Expected<void> startListening();
    // Closes and removes this process's socket; observers stay registered and a later
    // startListening() (or addObserver) opens a new one, in the runtime folder of that time.
    void stopListening();
    bool isListening() const;
    // This process's socket, empty when not listening.
    std::string socketPath() const;
    // The folder holding every process's socket.
    static std::string socketFolder();

    static constexpr size_t kMaxMessageSize = 64 * 1024;

    struct State;

private:
    DistributedNotificationCenter();
    std::shared_ptr<State> state_;
};

}  // namespace foundation
