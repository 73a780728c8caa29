#pragma once
// What the application shell uses of the proxy service: its state for the status-menu entry and
// the actions the entry, the launch sequence and termination start. All calls happen on the main
// thread and completions run there. The application installs the real service; until then the
// default stand-in reports an unknown, stopped proxy.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

// The name the proxy service posts (on the main thread, object the service) whenever its
// running, checking, extension or status state changes.
inline constexpr const char *QMSShellProxyServiceDidChangeNotification = "QMSProxyServiceDidChangeNotification";

// 0 unknown, 1 not installed, 2 installed but not enabled, 3 enabled.
using ProxyExtensionState = long;

class QMSProxyServiceInterface {
public:
    using ErrorCompletion = std::function<void(std::optional<foundation::Error>)>;
    using ExtensionStateCompletion = std::function<void(ProxyExtensionState, std::optional<foundation::Error>)>;

    virtual ~QMSProxyServiceInterface() = default;

    virtual void refreshStatus() = 0;
    virtual void refreshExtensionStateWithCompletion(ExtensionStateCompletion completion) = 0;

    virtual bool isRunning() const = 0;
    virtual bool isReinitializing() const = 0;
    virtual bool isCheckingExtensionState() const = 0;
    virtual bool extensionVersionMismatch() const = 0;
    virtual ProxyExtensionState extensionState() const = 0;
    virtual std::optional<std::string> installedExtensionVersion() const = 0;
    virtual std::optional<std::string> installedExtensionBuild() const = 0;
    virtual std::optional<std::string> bundledExtensionVersion() const = 0;
    virtual std::optional<std::string> bundledExtensionBuild() const = 0;
    virtual std::string statusText() const = 0;
    // Why the proxy cannot intercept the machine's traffic or last ended on its own (empty: nothing to say).
    virtual std::string proxyNotice() const { return {}; }

    virtual void stopWithCompletion(ErrorCompletion completion) = 0;
    virtual void initializeExtensionWithCompletion(ErrorCompletion completion) = 0;
    virtual void reinitializeExtensionWithCompletion(ErrorCompletion completion) = 0;
    virtual void startWithCompletion(ErrorCompletion completion) = 0;
    virtual void restorePreviousRunningStateWithCompletion(ErrorCompletion completion) = 0;
    virtual void shutdownForApplicationTerminationWithCompletion(ErrorCompletion completion) = 0;

    // The process's service: the one installed, else the default stand-in.
    static std::shared_ptr<QMSProxyServiceInterface> shared();
    // Installs service (nullptr: back to the stand-in).
    static void setShared(std::shared_ptr<QMSProxyServiceInterface> service);
};

// The stand-in: state unknown, never running or checking. The termination shutdown completes at
// once without error; every other action completes at once with an error.
class QMSDefaultProxyService : public QMSProxyServiceInterface {
public:
    void refreshStatus() override {}
    void refreshExtensionStateWithCompletion(ExtensionStateCompletion completion) override;
    bool isRunning() const override { return false; }
    bool isReinitializing() const override { return false; }
    bool isCheckingExtensionState() const override { return false; }
    bool extensionVersionMismatch() const override { return false; }
    ProxyExtensionState extensionState() const override { return 0; }
    std::optional<std::string> installedExtensionVersion() const override { return std::nullopt; }
    std::optional<std::string> installedExtensionBuild() const override { return std::nullopt; }
    std::optional<std::string> bundledExtensionVersion() const override { return std::nullopt; }
    std::optional<std::string> bundledExtensionBuild() const override { return std::nullopt; }
    std::string statusText() const override;
    void stopWithCompletion(ErrorCompletion completion) override;
    void initializeExtensionWithCompletion(ErrorCompletion completion) override;
    void reinitializeExtensionWithCompletion(ErrorCompletion completion) override;
    void startWithCompletion(ErrorCompletion completion) override;
    void restorePreviousRunningStateWithCompletion(ErrorCompletion completion) override;
    void shutdownForApplicationTerminationWithCompletion(ErrorCompletion completion) override;

    // The error the unavailable actions complete with.
    static foundation::Error unavailableError();
};
