#pragma once
// The hand-over of a question from a transport's worker to the user on the main thread: a key
// passphrase, a keyboard-interactive challenge, a security-key PIN, the SFTP password.
//
// The worker creates a request and posts QMSSSHAuthenticationPromptNotification on the main
// queue (object: the request's address; fromNotification() gives the request itself while it
// lives). The answering side, on the main thread, skips a request that is already cancelled,
// shows connectionContext(), serverName(), instruction() and one field per prompt (a secret
// field when "echo" is false), installs a cancellation handler that closes its prompt, and then
// calls respondWithValues() with one text per prompt in order, or cancel() when the user
// dismisses the prompt. The worker waits with a deadline and a stop test, waking at least every
// 100 ms.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

// Posted on the main queue through the default centre when a request needs an answer; the
// object is the request, there is no user info.
inline constexpr const char *QMSSSHAuthenticationPromptNotification = "QMSSSHAuthenticationPromptNotification";
// Keys of a prompt dictionary: the label (text) and whether the typed value may be shown (bool).
inline constexpr const char *QMSSSHAuthenticationPromptTextKey = "text";
inline constexpr const char *QMSSSHAuthenticationPromptEchoKey = "echo";

class QMSSSHAuthenticationRequest : public std::enable_shared_from_this<QMSSSHAuthenticationRequest> {
public:
    using Responses = std::vector<std::string>;

    // A request with an empty connection context.
    static std::shared_ptr<QMSSSHAuthenticationRequest> create(std::string serverName, std::string instruction,
                                                               foundation::Array prompts);
    // A request showing connectionContext (which connection, and which jump host, asks).
    static std::shared_ptr<QMSSSHAuthenticationRequest> create(std::string connectionContext, std::string serverName,
                                                               std::string instruction, foundation::Array prompts);
    // The request a prompt notification names, while it is still alive; null otherwise.
    static std::shared_ptr<QMSSSHAuthenticationRequest> fromNotification(const foundation::Notification &notification);
    ~QMSSSHAuthenticationRequest();
    QMSSSHAuthenticationRequest(const QMSSSHAuthenticationRequest &) = delete;
    QMSSSHAuthenticationRequest &operator=(const QMSSSHAuthenticationRequest &) = delete;

    // Stores the answer and wakes the worker; ignored when cancelled, already answered, or the
    // number of values differs from the number of prompts.
    void respondWithValues(const Responses &values);
    // Marks the request cancelled and wakes the worker; the installed cancellation handler (if
    // any) then runs once, asynchronously on the main queue. Ignored when cancelled or answered.
    void cancel();
    // Keeps handler to be run on cancel; false (not kept) when already cancelled or answered.
    bool installCancellationHandler(std::function<void()> handler);
    // Waits for the answer until deadline (seconds of the process clock's uptime) or until
    // shouldStop answers true, testing every 100 ms; a wait that ends without an answer cancels
    // the request (closing the prompt), setting isTimedOut() when the deadline passed. Returns
    // the answer, or nullopt when cancelled.
    std::optional<Responses> waitForResponseUntil(double deadline, const std::function<bool()> &shouldStop);

    bool isCancelled() const { return cancelled_.load(); }
    bool isTimedOut() const { return timedOut_.load(); }
    const std::string &connectionContext() const { return connectionContext_; }
    const std::string &serverName() const { return serverName_; }
    const std::string &instruction() const { return instruction_; }
    // One dictionary per answer field: "text" (string) and "echo" (bool).
    const foundation::Array &prompts() const { return prompts_; }
    // The answer, once given.
    std::optional<Responses> responseValues() const;

private:
    QMSSSHAuthenticationRequest(std::string connectionContext, std::string serverName, std::string instruction,
                                foundation::Array prompts);

    std::atomic<bool> cancelled_{false};
    std::atomic<bool> timedOut_{false};
    const std::string connectionContext_;
    const std::string serverName_;
    const std::string instruction_;
    const foundation::Array prompts_;
    foundation::DispatchSemaphore responseSemaphore_{0};
    mutable std::mutex mutex_;
    std::optional<Responses> responseValues_;
    std::function<void()> cancellationHandler_;
};
