#pragma once
// The rules pane under test: the proxy pane fixture (temp home, service double, host window)
// with a rules pane made for the double, shown in the host window and laid out.

#include <gtest/gtest.h>

#include <memory>

#include "ProxyPaneFixture.h"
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
