// File promises dragged between two tables of the application, and file URLs on pasteboards.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/appkit/FilePromise.h"
#include "platform/appkit/TableView.h"
#include "support/AppKitDriver.h"

using namespace appkit;
using foundation::Error;

namespace {

// The source table: each row promises a file named after it, written by the test.
struct PromisingSource : TableViewDataSource, FilePromiseProviderDelegate, std::enable_shared_from_this<PromisingSource> {
    // Position matters here: row 2 is the one promised as a folder, and the types and paths the
    // test expects follow this order.
    std::vector<std::string> names{"a.txt", "b/../x", "folder"};
    foundation::OperationQueue queue{"test.promises", 1};
    // Atomic because the delegate's write callback sets it on the operation queue while the test
    // reads it on the main thread.
    std::atomic<bool> wroteOnQueue{false};
    // Completions are stored, not called, so the test decides when each write finishes and with
    // what result.
    std::vector<std::pair<std::string, WriteCompletion>> writes;  // guarded by the main thread
    int numberOfRows(TableView &) override { return int(names.size()); }
    std::optional<PasteboardItem> pasteboardWriterForRow(TableView &, int row) override {
        // weak_from_this() gives a usable pointer only while a shared_ptr owns the source, hence
        // make_shared in the test.
        auto provider = FilePromiseProvider::make(row == 2 ? kContentTypeFolder : kContentTypeData, weak_from_this());
        // The name travels in the user info because the later delegate calls receive the provider,
        // not the row.
        provider->setUserInfo(names[size_t(row)]);
        return provider->pasteboardItem();
    }
    std::string fileNameForType(FilePromiseProvider &provider, const std::string &) override {
        return *provider.userInfo().asString();
    }
    void writePromiseTo(FilePromiseProvider &, const std::string &path, WriteCompletion completion) override {
        // Sampled before the hop below; inside the block the answer would always be the main
        // queue.
        wroteOnQueue = !foundation::DispatchQueue::main().isCurrent();
        // The hop keeps the vector on one thread without a lock. The path is captured by copy, as
        // the reference need not outlive this call.
        foundation::DispatchQueue::main().async([this, path, completion] { writes.push_back({path, completion}); });
    }
    foundation::OperationQueue *operationQueueFor(FilePromiseProvider &) override { return &queue; }
};

// The destination table: accepts promises and asks them into /dest.
struct ReceivingDestination : TableViewDataSource {
    // One entry per finished promise, in order of arrival; no error means the file was written.
    std::vector<std::pair<std::string, std::optional<Error>>> delivered;
    std::vector<std::string> types;
    unsigned validateDrop(TableView &, DraggingInfo &info, int, DropOperation) override {
        return info.pasteboard->availableTypeFrom(FilePromiseReceiver::readableDraggedTypes()) ? DragOperation::Copy
                                                                                                : DragOperation::None;
    }
    bool acceptDrop(TableView &, DraggingInfo &info, int, DropOperation) override {
        auto receivers = FilePromiseReceiver::readFromPasteboard(*info.pasteboard);
        for (auto &r : receivers) {
            types.push_back(r->fileTypes().front());
            // The callback holds a bare pointer to the destination, so the destination must
            // outlive the last delivery.
            r->receivePromisedFiles("/dest", [this](const std::string &path, const std::optional<Error> &error) {
                delivered.push_back({path, error});
            });
        }
        // A pasteboard that yields no receivers makes the drop count as refused.
        return !receivers.empty();
    }
};

TEST(FilePromiseTest, ARowDraggedToAnotherTableIsWrittenOnTheProvidersQueueAndDeliveredOnce) {
    appkit_test::AppKitScope scope;
    auto source = std::make_shared<PromisingSource>();
    auto destination = std::make_shared<ReceivingDestination>();
    auto from = std::make_shared<TableView>(Rect{0, 0, 200, 200});
    auto to = std::make_shared<TableView>(Rect{0, 0, 200, 200});
    from->setDataSource(source);
    to->setDataSource(destination);
    from->reloadData();
    auto result = from->dragRowsTo(*to, {0, 1, 2}, 0);
    EXPECT_TRUE(result.accepted);
    EXPECT_EQ(result.operation, DragOperation::Copy);
    // Checked before pumping: acceptDrop records the types during the drag itself, even for the
    // name that is refused later.
    EXPECT_EQ(destination->types, (std::vector<std::string>{kContentTypeData, kContentTypeData, kContentTypeFolder}));
    // "b/../x" is no single file name: refused at once, nothing asked of the source.
    ASSERT_TRUE(appkit_test::pump([&] { return source->writes.size() == 2 && destination->delivered.size() == 1; }, 10));
    // A refused name reports the destination folder, since no file path could be formed.
    EXPECT_EQ(destination->delivered[0].first, "/dest");
    EXPECT_EQ(destination->delivered[0].second->code, 4);
    EXPECT_TRUE(source->wroteOnQueue);
    // Row 1 never reached the source, so writes[1] belongs to row 2.
    EXPECT_EQ(source->writes[0].first, "/dest/a.txt");
    EXPECT_EQ(source->writes[1].first, "/dest/folder");
    // One write succeeds and one is cancelled; together with the earlier refusal that makes three
    // deliveries.
    source->writes[0].second(std::nullopt);
    source->writes[1].second(Error(foundation::kCocoaErrorDomain, foundation::kUserCancelledError));
    ASSERT_TRUE(appkit_test::pump([&] { return destination->delivered.size() == 3; }, 10));
    EXPECT_EQ(destination->delivered[1], (std::pair<std::string, std::optional<Error>>{"/dest/a.txt", std::nullopt}));
    EXPECT_EQ(destination->delivered[2].second->code, foundation::kUserCancelledError);
}

TEST(FilePromiseTest, APasteboardWithoutPromisesGivesNoReceivers) {
    auto pasteboard = Pasteboard::withUniqueName();
    // A plain file URL is a file that already exists by path, not a promise, so it must not
    // produce a receiver.
    pasteboard->setString("file:///tmp/a", kPasteboardTypeFileURL);
    EXPECT_TRUE(FilePromiseReceiver::readFromPasteboard(*pasteboard).empty());
}

TEST(FilePromiseTest, FileURLsRoundTripAndOtherURLsAreNotPaths) {
    // Each path holds characters with a meaning in URLs: left unescaped, "?" would start a query,
    // "#" a fragment and "%" an escape.
    for (std::string path : {"/tmp/a b/ü%.txt", "/", "/x?y#z"}) {
        const auto url = fileURLForPath(path);
        EXPECT_EQ(url.find(' '), std::string::npos) << url;
        EXPECT_EQ(pathForFileURL(url), path) << url;
    }
    // The host may be empty or localhost; another host, as in the list below, gives no path.
    EXPECT_EQ(pathForFileURL("file://localhost/etc/hosts"), "/etc/hosts");
    // Refused in turn: another scheme, a foreign host, a relative path, no scheme, an encoded NUL
    // and an escape with non-hex digits.
    for (std::string bad : {"https://example.com/a", "file://other/etc/hosts", "file:relative", "/etc/hosts",
                            "file:///a%00b", "file:///a%zz"})
        EXPECT_EQ(pathForFileURL(bad), std::nullopt) << bad;

    auto pasteboard = Pasteboard::withUniqueName();
    std::vector<PasteboardItem> items(3);
    items[0].setString(fileURLForPath("/tmp/one"), kPasteboardTypeFileURL);
    // A web address stored under the file URL type is skipped without leaving a gap, so three
    // items give two paths in their original order.
    items[1].setString("https://example.com/", kPasteboardTypeFileURL);
    items[2].setString(fileURLForPath("/tmp/two"), kPasteboardTypeFileURL);
    pasteboard->writeObjects(items);
    EXPECT_EQ(pasteboard->filePaths(), (std::vector<std::string>{"/tmp/one", "/tmp/two"}));
}

}  // namespace
