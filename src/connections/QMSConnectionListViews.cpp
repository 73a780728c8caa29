/*
 * Provides the outlines that list connections and manual proxies, the scroll view around them, and
 * the colours and layer style they share. Both outlines shift the triangles and cells the base
 * class places, and both turn a click on a group row into a toggle instead of a selection. Hit
 * testing uses the shifted triangle frame, so drawing and clicking agree. The scroll view lets
 * rows run beneath a thin overlay scroller and keeps the outline as wide as its clip view. Colours
 * are worked out for one appearance, so views that use them set them again when it changes.
 */
#include "connections/QMSConnectionListViews.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "platform/appkit/Application.h"
#include "platform/appkit/AttributedString.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"

using namespace appkit;

namespace {

// The tag of the item-count label in a container's row cell.
constexpr long kItemCountTag = 94273;
// How far a leaf cell may move left, and how close to its column it may come.
constexpr double kLeafReclaim = 14, kLeafMinimumInset = 4;

// Room between a container's disclosure triangle (drawn 4 points either side of its centre) and
// its title.
constexpr double kTitleAfterTriangle = 6;

// Moves a leaf cell of column 0 left by up to 14 points, keeping it 4 points in.
Rect reclaimLeafIndent(const TableView &table, Rect frame) {
    if (frame.isEmpty()) return frame;
    // With the column at 0, a cell at x 20 and 200 wide moves by 14 to x 6 and becomes 214 wide;
    // one at x 10 moves by 6 to x 4; one at x 2 stays. The right edge keeps its place because the
    // width grows by the same amount.
    double shift = std::min(std::max(frame.minX() - (table.rectOfColumn(0).minX() + kLeafMinimumInset), 0.0), kLeafReclaim);
    frame.origin.x -= shift;
    frame.size.width += shift;
    return frame;
}

std::shared_ptr<foundation::Dictionary> proxyTableItem(const OutlineView &table, int row) {
    // Callers pass rows straight from hit testing or layout, so -1 and rows past the end give null
    // instead of reaching the outline.
    if (row < 0 || row >= table.numberOfRows()) return nullptr;
    return table.itemAtRow(row).as<foundation::Dictionary>();
}

bool isProxyTableCategory(const OutlineView &table, int row) {
    auto item = proxyTableItem(table, row);
    if (!item) return false;
    auto kind = item->find("kind");
    return kind && kind->stringValue() == "category";
}

}  // namespace

// --- Items and colours

bool QMSIsConnectionFolder(const QMSConnection *item) {
    // What sets a folder apart from other containers is a string stored under the folder key. The
    // outline indents and colours the two differently, and a click on the row toggles just the
    // other containers.
    return item && item->type() == ConnectionTypeContainer && item->storedConfigForKey(ConnectionConfigKey::folderID).isString();
}

bool QMSIsConnectionFolder(const Item &item) { return QMSIsConnectionFolder(item.as<QMSConnection>().get()); }

bool QMSUsesDarkAppearance(const View *view) {
    // Without a view the default appearance decides.
    Appearance appearance = view ? view->effectiveAppearance() : Appearance::defaultAppearance();
    return appearance.bestMatch({Appearance::kAqua, Appearance::kDarkAqua}) == Appearance::kDarkAqua;
}

Color QMSConnectionGroupTitleColor(const View *view) {
    if (QMSUsesDarkAppearance(view)) return Color::sRGB(0.72, 0.72, 0.74, 1);
    double grey = 90.0 / 255.0;
    return Color::sRGB(grey, grey, grey, 1);
}

Color QMSRoundedControlBorderColor(const View *view) {
    // Here a null view gets the light border, whatever the default appearance is.
    bool dark = view && view->effectiveAppearance().bestMatch({Appearance::kAqua, Appearance::kDarkAqua}) == Appearance::kDarkAqua;
    return Color::white(dark ? 0.44 : 0.76, 1);
}

// The border colour is picked for the view's appearance at this moment, so call it again after the
// appearance changes.
void QMSApplyRoundedControlLayerStyle(View &view, const Color &background) {
    view.setWantsLayer(true);
    Layer &layer = view.layer();
    layer.setCornerRadius(6);
    layer.setBorderWidth(1);
    layer.setBorderColor(QMSRoundedControlBorderColor(&view));
    layer.setBackgroundColor(background);
    layer.setMasksToBounds(true);
}

void QMSSetActionButtonTitleColor(Button &button, const Color &color) {
    TextAttributes attributes;
    // A font without a usable size is replaced by the system font. The title is copied with its
    // attributes, so set the title before calling.
    attributes.font = button.font().pointSize() > 0 ? button.font() : Font::systemFont(Font::systemFontSize());
    attributes.foregroundColor = color;
    button.setAttributedTitle(AttributedString(button.title(), attributes));
}


// --- QMSConnectionOutlineView

void QMSConnectionOutlineView::viewDidChangeEffectiveAppearance() {
    OutlineView::viewDidChangeEffectiveAppearance();
    setBackgroundColor(Color::windowBackgroundColor());
    setNeedsDisplay();
    // The title and count colours were chosen for the old appearance, so they are replaced in
    // cells that already exist. Passing false avoids creating cells for rows out of sight.
    for (int row = 0; row < numberOfRows(); ++row) {
        auto item = itemAtRow(row).as<QMSConnection>();
        if (!item || !item->isContainer()) continue;
        auto cell = std::dynamic_pointer_cast<TableCellView>(viewAtColumn(0, row, false));
        if (!cell) continue;
        bool folder = QMSIsConnectionFolder(item.get());
        if (auto field = cell->textField()) field->setTextColor(folder ? QMSConnectionGroupTitleColor(this) : Color::labelColor());
        if (auto count = std::dynamic_pointer_cast<TextField>(cell->viewWithTag(kItemCountTag)))
            count->setTextColor(QMSConnectionGroupTitleColor(this));
    }
}

Rect QMSConnectionOutlineView::frameOfOutlineCellAtRow(int row) const {
    Rect frame = OutlineView::frameOfOutlineCellAtRow(row);
    if (row < 0) return frame;
    auto item = itemAtRow(row).as<QMSConnection>();
    if (!item || !item->isContainer()) return frame;
    // The triangle moves right by 12 for a folder and 8 for another container. Cell layout and
    // mouse handling ask this method, so a change here moves the title start and the clickable
    // spot too.
    frame.origin.x += QMSIsConnectionFolder(item.get()) ? 12 : 8;
    return frame;
}

Rect QMSConnectionOutlineView::frameOfCellAtColumn(int column, int row) const {
    Rect frame = OutlineView::frameOfCellAtColumn(column, row);
    if (column != 0 || row < 0) return frame;
    auto item = itemAtRow(row).as<QMSConnection>();
    if (!item) return frame;
    if (!item->isContainer()) return reclaimLeafIndent(*this, frame);
    // A container's title starts after its disclosure triangle, which sits where the guide of its
    // rows runs (frameOfOutlineCellAtRow), further in than the outline puts it.
    const double start = frameOfOutlineCellAtRow(row).midX() + kTitleAfterTriangle;
    // Moves the title right when needed but not left. With the triangle centred at 20 start is 26,
    // so a cell at x 18 and 200 wide becomes x 26 and 192 wide, its right edge still at 218. A
    // column too narrow for that gives width 0.
    if (frame.isEmpty() || frame.minX() >= start) return frame;
    frame.size.width = std::max(frame.maxX() - start, 0.0);
    frame.origin.x = start;
    return frame;
}

void QMSConnectionOutlineView::mouseDown(const Event &e) {
    Point p = convertPointFrom(e.locationInWindow, nullptr);
    int row = rowAtPoint(p);
    if (row >= 0) {
        Item item = itemAtRow(row);
        auto connection = item.as<QMSConnection>();
        // Folders, leaves and clicks on the triangle itself go on to the base class, which selects
        // or expands as usual.
        if (connection && connection->isContainer() && !QMSIsConnectionFolder(connection.get()) &&
            !frameOfOutlineCellAtRow(row).contains(p)) {
            // The whole row of a container is its toggle; it is never selected by a click.
            if (e.clickCount == 1 && groupRowClickHandler) groupRowClickHandler(item);
            return;
        }
    }
    OutlineView::mouseDown(e);
}

// Asks the provider for the item's menu without changing the selection. Empty space, a missing
// provider or an empty item gives no menu.
std::shared_ptr<Menu> QMSConnectionOutlineView::menuForEvent(const Event &e) {
    int row = rowAtPoint(convertPointFrom(e.locationInWindow, nullptr));
    if (row < 0 || !contextMenuProvider) return nullptr;
    Item item = itemAtRow(row);
    return item ? contextMenuProvider(item) : nullptr;
}

// --- QMSManualProxyTableView

void QMSManualProxyTableView::mouseDown(const Event &e) {
    Point p = convertPointFrom(e.locationInWindow, nullptr);
    int row = rowAtPoint(p);
    // A category row outside its triangle is handled here and does not reach the base class, so
    // the click leaves the selection alone. Unlike the connection outline, this one expands and
    // collapses the item itself.
    if (row >= 0 && isProxyTableCategory(*this, row) && !frameOfOutlineCellAtRow(row).contains(p)) {
        if (e.clickCount == 1) {
            Item item = itemAtRow(row);
            if (isItemExpanded(item))
                collapseItem(item);
            else
                expandItem(item);
        }
        return;
    }
    OutlineView::mouseDown(e);
}

Rect QMSManualProxyTableView::frameOfOutlineCellAtRow(int row) const {
    Rect frame = OutlineView::frameOfOutlineCellAtRow(row);
    if (isProxyTableCategory(*this, row)) frame.origin.x += 12;
    return frame;
}

Rect QMSManualProxyTableView::frameOfCellAtColumn(int column, int row) const {
    Rect frame = OutlineView::frameOfCellAtColumn(column, row);
    if (column != 0) return frame;
    auto item = proxyTableItem(*this, row);
    // Just rows that carry a proxy are moved left; categories and other rows keep the frame the
    // outline gave them.
    if (!item || !item->find("proxy")) return frame;
    return reclaimLeafIndent(*this, frame);
}

std::shared_ptr<Menu> QMSManualProxyTableView::menuForEvent(const Event &e) {
    int row = rowAtPoint(convertPointFrom(e.locationInWindow, nullptr));
    if (row < 0 || !contextMenuProvider) return nullptr;
    // The clicked row replaces the selection before the menu is built, so the provider and the
    // actions see the row the menu was opened on.
    selectRowIndexes({row}, false);
    return contextMenuProvider(row);
}

// --- QMSConnectionScrollView

void QMSConnectionScrollView::awakeFromNib() {
    setWantsLayer(true);
    layer().setCornerRadius(6);
    layer().setBorderWidth(0);
    layer().setBorderColor(std::nullopt);
    layer().setMasksToBounds(true);
    configureOverlayScroller();
}

void QMSConnectionScrollView::configureOverlayScroller() {
    setBorderType(BorderType::NoBorder);
    setDrawsBackground(false);
    setScrollerStyle(ScrollerStyle::Overlay);
    // The height of 100 is a starting value; tiling gives the scroller its real frame.
    auto scroller = std::make_shared<QMSThinScroller>(Rect{0, 0, Scroller::scrollerWidth(), 100});
    scroller->setUsesFivePixelKnob(true);
    scroller->setWantsLayer(true);
    scroller->layer().setBackgroundColor(Color::clear());
    scroller->layer().setOpaque(false);
    // Rows extend beneath the scroller, so its layer is raised to be drawn above them.
    scroller->layer().setZPosition(1);
    setVerticalScroller(scroller);
    setHasVerticalScroller(true);
    setHasHorizontalScroller(false);
    setHorizontalScrollElasticity(ScrollElasticity::None);
    // Tiles at once, so the new scroller and the full clip width apply without waiting for the
    // next layout.
    tile();
}

void QMSConnectionScrollView::viewDidMoveToWindow() {
    ScrollView::viewDidMoveToWindow();
    // The scroller style can change with the system's setting, so overlay is put back once the
    // view is in a window.
    if (window() && scrollerStyle() != ScrollerStyle::Overlay) setScrollerStyle(ScrollerStyle::Overlay);
}

void QMSConnectionScrollView::tile() {
    // Changing frames below can lead back into this method; the flag ends such a nested call at
    // once.
    if (tiling_) return;
    tiling_ = true;
    ScrollView::tile();
    if (std::dynamic_pointer_cast<QMSThinScroller>(verticalScroller())) {
        // Rows run under the overlay scroller, up to the scroll view's right edge.
        auto clip = contentView();
        // With bounds ending at 300 and a clip view from 0 that is 285 wide, the clip view is
        // widened to 300. Differences up to half a point are left alone, so rounding does not
        // cause repeated resizing.
        double width = bounds().maxX() - clip->frame().minX();
        if (width > 0 && std::abs(width - clip->frame().width()) > 0.5) clip->setFrameSize({width, clip->frame().height()});
    }
    // Comes after the clip view has its final width, which the outline copies.
    syncOutlineWidth();
    tiling_ = false;
}

void QMSConnectionScrollView::layout() {
    ScrollView::layout();
    // A layout pass can change the clip view too, so the outline is matched again here.
    syncOutlineWidth();
}

// Gives the outline the clip view's width, and its last column that whole width, not what other
// columns leave. Before the clip view has a width nothing is changed, and differences up to half a
// point are ignored.
void QMSConnectionScrollView::syncOutlineWidth() {
    auto outline = std::dynamic_pointer_cast<OutlineView>(documentView());
    double width = contentView()->frame().width();
    if (!outline || width <= 0) return;
    if (std::abs(outline->frame().width() - width) > 0.5) outline->setFrameSize({width, outline->frame().height()});
    if (!outline->tableColumns().empty()) {
        auto &last = outline->tableColumns().back();
        if (std::abs(last->width() - width) > 0.5) last->setWidth(width);
    }
}

// --- QMSConnectionScrollBorderView

void QMSConnectionScrollBorderView::viewDidChangeEffectiveAppearance() {
    View::viewDidChangeEffectiveAppearance();
    // The layer holds a fixed border colour, so the style is applied anew for the new appearance;
    // the clear background lets what lies behind show through.
    QMSApplyRoundedControlLayerStyle(*this, Color::clear());
    setNeedsDisplay();
}
