#include "platform/appkit/accessibility/AccessibleTree.h"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/OutlineView.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TerminalView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Toolbar.h"
#include "platform/appkit/WindowTabs.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/WebView.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/accessibility/AtSpiText.h"
#include "platform/foundation/Text.h"

namespace appkit::accessibility {

namespace {

template <class T>
std::shared_ptr<T> as(const Node &node) {
    return std::dynamic_pointer_cast<T>(node);
}

// --- Text offsets: the bus counts characters (code points); the toolkit's selections UTF-16 units.

// Counted in the text as the bus gets it (a broken sequence read as U+FFFD).
int codePointAtUTF16(const std::string &s, size_t units) {
    return characterCount(foundation::text::repairUTF8(s.substr(0, foundation::text::utf8OffsetForUTF16(s, units))));
}

size_t utf16AtCodePoint(const std::string &s, int index) { return foundation::text::utf16Length(textRange(s, 0, index)); }

bool isSecure(const View &view) { return dynamic_cast<const SecureTextField *>(&view) != nullptr; }

// A text field that shows text rather than taking it.
bool isLabel(const TextField &field) {
    return !field.isEditable() && !dynamic_cast<const ComboBox *>(&field) && !dynamic_cast<const SearchField *>(&field);
}

bool isPlainContainer(const View &view) {
    const std::string cls = view.className();
    return cls == "View" || cls == "StackView" || cls == "VisualEffectView" || cls == "SplitView" || cls == "ClipView" ||
           cls == "ScrollView" || cls == "GridView" || cls == "LayoutGuide" || cls == "FlippedView";
}

// Whether a window's content view is a control of its own kind (a console's terminal, a text
// view) that the tree lists under the window, rather than a container whose children it lists.
bool contentIsItsOwnChild(const View &content) {
    return dynamic_cast<const TerminalView *>(&content) || dynamic_cast<const TextView *>(&content) ||
           dynamic_cast<const WebView *>(&content) || dynamic_cast<const Control *>(&content);
}

// Notes that the tree listed key under owner; entries whose owner has gone are dropped whenever a
// new key comes, so the notes last no longer than their owners.
template <class Owner>
void remember(std::map<const Object *, std::weak_ptr<Owner>> &notes, const Object *key, const std::shared_ptr<Owner> &owner) {
    if (notes.insert_or_assign(key, owner).second) std::erase_if(notes, [](const auto &entry) { return entry.second.expired(); });
}

// The tab views whose items the tree has listed, so a tab finds its tab view.
std::map<const Object *, std::weak_ptr<TabView>> &tabViewsOfItems() {
    static std::map<const Object *, std::weak_ptr<TabView>> map;
    return map;
}

// The pop-up buttons whose item menus the tree has listed, so a menu finds its combo box.
std::map<const Object *, std::weak_ptr<PopUpButton>> &popUpsOfMenus() {
    static std::map<const Object *, std::weak_ptr<PopUpButton>> map;
    return map;
}

// The pop-up button (not a pull-down) whose list menu is, nullptr for other menus.
std::shared_ptr<PopUpButton> popUpOf(const Menu &menu) {
    auto it = popUpsOfMenus().find(&menu);
    auto popUp = it == popUpsOfMenus().end() ? nullptr : it->second.lock();
    return popUp && popUp->itemMenu().get() == &menu ? popUp : nullptr;
}

// A segment of a segmented control: not an object of the toolkit, so the tree keeps one for
// each segment while its control lives.
class Segment : public Object {
public:
    Segment(std::weak_ptr<SegmentedControl> control, int index) : control(std::move(control)), index(index) {}
    std::weak_ptr<SegmentedControl> control;
    int index;
};

// A tab of a window's tab strip, standing for the window it shows (the strip itself is the
// window's tab group).
class WindowTabNode : public Object {
public:
    explicit WindowTabNode(std::weak_ptr<Window> window) : window(std::move(window)) {}
    std::weak_ptr<Window> window;
};

// The tab group whose strip window shows (it is the selected tab of a group of two or more).
std::shared_ptr<WindowTabGroup> shownTabStrip(const Window &window) {
    auto group = window.tabGroup();
    return group && window.tabBarHeight() > 0 && group->selectedWindow().get() == &window ? group : nullptr;
}

std::vector<Node> tabNodesOf(const WindowTabGroup &group) {
    static std::map<const Window *, std::shared_ptr<WindowTabNode>> held;
    for (auto it = held.begin(); it != held.end();) it = it->second->window.expired() ? held.erase(it) : std::next(it);
    std::vector<Node> out;
    for (auto &w : group.windows()) {
        auto &node = held[w.get()];
        if (!node || node->window.lock() != w) node = std::make_shared<WindowTabNode>(w);
        out.push_back(node);
    }
    return out;
}

// The window whose strip shows a tab node.
std::shared_ptr<Window> windowShowingTab(const WindowTabNode &tab) {
    auto w = tab.window.lock();
    auto group = w ? w->tabGroup() : nullptr;
    return group ? group->selectedWindow() : nullptr;
}

std::vector<Node> segmentsOf(const std::shared_ptr<SegmentedControl> &control) {
    static std::map<const Object *, std::pair<std::weak_ptr<SegmentedControl>, std::vector<std::shared_ptr<Segment>>>> held;
    for (auto it = held.begin(); it != held.end();) it = it->second.first.expired() ? held.erase(it) : std::next(it);
    auto &[owner, segments] = held[control.get()];
    if (owner.lock() != control) segments.clear();
    owner = control;
    while (int(segments.size()) < control->segmentCount())
        segments.push_back(std::make_shared<Segment>(control, int(segments.size())));
    segments.resize(size_t(control->segmentCount()));
    return {segments.begin(), segments.end()};
}

// A column's header in a table's header view: not an object of the toolkit either, so the tree
// keeps one for each column while its table lives.
class ColumnHeader : public Object {
public:
    ColumnHeader(std::weak_ptr<TableView> table, int column) : table(std::move(table)), column(column) {}
    std::weak_ptr<TableView> table;
    int column;
};

// The header view that shows table's column titles, nullptr when none shows.
std::shared_ptr<TableHeaderView> shownHeaderOf(TableView &table) {
    if (!table.hasHeaderView()) return nullptr;
    auto header = table.headerView();
    return header && header->window() && !header->isHiddenOrHasHiddenAncestor() ? header : nullptr;
}

std::vector<Node> columnHeadersOf(const std::shared_ptr<TableView> &table) {
    static std::map<const Object *, std::pair<std::weak_ptr<TableView>, std::vector<std::shared_ptr<ColumnHeader>>>> held;
    for (auto it = held.begin(); it != held.end();) it = it->second.first.expired() ? held.erase(it) : std::next(it);
    if (!shownHeaderOf(*table)) return {};
    auto &[owner, headers] = held[table.get()];
    if (owner.lock() != table) headers.clear();
    owner = table;
    const int count = table->numberOfColumns();
    while (int(headers.size()) < count) headers.push_back(std::make_shared<ColumnHeader>(table, int(headers.size())));
    headers.resize(size_t(count));
    std::vector<Node> out;
    for (auto &h : headers)
        if (!table->tableColumns()[size_t(h->column)]->isHidden()) out.push_back(h);
    return out;
}

std::string columnTitle(const TableView &table, int column) {
    if (column < 0 || column >= table.numberOfColumns()) return {};
    auto &col = table.tableColumns()[size_t(column)];
    auto cell = col->headerCell();
    return cell && !cell->stringValue().empty() ? cell->stringValue() : col->title();
}

// A row of a table whose views are not made (a row scrolled out of view): not an object of the
// toolkit, so the tree keeps one for each such row while its table lives, and reads what it needs
// from the table. A stand-in stays with the row it was made for: an outline's follows its item;
// a table's answers as gone once rows may have moved (an insertion before it, a removal, a
// reload), so a reader's "select" never lands on another row.
class UnmadeRow : public Object {
public:
    UnmadeRow(std::weak_ptr<TableView> table, int row, std::uint64_t shifts, const void *item)
        : table(std::move(table)), row(row), shifts(shifts), item(item) {}
    std::weak_ptr<TableView> table;
    int row;                // where the row was last found
    std::uint64_t shifts;   // the table's row shift count when the stand-in was made
    const void *item;       // an outline's row: the item it shows (compared by identity only)
};

// The row a stand-in stands for now, -1 when that row has gone or may have moved.
// Whether stand stands for row r now (without looking elsewhere for its item).
bool standsFor(const UnmadeRow &stand, const TableView &table, int r) {
    if (stand.row != r || r >= table.numberOfRows()) return false;
    if (auto outline = dynamic_cast<const OutlineView *>(&table)) return stand.item && outline->itemAtRow(r).get() == stand.item;
    return stand.shifts == table.rowShiftCount();
}

// The row a stand-in stands for now, -1 when that row has gone or may have moved.
int currentRowOf(UnmadeRow &stand, const TableView &table) {
    if (standsFor(stand, table, stand.row)) return stand.row;
    auto outline = dynamic_cast<const OutlineView *>(&table);
    if (!outline || !stand.item) return -1;
    for (int r = 0, count = table.numberOfRows(); r < count; ++r)
        if (outline->itemAtRow(r).get() == stand.item) return stand.row = r;
    return -1;
}

struct HeldRows {
    std::weak_ptr<TableView> table;
    std::vector<std::shared_ptr<UnmadeRow>> rows;  // by row index
};

HeldRows &heldRowsOf(const std::shared_ptr<TableView> &table) {
    static std::map<const Object *, HeldRows> held;
    for (auto it = held.begin(); it != held.end();) it = it->second.table.expired() ? held.erase(it) : std::next(it);
    auto &entry = held[table.get()];
    if (entry.table.lock() != table) entry.rows.clear();
    entry.table = table;
    entry.rows.resize(size_t(table->numberOfRows()));
    return entry;
}

// The stand-in of row r (whose views are not made), made anew where the one held stands for
// another row now.
std::shared_ptr<UnmadeRow> standInFor(const std::shared_ptr<TableView> &table, HeldRows &held, int r) {
    auto &stand = held.rows[size_t(r)];
    if (!stand || !standsFor(*stand, *table, r)) {
        auto outline = std::dynamic_pointer_cast<OutlineView>(table);
        stand = std::make_shared<UnmadeRow>(table, r, table->rowShiftCount(), outline ? outline->itemAtRow(r).get() : nullptr);
    }
    return stand;
}

// The node that stands for row r of table: the row's view where it is made (nullptr when that
// view is hidden), else the row's stand-in.
Node rowNodeAt(const std::shared_ptr<TableView> &table, HeldRows &held, int r) {
    if (auto view = table->rowViewAtRow(r, false); view && view->superview() == table) return view->isHidden() ? nullptr : Node(view);
    return standInFor(table, held, r);
}

// The node that stands for each of table's rows, in row order.
std::vector<Node> rowNodesOf(const std::shared_ptr<TableView> &table) {
    auto &held = heldRowsOf(table);
    const int count = table->numberOfRows();
    std::vector<Node> out;
    out.reserve(size_t(count));
    for (int r = 0; r < count; ++r)
        if (auto node = rowNodeAt(table, held, r)) out.push_back(std::move(node));
    return out;
}

// The table and row of a row's stand-in that still stands for a row without views.
std::pair<std::shared_ptr<TableView>, int> unmadeRowOf(const Node &node) {
    auto stand = std::dynamic_pointer_cast<UnmadeRow>(node);
    auto table = stand ? stand->table.lock() : nullptr;
    const int row = table ? currentRowOf(*stand, *table) : -1;
    if (row < 0) return {nullptr, -1};
    return {table, row};
}

void addExposedChildren(const std::shared_ptr<View> &view, std::vector<Node> &out);
std::string rowText(const View &row);

// The text of a row the table has not made views for: its views are made apart from the table
// for the reading, so no row of the table is made or laid out.
std::string unmadeRowText(TableView &table, int row) {
    if (auto view = table.rowViewAtRow(row, false)) return rowText(*view);
    auto view = table.makeDetachedRowView(row);
    return view ? rowText(*view) : std::string();
}

void addExposed(const std::shared_ptr<View> &view, std::vector<Node> &out) {
    if (!view || view->isHidden()) return;
    if (isExposed(*view))
        out.push_back(view);
    else
        addExposedChildren(view, out);
}

void addExposedChildren(const std::shared_ptr<View> &view, std::vector<Node> &out) {
    if (auto control = std::dynamic_pointer_cast<SegmentedControl>(view)) {
        auto segments = segmentsOf(control);
        out.insert(out.end(), segments.begin(), segments.end());
        return;
    }
    if (auto popUp = std::dynamic_pointer_cast<PopUpButton>(view); popUp && !popUp->pullsDown()) {
        // A combo box holds its list.
        remember(popUpsOfMenus(), popUp->itemMenu().get(), popUp);
        out.push_back(popUp->itemMenu());
        return;
    }
    if (auto tabs = std::dynamic_pointer_cast<TabView>(view)) {
        for (auto &item : tabs->tabViewItems()) {
            remember(tabViewsOfItems(), item.get(), tabs);
            out.push_back(item);
        }
        return;
    }
    // A table's column headers come before its rows; every row is listed, the ones scrolled out
    // of view too (a screen reader reaches them without scrolling).
    if (auto table = std::dynamic_pointer_cast<TableView>(view)) {
        auto headers = columnHeadersOf(table);
        out.insert(out.end(), headers.begin(), headers.end());
        auto rows = rowNodesOf(table);
        out.insert(out.end(), rows.begin(), rows.end());
        for (auto &sub : view->subviews())
            if (!std::dynamic_pointer_cast<TableRowView>(sub) || table->rowForView(*sub) < 0) addExposed(sub, out);
        return;
    }
    for (auto &sub : view->subviews()) addExposed(sub, out);
}

std::shared_ptr<Toolbar> shownToolbar(const Window &window) {
    auto toolbar = window.toolbar();
    return toolbar && toolbar->isVisible() && !toolbar->items().empty() ? toolbar : nullptr;
}

std::shared_ptr<Window> windowOfToolbar(const Toolbar &toolbar) {
    for (auto &w : Application::shared().windows())
        if (w->toolbar().get() == &toolbar) return w;
    return nullptr;
}

// The view whose frame describes a node (a row for its table's cells, a tab's view ...).
std::shared_ptr<View> viewOf(const Node &node) {
    if (auto v = as<View>(node)) return v;
    if (auto item = as<ToolbarItem>(node)) return item->view();
    if (auto segment = as<Segment>(node)) return segment->control.lock();
    if (auto header = as<ColumnHeader>(node)) {
        auto table = header->table.lock();
        return table ? shownHeaderOf(*table) : nullptr;
    }
    if (auto stand = as<UnmadeRow>(node)) return stand->table.lock();
    if (auto item = as<TabViewItem>(node)) {
        auto it = tabViewsOfItems().find(item.get());
        return it == tabViewsOfItems().end() ? nullptr : it->second.lock();
    }
    return nullptr;
}

std::string firstNonEmpty(std::initializer_list<std::string> texts) {
    for (auto &t : texts)
        if (!t.empty()) return t;
    return {};
}

// The text of the label to the left of view on its line (or just above it), in the view's
// superview or the one above that.
std::string describingLabel(const View &control) {
    auto window = control.window();
    if (!window) return {};
    // A text view is placed by its scroll view.
    auto scroll = dynamic_cast<const TextView *>(&control) ? control.enclosingScrollView() : nullptr;
    const View &view = scroll ? *scroll : control;
    Rect r = view.convertRectTo(view.bounds(), nullptr);
    std::string best;
    double bestDistance = 1e9;
    std::function<void(const std::shared_ptr<View> &)> scan = [&](const std::shared_ptr<View> &v) {
        if (!v || v->isHidden() || v.get() == &view) return;
        if (auto field = std::dynamic_pointer_cast<TextField>(v); field && isLabel(*field) && !field->stringValue().empty()) {
            Rect l = field->convertRectTo(field->bounds(), nullptr);
            double overlap = std::min(l.maxY(), r.maxY()) - std::max(l.minY(), r.minY());
            double distance = 1e9;
            if (overlap > std::min(l.size.height, r.size.height) / 2 && l.maxX() <= r.minX() + 4)
                distance = r.minX() - l.maxX();
            else if (l.minY() >= r.maxY() - 2 && l.minY() - r.maxY() < 28 && std::abs(l.minX() - r.minX()) < 24)
                distance = 40 + (l.minY() - r.maxY());  // above: only when nothing sits on the line
            if (distance < 160 && distance < bestDistance) {
                bestDistance = distance;
                best = field->stringValue();
            }
            return;
        }
        if (!isExposed(*v) || isPlainContainer(*v))
            for (auto &s : v->subviews()) scan(s);
    };
    auto parent = view.superview();
    for (int level = 0; parent && level < 2 && best.empty(); ++level, parent = parent->superview())
        for (auto &s : parent->subviews()) scan(s);
    return best;
}

std::shared_ptr<TableView> tableOfRow(const View &row) {
    auto table = row.enclosing<TableView>();
    return table;
}

// A row's name: its label, else the texts of its cells.
std::string rowText(const View &row) {
    std::string text;
    std::function<void(const View &)> collect = [&](const View &v) {
        for (auto &s : v.subviews()) {
            if (s->isHidden()) continue;
            std::string part;
            if (auto field = std::dynamic_pointer_cast<TextField>(s); field && !isSecure(*field))
                part = firstNonEmpty({field->accessibilityLabel(), field->stringValue()});
            else if (auto button = std::dynamic_pointer_cast<Button>(s))
                part = {};  // a row's buttons are controls of their own
            else if (!s->accessibilityLabel().empty())
                part = s->accessibilityLabel();
            else
                collect(*s);
            if (!part.empty()) text += (text.empty() ? "" : ", ") + part;
        }
    };
    collect(row);
    return text;
}

}  // namespace

bool isExposed(const View &view) {
    if (view.isHidden()) return false;
    // A view whose role is unknown is not read out (a control that another one over it stands
    // for); its subviews still are.
    if (view.accessibilityRole() == "AXUnknown") return false;
    if (dynamic_cast<const FieldEditor *>(&view) || dynamic_cast<const Scroller *>(&view) ||
        dynamic_cast<const TableHeaderView *>(&view))
        return false;
    if (!view.accessibilityLabel().empty() || !view.accessibilityRole().empty() || view.isAccessibilityElement())
        return true;
    if (dynamic_cast<const Control *>(&view) || dynamic_cast<const TextView *>(&view) ||
        dynamic_cast<const TerminalView *>(&view) || dynamic_cast<const ProgressIndicator *>(&view) ||
        dynamic_cast<const TableRowView *>(&view) || dynamic_cast<const WebView *>(&view) ||
        dynamic_cast<const TabView *>(&view))
        return true;
    if (auto cell = dynamic_cast<const TableCellView *>(&view)) return cell->enclosing<TableRowView>() != nullptr;
    if (auto box = dynamic_cast<const Box *>(&view)) return !box->title().empty();
    if (isPlainContainer(view)) return false;
    // A view of its own kind that draws something and says what: its tool tip.
    return view.subviews().empty() && !view.toolTip().empty();
}

std::optional<Node> parentOf(const Node &node) {
    if (!node) return std::nullopt;
    if (auto window = as<Window>(node)) {
        if (auto parent = window->sheetParent()) return Node(parent);
        return Node(nullptr);
    }
    if (auto menu = as<Menu>(node)) {
        if (auto popUp = popUpOf(*menu)) return Node(popUp);
        if (auto super = menu->supermenu()) {
            for (auto &item : super->items())
                if (item->submenu() == menu) return Node(item);
        }
        if (menu->isTracking()) return Node(nullptr);
        return std::nullopt;
    }
    if (auto item = as<MenuItem>(node)) {
        if (auto menu = item->menu()) return Node(menu);
        return std::nullopt;
    }
    if (auto toolbar = as<Toolbar>(node)) {
        if (auto w = windowOfToolbar(*toolbar)) return Node(w);
        return std::nullopt;
    }
    if (auto group = as<WindowTabGroup>(node)) {
        if (auto w = group->selectedWindow(); w && shownTabStrip(*w)) return Node(w);
        return std::nullopt;
    }
    if (auto tab = as<WindowTabNode>(node)) {
        if (auto w = windowShowingTab(*tab); w && shownTabStrip(*w)) return Node(w->tabGroup());
        return std::nullopt;
    }
    if (auto item = as<ToolbarItem>(node)) {
        if (auto toolbar = item->toolbar()) return Node(toolbar);
        return std::nullopt;
    }
    if (auto segment = as<Segment>(node)) {
        if (auto control = segment->control.lock()) return Node(control);
        return std::nullopt;
    }
    if (auto header = as<ColumnHeader>(node)) {
        if (auto table = header->table.lock()) return Node(table);
        return std::nullopt;
    }
    if (as<UnmadeRow>(node)) {
        if (auto [table, row] = unmadeRowOf(node); table && table->window()) return Node(table);
        return std::nullopt;
    }
    if (auto item = as<TabViewItem>(node)) {
        auto it = tabViewsOfItems().find(item.get());
        if (it != tabViewsOfItems().end())
            if (auto tabs = it->second.lock()) return exposedNodeFor(tabs) ? std::optional<Node>(exposedNodeFor(tabs)) : std::nullopt;
        return std::nullopt;
    }
    auto view = as<View>(node);
    if (!view) return std::nullopt;
    auto window = view->window();
    if (!window) return std::nullopt;
    if (view == window->contentView()) return Node(window);
    for (auto p = view->superview(), child = view; p; child = p, p = p->superview()) {
        if (p == window->contentView()) return Node(window);
        if (auto tabs = std::dynamic_pointer_cast<TabView>(p)) {
            for (auto &item : tabs->tabViewItems())
                if (item->view() == child) return Node(item);
        }
        if (isExposed(*p)) return Node(p);
    }
    if (auto toolbar = shownToolbar(*window))
        for (auto &item : toolbar->items())
            if (item->view() == view || (item->view() && view->isDescendantOf(*item->view()))) return Node(toolbar);
    return std::nullopt;
}

std::vector<Node> childrenOf(const Node &node) {
    std::vector<Node> out;
    if (!node) {
        for (auto &w : Application::shared().windows())
            if (w->isVisible() && !w->isSheet()) out.push_back(w);
        if (auto menu = Menu::trackingMenu()) {
            while (auto super = menu->supermenu()) menu = super;
            if (!popUpOf(*menu)) out.push_back(menu);  // a combo box's list stays under it
        }
        return out;
    }
    if (auto window = as<Window>(node)) {
        if (auto toolbar = shownToolbar(*window)) out.push_back(toolbar);
        if (auto strip = shownTabStrip(*window)) out.push_back(strip);
        if (auto content = window->contentView()) {
            if (contentIsItsOwnChild(*content))
                addExposed(content, out);
            else
                addExposedChildren(content, out);
        }
        if (auto sheet = window->attachedSheet(); sheet && sheet->isVisible()) out.push_back(sheet);
        return out;
    }
    if (auto toolbar = as<Toolbar>(node)) {
        for (auto &item : toolbar->visibleItems()) {
            if (auto view = item->view())
                addExposed(view, out);
            else if (!item->label().empty() || item->image() || !item->toolTip().empty())
                out.push_back(item);
        }
        return out;
    }
    if (auto menu = as<Menu>(node)) {
        for (auto &item : menu->items())
            if (!item->isHidden()) out.push_back(item);
        return out;
    }
    if (auto group = as<WindowTabGroup>(node)) return tabNodesOf(*group);
    if (auto item = as<MenuItem>(node)) {
        if (auto sub = item->submenu(); sub && sub->isTracking()) out.push_back(sub);
        return out;
    }
    if (auto item = as<TabViewItem>(node)) {
        auto it = tabViewsOfItems().find(item.get());
        auto tabs = it == tabViewsOfItems().end() ? nullptr : it->second.lock();
        if (tabs && tabs->selectedTabViewItem() == item && item->view()) addExposed(item->view(), out);
        return out;
    }
    if (auto view = as<View>(node)) addExposedChildren(view, out);
    return out;
}

namespace {

// A table's children in three runs: its column headers, its rows, then its other exposed
// subviews. rowsByIndex: each row is at its index in the second run (no made row view is hidden).
struct TableRuns {
    std::vector<Node> headers, others;
    int rows = 0;
    bool rowsByIndex = false;
};

TableRuns tableRunsOf(const std::shared_ptr<TableView> &table) {
    TableRuns runs;
    runs.headers = columnHeadersOf(table);
    runs.rows = table->numberOfRows();
    // One pass over the rows' views (a long table has views for the rows in view only).
    std::set<const View *> rowViews;
    bool hidden = false;
    table->enumerateAvailableRowViews([&](TableRowView &view, int) {
        rowViews.insert(&view);
        hidden = hidden || view.isHidden();
    });
    runs.rowsByIndex = !hidden;
    for (auto &sub : table->subviews())
        if (!rowViews.count(sub.get())) addExposed(sub, runs.others);
    return runs;
}

}  // namespace

Node childAtIndex(const Node &node, int index) {
    if (index < 0) return nullptr;
    if (auto table = as<TableView>(node)) {
        auto runs = tableRunsOf(table);
        if (runs.rowsByIndex) {
            if (size_t(index) < runs.headers.size()) return runs.headers[size_t(index)];
            index -= int(runs.headers.size());
            if (index < runs.rows) return rowNodeAt(table, heldRowsOf(table), index);
            index -= runs.rows;
            return size_t(index) < runs.others.size() ? runs.others[size_t(index)] : nullptr;
        }
    }
    auto children = childrenOf(node);
    return size_t(index) < children.size() ? children[size_t(index)] : nullptr;
}

int childCount(const Node &node) {
    if (auto table = as<TableView>(node)) {
        auto runs = tableRunsOf(table);
        if (runs.rowsByIndex) return int(runs.headers.size()) + runs.rows + int(runs.others.size());
    }
    return int(childrenOf(node).size());
}

int indexInParent(const Node &node) {
    auto parent = parentOf(node);
    if (!parent) return -1;
    if (auto table = as<TableView>(*parent)) {
        int row = tableRowOf(table, node);
        auto rowView = as<TableRowView>(node);
        if (row >= 0 && (!rowView || rowView->superview() == table)) {
            auto runs = tableRunsOf(table);
            if (runs.rowsByIndex) return int(runs.headers.size()) + row;
        }
    }
    auto siblings = childrenOf(*parent);
    auto it = std::find(siblings.begin(), siblings.end(), node);
    return it == siblings.end() ? -1 : int(it - siblings.begin());
}

std::uint32_t roleOf(const Node &node) {
    if (!node) return Role::Application;
    if (auto window = as<Window>(node)) {
        if (auto content = window->contentView(); content && content->accessibilityRole() == "AXAlert") return Role::Alert;
        if (window->isSheet() || dynamic_cast<Panel *>(window.get())) return Role::Dialog;
        if (!(window->styleMask() & WindowStyle::Titled)) return Role::Window;
        return Role::Frame;
    }
    if (auto menu = as<Menu>(node)) return menu->supermenu() || popUpOf(*menu) ? Role::Menu : Role::PopupMenu;
    if (auto item = as<MenuItem>(node)) {
        if (item->isSeparatorItem()) return Role::Separator;
        if (item->hasSubmenu()) return Role::Menu;
        return item->state() == ControlStateValue::Off ? Role::MenuItem : Role::CheckMenuItem;
    }
    if (as<Toolbar>(node)) return Role::ToolBar;
    if (as<ToolbarItem>(node)) return Role::PushButton;
    if (as<WindowTabGroup>(node)) return Role::PageTabList;
    if (as<WindowTabNode>(node)) return Role::PageTab;
    if (as<TabViewItem>(node)) return Role::PageTab;
    if (as<ColumnHeader>(node)) return Role::TableColumnHeader;
    if (as<UnmadeRow>(node)) return Role::TableRow;
    if (auto segment = as<Segment>(node)) {
        auto control = segment->control.lock();
        if (!control) return Role::Unknown;
        switch (control->trackingMode()) {
        case SegmentSwitchTracking::SelectOne: return Role::PageTab;
        case SegmentSwitchTracking::SelectAny: return Role::ToggleButton;
        default: return Role::PushButton;
        }
    }
    auto view = as<View>(node);
    if (!view) return Role::Unknown;
    static const std::map<std::string, std::uint32_t> named = {
        {"AXButton", Role::PushButton},     {"AXCheckBox", Role::CheckBox},   {"AXRadioButton", Role::RadioButton},
        {"AXStaticText", Role::Label},      {"AXTextField", Role::Text},      {"AXTextArea", Role::Text},
        {"AXImage", Role::Image},           {"AXGroup", Role::Panel},         {"group", Role::Panel},
        {"AXList", Role::List},             {"AXTable", Role::Table},         {"AXOutline", Role::TreeTable},
        {"AXRow", Role::TableRow},          {"AXCell", Role::TableCell},      {"AXLink", Role::Link},
        {"AXPopUpButton", Role::ComboBox},  {"AXMenuButton", Role::PushButton}, {"AXSlider", Role::Slider},
        {"AXProgressIndicator", Role::ProgressBar}, {"AXSplitter", Role::Separator}, {"AXToolbar", Role::ToolBar},
        {"AXTabGroup", Role::PageTabList},  {"AXScrollArea", Role::ScrollPane}, {"AXIncrementor", Role::SpinButton},
        {"AXHelpTag", Role::ToolTip},       {"AXStatusBar", Role::StatusBar}, {"AXNotification", Role::Notification},
        {"AXAlert", Role::Alert},           {"AXLevelIndicator", Role::ProgressBar}, {"AXHeading", Role::Heading}};
    if (auto it = named.find(view->accessibilityRole()); it != named.end()) return it->second;
    if (isSecure(*view)) return Role::PasswordText;
    if (dynamic_cast<ComboBox *>(view.get())) return Role::ComboBox;
    if (auto field = as<TextField>(node)) return isLabel(*field) ? Role::Label : Role::Text;
    if (auto popUp = as<PopUpButton>(node)) return popUp->pullsDown() ? Role::PushButton : Role::ComboBox;
    if (auto button = as<Button>(node)) {
        switch (button->buttonType()) {
        case ButtonType::Switch: return Role::CheckBox;
        case ButtonType::Radio: return Role::RadioButton;
        case ButtonType::PushOnPushOff:
        case ButtonType::Toggle:
        case ButtonType::OnOff: return Role::ToggleButton;
        default: return Role::PushButton;
        }
    }
    if (as<Slider>(node)) return Role::Slider;
    if (as<Stepper>(node)) return Role::SpinButton;
    if (as<ProgressIndicator>(node)) return Role::ProgressBar;
    if (as<ImageView>(node)) return Role::Image;
    if (auto segmented = as<SegmentedControl>(node))
        return segmented->trackingMode() == SegmentSwitchTracking::SelectOne ? Role::PageTabList : Role::ToolBar;
    if (as<OutlineView>(node)) return Role::TreeTable;
    if (as<TableView>(node)) return Role::Table;
    if (as<TableRowView>(node)) return Role::TableRow;
    if (as<TableCellView>(node)) return Role::TableCell;
    if (as<TextView>(node)) return Role::Text;
    if (as<TerminalView>(node)) return Role::Terminal;
    if (as<TabView>(node)) return Role::PageTabList;
    if (as<WebView>(node)) return Role::Panel;
    if (as<Control>(node)) return Role::PushButton;
    if (view->subviews().empty() && !view->accessibilityLabel().empty()) return Role::Image;
    return Role::Panel;
}

std::string roleName(std::uint32_t role) {
    static const std::map<std::uint32_t, std::string> names = {
        {Role::Invalid, "invalid"}, {Role::Alert, "alert"}, {Role::CheckBox, "check box"}, {Role::CheckMenuItem, "check menu item"},
        {Role::ComboBox, "combo box"}, {Role::Dialog, "dialog"}, {Role::Filler, "filler"}, {Role::Frame, "frame"},
        {Role::Image, "image"}, {Role::Label, "label"}, {Role::List, "list"}, {Role::ListItem, "list item"},
        {Role::Menu, "menu"}, {Role::MenuBar, "menu bar"}, {Role::MenuItem, "menu item"}, {Role::PageTab, "page tab"},
        {Role::PageTabList, "page tab list"}, {Role::Panel, "panel"}, {Role::PasswordText, "password text"},
        {Role::PopupMenu, "popup menu"}, {Role::ProgressBar, "progress bar"}, {Role::PushButton, "push button"},
        {Role::RadioButton, "radio button"}, {Role::ScrollPane, "scroll pane"}, {Role::Separator, "separator"},
        {Role::Slider, "slider"}, {Role::SpinButton, "spin button"}, {Role::SplitPane, "split pane"},
        {Role::StatusBar, "status bar"}, {Role::Table, "table"}, {Role::TableCell, "table cell"},
        {Role::TableColumnHeader, "table column header"}, {Role::Terminal, "terminal"}, {Role::Text, "text"},
        {Role::ToggleButton, "toggle button"}, {Role::ToolBar, "tool bar"}, {Role::ToolTip, "tool tip"},
        {Role::TreeTable, "tree table"}, {Role::Unknown, "unknown"}, {Role::Window, "window"},
        {Role::Application, "application"}, {Role::Link, "link"}, {Role::TableRow, "table row"},
        {Role::TreeItem, "tree item"}, {Role::Grouping, "grouping"}, {Role::Notification, "notification"}};
    auto it = names.find(role);
    return it == names.end() ? "unknown" : it->second;
}

namespace {
std::string rawNameOf(const Node &node);
std::string rawDescriptionOf(const Node &node);
}  // namespace

// Texts go to the bus as UTF-8 only: a toolkit string that is not (a file name, a remote
// banner) reads with U+FFFD in place of each broken sequence.
std::string nameOf(const Node &node) { return foundation::text::repairUTF8(rawNameOf(node)); }
std::string descriptionOf(const Node &node) { return foundation::text::repairUTF8(rawDescriptionOf(node)); }

namespace {

std::string rawNameOf(const Node &node) {
    if (!node) {
        // The program's name, capitalised as users see it ("Tallowgate").
        std::string name = program_invocation_short_name;
        if (!name.empty()) name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
        return name;
    }
    if (auto window = as<Window>(node)) {
        // An alert says what its message says (its title bar carries its window's title, which
        // tells a screen reader nothing about the question).
        const bool alert = window->contentView() && window->contentView()->accessibilityRole() == "AXAlert";
        if (!alert && !window->title().empty()) return window->title();
        if (auto content = window->contentView()) {
            std::vector<Node> children;
            addExposedChildren(content, children);
            for (auto &c : children)
                if (auto field = as<TextField>(c); field && isLabel(*field) && !field->stringValue().empty())
                    return field->stringValue();
        }
        return window->title();
    }
    if (auto menu = as<Menu>(node)) return menu->title();
    if (auto item = as<MenuItem>(node)) return item->title();
    if (auto toolbar = as<Toolbar>(node)) return toolbar->accessibilityLabel();
    if (auto item = as<ToolbarItem>(node)) return firstNonEmpty({item->label(), item->paletteLabel(), item->toolTip()});
    if (auto tab = as<WindowTabNode>(node)) {
        auto w = tab->window.lock();
        return w ? w->title() : std::string();
    }
    if (auto item = as<TabViewItem>(node)) return firstNonEmpty({item->label(), item->toolTip()});
    if (auto segment = as<Segment>(node)) {
        auto control = segment->control.lock();
        return control ? firstNonEmpty({control->labelForSegment(segment->index), control->toolTipForSegment(segment->index)}) : "";
    }
    if (auto header = as<ColumnHeader>(node)) {
        auto table = header->table.lock();
        return table ? columnTitle(*table, header->column) : "";
    }
    if (as<UnmadeRow>(node)) {
        auto [table, row] = unmadeRowOf(node);
        return table ? unmadeRowText(*table, row) : "";
    }
    auto view = as<View>(node);
    if (!view) return {};
    if (!view->accessibilityLabel().empty()) return view->accessibilityLabel();
    if (auto popUp = as<PopUpButton>(node)) {
        std::string label = describingLabel(*view);
        if (!label.empty() || popUp->pullsDown()) return firstNonEmpty({label, view->toolTip()});
        return popUp->titleOfSelectedItem();
    }
    if (auto button = as<Button>(node)) {
        // A button that shows only its image never shows its title (a button made without one
        // keeps "Button"): its tool tip says first what it does.
        if (button->imagePosition() == ImagePosition::ImageOnly && button->image()) return firstNonEmpty({button->toolTip(), button->title()});
        return firstNonEmpty({button->title(), button->toolTip()});
    }
    if (auto box = as<Box>(node)) return box->title();
    if (auto field = as<TextField>(node)) {
        if (isLabel(*field)) return field->stringValue();
        return describingLabel(*view);
    }
    if (as<TableRowView>(node)) return rowText(*view);
    if (auto cell = as<TableCellView>(node)) {
        if (auto field = cell->textField(); field && !isSecure(*field)) return field->stringValue();
        return rowText(*view);
    }
    if (as<Control>(node) || as<TextView>(node) || as<ProgressIndicator>(node))
        return firstNonEmpty({describingLabel(*view), view->toolTip()});
    return view->toolTip();
}

std::string rawDescriptionOf(const Node &node) {
    std::string help, tip;
    if (auto view = as<View>(node)) {
        help = view->accessibilityHelp();
        tip = view->toolTip();
    } else if (auto item = as<ToolbarItem>(node)) {
        tip = item->toolTip();
    } else if (auto item = as<MenuItem>(node)) {
        tip = item->toolTip();
    } else if (auto item = as<TabViewItem>(node)) {
        tip = item->toolTip();
    } else if (auto segment = as<Segment>(node)) {
        if (auto control = segment->control.lock()) tip = control->toolTipForSegment(segment->index);
    } else if (auto header = as<ColumnHeader>(node)) {
        if (auto table = header->table.lock(); table && header->column < table->numberOfColumns())
            tip = table->tableColumns()[size_t(header->column)]->headerToolTip();
    }
    if (!help.empty()) return help;
    return tip == nameOf(node) ? std::string() : tip;
}

}  // namespace

std::string placeholderOf(const Node &node) {
    auto field = as<TextField>(node);
    return field && !isLabel(*field) ? foundation::text::repairUTF8(field->placeholderString()) : std::string();
}

std::shared_ptr<Window> windowOf(const Node &node) {
    if (auto w = as<Window>(node)) return w;
    if (auto toolbar = as<Toolbar>(node)) return windowOfToolbar(*toolbar);
    if (auto item = as<ToolbarItem>(node)) return item->toolbar() ? windowOfToolbar(*item->toolbar()) : nullptr;
    if (auto group = as<WindowTabGroup>(node)) return group->selectedWindow();
    if (auto tab = as<WindowTabNode>(node)) return windowShowingTab(*tab);
    if (auto v = viewOf(node)) return v->window();
    return nullptr;
}

Node focusedNodeOf(const std::shared_ptr<Window> &window) {
    if (!window) return nullptr;
    if (auto sheet = window->attachedSheet(); sheet && sheet->isVisible())
        if (auto n = focusedNodeOf(sheet)) return n;
    auto view = window->focusedView();
    if (!view) return nullptr;
    return exposedNodeFor(view);
}

Node exposedNodeFor(const Node &object) {
    if (!object) return nullptr;
    if (auto editor = as<FieldEditor>(object)) return editor->editedField();
    auto view = as<View>(object);
    if (!view) return object;
    for (auto v = view; v; v = v->superview()) {
        auto window = v->window();
        if (window && v == window->contentView()) return contentIsItsOwnChild(*v) && isExposed(*v) ? Node(v) : Node(window);
        if (isExposed(*v)) return v;
    }
    return nullptr;
}

namespace {

// The toolbar's band under the title bar, in the toolkit's screen space (origin bottom-left).
std::optional<Rect> toolbarBand(const Toolbar &toolbar) {
    auto window = windowOfToolbar(toolbar);
    if (!window || window->toolbarHeight() <= 0) return std::nullopt;
    const Rect frame = window->frame();
    const double content = window->contentRectForFrameRect(frame).height();
    return Rect{{frame.minX(), frame.minY() + content + window->tabBarHeight()}, {frame.width(), window->toolbarHeight()}};
}

// Where the toolbar places item (an item without a view of its own), in screen space.
std::optional<Rect> toolbarItemFrame(const ToolbarItem &item) {
    auto toolbar = item.toolbar();
    auto band = toolbar ? toolbarBand(*toolbar) : std::nullopt;
    if (!band) return std::nullopt;
    for (auto &placed : toolbar->layout(band->width()).shown)
        if (placed.item.get() == &item) {
            // Band space has its origin top-left, y down.
            const Rect &f = placed.frame;
            return Rect{{band->minX() + f.minX(), band->maxY() - f.maxY()}, f.size};
        }
    return std::nullopt;  // in the overflow menu
}

// Whether some ancestor's bounds (which clip what their subviews draw), or the window's edge,
// leave nothing of rect (in view's space).
bool isRectClippedAway(const View &view, const Rect &rect) {
    if (rect.size.width <= 0 || rect.size.height <= 0) return true;
    Rect r = view.convertRectTo(rect, nullptr);
    for (auto s = view.superview(); s; s = s->superview()) {
        r = r.intersection(s->convertRectTo(s->bounds(), nullptr));
        if (r.size.width <= 0 || r.size.height <= 0) return true;
    }
    if (auto window = view.window()) {
        const Size content = window->contentRectForFrameRect(window->frame()).size;
        r = r.intersection({{0, 0}, content});
        if (r.size.width <= 0 || r.size.height <= 0) return true;
    }
    return false;
}

bool isClippedAway(const View &view) { return isRectClippedAway(view, view.bounds()); }

// Where segment lies in its control's bounds, as the control places its segments.
Rect segmentRect(const SegmentedControl &control, int segment) {
    const Rect b = control.bounds();
    const auto offsets = control.segmentOffsets(b.width(), SegmentedControl::kSegmentLabelInset);
    if (segment < 0 || size_t(segment) + 1 >= offsets.size()) return b;
    return {{b.minX() + offsets[size_t(segment)], b.minY()}, {offsets[size_t(segment) + 1] - offsets[size_t(segment)], b.height()}};
}

}  // namespace

StateSet statesOf(const Node &node) {
    StateSet s = 0;
    auto set = [&](unsigned state, bool on = true) {
        if (on) s |= StateSet(1) << state;
    };
    if (!node) {
        set(State::Enabled);
        set(State::Sensitive);
        set(State::Visible);
        set(State::Showing);
        return s;
    }
    auto window = windowOf(node);
    const bool windowShown = window && window->isVisible() && !window->isMiniaturized();
    bool enabled = true, visible = true, clipped = false;
    if (auto w = as<Window>(node)) {
        set(State::Active, w->isKeyWindow() || (w->attachedSheet() && w->attachedSheet()->isKeyWindow()));
        set(State::Resizable, (w->styleMask() & WindowStyle::Resizable) != 0);
        bool modal = w->isSheet() || Application::shared().modalWindow() == w || roleOf(node) == Role::Alert;
        set(State::Modal, modal);
        set(State::Focusable);
    } else if (auto item = as<MenuItem>(node)) {
        enabled = item->isEnabled();
        auto menu = item->menu();
        visible = menu && menu->isTracking();
        auto popUp = menu ? popUpOf(*menu) : nullptr;
        set(State::Selectable);
        set(State::Selected, (visible && menu->highlightedItem() == item) || (popUp && !visible && popUp->selectedItem() == item));
        set(State::Focused, visible && menu->highlightedItem() == item);
        set(State::Checkable, item->state() != ControlStateValue::Off);
        set(State::Checked, item->state() == ControlStateValue::On);
        if (item->hasSubmenu()) {
            set(State::HasPopup);
            set(State::Expanded, item->submenu()->isTracking());
        }
        if (visible) {
            set(State::Visible);
            set(State::Showing);
        }
        visible = false;  // done
    } else if (auto menu = as<Menu>(node)) {
        if (menu->isTracking()) {
            set(State::Visible);
            set(State::Showing);
        }
        visible = false;
    } else if (auto item = as<ToolbarItem>(node)) {
        enabled = item->isEnabled();
        // Items that stay marked once clicked (the main window's panes) say which one is.
        if (auto toolbar = item->toolbar(); toolbar && toolbar->isSelectable(*item)) {
            set(State::Selectable);
            set(State::Selected, toolbar->selectedItemIdentifier() == item->itemIdentifier());
        }
        if (!item->view() && !toolbarItemFrame(*item)) visible = false;
    } else if (auto segment = as<Segment>(node)) {
        auto control = segment->control.lock();
        enabled = control && control->isEnabled() && control->isEnabledForSegment(segment->index);
        visible = control && !control->isHiddenOrHasHiddenAncestor();
        const bool on = control && control->isSelectedForSegment(segment->index);
        if (roleOf(node) == Role::PageTab) {
            set(State::Selectable);
            set(State::Selected, on);
        } else if (roleOf(node) == Role::ToggleButton) {
            set(State::Checkable);
            set(State::Checked, on);
        }
    } else if (auto header = as<ColumnHeader>(node)) {
        auto table = header->table.lock();
        auto view = table ? shownHeaderOf(*table) : nullptr;
        visible = view && header->column < table->numberOfColumns() && !table->tableColumns()[size_t(header->column)]->isHidden();
        // A column scrolled sideways out of view, or past the window's edge, is not showing.
        clipped = visible && isRectClippedAway(*view, view->headerRectOfColumn(header->column));
    } else if (as<UnmadeRow>(node)) {
        // Out of view: visible, not showing. One whose row has gone or moved is defunct.
        auto [table, row] = unmadeRowOf(node);
        if (!table) return StateSet(1) << State::Defunct;
        visible = table && !table->isHiddenOrHasHiddenAncestor();
        clipped = true;
        enabled = table && table->isEnabled();
        set(State::Selectable);
        set(State::Selected, table && table->isRowSelected(row));
        if (auto outline = as<OutlineView>(Node(table))) {
            auto item = outline->itemAtRow(row);
            if (outline->isExpandable(item)) {
                set(State::Expandable);
                set(State::Expanded, outline->isItemExpanded(item));
                set(State::Collapsed, !outline->isItemExpanded(item));
            }
        }
    } else if (auto tab = as<WindowTabNode>(node)) {
        auto w = tab->window.lock();
        auto group = w ? w->tabGroup() : nullptr;
        visible = group != nullptr;
        set(State::Selectable);
        set(State::Selected, group && group->selectedWindow() == w);
    } else if (auto item = as<TabViewItem>(node)) {
        set(State::Selectable);
        auto tabs = as<TabView>(viewOf(node));
        set(State::Selected, tabs && tabs->selectedTabViewItem() == item);
    } else if (auto view = as<View>(node)) {
        visible = !view->isHiddenOrHasHiddenAncestor();
        clipped = visible && isClippedAway(*view);
        if (auto control = as<Control>(node)) enabled = control->isEnabled();
        if (auto ancestor = view->enclosing<Control>(); ancestor && !as<TableView>(ancestor)) enabled = enabled && ancestor->isEnabled();
        set(State::Focusable, view->canBecomeKeyView() || (view->acceptsFirstResponder() && !as<Button>(node)));
        set(State::Focused, window && window->isKeyWindow() && focusedNodeOf(window) == node);
        set(State::HasTooltip, !view->toolTip().empty());
        if (auto button = as<Button>(node)) {
            const auto role = roleOf(node);
            if (role == Role::CheckBox || role == Role::RadioButton || role == Role::ToggleButton) {
                set(State::Checkable);
                set(State::Checked, button->state() == ControlStateValue::On);
                set(State::Pressed, role == Role::ToggleButton && button->state() == ControlStateValue::On);
            }
            set(State::IsDefault, button->keyEquivalent() == "\r");
            if (as<PopUpButton>(node) || view->accessibilityRole() == "AXMenuButton") set(State::HasPopup);
            if (auto expanded = button->accessibilityExpanded()) {
                set(State::Expandable);
                set(State::Expanded, *expanded);
                set(State::Collapsed, !*expanded);
            }
        }
        if (auto field = as<TextField>(node)) {
            set(State::SingleLine, !isLabel(*field));
            set(State::Editable, field->isEditable() && enabled);
            set(State::ReadOnly, !field->isEditable() && !isLabel(*field));
            set(State::SelectableText, field->isSelectable() && !isSecure(*field));
        }
        if (auto text = as<TextView>(node)) {
            set(State::MultiLine);
            set(State::Editable, text->isEditable());
            set(State::ReadOnly, !text->isEditable());
            set(State::SelectableText, text->isSelectable());
            set(State::Focusable, text->isSelectable() || text->isEditable());
        }
        if (auto table = as<TableView>(node)) {
            set(State::Multiselectable, table->allowsMultipleSelection());
            set(State::Focusable);
        }
        if (auto row = as<TableRowView>(node)) {
            set(State::Selectable);
            if (auto table = tableOfRow(*row)) {
                int index = table->rowForView(*row);
                set(State::Selected, index >= 0 && table->isRowSelected(index));
                if (auto outline = as<OutlineView>(Node(table)); outline && index >= 0) {
                    auto item = outline->itemAtRow(index);
                    if (outline->isExpandable(item)) {
                        set(State::Expandable);
                        set(State::Expanded, outline->isItemExpanded(item));
                        set(State::Collapsed, !outline->isItemExpanded(item));
                    }
                }
            }
        }
    }
    set(State::Enabled, enabled);
    set(State::Sensitive, enabled);
    if (visible) {
        set(State::Visible);
        set(State::Showing, windowShown && !clipped);
    }
    return s;
}

Rect screenExtentsOf(const Node &node) {
    Rect r;
    auto item = as<ToolbarItem>(node);
    if (auto w = as<Window>(node))
        r = w->frame();
    else if (auto toolbar = as<Toolbar>(node)) {
        auto band = toolbarBand(*toolbar);
        if (!band) return {};
        r = *band;
    } else if (auto group = as<WindowTabGroup>(node)) {
        auto w = group->selectedWindow();
        if (!w || !shownTabStrip(*w)) return {};
        r = w->convertRectToScreen(tabStripRect(*w));
    } else if (auto tab = as<WindowTabNode>(node)) {
        auto w = windowShowingTab(*tab);
        if (!w || !shownTabStrip(*w)) return {};
        const Rect strip = tabStripRect(*w);
        for (const auto &t : tabStripLayout(*w, strip.width()))
            if (t.window == tab->window.lock())
                r = w->convertRectToScreen({strip.minX() + t.tab.minX(), strip.maxY() - t.tab.maxY(), t.tab.width(), t.tab.height()});
        if (r.isEmpty()) return {};
    } else if (auto header = as<ColumnHeader>(node)) {
        auto table = header->table.lock();
        auto view = table ? shownHeaderOf(*table) : nullptr;
        if (!view) return {};
        r = view->convertRectToScreen(view->headerRectOfColumn(header->column));
    } else if (as<UnmadeRow>(node)) {
        auto [table, row] = unmadeRowOf(node);
        if (!table) return {};
        r = table->convertRectToScreen(table->rectOfRow(row));
    } else if (item && !item->view()) {
        auto placed = toolbarItemFrame(*item);
        if (!placed) return {};
        r = *placed;
    } else if (auto segment = as<Segment>(node)) {
        auto control = segment->control.lock();
        if (!control) return {};
        r = control->convertRectToScreen(segmentRect(*control, segment->index));
    } else if (auto v = viewOf(node)) {
        // A view in a scroll view gives the part of it in view (a long table, not its whole
        // document); one scrolled wholly out of view gives where it lies.
        const Rect shown = v->visibleRect();
        r = v->convertRectToScreen(shown.size.width > 0 && shown.size.height > 0 ? shown : v->bounds());
    } else
        return {};
    // The toolkit's screen has its origin bottom-left on the first screen; the display's top-left.
    auto screens = Screen::screens();
    double height = screens.empty() ? 0 : screens.front()->frame().maxY();
    return {{std::round(r.origin.x), std::round(height - r.maxY())}, {std::round(r.size.width), std::round(r.size.height)}};
}

std::vector<std::string> actionsOf(const Node &node) {
    if (!node || as<Window>(node) || as<Toolbar>(node)) return {};
    if (auto item = as<MenuItem>(node)) return item->isSeparatorItem() ? std::vector<std::string>{} : std::vector<std::string>{"click"};
    if (as<ToolbarItem>(node)) return {"press"};
    if (as<TabViewItem>(node)) return {"select"};
    if (as<WindowTabNode>(node)) return {"select", "close"};
    if (as<Segment>(node)) {
        auto role = roleOf(node);
        return {role == Role::PageTab ? "select" : role == Role::ToggleButton ? "toggle" : "press"};
    }
    switch (roleOf(node)) {
    case Role::CheckBox:
    case Role::RadioButton:
    case Role::ToggleButton: return {"toggle"};
    case Role::ComboBox: return {"open menu"};
    case Role::PushButton:
        if (auto popUp = as<PopUpButton>(node); popUp && popUp->pullsDown()) return {"open menu"};
        return as<Control>(node) ? std::vector<std::string>{"press"} : std::vector<std::string>{};
    case Role::Text:
    case Role::PasswordText: return as<TextField>(node) ? std::vector<std::string>{"activate"} : std::vector<std::string>{};
    case Role::TableRow: return {"select", "activate"};
    default: return {};
    }
}

bool performAction(const Node &node, int index) {
    auto actions = actionsOf(node);
    if (index < 0 || index >= int(actions.size())) return false;
    if (!has(statesOf(node), State::Enabled)) return false;
    if (auto item = as<MenuItem>(node)) {
        auto menu = item->menu();
        const auto &items = menu ? menu->items() : std::vector<std::shared_ptr<MenuItem>>{};
        const int index = int(std::find(items.begin(), items.end(), item) - items.begin());
        if (menu && menu->isTracking()) {
            menu->performActionForItem(index);
            return true;
        }
        if (auto popUp = menu ? popUpOf(*menu) : nullptr) return popUp->chooseItemAt(index);
        return item->performAction();
    }
    if (auto item = as<ToolbarItem>(node)) {
        // As a click does: an item that stays marked once clicked (a pane's) becomes the marked one.
        if (auto toolbar = item->toolbar(); toolbar && toolbar->isSelectable(*item)) {
            toolbar->clickItem(item);
            return true;
        }
        return item->performAction();
    }
    if (auto segment = as<Segment>(node)) {
        auto control = segment->control.lock();
        return control && control->clickSegment(segment->index);
    }
    if (auto tab = as<WindowTabNode>(node)) {
        // As the strip's click does: the tab is shown, or its window closes as its box closes it.
        auto w = tab->window.lock();
        auto group = w ? w->tabGroup() : nullptr;
        if (!group) return false;
        if (actions[size_t(index)] == "close") return w->performClose();
        group->setSelectedWindow(w);
        return true;
    }
    if (auto item = as<TabViewItem>(node)) {
        auto tabs = as<TabView>(viewOf(node));
        if (!tabs) return false;
        const auto &items = tabs->tabViewItems();
        auto it = std::find(items.begin(), items.end(), item);
        tabs->selectTabViewItemAt(int(it - items.begin()));
        return true;
    }
    if (as<TableRowView>(node) || as<UnmadeRow>(node)) {
        std::shared_ptr<TableView> table;
        int r = -1;
        if (auto row = as<TableRowView>(node)) {
            table = tableOfRow(*row);
            r = table ? table->rowForView(*row) : -1;
        } else {
            std::tie(table, r) = unmadeRowOf(node);
        }
        if (!table || r < 0) return false;
        // Selecting a row is a click on it, so the table's action follows as for the mouse (a
        // list whose click shows the row's details shows them); activating it a double click.
        if (actions[size_t(index)] == "select") {
            table->clickRow(r, 0, 1);
            return table->isRowSelected(r);
        }
        table->clickRow(r, 0, 1);
        table->clickRow(r, 0, 2);
        return true;
    }
    if (auto field = as<TextField>(node)) return field->sendAction();
    if (auto control = as<Control>(node)) return control->performClick();
    return false;
}

bool grabFocus(const Node &node) {
    auto view = as<View>(node);
    auto window = windowOf(node);
    if (!window) return false;
    window->makeKeyAndOrderFront();
    if (!view) return as<Window>(node) != nullptr;
    return window->makeFirstResponder(view);
}

std::optional<TextContent> textOf(const Node &node) {
    auto role = roleOf(node);
    TextContent content;
    if (auto field = as<TextField>(node)) {
        if (role == Role::PasswordText) return content;
        if (auto editor = field->currentEditor(); editor && editor->editedField() == field) {
            const std::string &raw = editor->string();
            content.text = foundation::text::repairUTF8(raw);
            auto range = editor->selectedRange();
            content.selectionStart = codePointAtUTF16(raw, range.location);
            content.selectionEnd = codePointAtUTF16(raw, range.end());
            content.caret = content.selectionEnd;
        } else {
            content.text = foundation::text::repairUTF8(field->stringValue());
            content.selectionStart = content.selectionEnd = 0;
        }
        return content;
    }
    if (auto text = as<TextView>(node)) {
        const std::string &raw = text->string();
        content.text = foundation::text::repairUTF8(raw);
        auto range = text->selectedRange();
        content.selectionStart = codePointAtUTF16(raw, range.location);
        content.selectionEnd = codePointAtUTF16(raw, range.end());
        content.caret = content.selectionEnd;
        return content;
    }
    if (auto terminal = as<TerminalView>(node)) {
        // The screen's text, as a screen reader reads a terminal's.
        content.text = foundation::text::repairUTF8(terminal->text());
        content.caret = terminal->caretOffset();
        content.selectionStart = content.selectionEnd = std::max(0, content.caret);
        return content;
    }
    if (role == Role::Label || role == Role::TableCell) {
        content.text = nameOf(node);
        return content;
    }
    return std::nullopt;
}

bool setTextSelection(const Node &node, int start, int end) {
    std::shared_ptr<TextView> text = as<TextView>(node);
    if (auto field = as<TextField>(node); field && roleOf(node) != Role::PasswordText) {
        auto editor = field->currentEditor();
        if (editor && editor->editedField() == field) text = editor;
    }
    if (!text) return false;
    const std::string &s = text->string();
    int count = characterCount(s);
    start = std::clamp(start, 0, count);
    end = std::clamp(end, start, count);
    size_t from = utf16AtCodePoint(s, start), to = utf16AtCodePoint(s, end);
    text->setSelectedRange({from, to - from});
    return true;
}

namespace {

// The text view that edits node's text as typing does: the view itself, or a field's field
// editor (the field takes the focus when it is not being edited). nullptr when it cannot.
std::shared_ptr<TextView> editorOf(const Node &node) {
    if (!isTextEditable(node)) return nullptr;
    if (auto text = as<TextView>(node)) return text;
    auto field = as<TextField>(node);
    auto editor = field->currentEditor();
    if (!editor || editor->editedField() != field) {
        auto window = field->window();
        if (!window || !window->makeFirstResponder(field)) return nullptr;
        editor = field->currentEditor();
    }
    return editor && editor->editedField() == field ? editor : nullptr;
}

// While an alert or a sheet is up over node's window, the keyboard is the alert's: a field
// edited through the bus meanwhile gives its window's focus back to the view that had it once the
// edit is done, so the user's own field has the keyboard again when the alert goes.
class KeyboardKeeper {
public:
    explicit KeyboardKeeper(const Node &node) {
        auto view = as<View>(node);
        auto window = view ? view->window() : nullptr;
        if (!window) return;
        auto sheet = window->attachedSheet();
        auto modal = Application::shared().modalWindow();
        if (!(sheet && sheet->isVisible()) && !(modal && modal != window)) return;
        window_ = window;
        focused_ = window->focusedView();
        active_ = true;
    }
    ~KeyboardKeeper() {
        auto window = active_ ? window_.lock() : nullptr;
        if (!window) return;
        auto focused = focused_.lock();
        if (window->focusedView() != focused) window->makeFirstResponder(focused);
    }
    KeyboardKeeper(const KeyboardKeeper &) = delete;
    KeyboardKeeper &operator=(const KeyboardKeeper &) = delete;

private:
    std::weak_ptr<Window> window_;
    std::weak_ptr<View> focused_;
    bool active_ = false;
};

// Selects [start, end) in characters (end -1: the end) in editor; the range in UTF-16 units.
TextRange selectCharacters(TextView &editor, int start, int end) {
    const std::string &s = editor.string();
    const int count = characterCount(s);
    if (end < 0) end = count;
    start = std::clamp(start, 0, count);
    end = std::clamp(end, start, count);
    size_t from = utf16AtCodePoint(s, start), to = utf16AtCodePoint(s, end);
    TextRange range{from, to - from};
    editor.setSelectedRange(range);
    return range;
}

}  // namespace

bool isTextEditable(const Node &node) {
    if (auto text = as<TextView>(node)) return text->isEditable();
    auto field = as<TextField>(node);
    return field && !isLabel(*field) && field->isEditable() && field->isEnabled() && field->window();
}

bool replaceText(const Node &node, int start, int end, const std::string &text) {
    KeyboardKeeper keeper(node);
    auto editor = editorOf(node);
    if (!editor) return false;
    return editor->replaceCharacters(selectCharacters(*editor, start, end), text);
}

bool copyText(const Node &node, int start, int end) {
    if (roleOf(node) == Role::PasswordText) return false;
    KeyboardKeeper keeper(node);
    auto editor = editorOf(node);
    if (!editor) return false;
    selectCharacters(*editor, start, end);
    return editor->copy();
}

bool cutText(const Node &node, int start, int end) {
    if (roleOf(node) == Role::PasswordText) return false;
    KeyboardKeeper keeper(node);
    auto editor = editorOf(node);
    if (!editor) return false;
    selectCharacters(*editor, start, end);
    return editor->cut();
}

bool pasteText(const Node &node, int position) {
    KeyboardKeeper keeper(node);
    auto editor = editorOf(node);
    if (!editor) return false;
    selectCharacters(*editor, position, position);
    return editor->paste();
}

std::optional<ValueContent> valueOf(const Node &node) {
    if (auto slider = as<Slider>(node))
        return ValueContent{slider->minValue(), slider->maxValue(), slider->doubleValue(), slider->altIncrementValue(), {}};
    if (auto stepper = as<Stepper>(node))
        return ValueContent{stepper->minValue(), stepper->maxValue(), stepper->doubleValue(), stepper->increment(), {}};
    if (auto progress = as<ProgressIndicator>(node)) {
        if (progress->isIndeterminate()) return ValueContent{0, 0, 0, 0, {}};
        return ValueContent{progress->minValue(), progress->maxValue(), progress->doubleValue(), 0, {}};
    }
    return std::nullopt;
}

bool setValue(const Node &node, double value) {
    if (auto slider = as<Slider>(node); slider && slider->isEnabled()) {
        slider->setDoubleValue(std::clamp(value, slider->minValue(), slider->maxValue()));
        slider->sendAction();
        return true;
    }
    if (auto stepper = as<Stepper>(node); stepper && stepper->isEnabled()) {
        stepper->setDoubleValue(std::clamp(value, stepper->minValue(), stepper->maxValue()));
        stepper->sendAction();
        return true;
    }
    return false;
}

std::optional<TableShape> tableShapeOf(const Node &node) {
    if (auto table = as<TableView>(node)) return TableShape{table->numberOfRows(), std::max(1, table->numberOfColumns())};
    return std::nullopt;
}

Node tableCellAt(const Node &node, int row, int column) {
    auto table = as<TableView>(node);
    if (!table || row < 0 || row >= table->numberOfRows() || column < 0) return nullptr;
    if (column < table->numberOfColumns())
        if (auto cell = table->viewAtColumn(column, row, false); cell && isExposed(*cell)) return cell;
    auto rowView = table->rowViewAtRow(row, false);
    if (rowView) return !rowView->isHidden() ? rowView : nullptr;
    // A row out of view: its stand-in among the table's children.
    return standInFor(table, heldRowsOf(table), row);
}

Node tableRowNode(const Node &node, int row) {
    auto table = as<TableView>(node);
    if (!table || row < 0 || row >= table->numberOfRows()) return nullptr;
    return rowNodeAt(table, heldRowsOf(table), row);
}

int tableRowOf(const Node &node, const Node &child) {
    auto table = as<TableView>(node);
    if (auto [of, row] = unmadeRowOf(child); of) return of == table ? row : -1;
    auto view = as<View>(child);
    if (!table || !view) return -1;
    return table->rowForView(*view);
}

std::vector<int> selectedTableRows(const Node &node) {
    std::vector<int> rows;
    if (auto table = as<TableView>(node))
        for (auto r : table->selectedRowIndexes()) rows.push_back(int(r));
    return rows;
}

bool selectTableRow(const Node &node, int row, bool select) {
    auto table = as<TableView>(node);
    if (!table || row < 0 || row >= table->numberOfRows()) return false;
    if (select) {
        // A click on the row (with the key that adds to the selection where several rows can be
        // chosen): the table's action follows, as for the mouse.
        const bool multiple = table->allowsMultipleSelection();
        if (multiple && table->isRowSelected(row)) return true;
        table->clickRow(row, 0, 1, multiple ? Modifier::Command : 0u);
        return table->isRowSelected(row);
    }
    table->deselectRow(row);
    return true;
}

std::string tableColumnTitle(const Node &node, int column) {
    auto table = as<TableView>(node);
    return table ? foundation::text::repairUTF8(columnTitle(*table, column)) : std::string();
}

Node tableColumnHeader(const Node &node, int column) {
    auto table = as<TableView>(node);
    if (!table) return nullptr;
    for (auto &header : columnHeadersOf(table))
        if (as<ColumnHeader>(header)->column == column) return header;
    return nullptr;
}

Interfaces interfacesOf(const Node &node) {
    Interfaces i;
    i.action = !actionsOf(node).empty();
    i.text = textOf(node).has_value();
    i.editableText = i.text && isTextEditable(node);
    i.value = valueOf(node).has_value();
    i.table = tableShapeOf(node).has_value();
    i.selection = i.table;
    return i;
}

}  // namespace appkit::accessibility
