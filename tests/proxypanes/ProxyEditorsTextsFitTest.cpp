// The proxy extension's editors laid out and drawn in every shipped language: the proxy server
// editor with authentication on, the rule editor for a new rule and the default-rule sheet, and
// the DNS cache viewer with records (its sortable table header included). No caption, button,
// pop-up title or column title may be cut off while the window has room.

#include <gtest/gtest.h>

#include "DNSPaneFixture.h"
#include "proxypanes/QMSRulesViewController.h"
#include "support/LocalizedLayoutCheck.h"
#include "support/ShippedLanguages.h"

using namespace appkit;
using foundation::Array;
using foundation::Value;

namespace panetest {
namespace {

class ProxyEditorsTextsFitTest : public DNSPaneTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        DNSPaneTest::SetUp();
        scope.responder->deferKind(ModalKind::Sheet);
    }
    void TearDown() override {
        rules.reset();
        DNSPaneTest::TearDown();
    }
    void showRules() {
        store(Array{manual("office"), manual("home")});
        rules = QMSRulesViewController::make(service);
        auto view = rules->view();
        view->setFrame({0, 0, 920, 715});
        window->contentView()->addSubview(view);
        window->makeKeyAndOrderFront();
        drain();
    }
    testsupport::ShippedLanguage language{GetParam()};
    std::shared_ptr<QMSRulesViewController> rules;
};

TEST_P(ProxyEditorsTextsFitTest, TheProxyServerEditor) {
    showPane();
    pane->addServer();
    ASSERT_TRUE(pane->serverEditor);
    pane->authenticationButton->setOn(true);
    pane->authenticationChanged();
    testsupport::expectWindowTextsFit(*pane->serverEditor, "proxy server editor");
}

TEST_P(ProxyEditorsTextsFitTest, TheRuleEditor) {
    showRules();
    rules->addRule();
    ASSERT_TRUE(rules->ruleEditor);
    testsupport::expectWindowTextsFit(*rules->ruleEditor, "rule editor");
}

TEST_P(ProxyEditorsTextsFitTest, TheDefaultRuleSheet) {
    showRules();
    rules->openDefaultEditor();
    ASSERT_TRUE(rules->defaultEditor);
    testsupport::expectWindowTextsFit(*rules->defaultEditor, "default rule sheet");
}

// Empty, the column titles alone size the columns (the sorted one with its chevron); with
// records, each cell shows its whole text.
TEST_P(ProxyEditorsTextsFitTest, TheDNSCacheViewer) {
    showCache();
    testsupport::expectWindowTextsFit(*window, "empty DNS cache");
    seedCache({record("p1", "Office", "www.example.com", 30), record("p2", "Home", "mail.example.org", 90, {Value(300)}, "2001:db8::1", "AAAA")});
    cache->reloadEntries();
    window->layoutIfNeeded();
    ASSERT_EQ(cache->tableView->numberOfRows(), 2);
    testsupport::expectWindowTextsFit(*window, "DNS cache with records");
}

INSTANTIATE_TEST_SUITE_P(Languages, ProxyEditorsTextsFitTest, testsupport::shippedLanguages(), testsupport::languageTestName);

}  // namespace
}  // namespace panetest
