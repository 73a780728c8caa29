#pragma once
// The proxy servers pane under test: a temp home with the application-group container and the
// real document store, an in-memory keychain, a proxy service double installed before any pane
// exists, a connection tree behind a connection controller double, and a host window.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/QMSConnections.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/netext/BrokerClient.h"
#include "platform/security/Keychain.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxypanes/QMSProxyViewController.h"
#include "proxyservice/QMSProxyConnectionController.h"
#include "proxyservice/QMSProxyService.h"
#include "support/AppKitDriver.h"
#include "support/TempHome.h"

namespace panetest {

// The proxy service as the panes see it: state set by the test, every request answered on the
// main queue, the service's notifications posted with the double as object.
class PaneTestService : public QMSProxyService {
public:
    using QMSProxyService::extensionState_;
    using QMSProxyService::monitoredFlows_;
    using QMSProxyService::reinitializing_;
    using QMSProxyService::running_;
    using QMSProxyService::checkingExtensionState_;
    using QMSProxyService::extensionVersionMismatch_;
    using QMSProxyService::interceptionUnavailable_;
    using QMSProxyService::unexpectedStop_;
    using QMSProxyService::unexpectedStopCount_;

    std::vector<std::string> calls;
    std::optional<foundation::Error> startError, stopError, extensionError;
    // Whether a start reports the proxy running (after answering).
    bool startRuns = true;
    std::function<void()> onSynchronize;

    void startWithCompletion(ErrorCompletion completion) override {
        calls.push_back("start");
        auto error = startError;
        bool runs = startRuns && !error;
        foundation::DispatchQueue::main().async([this, completion, error, runs] {
            completion(error);
            if (runs) publishLocalizedStatus(QMSProxyStatusRunning, true);
        });
    }
    void stopWithCompletion(ErrorCompletion completion) override {
        calls.push_back("stop");
        auto error = stopError;
        foundation::DispatchQueue::main().async([this, completion, error] {
            if (!error) publishLocalizedStatus(QMSProxyStatusStopped, false);
            completion(error);
        });
    }
    void initializeExtensionWithCompletion(ErrorCompletion completion) override { answerExtension("initialize", completion); }
    void reinitializeExtensionWithCompletion(ErrorCompletion completion) override { answerExtension("reinitialize", completion); }
    void refreshExtensionStateWithCompletion(ExtensionStateCompletion completion) override {
        calls.push_back("refreshExtensionState");
        long state = extensionState_;
        foundation::DispatchQueue::main().async([completion, state] {
            if (completion) completion(state, std::nullopt);
        });
    }
    void refreshStatus() override { calls.push_back("refreshStatus"); }
    void synchronizeConnectionProxies() override {
        calls.push_back("synchronize");
        if (onSynchronize) onSynchronize();
    }
    // Ends are answered on the main queue with endFlowError, or kept in heldEnds while holdEnds.
    void endMonitoredFlowWithID(const std::string &flowID, ErrorCompletion completion) override {
        endedFlowIDs.push_back(flowID);
        if (holdEnds) {
            heldEnds.push_back(std::move(completion));
            return;
        }
        foundation::DispatchQueue::main().async([completion, error = endFlowError] {
            if (completion) completion(error);
        });
    }
    std::vector<std::string> endedFlowIDs;
    std::optional<foundation::Error> endFlowError;
    bool holdEnds = false;
    std::vector<ErrorCompletion> heldEnds;
    // Replaces the monitored rows and posts the flow monitor's change.
    void setFlows(foundation::Array rows) {
        monitoredFlows_ = std::move(rows);
        foundation::NotificationCenter::defaultCenter().post(QMSProxyFlowMonitorDidChangeNotification, this);
    }
    // Posts the service's change (state set by the test).
    void postServiceChange() { foundation::NotificationCenter::defaultCenter().post(QMSProxyServiceDidChangeNotification, this); }
    size_t count(const std::string &call) const { return size_t(std::count(calls.begin(), calls.end(), call)); }

private:
    void answerExtension(const std::string &call, ErrorCompletion completion) {
        calls.push_back(call);
        reinitializing_ = true;
        auto error = extensionError;
        foundation::DispatchQueue::main().async([this, completion, error] {
            reinitializing_ = false;
            completion(error);
        });
    }
};

// The connection tree: containers of SOCKS connections, built by the test.
class TreeController : public QMSProxyConnectionController {
public:
    QMSConnection::Pointer connections() const override { return root; }
    bool startConnectionForScripting(const QMSConnection::Pointer &, std::string *) override { return false; }
    void stopConnectionForScripting(const QMSConnection::Pointer &) override {}

    // A new root container holding connections of type with these UUIDs, and its folder layout.
    QMSConnection::Pointer addContainer(ConnectionType type, const std::vector<std::string> &uuids,
                                        std::optional<foundation::Value> folderLayout = std::nullopt) {
        foundation::Dictionary config;
        if (folderLayout) config.set("folderLayoutV1", *folderLayout);
        auto container = QMSConnection::initWithName("Section", ConnectionTypeContainer, config);
        std::vector<QMSConnection::Pointer> children;
        for (const auto &uuid : uuids)
            children.push_back(QMSConnection::initWithName("SOCKS " + uuid, type, foundation::Dictionary{{"UUID", uuid}}));
        container->setChildren(children);
        auto roots = root->children();
        roots.push_back(container);
        root->setChildren(roots);
        return container;
    }
    QMSConnection::Pointer find(const std::string &uuid) const { return root->findConnectionWithUUID(uuid); }

    QMSConnection::Pointer root = QMSConnections::init();
};

class ProxyPaneTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        netext::BrokerClient::setLaunchAllowed(false);
        // Passwords in memory, each test with an empty store (Keychain::failNext makes one fail).
        previousKeychain_ = security::Keychain::backend();
        security::Keychain::setBackend(keychain);
        std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
        QMSProxyService::setSharedServiceForTesting(service);
        QMSProxyConnectionController::install(tree);
        window = appkit::Window::make({100, 100, 960, 760});
        window->setContentView(appkit::View::make({0, 0, 960, 760}));
    }
    void TearDown() override {
        pane.reset();
        drain();
        QMSProxyConnectionController::install(nullptr);
        QMSProxyService::setSharedServiceForTesting(nullptr);
        window.reset();
        security::Keychain::setBackend(previousKeychain_);
        TempHomeTest::TearDown();
    }

    // Stores the document (proxies and optional organization) through the real store.
    void store(foundation::Array proxies, std::optional<foundation::Dictionary> organization = std::nullopt) {
        auto document = QMSProxyConfiguration::emptyConfiguration();
        document.set("proxies", std::move(proxies));
        if (organization) document.set("proxyOrganizationV1", *organization);
        auto saved = QMSProxyConfiguration::save(document);
        ASSERT_TRUE(saved.ok()) << saved.error().localizedDescription();
        drain();
    }
    // Writes a document the validator would refuse (as another program or an old version might
    // have left it) straight into the shared file, and announces it.
    void storeUnchecked(foundation::Array proxies, foundation::Value organization) {
        auto document = QMSProxyConfiguration::emptyConfiguration();
        document.set("proxies", std::move(proxies));
        document.set("proxyOrganizationV1", std::move(organization));
        auto &suite = foundation::UserDefaults::suite(QMSProxyAppGroupIdentifier);
        suite.set(QMSProxyConfigurationKey, document);
        ASSERT_TRUE(suite.synchronize().ok());
        foundation::NotificationCenter::defaultCenter().post(QMSProxyConfigurationDidChangeNotification);
        drain();
    }
    // A category record.
    static foundation::Value category(const std::string &id) { return foundation::Dictionary{{"id", id}, {"name", "Category " + id}}; }
    // A new pane with its view loaded and shown in the host window.
    std::shared_ptr<QMSProxyViewController> showPane() {
        pane = QMSProxyViewController::make();
        auto view = pane->view();
        view->setFrame({0, 0, 920, 715});
        window->contentView()->addSubview(view);
        window->makeKeyAndOrderFront();
        drain();
        return pane;
    }
    // The ids of the pane's rows in order.
    std::vector<std::string> rowIDs() const {
        std::vector<std::string> ids;
        for (const auto *proxy : pane->displayProxies()) ids.push_back(QMSString(*proxy, "id"));
        return ids;
    }
    // The ids of the stored proxies in order.
    static std::vector<std::string> storedIDs() {
        std::vector<std::string> ids;
        auto document = QMSProxyConfiguration::load();
        if (const auto *proxies = document ? document->find("proxies") : nullptr; proxies && proxies->asArray())
            for (const auto &p : *proxies->asArray())
                if (const auto *d = p.asDictionary()) ids.push_back(QMSString(*d, "id"));
        return ids;
    }
    void drain() {
        for (int idle = 0; idle < 3;) {
            if (foundation::RunLoop::main().runOnce()) idle = 0;
            else ++idle;
        }
    }

    static foundation::Value manual(const std::string &id, const std::string &type = "SOCKS5") {
        return foundation::Dictionary{{"id", id}, {"name", id}, {"type", type}, {"host", id + ".example"}, {"port", 1080}};
    }
    static foundation::Value linked(const std::string &id, const std::string &uuid) {
        return foundation::Dictionary{{"id", id}, {"name", id}, {"type", "SOCKS5"}, {"host", "127.0.0.1"}, {"port", 1080}, {"sourceUUID", uuid}};
    }

    appkit_test::AppKitScope scope;
    std::shared_ptr<PaneTestService> service = std::make_shared<PaneTestService>();
    std::shared_ptr<TreeController> tree = std::make_shared<TreeController>();
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<QMSProxyViewController> pane;
    std::shared_ptr<security::MemoryKeychainStore> keychain = std::make_shared<security::MemoryKeychainStore>();

private:
    std::shared_ptr<security::KeychainBackend> previousKeychain_;
};

}  // namespace panetest
