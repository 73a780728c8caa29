#pragma once
// Where the application's managers, sessions and system-extension requests are answered: the
// broker by default, or a backend installed in its place (InProcessSystem, for unit tests).
// The request bodies are the broker's own ("loadAll", "load", "save", "remove", "startTunnel",
// "stopTunnel", "message"), so a backend answers exactly what the broker would.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/netext/NetworkTypes.h"

namespace netext {

class SystemExtensionRequest;

class ApplicationBackend {
public:
    using Reply = foundation::Expected<foundation::Dictionary>;
    virtual ~ApplicationBackend() = default;
    // A manager request ("loadAll", "load", "save", "remove"); completion may run on any thread.
    virtual void requestAsync(foundation::Dictionary body, std::function<void(Reply)> completion) = 0;
    // A session request answered at once ("startTunnel", "stopTunnel", "message").
    virtual Reply request(foundation::Dictionary body) = 0;
    // Takes a system-extension request; its delegate is called on the request's queue.
    virtual void submit(std::shared_ptr<SystemExtensionRequest> request) = 0;
    // The user approves every request for identifier that waits for approval.
    virtual foundation::Expected<void> approvePendingRequests(const std::string &identifier) = 0;
};

// Installs backend for the whole process; nullptr restores the broker.
void setApplicationBackend(std::shared_ptr<ApplicationBackend> backend);
// The installed backend, or nullptr when the broker answers.
std::shared_ptr<ApplicationBackend> applicationBackend();

// For backends: the sessions of manager identifier take status (announced on the main queue).
void deliverSessionStatus(const std::string &identifier, VPNStatus status, std::optional<foundation::Error> error = std::nullopt);
// For backends: the reply to the provider message sent with token ("message" body).
void deliverProviderReply(long token, std::optional<foundation::Data> data);

}  // namespace netext
