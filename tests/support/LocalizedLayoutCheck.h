// Checks that a laid-out window's texts fit: the layout of translated windows.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/appkit/Button.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/LayoutEngine.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"

namespace testsupport {

// Lays window out and reports every unsatisfiable constraint and every visible one-line label or
// titled button whose text does not fit its frame.
inline void expectTextsFit(appkit::Window &window, const std::string &what) {
    SCOPED_TRACE(what);
    window.layoutIfNeeded();
    for (const auto &report : window.layoutEngine().unsatisfiableReports()) ADD_FAILURE() << report;
    ASSERT_TRUE(window.contentView());
    std::function<void(const appkit::View &)> visit = [&](const appkit::View &view) {
        if (view.isHidden()) return;
        if (auto *label = dynamic_cast<const appkit::TextField *>(&view);
            label && !label->isEditable() && !label->isBezeled() && label->maximumNumberOfLines() == 1 &&
            !label->stringValue().empty()) {
            const double needed = appkit::TextMetrics::shared().lineWidth(label->stringValue(), label->font()) +
                                  2 * appkit::ControlMetrics::LabelPadding;
            EXPECT_LE(needed, label->frame().width() + 0.5) << "\"" << label->stringValue() << "\" is wider than its label";
        }
        if (auto *button = dynamic_cast<const appkit::Button *>(&view); button && !button->title().empty()) {
            EXPECT_LE(button->intrinsicContentSize().width, button->frame().width() + 0.5)
                << "the title \"" << button->title() << "\" is wider than its button";
        }
        for (const auto &child : view.subviews()) visit(*child);
    };
    visit(*window.contentView());
}

}  // namespace testsupport
