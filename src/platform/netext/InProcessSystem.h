#pragma once
// The application side of the network extension answered inside the process, for unit tests of
// code that drives managers, sessions, the DNS proxy manager and system-extension requests. A
// test installs it, seeds records and installed extensions, and scripts what the system does:
// session statuses, failing operations, completions held until the test releases them, and the
// answers of system-extension requests (result, error, user approval, no answer at all).
//
// Operation names used by failNext/hold/operations(): "loadAll", "load", "save", "remove"
// (transparent proxy managers), "loadDNS", "saveDNS" (the DNS proxy manager), "startTunnel",
// "stopTunnel", "message", and "properties", "activate", "deactivate" for extension requests.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/ApplicationBackend.h"
#include "platform/netext/SystemExtension.h"

namespace netext {

class InProcessSystem : public ApplicationBackend, public std::enable_shared_from_this<InProcessSystem> {
public:
    // A new backend, installed for the process until uninstall() or the next install.
    static std::shared_ptr<InProcessSystem> install();
    // Restores the broker (only when this backend is still the installed one).
    void uninstall();

    // ---- Manager records
    // Adds a saved transparent proxy manager; returns its identifier.
    std::string addTransparentProxyManager(const TunnelProviderProtocol &protocol, bool enabled, VPNStatus status,
                                           const std::string &description = {});
    // Sets a manager's session status and announces it to its sessions (with why it ended,
    // as the broker says it).
    void setStatus(const std::string &identifier, VPNStatus status, std::optional<foundation::Error> error = std::nullopt);
    VPNStatus status(const std::string &identifier) const;
    // The stored record of a manager ({identifier, kind, localizedDescription, enabled, protocol}).
    std::optional<foundation::Dictionary> record(const std::string &identifier) const;
    // Every transparent proxy manager record, in order of creation.
    std::vector<foundation::Dictionary> transparentProxyRecords() const;
    // The DNS proxy manager's record (saved or seeded).
    void setDNSProxyRecord(std::optional<TunnelProviderProtocol> protocol, bool enabled);
    std::optional<foundation::Dictionary> dnsProxyRecord() const;
    // The session status a started tunnel reaches (Connected by default; Connecting stays there).
    void setStatusAfterStart(VPNStatus status);
    // The options of the latest tunnel start.
    std::optional<foundation::Dictionary> lastStartOptions() const;
    // The reply of the provider to a message (nothing: no data).
    void setMessageResponder(std::function<std::optional<foundation::Data>(const foundation::Data &)> responder);

    // ---- Scripting
    // The next call of op fails with error.
    void failNext(const std::string &op, foundation::Error error);
    // While held, calls of op are not answered until releaseHeld(op). A held "message" is
    // sent (and seen by the responder) at once; its reply waits.
    void hold(const std::string &op, bool held = true);
    size_t heldCount(const std::string &op) const;
    // Answers the held calls of op now (in order) and stops holding it.
    void releaseHeld(const std::string &op);
    // Every operation in call order (see above); a manager save is "save" or "saveDNS".
    std::vector<std::string> operations() const;
    void clearOperations();

    // ---- System extensions
    // The registry's records of installed extensions.
    void setInstalledExtensions(std::vector<SystemExtensionProperties> extensions);
    std::vector<SystemExtensionProperties> installedExtensions() const;
    // How the next activation or deactivation requests end.
    struct RequestScript {
        enum class Answer { Finish, Fail, Hold };
        Answer answer = Answer::Finish;
        SystemExtensionRequestResult result = SystemExtensionRequestResult::Completed;
        foundation::Error error;         // for Fail
        bool needsApproval = false;      // wait for approvePendingRequests before answering
    };
    void setActivationScript(RequestScript script);
    void setDeactivationScript(RequestScript script);
    // How properties requests end: the installed records (Finish), error (Fail), or no answer (Hold).
    void setPropertiesScript(RequestScript script);
    // Requests submitted so far, by kind.
    size_t submittedCount(SystemExtensionRequest::Kind kind) const;
    // Answers a held properties request now with the installed records (a late answer).
    void answerHeldProperties();
    // The version strings an activation installs (default "1.0"/"1").
    void setActivatedVersion(std::string shortVersion, std::string version);

    // ApplicationBackend
    void requestAsync(foundation::Dictionary body, std::function<void(Reply)> completion) override;
    Reply request(foundation::Dictionary body) override;
    void submit(std::shared_ptr<SystemExtensionRequest> request) override;
    foundation::Expected<void> approvePendingRequests(const std::string &identifier) override;

private:
    InProcessSystem() = default;
    // Computes the reply of body now (under the lock).
    Reply answer(const foundation::Dictionary &body, std::string *op);
    std::string operationName(const foundation::Dictionary &body) const;
    std::optional<foundation::Error> takeFailure(const std::string &op);
    void answerExtensionRequest(const std::shared_ptr<SystemExtensionRequest> &request, const RequestScript &script);
    foundation::Dictionary publicRecord(const foundation::Dictionary &record) const;

    mutable std::mutex mutex_;
    std::vector<foundation::Dictionary> records_;  // transparent proxy and DNS proxy records
    std::map<std::string, VPNStatus> statuses_;
    VPNStatus statusAfterStart_ = VPNStatus::Connected;
    std::optional<foundation::Dictionary> lastStartOptions_;
    std::function<std::optional<foundation::Data>(const foundation::Data &)> responder_;
    std::map<std::string, std::deque<foundation::Error>> failures_;
    std::map<std::string, bool> held_;
    std::map<std::string, std::vector<std::function<void()>>> heldCalls_;
    std::vector<std::string> operations_;
    long nextIdentifier_ = 0;

    std::vector<SystemExtensionProperties> installed_;
    RequestScript activation_, deactivation_, properties_;
    std::map<SystemExtensionRequest::Kind, size_t> submitted_;
    std::vector<std::pair<std::shared_ptr<SystemExtensionRequest>, RequestScript>> awaitingApproval_;
    std::vector<std::shared_ptr<SystemExtensionRequest>> heldProperties_;
    std::string activatedShortVersion_ = "1.0";
    std::string activatedVersion_ = "1";
};

}  // namespace netext
