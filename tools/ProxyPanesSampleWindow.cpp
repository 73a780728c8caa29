#include "ProxyPanesSampleWindow.h"

#include <filesystem>

#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "proxypanes/QMSProxyViewController.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;

namespace sample {

namespace {

// The destructor lets go of the pane first, while the service and the controller are still
// installed, and then clears both. The tree is released after the destructor body, so it outlives
// its own installation.
struct Kept {
    std::shared_ptr<QMSProxyViewController> pane;
    std::shared_ptr<SampleConnectionTree> tree;
    ~Kept() {
        pane.reset();
        QMSProxyConnectionController::install(nullptr);
        QMSProxyService::setSharedServiceForTesting(nullptr);
    }
};

Dictionary proxy(const std::string &id, const std::string &name, const std::string &type, const std::string &host, int port) {
    return Dictionary{{"id", id}, {"name", name}, {"type", type}, {"host", host}, {"port", port}};
}

}  // namespace

ProxyPanesSampleWindow makeProxyPanesSampleWindow(const Appearance &appearance) {
    auto kept = std::make_shared<Kept>();
    QMSProxyService::setSharedServiceForTesting(std::make_shared<QuietProxyService>());
    kept->tree = std::make_shared<SampleConnectionTree>();
    auto section = QMSConnection::initWithName("SOCKS Proxies", ConnectionTypeContainer, Dictionary{});
    auto office = QMSConnection::initWithName("Office", ConnectionTypeSOCKSProxy, Dictionary{{"UUID", "office"}});
    auto lab = QMSConnection::initWithName("Lab", ConnectionTypeSOCKSProxy, Dictionary{{"UUID", "lab"}});
    office->setStatus(ConnectionStatusConnected);
    section->setChildren({office, lab});
    kept->tree->root->setChildren({section});
    QMSProxyConnectionController::install(kept->tree);

    // A fresh home lacks this folder, so it is created before the document is saved into it. This
    // form of the call throws when it fails.
    std::filesystem::create_directories(foundation::paths::groupContainer(QMSProxyAppGroupIdentifier));
    Dictionary linkedOffice = proxy("ssh-socks:office", "Office (SSH)", "SOCKS5", "127.0.0.1", 1080);
    // Matches the UUID of the Office connection in the tree above, which is connected; the Lab
    // server below points to one that is not.
    linkedOffice.set("sourceUUID", "office");
    Dictionary linkedLab = proxy("ssh-socks:lab", "Lab (SSH)", "SOCKS5", "127.0.0.1", 1081);
    linkedLab.set("sourceUUID", "lab");
    Dictionary withLogin = proxy("p2", "Datacenter", "HTTPS", "proxy.dc.example", 443);
    withLogin.set("authEnabled", 1);
    withLogin.set("username", "ops");
    withLogin.set("notes", "Paused for maintenance");
    withLogin.set("trafficPaused", 1);
    auto document = QMSProxyConfiguration::emptyConfiguration();
    document.set("proxies", Array{linkedOffice, proxy("p1", "Home router", "SOCKS5", "192.168.1.1", 1080), withLogin,
                                  linkedLab, proxy("p3", "Travel", "SOCKS5", "travel.example", 1080),
                                  proxy("p4", "", "HTTPS", "filter.example", 8443)});
    // Assignments go from server id to category id. The server p3 and the two linked ones have
    // none, so the fixture covers servers outside a category too.
    document.set("proxyOrganizationV1",
                 Dictionary{{"categories", Array{Dictionary{{"id", "work"}, {"name", "Work"}}, Dictionary{{"id", "home"}, {"name", "Home"}}}},
                            {"assignments", Dictionary{{"p2", "work"}, {"p1", "home"}, {"p4", "work"}}}});
    (void)QMSProxyConfiguration::save(document);

    auto window = Window::make({0, 0, 920, 715 + 44});
    window->setAppearance(appearance);
    auto content = View::make({0, 0, 920, 715 + 44});
    // This view is not flipped, so y grows upwards: the pane sits at the bottom and the 44 points
    // above 715 hold the status line and the buttons.
    window->setContentView(content);
    kept->pane = QMSProxyViewController::make();
    auto pane = kept->pane->view();
    pane->setFrameOrigin({0, 0});
    content->addSubview(pane);
    auto status = kept->pane->proxyStatusView();
    // Lets the frame set next decide the position, as this view gets no constraints here.
    status->setTranslatesAutoresizingMaskIntoConstraints(true);
    status->setFrame({24, 715 + 12, 420, 20});
    auto strip = kept->pane->proxyControlsView();
    // Ends 24 points before the right edge, at x = 536, and with 6 points above and below its 32
    // it is centred in the 44 point band.
    strip->setFrame({920 - 24 - 360, 715 + 6, 360, 32});
    content->addSubview(status);
    content->addSubview(strip);
    kept->pane->reloadConfiguration();
    kept->pane->updateStatus();
    // Row indexes start at 0, so this is the third row; it exists only after the reload.
    kept->pane->table->selectRowIndexes({2});
    // Settles the layout now, so that a snapshot taken right after the return finds the final
    // frames.
    content->layoutSubtreeIfNeeded();
    return {window, kept};
}

}  // namespace sample
