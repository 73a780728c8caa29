// Drag and drop with another program on a real X server: the other side of XDND is a raw xcb
// client of the test (a file manager's part). Files dragged in arrive at the view under the
// pointer as file URLs; rows dragged out reach the other program's window as a text/uri-list,
// and promised files are kept where the other program asks (direct save) or in a staging folder.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <glib.h>

#include <gtest/gtest.h>

#include "DisplayTestSupport.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/DraggingSession.h"
#include "platform/appkit/FilePromise.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/display/X11Xdnd.h"
#include "platform/foundation/Dispatch.h"
#include "support/DragSourceProgram.h"
#include "support/FileContents.h"
#include "support/PeerProcess.h"
#include "support/XdndPeer.h"

using namespace appkit;
using namespace displaytest;
using appkit::display::X11Xdnd;
namespace fs = std::filesystem;

namespace {

class XdndPeerTest : public LoggingDisplayFixture {
protected:
    // The root position (x, y down) of point p (window coordinates) of window shown as id.
    std::pair<int, int> rootPoint(std::uint32_t id, const Window &window, Point p) {
        const int left = windowInfo(id, "Absolute upper-left X"), top = windowInfo(id, "Absolute upper-left Y");
        return {left + int(p.x), top + int(window.contentView()->frame().height() - p.y)};
    }
    bool pumpWith(testsupport::XdndPeer &peer, const std::function<bool()> &pred, double seconds = 10) {
        return pumpUntil([&] {
            peer.poll();
            return pred();
        }, seconds);
    }
};

// A view that takes dropped files and keeps what it heard.
struct FileBin : View {
    using View::View;
    std::vector<std::vector<std::string>> dropped;
    int entered = 0, exited = 0;
    unsigned draggingEntered(DraggingInfo &) override {
        ++entered;
        return DragOperation::Copy;
    }
    unsigned draggingUpdated(DraggingInfo &info) override {
        return info.pasteboard->filePaths().empty() ? DragOperation::None : DragOperation::Copy;
    }
    void draggingExited(DraggingInfo *) override { ++exited; }
    bool performDragOperation(DraggingInfo &info) override {
        dropped.push_back(info.pasteboard->filePaths());
        return true;
    }
};

std::string uri(const std::string &path) { return fileURLForPath(path); }

// A window at (x, 300), 400 x 200, whose right half is bin, taking files.
std::shared_ptr<Window> dropWindow(const std::shared_ptr<FileBin> &bin, double x) {
    bin->registerForDraggedTypes({kPasteboardTypeFileURL});
    auto content = View::make({0, 0, 400, 200});
    content->addSubview(bin);
    auto window = Window::make({x, 300, 400, 200});
    window->setTitle("Drop Files");
    window->setContentView(content);
    return window;
}

// Two files of the given names to drag in, and a drop window at (x, 300) whose bin takes them.
struct DropScene {
    DropScene(const std::string &nameA, const std::string &nameB, double x)
        : a(folder.file(nameA)), b(folder.file(nameB)), window(dropWindow(bin, x)) {
        std::ofstream(a) << "a";
        std::ofstream(b) << "b";
    }
    testsupport::TempFolder folder;
    const std::string a, b;
    const std::shared_ptr<FileBin> bin = std::make_shared<FileBin>(Rect{200, 0, 200, 200});
    const std::shared_ptr<Window> window;
};

}  // namespace

// Local file URIs are read (percent-escapes decoded, "localhost" and this machine's name as
// host), everything else is left out.
TEST(XdndURIList, OnlyLocalFileURIsBecomePaths) {
    const std::string list = "file:///tmp/a%20b.txt\r\n"
                             "# a comment\r\n"
                             "http://example.com/x\r\n"
                             "file://otherhost/etc/passwd\r\n"
                             "file://localhost/tmp/c\r\n"
                             "file://" + std::string(g_get_host_name()) + "/tmp/d\r\n"
                             "\r\n"
                             "file:///tmp/e";
    EXPECT_EQ(X11Xdnd::localPathsOfURIList(list), (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c", "/tmp/d", "/tmp/e"}));
    EXPECT_EQ(X11Xdnd::localPathForURI("file:///tmp/nul%00x"), std::nullopt) << "an escaped NUL";
    EXPECT_EQ(X11Xdnd::localPathForURI("/tmp/plain"), std::nullopt) << "not a URI";
}

TEST_F(XdndPeerTest, FilesDraggedInByAnotherProgramAreDroppedOnTheViewUnderThePointerAsPaths) {
    ASSERT_TRUE(connect());
    DropScene scene("first file.txt", "second.txt", 100);
    const std::string &a = scene.a, &b = scene.b;
    const auto &bin = scene.bin;
    const auto &window = scene.window;
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);

    testsupport::XdndPeer peer(xvfb.name());
    ASSERT_TRUE(peer.isConnected());
    EXPECT_EQ(peer.awareVersion(id), 5u);
    peer.uriList = uri(a) + "\r\nhttp://example.com/page\r\nfile://otherhost" + b + "\r\n" + uri(b) + "\r\n";
    auto [binX, binY] = rootPoint(id, *window, {300, 100});
    auto [offX, offY] = rootPoint(id, *window, {100, 100});

    peer.enter(id, {"text/uri-list", "text/plain"});
    peer.position(id, binX, binY);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.status.has_value(); }));
    EXPECT_TRUE(peer.status->accepted);
    EXPECT_EQ(peer.status->action, "XdndActionCopy");
    EXPECT_EQ(peer.requested, std::vector<std::string>{"text/uri-list"}) << "the URLs are asked for once";
    EXPECT_EQ(bin->entered, 1);

    // Beside the view nothing takes the files.
    peer.position(id, offX, offY);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.status.has_value(); }));
    EXPECT_FALSE(peer.status->accepted);
    EXPECT_EQ(bin->exited, 1);

    peer.position(id, binX, binY);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.status.has_value(); }));
    EXPECT_TRUE(peer.status->accepted);
    peer.drop(id);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.finished.has_value(); }));
    EXPECT_TRUE(peer.finished->accepted);
    EXPECT_EQ(peer.finished->action, "XdndActionCopy");
    ASSERT_EQ(bin->dropped.size(), 1u);
    EXPECT_EQ(bin->dropped[0], (std::vector<std::string>{a, b})) << "the web page and the other host's file are left out";
    EXPECT_EQ(peer.requested.size(), 1u);

    // A source offering its files under a file manager's own type alone, among more types than an
    // XdndEnter holds (the rest in its XdndTypeList).
    peer.requested.clear();
    peer.finished.reset();
    peer.enter(id, {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT", "x-special/gnome-copied-files"});
    peer.position(id, binX, binY);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.status.has_value(); }));
    EXPECT_TRUE(peer.status->accepted);
    peer.drop(id);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.finished.has_value(); }));
    EXPECT_TRUE(peer.finished->accepted);
    EXPECT_EQ(peer.requested, std::vector<std::string>{"x-special/gnome-copied-files"});
    ASSERT_EQ(bin->dropped.size(), 2u);
    EXPECT_EQ(bin->dropped[1], (std::vector<std::string>{a, b}));

    // A drag of no local files is refused where files are taken, and its drop finishes refused.
    for (const auto &[types, list] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"text/plain"}, ""}, {{"text/uri-list"}, "http://example.com/a\r\nfile://otherhost/tmp/x\r\n"}}) {
        SCOPED_TRACE(list.empty() ? "no URI list" : "no local file");
        peer.uriList = list;
        peer.finished.reset();
        peer.enter(id, types);
        peer.position(id, binX, binY);
        ASSERT_TRUE(pumpWith(peer, [&] { return peer.status.has_value(); }));
        EXPECT_FALSE(peer.status->accepted);
        peer.drop(id);
        ASSERT_TRUE(pumpWith(peer, [&] { return peer.finished.has_value(); }));
        EXPECT_FALSE(peer.finished->accepted);
    }
    EXPECT_EQ(bin->dropped.size(), 2u);

    // A source that never hands over its URLs: the drop is refused after a while, not waited for.
    peer.answersRequests = false;
    peer.uriList = uri(a) + "\r\n";
    peer.finished.reset();
    peer.enter(id, {"text/uri-list"});
    peer.position(id, binX, binY);
    peer.drop(id);
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.finished.has_value(); }, X11Xdnd::kSourceWait + 10));
    EXPECT_FALSE(peer.finished->accepted);
    EXPECT_EQ(bin->dropped.size(), 2u);
    EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                           [](const std::string &line) { return line.find("did not hand over its URLs") != std::string::npos; }),
              logged.end());
}

namespace {

// Rows of files: row i is paths[i].
struct FileRows : TableViewDataSource, TableViewDelegate {
    std::vector<std::string> paths;
    std::vector<std::shared_ptr<FilePromiseProvider>> promises;  // rows that promise files instead
    std::vector<unsigned> ended;
    int numberOfRows(TableView &) override { return int(paths.size()); }
    std::shared_ptr<View> viewFor(TableView &, TableColumn *, int) override { return std::make_shared<TableCellView>(); }
    std::optional<PasteboardItem> pasteboardWriterForRow(TableView &, int row) override {
        if (size_t(row) < promises.size()) return promises[size_t(row)]->pasteboardItem();
        PasteboardItem item;
        item.setString(fileURLForPath(paths[size_t(row)]), kPasteboardTypeFileURL);
        return item;
    }
    void draggingSessionEnded(TableView &, unsigned operation) override { ended.push_back(operation); }
};

// A table of rows filling window, several rows selectable, as the file lists are.
std::shared_ptr<TableView> fileTable(Window &window, const std::shared_ptr<FileRows> &rows) {
    auto table = std::make_shared<TableView>(Rect{0, 0, 300, 200});
    table->addTableColumn(TableColumn::make("name", 280));
    table->setHeaderView(nullptr);
    table->setAllowsMultipleSelection(true);
    table->setDataSource(rows);
    table->setDelegate(rows);
    auto scroll = ScrollView::make({0, 0, 300, 200});
    scroll->setDocumentView(table);
    window.setContentView(scroll);
    table->reloadData();
    return table;
}

// Keeps a promise by writing its text a moment later, as a download would.
struct WritingPromise : FilePromiseProviderDelegate {
    std::string name, text;
    std::vector<std::string> asked;
    std::string fileNameForType(FilePromiseProvider &, const std::string &) override { return name; }
    bool fails = false;  // the fetch fails instead
    void writePromiseTo(FilePromiseProvider &, const std::string &path, WriteCompletion completion) override {
        asked.push_back(path);
        auto contents = text;
        const bool failing = fails;
        foundation::DispatchQueue::main().asyncAfter(0.2, [path, contents, completion, failing] {
            if (failing) {
                completion(foundation::Error{foundation::kCocoaErrorDomain, 3072, {}});
                return;
            }
            std::ofstream(path) << contents;
            completion(std::nullopt);
        });
    }
};

}  // namespace

TEST_F(XdndPeerTest, RowsDraggedOutOfOurWindowsReachAnotherProgramsWindowAsFileURLs) {
    ASSERT_TRUE(connect());
    testsupport::TempFolder folder;
    auto rows = std::make_shared<FileRows>();
    rows->paths = {folder.file("one.txt"), folder.file("two words.txt"), folder.file("three.txt")};
    for (auto &p : rows->paths) std::ofstream(p) << "x";
    auto window = Window::make({100, 300, 300, 200});
    window->setTitle("Drag Files");
    auto table = fileTable(*window, rows);
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);

    testsupport::XdndPeer peer(xvfb.name());
    ASSERT_TRUE(peer.isConnected());
    peer.makeTarget(600, 100, 200, 200);
    table->selectRowIndexes({0, 1}, false);
    const std::string win = std::to_string(id);
    const int rowY = int(table->rectOfRow(1).midY());
    xdotool("mousemove --window " + win + " 50 " + std::to_string(rowY) + " mousedown 1 mousemove --window " + win + " 70 " +
            std::to_string(rowY) + " mousemove 650 200");
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.entered && peer.target.positions > 0; }));
    EXPECT_EQ(peer.target.types.front(), "text/uri-list");
    xdotool("mousemove 700 250");
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.positions > 1; }));
    xdotool("mouseup 1");
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.finishedSent && !rows->ended.empty(); }));
    EXPECT_TRUE(peer.target.dropped);
    EXPECT_EQ(peer.target.data, uri(rows->paths[0]) + "\r\n" + uri(rows->paths[1]) + "\r\n");
    EXPECT_EQ(rows->ended, std::vector<unsigned>{DragOperation::Copy}) << "the source hears the target's finish";
    EXPECT_FALSE(DraggingSession::current());
    EXPECT_TRUE(pumpUntil([&] { return backend->dragImageWindow() == 0; })) << "the image went";

    // Out and back in: the other program hears the drag leave, and the drop stays with us.
    peer.target = {};
    xdotool("mousemove --window " + win + " 50 " + std::to_string(rowY) + " mousedown 1 mousemove --window " + win + " 70 " +
            std::to_string(rowY) + " mousemove 650 200");
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.positions > 0; }));
    xdotool("mousemove --window " + win + " 100 100");
    ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.left; }));
    xdotool("mouseup 1");
    ASSERT_TRUE(pumpWith(peer, [&] { return rows->ended.size() == 2; }));
    EXPECT_FALSE(peer.target.dropped);

    // The press on one of the selected rows kept both for the drag; a click without a drag
    // selects that row alone.
    table->selectRowIndexes({0, 1}, false);
    xdotool("mousemove --window " + win + " 50 " + std::to_string(rowY) + " click 1");
    EXPECT_TRUE(pumpUntil([&] { return table->selectedRowIndexes() == IndexSet{1}; }));
}

TEST_F(XdndPeerTest, APromisedFileDraggedOutIsSavedWhereTheOtherProgramSaysOrHandedOverOnceStaged) {
    ASSERT_TRUE(connect());
    testsupport::TempFolder folder;
    auto promise = std::make_shared<WritingPromise>();
    promise->name = "remote report.txt";
    promise->text = "fetched";
    auto other = std::make_shared<WritingPromise>();
    other->name = "other.txt";
    other->text = "other";
    auto rows = std::make_shared<FileRows>();
    rows->paths = {"remote report.txt", "other.txt"};
    rows->promises = {FilePromiseProvider::make(kContentTypeData, promise), FilePromiseProvider::make(kContentTypeData, other)};
    auto window = Window::make({100, 300, 300, 200});
    window->setTitle("Drag Promise");
    auto table = fileTable(*window, rows);
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    const std::string win = std::to_string(id);
    const int rowY = int(table->rectOfRow(0).midY());
    auto dragOut = [&] {
        // (A pause first: a press soon after the last one at the same place is a double click.)
        xdotool("sleep 0.6 mousemove --window " + win + " 50 " + std::to_string(rowY) + " mousedown 1 mousemove --window " + win + " 70 " +
                std::to_string(rowY) + " mousemove 650 200");
    };

    {
        SCOPED_TRACE("direct save");
        testsupport::XdndPeer peer(xvfb.name());
        peer.makeTarget(600, 100, 200, 200);
        const std::string saveAs = folder.file("Downloads/remote report.txt");
        fs::create_directories(folder.file("Downloads"));
        peer.directSaveURI = uri(saveAs);
        dragOut();
        ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.positions > 0; }));
        EXPECT_EQ(peer.target.types, std::vector<std::string>{"XdndDirectSave0"}) << "offered by direct save alone";
        xdotool("mouseup 1");
        ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.finishedSent && rows->ended.size() == 1; }));
        EXPECT_EQ(peer.target.saved, "S");
        EXPECT_EQ(promise->asked, std::vector<std::string>{saveAs});
        EXPECT_EQ(testsupport::readFile(saveAs), "fetched");
        EXPECT_EQ(rows->ended.back(), DragOperation::Copy);
    }
    {
        SCOPED_TRACE("a fetch that fails");
        promise->fails = true;
        testsupport::XdndPeer peer(xvfb.name());
        peer.makeTarget(600, 100, 200, 200);
        peer.directSaveURI = uri(folder.file("Downloads/failed.txt"));
        dragOut();
        ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.positions > 0; }));
        xdotool("mouseup 1");
        ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.finishedSent && rows->ended.size() == 2; }));
        EXPECT_EQ(peer.target.saved, "E") << "the other program hears it failed";
        EXPECT_EQ(rows->ended.back(), DragOperation::None);
        promise->fails = false;
    }
    {
        SCOPED_TRACE("two promised files: text/uri-list");
        testsupport::XdndPeer peer(xvfb.name());
        peer.makeTarget(600, 100, 200, 200);
        table->selectRowIndexes({0, 1}, false);
        dragOut();
        ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.positions > 0; }));
        EXPECT_EQ(peer.target.types.front(), "text/uri-list");
        xdotool("mouseup 1");
        ASSERT_TRUE(pumpWith(peer, [&] { return peer.target.finishedSent && rows->ended.size() == 3; }));
        ASSERT_TRUE(peer.target.data);
        auto staged = X11Xdnd::localPathsOfURIList(*peer.target.data);
        ASSERT_EQ(staged.size(), 2u) << *peer.target.data;
        EXPECT_EQ(fs::path(staged[0]).filename(), "remote report.txt");
        EXPECT_EQ(testsupport::readFile(staged[0]), "fetched") << "handed over once written";
        EXPECT_EQ(fs::path(staged[1]).parent_path(), fs::path(staged[0]).parent_path()) << "one staging folder";
        EXPECT_EQ(testsupport::readFile(staged[1]), "other");
        EXPECT_EQ(rows->ended.back(), DragOperation::Copy);
    }
}

// Real GTK and Qt programs drag files in: the press, the moves and the release are the user's
// (xdotool), the XDND messages the toolkits' own.
TEST_F(XdndPeerTest, FilesDraggedFromGtkAndQtProgramsAreDroppedOnTheViewUnderThePointer) {
    ASSERT_TRUE(connect());
    DropScene scene("report 100%.txt", "Grüße #2.txt", 300);
    const std::string &a = scene.a, &b = scene.b;
    const auto &bin = scene.bin;
    const auto &window = scene.window;
    const std::uint32_t id = show(window);
    ASSERT_NE(id, 0u);
    auto [binX, binY] = rootPoint(id, *window, {300, 100});
    auto [offX, offY] = rootPoint(id, *window, {100, 100});
    const auto to = [](int x, int y) { return " mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.3"; };

    using Toolkit = testsupport::DragSourceProgram::Toolkit;
    for (auto toolkit : {Toolkit::Gtk, Toolkit::Qt}) {
        SCOPED_TRACE(toolkit == Toolkit::Gtk ? "GTK" : "Qt");
        testsupport::DragSourceProgram source(toolkit);
        ASSERT_TRUE(source.start(20, 20, {a, b}));
        ASSERT_TRUE(pumpUntil([&] { return source.said("ready"); }, 20)) << source.output();
        const size_t before = bin->dropped.size();
        const int entered = bin->entered;

        // Dropped beside the view that takes files: refused. GTK hears so; Qt 5 drops all the same
        // and reports the action it proposed whatever the answer was.
        xdotool("mousemove 70 70 mousedown 1 mousemove 80 80 sleep 0.2" + to(offX, offY) + to(offX + 5, offY));
        xdotool("mouseup 1");
        ASSERT_TRUE(pumpUntil([&] { return source.said("ended"); })) << source.output();
        if (toolkit == Toolkit::Gtk) {
            EXPECT_TRUE(source.said("failed: no target")) << source.output();
        }
        EXPECT_EQ(bin->dropped.size(), before);

        xdotool("mousemove 70 70 mousedown 1 mousemove 80 80 sleep 0.2" + to(offX, offY) + to(binX - 10, binY) + to(binX, binY));
        EXPECT_TRUE(pumpUntil([&] { return bin->entered > entered; })) << source.output();
        xdotool("mouseup 1");
        ASSERT_TRUE(pumpUntil([&] { return source.count("ended") == 2; })) << source.output();
        EXPECT_EQ(source.count("failed: no target"), toolkit == Toolkit::Gtk ? 1 : 0) << source.output();
        ASSERT_EQ(bin->dropped.size(), before + 1) << source.output();
        EXPECT_EQ(bin->dropped.back(), (std::vector<std::string>{a, b}));
    }
}
