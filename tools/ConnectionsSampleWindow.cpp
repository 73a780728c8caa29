/*
 * Builds a fixed 640 by 370 window of connection views, with invented records and hand-set frames
 * in place of a nib or live data. The left column holds a list section, a tag header and an editor
 * row; the right one holds two tunnel paths, a tab strip and a log table. ListSource answers the
 * outline view and LogsSource the log table, both from plain vectors that are filled before the
 * views reload. Each view gets its source first, then reloads, and only then is expanded or
 * selected, because rows exist only after the reload. The result carries a Keep object that has to
 * live as long as the window.
 */
#include "ConnectionsSampleWindow.h"

#include <map>
#include <string>
#include <vector>

#include "connections/QMSConnectionListViews.h"
#include "connections/QMSConnectionRowViews.h"
#include "connections/QMSConnectionTunnelPathView.h"
#include "connections/QMSEmbeddedConsoleTabViews.h"
#include "connections/QMSHostEditorViews.h"
#include "connections/QMSRelatedLogsViews.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TextField.h"

using namespace appkit;

namespace sample {

namespace {

// The label ends 4 points short of the 100 point cell whatever the inset: with x = 2 it is 94 wide
// and ends at 96. Being width sizable, it keeps both margins when the table resizes the cell, and
// text that is too long is cut at the tail.
std::shared_ptr<TableCellView> labelCell(const std::string &text, const Color &color = Color::labelColor(), double x = 2) {
    auto cell = std::make_shared<TableCellView>(Rect{0, 0, 100, 22});
    auto label = TextField::labelWithString(text);
    label->setFrame({x, 3, 96 - x, 16});
    label->setAutoresizingMask(Autoresizing::WidthSizable);
    label->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    label->setTextColor(color);
    cell->addSubview(label);
    cell->setTextField(label);
    return cell;
}

// The list section: a folder with members, a leaf and a container.
class ListSource : public OutlineViewDataSource, public OutlineViewDelegate {
public:
    // Items are told apart by pointer, not by name, so folder and container must be the same
    // objects that stand in roots. The vector members holds the children of folder, and
    // inContainer those of container.
    QMSConnection::Pointer folder, container;
    std::vector<QMSConnection::Pointer> members, roots, inContainer;
    std::weak_ptr<OutlineView> outline;

    int numberOfChildren(OutlineView &, const Item &item) override { return int(list(item).size()); }
    // Uses the same list as numberOfChildren, so count and children agree. The index is not
    // checked and must be below that count.
    Item child(OutlineView &, int index, const Item &item) override { return Item(list(item)[size_t(index)]); }
    // The root has no connection behind it and gives false; leaves give false too, which keeps the
    // outline from opening them.
    bool isItemExpandable(OutlineView &, const Item &item) override {
        auto c = item.as<QMSConnection>();
        return c && c->isContainer();
    }
    std::shared_ptr<View> viewFor(OutlineView &o, TableColumn *, const Item &item) override {
        auto c = item.as<QMSConnection>();
        if (!c) return nullptr;
        if (c == folder) return labelCell(c->name(), QMSConnectionGroupTitleColor(&o));
        return labelCell(c->name());
    }
    // Folder and container both get the header look, but only the folder and its members are
    // tinted. Other rows, such as jump-host or printer, stay plain.
    std::shared_ptr<TableRowView> rowViewForItem(OutlineView &, const Item &item) override {
        auto row = std::make_shared<QMSConnectionRowView>();
        auto c = item.as<QMSConnection>();
        Color tint = Color::systemBlueColor();
        if (c == folder) {
            row->setFolderHeader(true);
            row->setFolderTintColor(tint);
        } else if (c == container) {
            row->setFolderHeader(true);
        }
        // The position matters as well as membership, since it decides where the guide line starts
        // and ends. With three members web-1 is first, cache-1 is last and db-1 is neither; a lone
        // member would be both.
        for (size_t i = 0; i < members.size(); ++i)
            if (members[i] == c) {
                row->setFolderTintColor(tint);
                row->setFolderGuideFolder(folder);
                row->setFolderGuideFirst(i == 0);
                row->setFolderGuideLast(i + 1 == members.size());
            }
        return row;
    }
    double heightOfRowByItem(OutlineView &, const Item &) override { return 26; }

private:
    // An item without a connection stands for the root. Anything but the folder falls through to
    // the container's children, so this answer is meaningful only for the root and the two
    // expandable items. A third container would need a case of its own here.
    const std::vector<QMSConnection::Pointer> &list(const Item &item) {
        auto c = item.as<QMSConnection>();
        if (!c) return roots;
        return c == folder ? members : inContainer;
    }
};

// The related-logs table.
class LogsSource : public TableViewDataSource, public TableViewDelegate {
public:
    // Each row needs one text per table column, in the order in which the columns are added below:
    // time, level, event, message.
    std::vector<std::vector<std::string>> rows{
        {"10:41:07", "INFO", "connect", "Tunnel up on 127.0.0.1:8080"},
        {"10:41:09", "WARN", "retry", "Server closed the channel, retrying in 5 s"},
        {"10:42:30", "INFO", "flow", "curl \xE2\x86\x92 db.internal:5432 via web-1"},
    };
    int numberOfRows(TableView &) override { return int(rows.size()); }
    // The column's position in the table picks the text within the row, so the table may have no
    // more columns than a row has texts.
    std::shared_ptr<View> viewFor(TableView &table, TableColumn *column, int row) override {
        int c = table.columnWithIdentifier(column->identifier());
        return labelCell(rows[size_t(row)][size_t(c)]);
    }
    std::shared_ptr<TableRowView> rowViewForRow(TableView &, int) override { return std::make_shared<QMSRelatedLogRowView>(); }
    double heightOfRow(TableView &, int) override { return 22; }
};

// Returned as a shared_ptr<void>; the pointer remembers how it was made, so Keep's members are
// still released properly with the last copy.
struct Keep {
    std::shared_ptr<ListSource> list;
    std::shared_ptr<LogsSource> logs;
    std::vector<QMSConnection::Pointer> records;
};

QMSConnection::Pointer record(const std::string &name, ConnectionType type, foundation::Dictionary config = {}) {
    auto c = QMSConnection::initWithName(name, type);
    c->setConnectionConfig(std::move(config));
    return c;
}

}  // namespace

ConnectionsSampleWindow makeConnectionsSampleWindow(const Appearance &appearance) {
    auto keep = std::make_shared<Keep>();
    auto window = Window::make({0, 0, 640, 370});
    window->setTitle("Connections views");
    window->setAppearance(appearance);
    auto content = View::make({0, 0, 640, 370});
    // With a flipped content view y grows downwards, so the frames below read from the top edge:
    // the list section at 12 lies above the tag header at 246.
    content->setFlipped(true);
    window->setContentView(content);

    // --- A list section
    auto header = std::make_shared<QMSConnectionGroupHeaderView>(Rect{12, 12, 268, 30});
    header->setDrawsTopSeparator(true);
    auto title = Button::withTitle("SSH");
    title->setBordered(false);
    title->setImage(Image::systemSymbol("chevron.down"));
    title->setImagePosition(ImagePosition::ImageLeading);
    title->setFrame({6, 4, 70, 22});
    header->addSubview(title);
    content->addSubview(header);
    // Called by hand once the header is in the window, whose appearance is already set, so that
    // the header is updated for that appearance.
    header->viewDidChangeEffectiveAppearance();

    auto list = std::make_shared<ListSource>();
    list->folder = record("Servers", ConnectionTypeContainer, {{"folderID", "servers"}});
    list->members = {record("web-1", ConnectionTypeLocalForward), record("db-1", ConnectionTypeSOCKSProxy),
                     record("cache-1", ConnectionTypeSSH)};
    list->container = record("Office", ConnectionTypeContainer);
    list->inContainer = {record("printer", ConnectionTypeRemoteForward)};
    // The roots reuse the folder and container pointers made above; fresh records with the same
    // names would not match in ListSource.
    list->roots = {list->folder, record("jump-host", ConnectionTypeSSH), list->container};
    auto scroll = QMSConnectionScrollView::make({12, 42, 268, 190});
    auto outline = QMSConnectionOutlineView::make({0, 0, 268, 190});
    outline->addTableColumn(TableColumn::make("name", 268));
    outline->setDataSource(list);
    outline->setDelegate(list);
    outline->setBackgroundColor(Color::controlBackgroundColor());
    // No column header here: the group header view placed above the scroll view does that job.
    outline->setHeaderView(nullptr);
    scroll->setDocumentView(outline);
    // No nib is loaded, so nothing else here runs this setup step. It comes after the document
    // view is in place.
    scroll->awakeFromNib();
    // The six visible rows take 6 x 26 = 156 points before any spacing, less than the 190 of the
    // scroll view, so the knob's size is set by hand rather than left to the content.
    scroll->verticalScroller()->setKnobProportion(0.55);
    outline->reloadData();
    // Expanding comes before selecting, as db-1 has no row while its folder is closed. Once open,
    // Servers is row 0, web-1 row 1 and db-1 row 2.
    outline->expandItem(Item(list->folder));
    outline->selectRowIndexes({outline->rowForItem(Item(list->members[1]))});
    content->addSubview(scroll);
    // Spans the header and the list, 30 + 190 = 220 points from y = 12, and is added after both so
    // that it lies on top. The clear colour is there so that the views beneath stay visible.
    auto border = std::make_shared<QMSConnectionScrollBorderView>(Rect{12, 12, 268, 220});
    QMSApplyRoundedControlLayerStyle(*border, Color::clear());
    content->addSubview(border);

    // --- Tag-group header and a host-editor row
    auto overview = std::make_shared<QMSGroupOverviewHeaderView>(Rect{12, 246, 268, 36});
    auto overviewTitle = TextField::labelWithString("Tag: production");
    overviewTitle->setFrame({10, 9, 200, 18});
    overview->addSubview(overviewTitle);
    content->addSubview(overview);
    auto editor = std::make_shared<QMSHostEditorDocumentView>(Rect{12, 292, 268, 60});
    auto field = TextField::textFieldWithString("gate.example.net");
    field->setFrame({96, 6, 160, 22});
    // The label is made for a given field, so the field has to exist first. Its height comes from
    // its own content, which is why the frame is set only afterwards.
    auto label = QMSHostEditorFieldLabelView::initWithTitle("Server:", *field);
    label->setFrame({8, 6, 80, label->intrinsicContentSize().height});
    editor->addSubview(label);
    editor->addSubview(field);
    content->addSubview(editor);

    // --- Tunnel paths
    auto forward = record("web-1", ConnectionTypeLocalForward,
                          {{"sshServer", "gate.example.net"}, {"localBindPort", 8080}, {"remoteHost", "web.internal"}, {"remotePort", 80}});
    auto path = QMSConnectionTunnelPathView::initWithConnection(*forward);
    path->setFrame({296, 12, 332, 47});
    content->addSubview(path);
    // An IPv6 host brings colons of its own besides the one that usually precedes a port.
    auto proxyPath = QMSConnectionTunnelPathView::initWithProxyServer({{"host", "fd00::17"}, {"port", 1080}});
    proxyPath->setFrame({296, 66, 332, 47});
    content->addSubview(proxyPath);
    // The path view was made from a reference to this record, so the record is kept along with the
    // window.
    keep->records = {forward};

    // --- Console tab strip
    auto strip = std::make_shared<QMSEmbeddedConsoleTabStripView>(Rect{296, 124, 332, 30});
    // Tabs are 120 wide with a 1 point separator after each, hence the step of 121: the first tab
    // covers 0 to 120, its separator 120 to 121, and the second tab starts at 121.
    for (int i = 0; i < 2; ++i) {
        auto tab = std::make_shared<QMSEmbeddedConsoleTabBackgroundView>(Rect{i * 121.0, 0, 120, 30});
        tab->setSelected(i == 0);
        auto button = std::make_shared<QMSDraggableTabButton>(Rect{8, 4, 84, 22});
        button->setTitle(i == 0 ? "web-1" : "db-1 (SFTP)");
        button->setBordered(false);
        tab->addSubview(button);
        auto disc = std::make_shared<QMSEmbeddedTabHoverBackground>(Rect{96, 7, 16, 16});
        // The first tab shows its close button as if hovered, since a snapshot has no pointer. The
        // disc shares the button's frame and is added before it, so that it lies behind the cross.
        disc->setAlphaValue(i == 0 ? 1 : 0);
        tab->addSubview(disc);
        auto close = std::make_shared<QMSEmbeddedTabCloseButton>(Rect{96, 7, 16, 16});
        close->setImage(Image::systemSymbol("xmark"));
        close->setImagePosition(ImagePosition::ImageOnly);
        close->setBordered(false);
        close->setHoverBackground(disc);
        tab->addSubview(close);
        strip->addSubview(tab);
        auto separator = std::make_shared<QMSEmbeddedConsoleTabSeparatorView>(Rect{i * 121.0 + 120, 7, 1, 16});
        strip->addSubview(separator);
    }
    content->addSubview(strip);

    // --- Related logs
    auto logs = std::make_shared<LogsSource>();
    auto logScroll = ScrollView::make({296, 166, 332, 160});
    logScroll->setDrawsBackground(false);
    auto table = QMSRelatedLogsTableView::make({0, 0, 332, 136});
    // The order must match the texts in LogsSource::rows. The widths add up to 314, within the
    // table's 332.
    const std::pair<const char *, double> columns[] = {{"time", 62}, {"level", 44}, {"event", 58}, {"message", 150}};
    for (auto &[id, width] : columns) {
        auto column = TableColumn::make(id, width);
        std::string t = id;
        // Turns the first letter into a capital, "time" into "Time". The arithmetic holds only for
        // identifiers that start with a lowercase ASCII letter.
        t[0] = char(t[0] - 'a' + 'A');
        column->setTitle(t);
        table->addTableColumn(column);
    }
    table->setHeaderView(QMSRelatedLogsTableHeaderView::make({0, 0, 332, 24}));
    table->setDataSource(logs);
    table->setDelegate(logs);
    // LogsSource does not sort, so the rows stay in the order they are listed whatever descriptor
    // is set here.
    table->setSortDescriptors({{"time", false}});
    logScroll->setDocumentView(table);
    table->reloadData();
    // Selects the WARN line, which needs the reload above to have created its row.
    table->selectRowIndexes({1});
    content->addSubview(logScroll);
    auto panelBorder = std::make_shared<QMSRelatedLogsPanelBorderView>(Rect{296, 166, 332, 160});
    content->addSubview(panelBorder);

    // Both sources are locals of this function; these copies are what keeps them alive after it
    // returns.
    keep->list = list;
    keep->logs = logs;
    return {window, keep};
}

}  // namespace sample
