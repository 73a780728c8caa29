// The DNS pane drawn in proxy mode with the upstream DNS row open, a host-pattern list and the
// exception check boxes.

#include <gtest/gtest.h>

#include "DNSPaneFixture.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/GoldenImage.h"

namespace panetest {
namespace {

TEST_F(DNSPaneTest, GoldenProxyModeWithTheUpstreamRowOpen) {
    storeDNS({manual("Office SOCKS"), manual("Backup")},
             {{"dnsMode", "proxy"},
              {"dnsProxyID", "Backup"},
              {"dnsServers", foundation::Array{foundation::Value("9.9.9.9"), foundation::Value("2001:db8::53")}},
              {"dnsListMode", "include"},
              {"dnsListPatterns", foundation::Array{foundation::Value("*.corp.example"), foundation::Value("intranet")}},
              {"dnsSimpleHostnames", 0}});
    showDNSPane();
    ASSERT_TRUE(dns->advancedButton->performClick());
    window->contentView()->layoutSubtreeIfNeeded();
    drain();
    appkit_test::expectWindowMatchesGolden(*window, std::string(PROXYPANES_GOLDEN_DIR) + "/dns-pane-proxy-mode-light.png");
}

}  // namespace
}  // namespace panetest
