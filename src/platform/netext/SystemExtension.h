#pragma once
// System-extension requests: activation, deactivation and properties of an extension, answered
// by the broker from its registry of installed extensions. An activation installs the staged
// extension from lib/tallowgate/extensions/<identifier>/ with the version strings of its
// Info.plist. Delegate callbacks run on the request's queue.

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Error.h"

namespace netext {

inline constexpr const char *kSystemExtensionErrorDomain = "OSSystemExtensionErrorDomain";
enum SystemExtensionError : long {
    kSystemExtensionErrorUnknown = 1,
    kSystemExtensionErrorMissingEntitlement = 2,
    kSystemExtensionErrorUnsupportedParentBundleLocation = 3,
    kSystemExtensionErrorExtensionNotFound = 4,
    kSystemExtensionErrorExtensionMissingIdentifier = 5,
    kSystemExtensionErrorDuplicateExtensionIdentifer = 6,
    kSystemExtensionErrorUnknownExtensionCategory = 7,
    kSystemExtensionErrorCodeSignatureInvalid = 8,
    kSystemExtensionErrorValidationFailed = 9,
    kSystemExtensionErrorForbiddenBySystemPolicy = 10,
    kSystemExtensionErrorRequestCanceled = 11,
    kSystemExtensionErrorRequestSuperseded = 12,
    kSystemExtensionErrorAuthorizationRequired = 13,
};

enum class SystemExtensionReplacementAction : int { Cancel = 0, Replace = 1 };
enum class SystemExtensionRequestResult : int { Completed = 0, WillCompleteAfterReboot = 1 };

// One installed (or staged) extension as the registry describes it.
struct SystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleShortVersion;  // CFBundleShortVersionString
    std::string bundleVersion;       // CFBundleVersion
    bool isEnabled = false;
    bool isUninstalling = false;
    bool isAwaitingUserApproval = false;
};

class SystemExtensionRequest;

class SystemExtensionRequestDelegate {
public:
    virtual ~SystemExtensionRequestDelegate() = default;
    // An installed version exists that differs from the one to activate: replace it or cancel.
    virtual SystemExtensionReplacementAction actionForReplacingExtension(SystemExtensionRequest &request,
                                                                         const SystemExtensionProperties &existing,
                                                                         const SystemExtensionProperties &extension) = 0;
    // The request waits for the user's approval.
    virtual void requestNeedsUserApproval(SystemExtensionRequest &request) = 0;
    // The answer of a properties request: every installed record of the identifier.
    virtual void foundProperties(SystemExtensionRequest &request, const std::vector<SystemExtensionProperties> &properties) {}
    // The request completed.
    virtual void didFinishWithResult(SystemExtensionRequest &request, SystemExtensionRequestResult result) = 0;
    // The request failed (kSystemExtensionErrorDomain codes).
    virtual void didFailWithError(SystemExtensionRequest &request, const foundation::Error &error) = 0;
};

class SystemExtensionRequest : public std::enable_shared_from_this<SystemExtensionRequest> {
public:
    enum class Kind { Activation, Deactivation, Properties };
    static std::shared_ptr<SystemExtensionRequest> activationRequest(std::string identifier, foundation::DispatchQueue queue);
    static std::shared_ptr<SystemExtensionRequest> deactivationRequest(std::string identifier, foundation::DispatchQueue queue);
    static std::shared_ptr<SystemExtensionRequest> propertiesRequest(std::string identifier, foundation::DispatchQueue queue);

    const std::string &identifier() const { return identifier_; }
    Kind kind() const { return kind_; }
    const foundation::DispatchQueue &queue() const { return queue_; }
    // The delegate is held weakly.
    void setDelegate(std::weak_ptr<SystemExtensionRequestDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<SystemExtensionRequestDelegate> delegate() const { return delegate_.lock(); }

private:
    SystemExtensionRequest(Kind kind, std::string identifier, foundation::DispatchQueue queue)
        : kind_(kind), identifier_(std::move(identifier)), queue_(std::move(queue)) {}
    Kind kind_;
    std::string identifier_;
    foundation::DispatchQueue queue_;
    std::weak_ptr<SystemExtensionRequestDelegate> delegate_;
};

class SystemExtensionManager {
public:
    static SystemExtensionManager &shared();
    // Sends the request to the broker; the manager keeps it until its last callback.
    void submitRequest(std::shared_ptr<SystemExtensionRequest> request);
    // Stands in for the user approving the extension in the system's settings: every request
    // for identifier that waits for approval goes on.
    static foundation::Expected<void> approvePendingRequests(const std::string &identifier);
    // Whether the transparent proxy's extension intercepts the machine's traffic when it runs:
    // nullopt when it does (or when no broker can tell, as with an in-process host), else an
    // interception error (NetworkTypes.h) that says why not. Blocks for the broker's answer:
    // not on the main thread.
    static std::optional<foundation::Error> interceptionUnavailable();

private:
    SystemExtensionManager() = default;
};

}  // namespace netext
