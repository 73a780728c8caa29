// Checks that a laid-out window's texts fit: the layout of translated windows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/LayoutEngine.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/TextTruncation.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"

namespace testsupport {

// Lays window out and reports every unsatisfiable constraint, every visible one-line label or
// titled button whose text does not fit its frame and every wrapping label cut below its lines.
// The same for the views of one part of a laid-out window: view and those within it.
inline void expectViewTextsFit(const appkit::View &part) {
    std::function<void(const appkit::View &)> visit = [&](const appkit::View &view) {
        if (view.isHidden()) return;
        if (auto *label = dynamic_cast<const appkit::TextField *>(&view);
            label && !label->isEditable() && !label->isBezeled() && label->maximumNumberOfLines() == 1 &&
            !label->stringValue().empty()) {
            const double needed = appkit::TextMetrics::shared().lineWidth(label->stringValue(), label->font()) +
                                  2 * appkit::ControlMetrics::LabelPadding;
            EXPECT_LE(needed, label->frame().width() + 0.5) << "\"" << label->stringValue() << "\" is wider than its label";
        }
        // A wrapping label shows all its lines: none is lost below its frame or past its line limit.
        // Lines are counted, not points: a fallback font (CJK) makes a line a little taller.
        if (auto *label = dynamic_cast<const appkit::TextField *>(&view);
            label && !label->isEditable() && !label->isBezeled() && label->maximumNumberOfLines() != 1 &&
            !label->stringValue().empty() && !label->hasAttributedStringValue()) {
            auto &metrics = appkit::TextMetrics::shared();
            const std::string &text = label->stringValue();
            const double width = label->frame().width() - 2 * appkit::ControlMetrics::LabelPadding;
            const double oneLine = metrics.wrappedHeight(text, label->font(), 1e7);
            const long needed = std::lround(metrics.wrappedHeight(text, label->font(), width) / oneLine);
            long shown = long((label->frame().height() + 1) / metrics.wrappedHeight("Ag", label->font(), 1e7));
            if (label->maximumNumberOfLines() > 0) shown = std::min(shown, long(label->maximumNumberOfLines()));
            EXPECT_LE(needed, shown) << "\"" << text << "\" needs " << needed << " lines, its label shows " << shown;
            // Prose breaks between words: a word wider than the label would be split inside. Not
            // checked: selectable text (a fingerprint, a path) and words of scripts that break
            // between any two characters (CJK, from U+3000).
            for (size_t at = 0; at < text.size() && !label->isSelectable();) {
                const size_t end = std::min(text.find_first_of(" \n", at), text.size());
                const std::string word = text.substr(at, end - at);
                const bool anywhere = std::any_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xE3; });
                const double wide = anywhere ? 0 : metrics.lineWidth(word, label->font());
                EXPECT_LE(wide, width + 0.5) << "\"" << word << "\" (" << wide << " points) of \"" << text
                                             << "\" is wider than its label (" << width << ")";
                at = end + 1;
            }
        }
        if (auto *button = dynamic_cast<const appkit::Button *>(&view);
            button && !button->title().empty() && button->lineBreakMode() != appkit::LineBreakMode::ByWordWrapping) {
            EXPECT_LE(button->intrinsicContentSize().width, button->frame().width() + 0.5)
                << "the title \"" << button->title() << "\" is wider than its button (" << button->frame().width() << " x " << button->frame().height() << ")";
        }
        // A wrapping title (a check box's) has the height of all its lines.
        if (auto *button = dynamic_cast<const appkit::Button *>(&view);
            button && !button->title().empty() && button->lineBreakMode() == appkit::LineBreakMode::ByWordWrapping) {
            const double box = button->isCheckbox() || button->isRadio() ? appkit::ControlMetrics::CheckBoxSize + appkit::ControlMetrics::CheckBoxGap : 0;
            const double width = button->frame().width() - box;
            const double needed = std::ceil(appkit::TextMetrics::shared().wrappedHeight(button->title(), button->font(), std::max(width, 1.0)));
            EXPECT_LE(needed, button->frame().height() + 0.5)
                << "the title \"" << button->title() << "\" needs " << needed << " points of height, its button has " << button->frame().height();
        }
        for (const auto &child : view.subviews()) visit(*child);
    };
    visit(part);
}

// What view covers of its frame: a label whose text takes one line its text (aligned in its
// frame, the rest of the frame shows nothing), any other view its frame.
inline appkit::Rect shownRect(const appkit::View &view) {
    const appkit::Rect frame = view.frame();
    auto *label = dynamic_cast<const appkit::TextField *>(&view);
    if (!label || label->isEditable() || label->isBezeled() || label->isBordered() || label->hasAttributedStringValue()) return frame;
    const double width = std::ceil(appkit::TextMetrics::shared().lineWidth(label->stringValue(), label->font())) +
                         2 * appkit::ControlMetrics::LabelPadding;
    if (width > frame.width()) return frame;
    double x = frame.minX();
    if (label->alignment() == appkit::TextAlignment::Right) x = frame.maxX() - width;
    if (label->alignment() == appkit::TextAlignment::Center) x = frame.midX() - width / 2;
    return {x, frame.minY(), width, frame.height()};
}

// No two shown views among views cover each other by more than allowed points (a row that made
// room for a text pushed nothing onto its neighbour).
inline void expectNoShownViewsOverlap(const std::vector<const appkit::View *> &views, const std::string &what, double allowed = 0.5) {
    SCOPED_TRACE(what);
    const auto name = [](const appkit::View &view) {
        if (!view.accessibilityLabel().empty()) return view.accessibilityLabel();
        if (auto *label = dynamic_cast<const appkit::TextField *>(&view)) return "\"" + label->stringValue() + "\"";
        if (auto *button = dynamic_cast<const appkit::Button *>(&view)) return "\"" + button->title() + "\"";
        return view.identifier();
    };
    for (size_t i = 0; i < views.size(); ++i)
        for (size_t j = i + 1; j < views.size(); ++j) {
            if (views[i]->isHidden() || views[j]->isHidden()) continue;
            const appkit::Rect a = shownRect(*views[i]), b = shownRect(*views[j]);
            if (a.width() <= 0 || a.height() <= 0 || b.width() <= 0 || b.height() <= 0) continue;
            const bool apart = a.maxX() <= b.minX() + allowed || b.maxX() <= a.minX() + allowed || a.maxY() <= b.minY() + allowed ||
                               b.maxY() <= a.minY() + allowed;
            EXPECT_TRUE(apart) << name(*views[i]) << " [" << a.minX() << ", " << a.minY() << ", " << a.width() << ", " << a.height() << "] and "
                               << name(*views[j]) << " [" << b.minX() << ", " << b.minY() << ", " << b.width() << ", " << b.height()
                               << "] overlap";
        }
}

// The same for the direct subviews of parent.
inline void expectNoShownSubviewsOverlap(const appkit::View &parent, const std::string &what, double allowed = 0.5) {
    std::vector<const appkit::View *> views;
    for (const auto &view : parent.subviews()) views.push_back(view.get());
    expectNoShownViewsOverlap(views, what, allowed);
}

inline void expectTextsFit(appkit::Window &window, const std::string &what) {
    SCOPED_TRACE(what);
    window.layoutIfNeeded();
    for (const auto &report : window.layoutEngine().unsatisfiableReports()) ADD_FAILURE() << report;
    ASSERT_TRUE(window.contentView());
    expectViewTextsFit(*window.contentView());
}

// Reports every text recorder holds (what the toolkit drew cut off), except in table cells, whose
// columns the user can widen. Menu rows carry no view and are reported.
// With parts, only texts drawn within one of those views count.
inline void expectNothingRecordedTruncated(const appkit::TextTruncationRecorder &recorder, const std::string &what,
                                           const std::vector<const appkit::View *> &parts = {}) {
    SCOPED_TRACE(what);
    for (const auto &cut : recorder.texts()) {
        bool inTable = false, inParts = parts.empty();
        for (auto view = cut.view.lock(); view && !inTable; view = view->superview()) {
            inTable = dynamic_cast<appkit::TableView *>(view.get()) != nullptr;
            inParts = inParts || std::find(parts.begin(), parts.end(), view.get()) != parts.end();
        }
        if (inTable || !inParts) continue;
        auto view = cut.view.lock();
        ADD_FAILURE() << "\"" << cut.text << "\" is drawn cut off in " << cut.width << " points"
                      << (view && !view->identifier().empty() ? " (" + view->identifier() + ")" : std::string());
    }
}

// Draws window as the display does and reports every text the toolkit drew cut off, except in
// table cells (their columns the user can widen).
inline void expectNothingDrawnTruncated(appkit::Window &window, const std::string &what, const std::vector<const appkit::View *> &parts = {}) {
    appkit::prepareWindowForDrawing(window);
    const appkit::Rect frame = window.frame();
    appkit::CairoGraphicsContext context(int(frame.width()), int(frame.height()));
    appkit::TextTruncationRecorder recorder;
    appkit::drawWindow(window, context);
    expectNothingRecordedTruncated(recorder, what, parts);
}

// Reports every row of menu whose title the menu's width cuts off.
inline void expectMenuTitlesFit(const appkit::Menu &menu, const std::string &what) {
    SCOPED_TRACE(what);
    const double width = menu.size().width;
    const appkit::Font font = menu.font() ? *menu.font() : appkit::Font::menuFont();
    for (const auto &item : menu.visibleItems()) {
        if (item->isSeparatorItem() || item->view()) continue;
        const double needed = appkit::TextMetrics::shared().lineWidth(item->displayTitle(), font);
        EXPECT_LE(needed, menu.rowLayout(*item, width).titleWidth) << "\"" << item->displayTitle() << "\" is cut off in the menu";
    }
}

// Both checks of a window: its laid-out frames, and what drawing it cut off.
inline void expectWindowTextsFit(appkit::Window &window, const std::string &what) {
    expectTextsFit(window, what);
    expectNothingDrawnTruncated(window, what);
}

// Both checks for some parts of a window (laid out and drawn whole).
inline void expectPartsTextsFit(appkit::Window &window, const std::string &what, const std::vector<const appkit::View *> &parts) {
    SCOPED_TRACE(what);
    window.layoutIfNeeded();
    for (const auto *part : parts) expectViewTextsFit(*part);
    expectNothingDrawnTruncated(window, what, parts);
}

}  // namespace testsupport
