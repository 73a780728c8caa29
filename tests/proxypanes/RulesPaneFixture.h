#pragma once
// The rules pane under test: the proxy pane fixture (temp home, service double, host window)
// with a rules pane made for the double, shown in the host window and laid out.

#include <gtest/gtest.h>

#include <memory>

#include "ProxyPaneFixture.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/GoldenImage.h"
#include "proxypanes/QMSRulesViewController.h"

namespace panetest {

class RulesPaneTest : public ProxyPaneTest {
protected:
    void TearDown() override {
        rules.reset();
        ProxyPaneTest::TearDown();
    }
    // A new pane (height points high) in the host window, laid out.
    std::shared_ptr<QMSRulesViewController> showRulesPane(double height = 715) {
        rules = QMSRulesViewController::make(service);
        auto view = rules->view();
        view->setFrame({0, 0, 920, height});
        window->contentView()->addSubview(view);
        window->makeKeyAndOrderFront();
        layOut();
        drain();
        return rules;
    }
    void layOut() { window->contentView()->layoutSubtreeIfNeeded(); }
    // Stores a document with these proxies and rules (and the default rule) through the real store.
    void storeRules(foundation::Array proxies, foundation::Array ruleList, const std::string &defaultAction = "DIRECT",
                    const std::string &defaultProxyID = "") {
        auto document = QMSProxyConfiguration::emptyConfiguration();
        document.set("proxies", std::move(proxies));
        document.set("rules", std::move(ruleList));
        document.set("defaultAction", defaultAction);
        if (!defaultProxyID.empty()) document.set("defaultProxyID", defaultProxyID);
        auto saved = QMSProxyConfiguration::save(document);
        ASSERT_TRUE(saved.ok()) << saved.error().localizedDescription();
        drain();
    }
    // A current-form rule with id and name; extra keys are set over the defaults.
    static foundation::Dictionary rule(const std::string &id, const std::string &name, foundation::Dictionary extra = {}) {
        foundation::Dictionary r{{"id", id},
                                 {"name", name},
                                 {"enabled", 1},
                                 {"applications", foundation::Array{"*"}},
                                 {"targetHosts", foundation::Array{"*"}},
                                 {"targetPorts", foundation::Array{}},
                                 {"action", "DIRECT"}};
        for (const auto &[key, value] : extra) r.set(key, value);
        return r;
    }
    // The stored rules.
    static foundation::Array storedRules() {
        auto document = QMSProxyConfiguration::load();
        const auto *list = document ? document->array("rules") : nullptr;
        return list ? *list : foundation::Array{};
    }
    static std::vector<std::string> storedRuleNames() {
        std::vector<std::string> names;
        for (const auto &r : storedRules())
            if (const auto *d = r.asDictionary()) names.push_back(d->string("name"));
        return names;
    }
    // Snapshots the host window and compares it with the golden image name.
    void expectWindowMatchesGolden(const std::string &name) {
        appkit_test::expectWindowMatchesGolden(*window, std::string(PROXYPANES_GOLDEN_DIR) + "/" + name);
    }
    double monitorAreaHeight() const { return rules->monitorAreaGuide->layoutFrame().height(); }
    double rulesAreaHeight() const { return rules->rulesAreaGuide->layoutFrame().height(); }
    // Resizes the pane so that the two areas share total points, and lays it out.
    void shareBetweenAreas(double total) {
        auto view = rules->view();
        const double now = rulesAreaHeight() + monitorAreaHeight();
        view->setFrame({0, 0, 920, view->frame().height() - (now - total)});
        layOut();
    }
    // A real drag of the divider's left part (of the pane's divider when null) by dy screen
    // points (positive: up), in steps.
    void dragDivider(double dy, std::shared_ptr<appkit::View> divider = nullptr) {
        if (!divider) divider = rules->dividerView;
        const appkit::Rect r = divider->convertRectToScreen(divider->bounds());
        const appkit::Point from{r.minX() + 20, r.midY()};
        appkit_test::dragMouse(window, from, {{from.x, from.y + dy / 2}, {from.x, from.y + dy}});
        layOut();
    }

    std::shared_ptr<QMSRulesViewController> rules;
};

}  // namespace panetest
