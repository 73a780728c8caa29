// The quick-forward sheet's own views: the address box with its anchored preset menu and the
// tunnel diagram drawn from its node rectangles.

#include "editing/QMSQuickForwardSheet.h"

#include <algorithm>
#include <cmath>

#include "model/QMSLocalization.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/TextMetrics.h"

using namespace appkit;

// --- Address box

namespace {
constexpr double kPresetArrowWidth = 40;
constexpr double kPresetMenuGap = 8;
}  // namespace

void QMSQuickAddressComboBox::mouseDown(const Event &event) {
    const Point local = convertPointFrom(event.locationInWindow, nullptr);
    if (local.x >= bounds().size.width - kPresetArrowWidth) {
        showAnchoredPresetMenu();
        return;
    }
    ComboBox::mouseDown(event);
}

// Returning true reports the click as handled. A click made from code or accessibility has no
// mouse position, so it always leads to the menu.
bool QMSQuickAddressComboBox::performClick() {
    showAnchoredPresetMenu();
    return true;
}

// The menu goes above only if it does not fit below and above has more room. With 150 points
// below, 400 above and a menu of 200, min(208, 400) exceeds 150, so it opens above. With only 100
// above, min(208, 100) is within 150 and it stays below, although it does not fit there whole.
Point QMSQuickAddressComboBox::presetMenuOrigin(double menuHeight) const {
    auto own = window();
    const Rect box = convertRectToScreen(bounds());
    std::shared_ptr<Screen> screen = own ? Screen::forRect(own->frame()) : nullptr;
    if (!screen) screen = Screen::mainScreen();
    // With no screen at all, a made-up area reaches 10000 points under the box and slightly less
    // over it, so the test below always picks the place under the box.
    const Rect visible = screen ? screen->visibleFrame() : Rect{box.origin.x, box.origin.y - 10000, 0, 20000};
    const double below = box.minY() - visible.minY();
    const double above = visible.maxY() - box.maxY();
    if (std::min(menuHeight + kPresetMenuGap, above) <= below) return {box.minX(), box.minY() - kPresetMenuGap};
    // The result is the menu's top-left corner and y grows upwards, so the menu's own height is
    // added to leave its bottom edge 8 points over the box.
    return {box.minX(), box.maxY() + kPresetMenuGap + menuHeight};
}

void QMSQuickAddressComboBox::showAnchoredPresetMenu() {
    // The flag is set before popUp and cleared after it returns, so a click handled while popUp is
    // still running cannot stack a second menu.
    if (trackingPresetMenu || !window() || numberOfItems() == 0) return;
    trackingPresetMenu = true;
    auto menu = Menu::make();
    // The box keeps the menu in lastPresetMenu and the menu's items keep their actions. A strong
    // pointer to the box in those actions would close a cycle and none of them would be freed.
    std::weak_ptr<QMSQuickAddressComboBox> weakSelf = sharedAs<QMSQuickAddressComboBox>();
    for (int i = 0; i < numberOfItems(); ++i) {
        auto item = MenuItem::make(itemObjectValueAtIndex(i), Action("selectAddressPreset:", [weakSelf](Object *sender) {
                                       if (auto self = weakSelf.lock()) self->selectAddressPreset(sender);
                                   }));
        item->setRepresentedObject(itemObjectValueAtIndex(i));
        menu->addItem(item);
    }
    // The items and the minimum width are set before size() is read, because the origin is worked
    // out from the finished menu's height.
    menu->setMinimumWidth(bounds().size.width);
    lastPresetMenu = menu;
    menu->popUp(nullptr, presetMenuOrigin(menu->size().height), nullptr);
    trackingPresetMenu = false;
}

void QMSQuickAddressComboBox::selectAddressPreset(Object *sender) {
    auto *item = dynamic_cast<MenuItem *>(sender);
    // The pointer form of any_cast gives null instead of throwing when the item carries no string,
    // so an unsuitable sender leaves the box untouched.
    const auto *text = item ? std::any_cast<std::string>(&item->representedObject()) : nullptr;
    if (!text) return;
    setStringValue(*text);
    selectItemAtIndex(indexOfItemWithObjectValue(*text));
    // Sent last, so that the action's receiver already reads the new text and selection.
    sendAction();
}

// --- Tunnel diagram

namespace {
constexpr double kDiagramHeight = 78;
constexpr double kNodeHeight = 54;
constexpr double kNodeGap = 40;
// The centre of the nodes' content row: node top 2, plus the row's offset 22, plus half its height
// of 26. Change it together with nodeRects() and arrangeCaption().
constexpr double kArrowY = 37;
}  // namespace

QMSQuickTunnelDiagramView::QMSQuickTunnelDiagramView(std::shared_ptr<View> left, std::shared_ptr<View> right)
    : View(Rect{0, 0, 540, kDiagramHeight}), leftContent(std::move(left)), rightContent(std::move(right)) {}

std::shared_ptr<QMSQuickTunnelDiagramView> QMSQuickTunnelDiagramView::make(const std::string &leftCaption, const std::string &serverAddress,
                                                                           const std::optional<std::string> &rightCaption,
                                                                           std::shared_ptr<View> left, std::shared_ptr<View> right) {
    auto view = std::make_shared<QMSQuickTunnelDiagramView>(left, right);
    // The owner places the diagram by constraints, with its height fixed here. The content views
    // inside do the opposite: layout() sets their frames by hand, so they must keep translating
    // their autoresizing masks.
    view->setTranslatesAutoresizingMaskIntoConstraints(false);
    view->heightAnchor().constraintEqualToConstant(kDiagramHeight)->setActive(true);
    view->leftCaptionLabel = makeCaption(leftCaption, false);
    view->serverCaptionLabel = makeCaption(QMSLocalizedString("SSH Server Address:"), true);
    if (rightCaption) view->rightCaptionLabel = makeCaption(*rightCaption, false);
    view->serverLabel = TextField::labelWithString(serverAddress);
    view->serverLabel->setSelectable(true);
    view->serverLabel->setFont(Font::monospacedSystemFont(11, FontWeight::Medium));
    view->serverLabel->setTextColor(Color::labelColor());
    view->serverLabel->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
    for (auto &sub : {view->leftCaptionLabel, view->serverCaptionLabel, view->rightCaptionLabel, view->serverLabel})
        if (sub) view->addSubview(sub);
    for (auto &sub : {view->leftContent, view->rightContent})
        if (sub) {
            sub->setTranslatesAutoresizingMaskIntoConstraints(true);
            view->addSubview(sub);
        }
    view->layout();
    return view;
}

std::shared_ptr<TextField> QMSQuickTunnelDiagramView::makeCaption(const std::string &text, bool accent) {
    auto label = TextField::labelWithString(text);
    label->setFont(Font::systemFont(9, FontWeight::Semibold));
    label->setTextColor(accent ? Color::controlAccentColor() : Color::secondaryLabelColor());
    return label;
}

// Two points stay free at each side and 40 between nodes. At a width of 540, three nodes share 540
// - 4 - 80 = 456, so each gets 152 and they start at 2, 194 and 386. Two nodes get 248 each.
std::vector<Rect> QMSQuickTunnelDiagramView::nodeRects() const {
    const int n = rightContent ? 3 : 2;
    const double room = bounds().size.width - 4 - kNodeGap * (n - 1);
    const double even = std::floor(room / n);
    std::vector<double> widths(size_t(n), even);
    if (n == 3 && leastSideNodeWidth > even) {
        auto &metrics = TextMetrics::shared();
        double server = 0;
        // The 20 extra points cover the insets that arrangeCaption() takes off, 16 for the caption
        // and 12 for the address, with a little to spare.
        for (const auto &label : {serverCaptionLabel, serverLabel})
            if (label) server = std::max(server, std::ceil(metrics.lineWidth(label->stringValue(), label->font())) + 20);
        // The side nodes are widened only if the server's texts still fit in what is left. With
        // 456 to share and side nodes of 170, the server keeps 116; if its texts need more, all
        // three stay even.
        if (room - 2 * leastSideNodeWidth >= server) widths = {leastSideNodeWidth, std::floor(room - 2 * leastSideNodeWidth), leastSideNodeWidth};
    }
    std::vector<Rect> rects;
    double x = 2;
    for (double w : widths) {
        rects.push_back(Rect{x, 2, w, kNodeHeight});
        x += w + kNodeGap;
    }
    return rects;
}

void QMSQuickTunnelDiagramView::arrangeCaption(View *caption, View *content, const Rect &node) {
    if (caption) caption->setFrame({node.origin.x + 8, node.origin.y + 5, node.size.width - 16, 12});
    if (content) content->setFrame({node.origin.x + 6, node.origin.y + 22, node.size.width - 12, 26});
}

void QMSQuickTunnelDiagramView::layout() {
    auto nodes = nodeRects();
    arrangeCaption(leftCaptionLabel.get(), leftContent.get(), nodes[0]);
    arrangeCaption(serverCaptionLabel.get(), serverLabel.get(), nodes[1]);
    if (nodes.size() > 2) arrangeCaption(rightCaptionLabel.get(), rightContent.get(), nodes[2]);
}

// With two nodes the last one is the server, so a line that starts at the server and runs to the
// right would have no length and is left out. With three nodes at a width of 540 the centres are
// 78, 270 and 462, and a line from the server to the left runs from 270 to 78.
std::optional<std::pair<double, double>> QMSQuickTunnelDiagramView::mappingLineEnds() const {
    auto nodes = nodeRects();
    const double first = nodes.front().midX(), server = nodes[1].midX(), last = nodes.back().midX();
    const double start = mappingStartsAtServer ? server : (mappingRightToLeft ? last : first);
    const double end = mappingRightToLeft ? first : last;
    if (std::abs(start - end) < 1) return std::nullopt;
    return std::pair{start, end};
}

void QMSQuickTunnelDiagramView::drawRect(const Rect &) {
    auto *g = GraphicsContext::current();
    if (!g) return;
    auto nodes = nodeRects();
    g->saveGState();
    g->setLineWidth(1);
    for (size_t i = 0; i < nodes.size(); ++i) {
        // Half a point inwards keeps the one-point outline wholly inside the node's rectangle.
        const Rect node = nodes[i].insetBy(0.5, 0.5);
        if (i == 1) {
            g->setFillColor(Color::controlAccentColor().withAlphaComponent(0.08));
            g->setStrokeColor(Color::controlAccentColor().withAlphaComponent(0.55));
        } else {
            g->setFillColor(Color::controlBackgroundColor());
            g->setStrokeColor(Color::separatorColor().withAlphaComponent(0.24));
        }
        g->fillRoundedRect(node, 8);
        g->strokeRoundedRect(node, 8);
    }
    // The flow arrows between consecutive nodes.
    g->setStrokeColor(Color::controlAccentColor());
    g->setFillColor(Color::controlAccentColor());
    g->setLineWidth(1.5);
    for (size_t i = 0; i + 1 < nodes.size(); ++i) {
        // The arrow keeps 5 points clear of both nodes. Between nodes ending at 154 and starting
        // at 194 it runs from 159 to 189, and the shaft stops at 184, where the head begins. After
        // the swap, to is still the tip, so the code below serves both directions.
        double from = nodes[i].maxX() + 5, to = nodes[i + 1].minX() - 5;
        if (flowsRightToLeft) std::swap(from, to);
        const double back = from < to ? to - 5 : to + 5;
        g->strokeLine({from, kArrowY}, {back, kArrowY});
        BezierPath head;
        head.moveTo({to, kArrowY});
        head.lineTo({back, kArrowY - 3.5});
        head.lineTo({back, kArrowY + 3.5});
        head.close();
        g->fillPath(head);
    }
    // The dashed line to where the service is offered.
    if (auto ends = mappingLineEnds()) {
        const auto [start, end] = *ends;
        const Color blue = Color::systemBlueColor().withAlphaComponent(0.85);
        g->setStrokeColor(blue);
        g->setFillColor(blue);
        g->setLineWidth(1.3);
        g->setLineDash({3, 2.5});
        BezierPath line;
        // The view is flipped, so the line leaves the node's bottom edge at 56 (2 + 54), goes down
        // to 65, crosses under the nodes and comes back up to the end node, where the head points
        // upwards.
        line.moveTo({start, 56});
        line.lineTo({start, 65});
        line.lineTo({end, 65});
        line.lineTo({end, 56});
        g->strokePath(line);
        g->setLineDash({});
        BezierPath head;
        head.moveTo({end, 55.5});
        head.lineTo({end - 3.5, 60});
        head.lineTo({end + 3.5, 60});
        head.close();
        g->fillPath(head);
    }
    g->restoreGState();
}
