/*
 * Groups windows as tabs, with a strip of tabs drawn above the content area. Each window shares
 * ownership of its group, while the group refers back weakly, so a closed window simply drops out
 * of the lists. Joining, leaving, selecting and reordering edit the group's list or selection and
 * then call tabsChanged, which refits the content views. Drawing, clicks and drags take their
 * rectangles from tabStripLayout, so what is hit is what was drawn. A press is kept in the group,
 * not in a window, because selecting a tab swaps the window on screen while the button is still
 * down.
 */
#include "platform/appkit/WindowTabs.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/Application.h"
#include "platform/appkit/ControlDrawing.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"

namespace appkit {

using control_drawing::Palette;

// A press in the tab strip: the tab it went to, whether on its close box, and where it went
// (band coordinates) as the drags go on.
struct TabStripPress {
    // Weak, as the tab may be closed while the button is down; sendToTabStrip locks it on each
    // event.
    std::weak_ptr<Window> tab;
    bool onCloseBox = false;
    Point start;
    double grabX = 0;  // from the tab's left edge
    // Stays true once the threshold is passed, even if the pointer returns to its start.
    bool dragged = false;
};

namespace {

// The limits hold only while the tabs fit; a crowded strip shares its width evenly and may go
// below the minimum.
constexpr double kMinTabWidth = 96, kMaxTabWidth = 190;
// A release this far above or below the strip tears the tab off into a window of its own.
constexpr double kTearOffDistance = 24;
// A drag shorter than this is part of the click.
constexpr double kDragThreshold = 4;

// Layout measures with this font and drawing uses it too, so a title's room matches its weight.
Font tabTitleFont(bool selected) { return Font::systemFont(12, selected ? FontWeight::Medium : FontWeight::Regular); }

// The pointer of event in band coordinates (x from the left, y down from the strip's top).
Point inStrip(const Window &window, const Event &event) {
    // Window y grows upwards, so the strip's top edge is its maxY: with a strip from 500 to 528,
    // an event at y 520 gives 8.
    const Rect strip = tabStripRect(window);
    return {event.locationInWindow.x, strip.maxY() - event.locationInWindow.y};
}

}  // namespace

// --- The group

std::vector<std::shared_ptr<Window>> WindowTabGroup::windows() const {
    std::vector<std::shared_ptr<Window>> live;
    for (const auto &w : windows_)
        if (auto locked = w.lock()) live.push_back(locked);
    return live;
}

// Ignores a window outside this group, so a joining window must have its tabGroup_ set first. When
// the old tab is not on screen only the selection changes and no window is ordered front.
void WindowTabGroup::setSelectedWindow(const std::shared_ptr<Window> &window) {
    if (!window || window->tabGroup_.get() != this) return;
    auto old = selected_.lock();
    if (old == window) return;
    selected_ = window;
    if (old && old->isVisible()) {
        // The newly selected tab takes the frame the group is shown in, and the keyboard when
        // the tab it replaces had it; the old one goes out after, so no other window takes the
        // keyboard meanwhile.
        const bool key = old->isKeyWindow(), main = old->isMainWindow();
        window->setFrame(old->frame());
        window->orderFront();
        if (main) window->makeMainWindow();
        if (key) window->makeKeyWindow();
        old->orderOut();
    }
    propertyDidChange("selectedWindow");
    Window::tabsChanged(windows());
}

// --- Joining and leaving

void Window::addTabbedWindow(const std::shared_ptr<Window> &window, WindowOrderingMode ordered) {
    // Puts window directly beside this one, after it for Above and before it otherwise. With tabs
    // A, B, C, adding D to A gives A, D, B, C or D, A, B, C.
    auto self = sharedAs<Window>();
    if (!window || window == self || !self) return;
    if (!tabGroup_) {
        tabGroup_ = std::make_shared<WindowTabGroup>();
        tabGroup_->windows_.push_back(self);
        tabGroup_->selected_ = self;
    }
    if (window->tabGroup_ == tabGroup_) {
        // Already a tab here: only its place changes.
        std::erase_if(tabGroup_->windows_, [&](const auto &w) { return w.lock() == window; });
    } else if (window->tabGroup_) {
        // A window belongs to one group at a time; its old group picks a successor and refits
        // itself before the window joins here.
        window->leaveTabGroup();
    }
    auto &group = tabGroup_->windows_;
    // Done before the search below, since erasing would invalidate the iterator it finds.
    std::erase_if(group, [](const auto &w) { return w.expired(); });
    auto at = std::find_if(group.begin(), group.end(), [&](const auto &w) { return w.lock() == self; });
    group.insert(ordered == WindowOrderingMode::Above ? at + 1 : at, window);
    // Must come before setSelectedWindow, which rejects a window whose group is a different one.
    window->tabGroup_ = tabGroup_;
    // A window already shown becomes the shown tab; another waits for its ordering front.
    auto shown = tabGroup_->selectedWindow();
    if (window->isVisible() && shown && shown != window && shown->isVisible()) {
        tabGroup_->setSelectedWindow(window);
    } else {
        // There is no other visible tab to replace here, so the selection is set directly, without
        // ordering windows. A hidden window is selected only if the group has no live selection.
        if (window->isVisible() || !shown) tabGroup_->selected_ = window;
        window->setFrame(frame_);
    }
    tabsChanged(tabGroup_->windows());
}

// A window without a group counts as its own single tab, so callers test for fewer than two. The
// result can be empty only when no shared pointer owns the window.
std::vector<std::shared_ptr<Window>> Window::tabbedWindows() const {
    std::vector<std::shared_ptr<Window>> windows;
    if (tabGroup_) windows = tabGroup_->windows();
    if (windows.empty())
        if (auto self = std::dynamic_pointer_cast<Window>(std::const_pointer_cast<Object>(weak_from_this().lock())))
            windows.push_back(self);
    return windows;
}

void Window::leaveTabGroup() {
    // This copy keeps the group alive after tabGroup_ is reset below.
    auto group = tabGroup_;
    if (!group) return;
    auto self = sharedAs<Window>();
    auto before = group->windows();
    // Taken before the removal, so that the tab sliding into the gap is chosen next. Leaving B in
    // A, B, C gives index 1, which is then C; leaving C gives 2, cut to 1, which is B.
    const size_t index = size_t(std::find(before.begin(), before.end(), self) - before.begin());
    std::erase_if(group->windows_, [&](const auto &w) { return w.expired() || w.lock() == self; });
    tabGroup_.reset();
    // Otherwise later drags and the release would still refer to a tab that has left.
    if (group->press_ && group->press_->tab.lock() == self) group->press_.reset();
    auto rest = group->windows();
    auto selected = group->selectedWindow();
    if (!selected || selected == self) {
        std::shared_ptr<Window> next = rest.empty() ? nullptr : rest[std::min(index, rest.size() - 1)];
        group->selected_ = next;
        // The successor appears only if this window was on screen, and takes over its frame, main
        // and key state. This window is not ordered out here; that is left to the caller.
        if (next && visible_) {
            next->setFrame(frame_);
            next->orderFront();
            if (isMainWindow()) next->makeMainWindow();
            if (isKeyWindow()) next->makeKeyWindow();
        }
    }
    tabsChanged(rest);
    // Without a group it has no strip, so its own content area needs refitting too.
    if (self) tabsChanged({self});
}

void Window::tabsChanged(const std::vector<std::shared_ptr<Window>> &windows) {
    for (const auto &w : windows) {
        // The strip comes or goes: the content area follows within the same frame.
        if (w->contentView_) {
            const Rect c = w->contentRectForFrameRect(w->frame_);
            w->contentView_->setFrame({0, 0, c.width(), c.height()});
        }
        w->propertyDidChange("tabbedWindows");
    }
}

// --- Moving between tabs

void Window::selectNextTab() {
    auto windows = tabbedWindows();
    if (windows.size() < 2 || !tabGroup_) return;
    auto it = std::find(windows.begin(), windows.end(), tabGroup_->selectedWindow());
    // A selection that is not found counts as index 0. The modulo wraps round: from index 2 of 3
    // the next is 0.
    const size_t at = it == windows.end() ? 0 : size_t(it - windows.begin());
    tabGroup_->setSelectedWindow(windows[(at + 1) % windows.size()]);
}

void Window::selectPreviousTab() {
    auto windows = tabbedWindows();
    if (windows.size() < 2 || !tabGroup_) return;
    auto it = std::find(windows.begin(), windows.end(), tabGroup_->selectedWindow());
    const size_t at = it == windows.end() ? 0 : size_t(it - windows.begin());
    // Adding the size first keeps the unsigned sum from going below zero: from index 0 of 3 it
    // gives 2.
    tabGroup_->setSelectedWindow(windows[(at + windows.size() - 1) % windows.size()]);
}

void Window::moveTabToNewWindow() {
    if (!tabGroup_ || tabGroup_->windows().size() < 2) return;
    const Rect groupFrame = frame_;
    leaveTabGroup();
    // The next tab may now be shown in the old frame, so this window moves 28 right and 28 down (y
    // grows upwards) to leave both visible.
    setFrame(constrainFrameRect(groupFrame.offsetBy(28, -28)));
    makeKeyAndOrderFront();
}

// Returns true only when the key was used, so a lone window leaves it to other handlers.
bool Window::performTabSwitchKey(const Event &event) {
    const bool backTab = event.characters == "\x19";
    if (event.characters != Key::Tab && !backTab) return false;
    const unsigned mods = event.modifiers();
    // Ctrl+Tab (the display reports Ctrl as Command) moves between tabs; Option-Tab stays a key.
    if (!(mods & (Modifier::Command | Modifier::Control)) || (mods & Modifier::Option)) return false;
    if (tabbedWindows().size() < 2) return false;
    if (backTab || (mods & Modifier::Shift))
        selectPreviousTab();
    else
        selectNextTab();
    return true;
}

// Expired entries are not counted, so the strip goes when one live tab remains, even though the
// group itself still exists.
double Window::tabBarHeight() const {
    if (!tabGroup_ || !(styleMask_ & WindowStyle::Titled) || (styleMask_ & WindowStyle::FullSizeContentView)) return 0;
    size_t live = 0;
    for (const auto &w : tabGroup_->windows_)
        if (!w.expired()) ++live;
    return live > 1 ? kTabStripHeight : 0;
}

// --- The strip's clicks and drags

bool Window::sendToTabStrip(const Event &event) {
    const bool down = event.type == EventType::LeftMouseDown, up = event.type == EventType::LeftMouseUp;
    if (!down && !up && event.type != EventType::LeftMouseDragged) return false;
    // Held locally because selecting, closing or tearing off a tab can change this window's group
    // during the call.
    auto group = tabGroup_;
    const double band = tabBarHeight();
    // A press under way still gets its drags and release after the strip has vanished.
    if (!group || (band <= 0 && !group->press_)) return false;
    const Point p = inStrip(*this, event);
    if (down) {
        if (p.y < 0 || p.y >= band || p.x < 0 || p.x >= frame_.width()) return false;
        auto tabs = tabStripLayout(*this, frame_.width());
        for (const auto &t : tabs) {
            if (!t.tab.contains(p)) continue;
            auto press = std::make_shared<TabStripPress>();
            press->tab = t.window;
            press->onCloseBox = t.closeBox.contains(p);
            press->start = p;
            press->grabX = p.x - t.tab.minX();
            // Stored before the selection changes, so the window that comes to the front finds the
            // same press through the group.
            group->press_ = press;
            // Pressing a close box does not select its tab.
            if (!press->onCloseBox) group->setSelectedWindow(t.window);
            return true;
        }
        return true;  // the strip beside the tabs
    }
    auto press = group->press_;
    // The button went down outside the strip, so the drag or release belongs to someone else.
    if (!press) return false;
    auto tab = press->tab.lock();
    // The tab was closed or changed group during the press: its events are swallowed until the
    // release clears it.
    if (!tab || tab->tabGroup_ != group) {
        if (up) group->press_.reset();
        return true;
    }
    if (!up) {
        // Straight-line distance: a move of 3 and 2 is about 3.6 and still a click, one of 3 and 3
        // is about 4.2 and a drag.
        if (std::hypot(p.x - press->start.x, p.y - press->start.y) >= kDragThreshold) press->dragged = true;
        if (press->onCloseBox || !press->dragged || p.y < -kTearOffDistance || p.y > band + kTearOffDistance) return true;
        // Along the strip the tab moves to the place under the pointer.
        auto tabs = tabStripLayout(*this, frame_.width());
        // Past the right end of the tabs, the last place is meant.
        size_t target = tabs.size() - 1;
        for (size_t i = 0; i < tabs.size(); ++i)
            if (p.x < tabs[i].tab.maxX()) {
                target = i;
                break;
            }
        auto &list = group->windows_;
        // The layout lists only live windows, so the list must hold no expired ones for target to
        // mean the same place in both.
        std::erase_if(list, [](const auto &w) { return w.expired(); });
        auto from = std::find_if(list.begin(), list.end(), [&](const auto &w) { return w.lock() == tab; });
        if (from == list.end() || size_t(from - list.begin()) == target) return true;
        // Removing first makes target the tab's final index: in A, B, C, dragging A over C gives
        // target 2 and B, C, A.
        list.erase(from);
        list.insert(list.begin() + std::ptrdiff_t(std::min(target, list.size())), tab);
        tabsChanged(group->windows());
        return true;
    }
    // Cleared before acting, since closing or tearing off changes the group.
    group->press_.reset();
    if (press->onCloseBox) {
        // Closed when the release is still on the box it pressed.
        for (const auto &t : tabStripLayout(*this, frame_.width()))
            if (t.window == tab && t.closeBox.contains(p)) tab->performClose();
        return true;
    }
    if (press->dragged && (p.y < -kTearOffDistance || p.y > band + kTearOffDistance) && group->windows().size() > 1) {
        // Torn off: a window of its own, its strip's place under the pointer.
        const Point screen = convertPointToScreen(event.locationInWindow);
        tab->moveTabToNewWindow();
        // Replaces the position moveTabToNewWindow chose. With the pointer at (500, 300), a grab
        // of 40 and a title bar 28 high, the top left is (460, 314), so the pointer sits halfway
        // down the title bar.
        tab->setFrameTopLeftPoint({screen.x - press->grabX, screen.y + tab->titlebarHeight() / 2});
    }
    return true;
}

// --- Layout and drawing

Rect tabStripRect(const Window &window) {
    const double band = window.tabBarHeight();
    if (band <= 0) return {};
    const Rect frame = window.frame();
    // In window coordinates the content starts at 0, so its height is where the strip begins. The
    // result is an empty rectangle when no strip shows.
    const double content = window.contentRectForFrameRect(frame).height();
    return {0, content, frame.width(), band};
}

std::vector<TabStripTab> tabStripLayout(const Window &window, double width) {
    std::vector<TabStripTab> tabs;
    if (window.tabBarHeight() <= 0) return tabs;
    auto group = window.tabGroup();
    auto windows = window.tabbedWindows();
    auto selected = group ? group->selectedWindow() : nullptr;
    std::vector<double> widths;
    double total = 0;
    for (const auto &w : windows) {
        // The 44 extra leaves room for the margins and the close box: a title 100 wide asks for
        // 144, one 20 wide is raised to 96, one 300 wide is cut to 190.
        const double needed = TextMetrics::shared().lineWidth(w->title(), tabTitleFont(w == selected)) + 44;
        total += widths.emplace_back(std::clamp(needed, kMinTabWidth, kMaxTabWidth));
    }
    // Four tabs of 190 need 760; in a width of 500 each gets 125, whatever its title. Rounding
    // down can leave a few units free at the right.
    if (total > width && !windows.empty())
        for (auto &w : widths) w = std::floor(width / double(windows.size()));
    double x = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        TabStripTab t;
        t.window = windows[i];
        t.selected = windows[i] == selected;
        const double w = widths[i];
        t.tab = {x, 0, w, kTabStripHeight};
        t.closeBox = {x + w - 24, 4, 20, 20};
        // Ends 2 short of the close box, and has no width once a tab is narrower than 34.
        t.title = {x + 8, 0, std::max(0.0, w - 34), kTabStripHeight};
        tabs.push_back(t);
        x += w;
    }
    return tabs;
}

void drawTabStrip(const Window &window, GraphicsContext &ctx, const Rect &band) {
    if (band.height() <= 0) return;
    const Appearance appearance = window.effectiveAppearance();
    const Palette pal{appearance.isDark()};
    ctx.saveGState();
    ctx.setAppearance(appearance);
    ctx.clipToRect(band);
    ctx.setFillColor(pal.titlebar());
    ctx.fillRect(band);
    // sendToTabStrip lays out with the frame's width, so hits match the drawing only when band is
    // as wide as the window.
    auto tabs = tabStripLayout(window, band.width());
    for (size_t i = 0; i < tabs.size(); ++i) {
        const TabStripTab &t = tabs[i];
        const Rect r = t.tab.offsetBy(band.minX(), band.minY());
        if (t.selected) {
            ctx.setFillColor(Color::controlBackgroundColor().withAlphaComponent(0.75));
            ctx.fillRect(r);
            // The accent line along the tab's bottom edge, as the console pane's strip has it.
            ctx.setFillColor(Color::controlAccentColor());
            ctx.fillRect({r.minX(), r.maxY() - 3, r.width(), 3});
        } else if (i + 1 < tabs.size() && !tabs[i + 1].selected) {
            // A divider stands only between two unselected tabs: with the second of four selected,
            // just the third has one.
            ctx.setFillColor(Color::separatorColor());
            ctx.fillRect({r.maxX() - 1, r.minY() + 7, 1, r.height() - 14});
        }
        control_drawing::drawLine(ctx, t.window->title(), t.title.offsetBy(band.minX(), band.minY()), tabTitleFont(t.selected),
                                  t.selected ? Color::labelColor() : Color::secondaryLabelColor(), TextAlignment::Left);
        // The close box: a small cross.
        const Rect box = t.closeBox.offsetBy(band.minX(), band.minY());
        const Point c{box.midX(), box.midY()};
        ctx.setStrokeColor(t.selected ? Color::secondaryLabelColor() : Color::tertiaryLabelColor());
        ctx.setLineWidth(1.5);
        ctx.strokeLine({c.x - 4, c.y - 4}, {c.x + 4, c.y + 4});
        ctx.strokeLine({c.x - 4, c.y + 4}, {c.x + 4, c.y - 4});
    }
    ctx.setStrokeColor(Color::separatorColor());
    ctx.setLineWidth(1);
    // Drawn last, over the tabs; the half-unit offset centres the line on the bottom row so that
    // it fills exactly that row.
    ctx.strokeLine({band.minX(), band.maxY() - 0.5}, {band.maxX(), band.maxY() - 0.5});
    ctx.restoreGState();
}

}  // namespace appkit
