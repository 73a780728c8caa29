#pragma once
// The DNS pane and its cache viewer under test, on the proxy panes' fixture (temp home with the
// real store, the proxy service double, a host window): helpers that store a document, show
// the pane or the viewer, seed the application's DNS-cache snapshot and read the toast.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ProxyPaneFixture.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Paths.h"
#include "proxypanes/QMSDNSCacheViewController.h"
#include "proxypanes/QMSDNSViewController.h"
#include "shell/QMSToast.h"

namespace panetest {

class DNSPaneTest : public ProxyPaneTest {
protected:
    void SetUp() override {
        ProxyPaneTest::SetUp();
        // The snapshot lives in the process: every test starts from an empty one.
        seedCache({});
    }
    void TearDown() override {
        dns.reset();
        cache.reset();
        drain();
        ProxyPaneTest::TearDown();
    }

    // Stores the empty document with proxies and the DNS keys of changes.
    void storeDNS(foundation::Array proxies, const foundation::Dictionary &changes = {}) {
        auto document = QMSProxyConfiguration::emptyConfiguration();
        document.set("proxies", std::move(proxies));
        for (const auto &[key, value] : changes) document.set(key, value);
        auto saved = QMSProxyConfiguration::save(document);
        ASSERT_TRUE(saved.ok()) << saved.error().localizedDescription();
        drain();
    }
    static foundation::Dictionary stored() { return QMSProxyConfiguration::load().value_or(foundation::Dictionary{}); }

    // A new DNS pane with its view loaded and shown in the host window.
    std::shared_ptr<QMSDNSViewController> showDNSPane() {
        dns = QMSDNSViewController::make(service);
        auto view = dns->view();
        view->setFrame({0, 0, 920, 715});
        window->contentView()->addSubview(view);
        window->makeKeyAndOrderFront();
        view->layoutSubtreeIfNeeded();
        drain();
        return dns;
    }
    // A new cache viewer shown in the host window.
    std::shared_ptr<QMSDNSCacheViewController> showCache() {
        cache = QMSDNSCacheViewController::make();
        auto view = cache->view();
        view->setFrame({20, 20, 900, 400});
        window->contentView()->addSubview(view);
        window->makeKeyAndOrderFront();
        view->layoutSubtreeIfNeeded();
        drain();
        return cache;
    }

    // Replaces the application's snapshot with records.
    static void seedCache(const foundation::Array &records) {
        ASSERT_TRUE(QMSProxyConfiguration::saveDNSCacheEntries(records, QMSProxyConfiguration::dnsCacheGeneration()));
    }
    // A cache record as the extension publishes it: key [proxy id, name, type, ... , data].
    static foundation::Dictionary record(const std::string &proxyID, const std::string &proxyName, const std::string &domain,
                                         double storedAgo, foundation::Array ttls = {foundation::Value(60)},
                                         const std::string &resolved = "192.0.2.1", const std::string &type = "A") {
        const double now = foundation::wallTime();
        foundation::Array key{proxyID, domain, type, "IN", 1, 0, "udp", "10.0.0.1", foundation::Data{1, 2, 3}};
        return foundation::Dictionary{{"key", key},           {"proxyName", proxyName}, {"domain", domain},
                                      {"recordType", type},   {"resolved", resolved},   {"originalTTLs", std::move(ttls)},
                                      {"storedAt", now - storedAgo}, {"expiresAt", now - storedAgo + 600}};
    }

    // A file where the application-group container belongs: the store finds no container.
    static void breakContainer() {
        const std::string path = foundation::paths::groupContainer(QMSProxyAppGroupIdentifier);
        std::filesystem::remove_all(path);
        std::ofstream(path) << "not a folder";
    }

    std::shared_ptr<QMSToastView> toast() const { return QMSCurrentToast(*window->contentView()); }

    std::shared_ptr<QMSDNSViewController> dns;
    std::shared_ptr<QMSDNSCacheViewController> cache;
};

}  // namespace panetest
