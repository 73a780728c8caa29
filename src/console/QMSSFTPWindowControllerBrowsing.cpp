// The SFTP browser's browsing: listing and navigating both sides, opening items, the context
// menus, copying paths and the contents of the three tables.

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <filesystem>
#include <set>
#include <sys/stat.h>

#include "console/QMSSFTPIcon.h"
#include "console/QMSSFTPPaths.h"
#include "console/QMSSFTPWindowController.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "platform/system/Workspace.h"

using namespace appkit;
using foundation::Error;
namespace fs = std::filesystem;

namespace {

// The keys (full paths) of the rows selected in table.
template <class Row, class KeyOf>
std::set<std::string> selectedKeys(const TableView &table, const std::vector<Row> &rows, KeyOf keyOf) {
    // Row indexes only have meaning against the vector the table currently shows, so this has to
    // run before the caller replaces that vector. Indexes outside it are skipped.
    std::set<std::string> keys;
    for (int row : table.selectedRowIndexes())
        if (row >= 0 && size_t(row) < rows.size()) keys.insert(keyOf(rows[size_t(row)]));
    return keys;
}

// Reloads table over the rows of folder, selecting the rows whose keys were selected before: a
// refresh of the same folder keeps the user's selection by path and the scroll position, another
// folder (listed differs from folder; listed then becomes it) starts with none, scrolled to the
// top, so an upload, download or delete never acts on rows that only sit where the picked ones were.
template <class Row, class KeyOf>
void reloadSelectingKeys(TableView &table, const std::vector<Row> &rows, const std::set<std::string> &keys, KeyOf keyOf,
                         std::string &listed, const std::string &folder) {
    // The caller has already put the new rows in place; reloading first makes the table take its
    // row count from them before any index below is selected.
    table.reloadData();
    if (listed != folder) {
        listed = folder;
        if (auto scroll = table.enclosingScrollView()) scroll->scrollToTop();
    }
    // Selection is carried over by key, not by position. With rows a, b, c and b selected (row 1),
    // a refresh that finds only b and c selects row 0, which is where b sits now. Keys that have
    // disappeared are simply dropped.
    IndexSet kept;
    for (size_t i = 0; i < rows.size(); ++i)
        if (keys.count(keyOf(rows[i]))) kept.insert(int(i));
    if (kept.empty()) table.deselectAll();
    else table.selectRowIndexes(kept);
}

std::string localKey(const std::string &path) { return path; }
std::string remoteKey(const QMSSFTPFile &file) { return file.path; }





// Moves index by step within history; the entry it then points at, or nullopt when it cannot move.
std::optional<std::string> historyStep(const std::vector<std::string> &history, std::int64_t &index, int step) {
    // The signed type lets a step back from 0 become -1 and be refused. With three entries and
    // index 2, a step of 1 gives 3, which returns nullopt and leaves index at 2; a step of -1
    // moves it to 1. An empty history refuses every step.
    const std::int64_t next = index + step;
    if (next < 0 || next >= std::int64_t(history.size())) return std::nullopt;
    index = next;
    return history[size_t(next)];
}

// Finder order in the interface language.
int compareNames(const std::string &a, const std::string &b) {
    return foundation::text::localizedStandardCompare(a, b, QMSCurrentLanguage().value_or("en"));
}

bool isLocalFolder(const std::string &path) {
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception. It follows symbolic links, so a link to a folder counts as a folder.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool isLocalLink(const std::string &path) {
    std::error_code ec;
    // symlink_status examines the link itself rather than its target, so a link to a folder
    // satisfies both this test and isLocalFolder.
    return fs::is_symlink(fs::symlink_status(path, ec));
}

// The icon of a file named name by the content type its extension suggests.
std::shared_ptr<Image> fileIcon(const std::string &name) {
    const size_t dot = name.find_last_of('.');
    // No usable extension: no dot at all ("Makefile"), only a leading one (".profile") or a
    // trailing one ("notes."). An empty name also ends here, because find_last_of finds nothing in
    // it.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return QMSSFTPIcon("doc", kImageNameMultipleDocuments);
    const std::string type = sys::Workspace::contentTypeForFileName(name);
    // The candidate names are tried in the order given, and the first one that yields an image
    // wins.
    for (const auto &iconName : sys::Workspace::iconNamesForContentType(type))
        if (auto themed = Image::named(iconName)) return themed->copy();
    // No theme image in the catalogue: the generic document glyph, described by the type.
    auto generic = QMSSFTPIcon("doc", kImageNameMultipleDocuments);
    if (generic) generic->setAccessibilityDescription(type);
    return generic;
}

}  // namespace

// ---- Local side ---------------------------------------------------------------------------

void QMSSFTPWindowController::refreshLocal() {
    // The listing is collected in a local vector and swapped in only when it is complete. Failure
    // to open the folder is reported through ec, not thrown, and skips the loop.
    std::error_code ec;
    fs::directory_iterator it(localPath, ec);
    std::vector<std::string> entries;
    // increment(ec) is used because ++ would throw. An error midway ends the loop and is picked up
    // by the check after it.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Names starting with a dot are left out of the listing.
        if (!name.empty() && name.front() != '.') entries.push_back(it->path().string());
    }
    // Returning here discards a partial listing, and the table's rows and selection stay as they
    // were.
    if (ec) {
        showError(Error::posix(ec.value()));
        return;
    }
    // Only the last path component is compared, and folders are mixed with files, unlike the
    // remote listing, which puts folders first.
    std::stable_sort(entries.begin(), entries.end(), [](const std::string &a, const std::string &b) {
        return compareNames(QMSSFTPLastPathComponent(a), QMSSFTPLastPathComponent(b)) < 0;
    });
    // Must come before the move below: the table's selected indexes still refer to the old
    // localFiles.
    const auto selected = selectedKeys(*localTable, localFiles, localKey);
    localFiles = std::move(entries);
    updatePathBarForLocal(true);
    reloadSelectingKeys(*localTable, localFiles, selected, localKey, localListedFolder, localPath);
}

// A path that is not a folder is ignored before any state changes. record is true for a new visit
// and false when Back or Forward has already moved localHistoryIndex.
void QMSSFTPWindowController::navigateLocal(const std::string &path, bool record) {
    if (!isLocalFolder(path)) return;
    localPath = path;
    if (record) {
        // A new visit cuts off the entries ahead of the current one. With history A, B, C and
        // index 0, visiting D shrinks the list to A, appends D and sets the index to 1, so Forward
        // no longer leads to B.
        localHistory.resize(size_t(std::max<std::int64_t>(0, localHistoryIndex + 1)));
        localHistory.push_back(path);
        localHistoryIndex = std::int64_t(localHistory.size()) - 1;
    }
    refreshLocal();
}

void QMSSFTPWindowController::refreshLocalAction(Object *) { refreshLocal(); }

void QMSSFTPWindowController::localUp(Object *) {
    // An empty parent means there is no level above, and the button then does nothing.
    if (const std::string parent = QMSSFTPParentPath(localPath); !parent.empty()) navigateLocal(parent, true);
}

void QMSSFTPWindowController::localBack(Object *) {
    // historyStep has already moved the index, so the visit is not recorded; recording it would
    // cut off the entries Forward needs.
    if (auto path = historyStep(localHistory, localHistoryIndex, -1)) navigateLocal(*path, false);
}

void QMSSFTPWindowController::localForward(Object *) {
    if (auto path = historyStep(localHistory, localHistoryIndex, 1)) navigateLocal(*path, false);
}

std::optional<std::string> QMSSFTPWindowController::selectedLocalPath() const {
    const int row = localTable->selectedRow();
    if (row < 0 || size_t(row) >= localFiles.size()) return std::nullopt;
    return localFiles[size_t(row)];
}

void QMSSFTPWindowController::openSelectedLocal(Object *sender) {
    // A menu item acts on the selected row, while other senders act on the row that was clicked.
    // Either may be negative when there is no such row, hence the range check.
    const int row = dynamic_cast<MenuItem *>(sender) ? localTable->selectedRow() : localTable->clickedRow();
    if (row < 0 || size_t(row) >= localFiles.size()) return;
    // Copied because navigateLocal ends by replacing localFiles, the vector this string comes
    // from.
    const std::string path = localFiles[size_t(row)];
    // A link to a folder is entered like a folder, since isLocalFolder follows links; everything
    // else is handed to the desktop to open.
    if (isLocalFolder(path)) navigateLocal(path, true);
    else sys::Workspace::openFile(path);
}

// Without a selection the path of the current folder is copied, which is why the menu item can
// stay enabled all the time.
void QMSSFTPWindowController::copySelectedLocalPath(Object *) { copyPathString(selectedLocalPath().value_or(localPath)); }

void QMSSFTPWindowController::revealLocal(Object *) { sys::Workspace::revealFiles({selectedLocalPath().value_or(localPath)}); }

// ---- Remote side --------------------------------------------------------------------------

void QMSSFTPWindowController::navigateRemote(const std::string &path, bool record) {
    // The listing arrives later through the client's completion. remotePath, the path bar and the
    // history change at once, and remotePath then serves to recognise which reply is still wanted.
    if (path.empty()) return;
    remotePath = path;
    updatePathBarForLocal(false);
    if (record) {
        // The forward entries are cut as in navigateLocal. An empty history is skipped because
        // index 0 would make resize(1) create a blank entry in front of the first path.
        if (!remoteHistory.empty()) remoteHistory.resize(size_t(std::max<std::int64_t>(0, remoteHistoryIndex + 1)));
        remoteHistory.push_back(path);
        remoteHistoryIndex = std::int64_t(remoteHistory.size()) - 1;
    }
    std::weak_ptr<QMSSFTPWindowController> weak = weak_from_this();
    client->listDirectory(path, [weak, path](const std::optional<std::vector<QMSSFTPFile>> &files,
                                             const std::optional<Error> &error) {
        auto self = weak.lock();
        // A reply for a folder the user has since left is dropped. If /a and then /b are
        // requested, the reply for /a finds remotePath at /b and returns before it can end the
        // loading state or replace the rows.
        if (!self || self->closed || self->remotePath != path) return;
        self->setRemoteLoading(false);
        if (!files) {
            // The error may be absent even though there are no files; an empty Error then makes
            // showError use its general text.
            self->showError(error.value_or(Error()));
            return;
        }
        self->operationSucceeded();
        // The completion receives the list as const, so sorting needs a copy.
        auto sorted = *files;
        std::stable_sort(sorted.begin(), sorted.end(), [](const QMSSFTPFile &a, const QMSSFTPFile &b) {
            // Folders come before files whatever their names: a folder "zeta" precedes a file
            // "alpha". Names decide only within the same kind.
            if (a.directory != b.directory) return a.directory;
            return compareNames(a.name, b.name) < 0;
        });
        // Read when the reply arrives, not when the request was made, so rows picked while the
        // listing was loading stay selected. It must precede the replacement of remoteFiles.
        const auto selected = selectedKeys(*self->remoteTable, self->remoteFiles, remoteKey);
        self->remoteFiles = std::move(sorted);
        reloadSelectingKeys(*self->remoteTable, self->remoteFiles, selected, remoteKey, self->remoteListedFolder, path);
    });
}

void QMSSFTPWindowController::refreshRemote() {
    // Before a first remote folder is known there is nothing to list. A refresh is not a visit, so
    // it adds no history entry.
    if (!remotePath.empty()) navigateRemote(remotePath, false);
}

void QMSSFTPWindowController::refreshRemoteAction(Object *) { refreshRemote(); }

void QMSSFTPWindowController::remoteUp(Object *) {
    if (const std::string parent = QMSSFTPParentPath(remotePath); !parent.empty()) navigateRemote(parent, true);
}

void QMSSFTPWindowController::remoteBack(Object *) {
    if (auto path = historyStep(remoteHistory, remoteHistoryIndex, -1)) navigateRemote(*path, false);
}

void QMSSFTPWindowController::remoteForward(Object *) {
    if (auto path = historyStep(remoteHistory, remoteHistoryIndex, 1)) navigateRemote(*path, false);
}

int QMSSFTPWindowController::selectedRemoteRow() const { return remoteTable->selectedRow(); }

std::optional<QMSSFTPFile> QMSSFTPWindowController::selectedRemoteFile() const {
    const int row = selectedRemoteRow();
    if (row < 0 || size_t(row) >= remoteFiles.size()) return std::nullopt;
    return remoteFiles[size_t(row)];
}

void QMSSFTPWindowController::openSelectedRemote(Object *sender) {
    const int row = dynamic_cast<MenuItem *>(sender) ? remoteTable->selectedRow() : remoteTable->clickedRow();
    if (row < 0 || size_t(row) >= remoteFiles.size()) return;
    // A copy, so the path stays valid even if remoteFiles is replaced during the navigation.
    const QMSSFTPFile file = remoteFiles[size_t(row)];
    // Opening a remote item that is not a directory does nothing; the context menu disables Open
    // for it by the same flag.
    if (file.directory) navigateRemote(file.path, true);
}

void QMSSFTPWindowController::copySelectedRemotePath(Object *) {
    const auto file = selectedRemoteFile();
    copyPathString(file ? file->path : remotePath);
}

void QMSSFTPWindowController::copyPathString(const std::string &text) {
    // Checked before clearContents, so an empty path leaves the user's clipboard as it was.
    if (text.empty()) return;
    auto pasteboard = Pasteboard::general();
    pasteboard->clearContents();
    pasteboard->setString(text);
}

// ---- Context menus ------------------------------------------------------------------------

void QMSSFTPWindowController::menuNeedsUpdate(Menu &menu) {
    // Both context menus are recognised by identity, and a menu that is neither of them is left
    // untouched.
    const bool isLocal = &menu == localContextMenu.get();
    if (!isLocal && &menu != remoteContextMenu.get()) return;
    // The items are rebuilt on each update, so their titles follow the current language and their
    // enabled states the current selection.
    menu.removeAllItems();
    auto add = [&](const char *key, const char *name, ActionMethod method, bool enabled) {
        auto item = MenuItem::make(QMSLocalizedString(key), action(name, method));
        item->setEnabled(enabled);
        menu.addItem(item);
    };
    auto &table = isLocal ? *localTable : *remoteTable;
    const int selected = table.numberOfSelectedRows();
    // Actions that handle a single item need exactly one selected row; Upload, Download and Move
    // to Trash accept several.
    const bool one = selected == 1;
    const bool hasRemote = !remotePath.empty();
    if (isLocal) {
        add(QMS_LOCALIZABLE("Open"), "openSelectedLocal:", &QMSSFTPWindowController::openSelectedLocal, one);
        // An upload also needs a remote folder as its destination, so it stays disabled until one
        // is known.
        add("Upload", "uploadSelected:", &QMSSFTPWindowController::uploadSelected, selected > 0 && hasRemote);
        menu.addItem(MenuItem::separator());
        add("New Folder", "createLocalFolder:", &QMSSFTPWindowController::createLocalFolder, true);
        add("Rename", "renameLocal:", &QMSSFTPWindowController::renameLocal, one);
        add(QMS_LOCALIZABLE("Move to Trash"), "trashLocal:", &QMSSFTPWindowController::trashLocal, selected > 0);
        add("Properties", "showLocalProperties:", &QMSSFTPWindowController::showLocalProperties, one);
        menu.addItem(MenuItem::separator());
        add(QMS_LOCALIZABLE("Show in File Manager"), "revealLocal:", &QMSSFTPWindowController::revealLocal, true);
        add("Copy Path", "copySelectedLocalPath:", &QMSSFTPWindowController::copySelectedLocalPath, true);
        add("Refresh", "refreshLocalAction:", &QMSSFTPWindowController::refreshLocalAction, true);
    } else {
        const auto file = selectedRemoteFile();
        // file is tested before it is dereferenced because selectedRemoteFile returns nullopt when
        // the table's row lies outside remoteFiles.
        add(QMS_LOCALIZABLE("Open"), "openSelectedRemote:", &QMSSFTPWindowController::openSelectedRemote, one && file && file->directory);
        add("Download", "downloadSelected:", &QMSSFTPWindowController::downloadSelected, selected > 0);
        menu.addItem(MenuItem::separator());
        add("New Folder", "createRemoteFolder:", &QMSSFTPWindowController::createRemoteFolder, hasRemote);
        add("Rename", "renameRemote:", &QMSSFTPWindowController::renameRemote, one);
        add("Delete", "deleteRemote:", &QMSSFTPWindowController::deleteRemote, one);
        add("Permissions", "chmodRemote:", &QMSSFTPWindowController::chmodRemote, one);
        add("Properties", "showRemoteProperties:", &QMSSFTPWindowController::showRemoteProperties, one);
        menu.addItem(MenuItem::separator());
        add("Copy Path", "copySelectedRemotePath:", &QMSSFTPWindowController::copySelectedRemotePath, hasRemote);
        add("Refresh", "refreshRemoteAction:", &QMSSFTPWindowController::refreshRemoteAction, hasRemote);
    }
}

// ---- Table contents -----------------------------------------------------------------------

int QMSSFTPWindowController::numberOfRows(TableView &table) {
    if (&table == localTable.get()) return int(localFiles.size());
    if (&table == remoteTable.get()) return int(remoteFiles.size());
    // The transfers are not cached here: the count and each cell text ask the client anew, so
    // objectValueFor has to check the row against its own snapshot.
    if (&table == transferTable.get()) return int(client->transfers().size());
    return 0;
}

std::string QMSSFTPWindowController::objectValueFor(TableView &table, const std::string &column, int row) {
    if (row < 0) return {};
    if (&table == localTable.get()) {
        if (size_t(row) >= localFiles.size()) return {};
        const std::string &path = localFiles[size_t(row)];
        if (column == "Name") return QMSSFTPLastPathComponent(path);
        if (column == "Size") {
            std::error_code ec;
            // Folders, and links to them, show no size. A size that cannot be read, as for a link
            // whose target is gone, leaves the cell blank.
            if (isLocalFolder(path)) return {};
            const auto size = fs::file_size(path, ec);
            return ec ? std::string() : foundation::formatByteCount(size);
        }
        return {};
    }
    if (&table == remoteTable.get()) {
        if (size_t(row) >= remoteFiles.size()) return {};
        const QMSSFTPFile &file = remoteFiles[size_t(row)];
        if (column == "Name") return file.name;
        if (column == "Size") return file.directory ? std::string() : foundation::formatByteCount(file.size);
        return {};
    }
    if (&table != transferTable.get()) return {};
    const auto transfers = client->transfers();
    if (size_t(row) >= transfers.size()) return {};
    const auto &task = transfers[size_t(row)];
    // Source and destination depend on the direction: an upload runs from the local to the remote
    // path, a download the other way round. The Name column is taken from the source.
    const std::string &source = task->isUpload() ? task->localPath() : task->remotePath();
    const std::string &destination = task->isUpload() ? task->remotePath() : task->localPath();
    if (column == "Name") return QMSSFTPLastPathComponent(source);
    if (column == "Direction") return QMSLocalizedString(task->isUpload() ? "Upload" : "Download");
    if (column == "Source Path") return source;
    if (column == "Destination Path") return destination;
    // A total of 0 is shown as "...", so the cell reads as the bytes so far, a slash and the dots
    // until a total is set.
    if (column == "Progress")
        return foundation::QMSFormat("%@ / %@", foundation::formatByteCount(task->transferredBytes()),
                                     task->totalBytes() == 0 ? std::string("...") : foundation::formatByteCount(task->totalBytes()));
    if (column == "Status") {
        // An error takes precedence over the word for the state, so the cell tells what went wrong
        // instead of just "Failed".
        if (auto error = task->error()) return QMSSFTPTransferErrorText(*error);
        static const char *const words[] = {QMS_LOCALIZABLE("Pending"), QMS_LOCALIZABLE("Running"),
                                            QMS_LOCALIZABLE("Completed"), QMS_LOCALIZABLE("Failed"),
                                            QMS_LOCALIZABLE("Cancelled")};
        // The state's numeric value indexes words, so the order of the words must match the order
        // of the state's values: 1 gives "Running". A value past the end gives an empty text.
        const auto state = std::size_t(task->state());
        return state < std::size(words) ? QMSLocalizedString(words[state]) : std::string();
    }
    return {};
}

foundation::Value QMSSFTPWindowController::objectValue(TableView &table, TableColumn *column, int row) {
    return column ? foundation::Value(objectValueFor(table, column->identifier(), row)) : foundation::Value();
}

std::shared_ptr<Image> QMSSFTPWindowController::iconForTableView(TableView &table, int row) {
    if (row < 0) return nullptr;
    std::string name;
    if (&table == localTable.get()) {
        if (size_t(row) >= localFiles.size()) return nullptr;
        const std::string &path = localFiles[size_t(row)];
        // The link test comes first because isLocalFolder follows links and would give a linked
        // folder the plain folder icon.
        if (isLocalLink(path)) return QMSSFTPIcon("link", kImageNameActionTemplate);
        if (isLocalFolder(path)) return Image::named(kImageNameFolder);
        name = QMSSFTPLastPathComponent(path);
    } else if (&table == remoteTable.get()) {
        if (size_t(row) >= remoteFiles.size()) return nullptr;
        const QMSSFTPFile &file = remoteFiles[size_t(row)];
        if (file.symbolicLink) return QMSSFTPIcon("link", kImageNameActionTemplate);
        if (file.directory) return Image::named(kImageNameFolder);
        name = file.name;
    } else {
        // Transfer rows take their icon from the source file's name. A row that no longer exists
        // gives an empty name and so the generic document icon.
        name = objectValueFor(table, "Name", row);
    }
    return fileIcon(name);
}

std::shared_ptr<View> QMSSFTPWindowController::viewFor(TableView &table, TableColumn *column, int row) {
    if (!column) return nullptr;
    const std::string &id = column->identifier();
    // A cell made earlier for this column is reused when the table has one. Only a new cell goes
    // through the layout below; its contents are set afterwards in both cases.
    auto cell = std::dynamic_pointer_cast<TableCellView>(table.makeViewWithIdentifier(id));
    if (!cell) {
        cell = std::make_shared<TableCellView>(Rect{0, 0, column->width(), 25});
        cell->setIdentifier(id);
        // Placed by frames that follow the cell's width: the table sets a cell's frame when its
        // column's width changes, and the label takes the new width at once.
        const double labelX = id == "Name" ? 6 + 16 + 6 : 6;
        auto label = TextField::labelWithString("");
        label->setLineBreakMode(id == "Name" ? LineBreakMode::ByTruncatingMiddle : LineBreakMode::ByTruncatingTail);
        if (id == "Size") label->setAlignment(TextAlignment::Right);
        const double labelHeight = std::ceil(label->intrinsicContentSize().height);
        // In a Name column 200 wide the label starts at 28 and is 200 - 28 - 6 = 166 wide, leaving
        // 6 at the right. In one only 20 wide the result would be -14, so it is clamped to 0.
        label->setFrame({labelX, std::floor((25 - labelHeight) / 2), std::max(0.0, column->width() - labelX - 6), labelHeight});
        // The width stretches with the cell, and flexible margins above and below keep the label
        // vertically centred.
        label->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::MinYMargin | Autoresizing::MaxYMargin);
        cell->addSubview(label);
        cell->setTextField(label);
        if (id == "Name") {
            auto image = ImageView::withImage(nullptr);
            image->setImageScaling(ImageScaling::ProportionallyDown);
            // The icon spans 6 to 22 horizontally, leaving a gap of 6 before the label at 28; (25
            // - 16) / 2 places it 4.5 from the edge of the 25-point cell.
            image->setFrame({6, (25 - 16) / 2.0, 16, 16});
            image->setAutoresizingMask(Autoresizing::MaxXMargin | Autoresizing::MinYMargin | Autoresizing::MaxYMargin);
            cell->addSubview(image);
            cell->setImageView(image);
        }
    }
    // Text, tooltip and icon are set on every call, because a reused cell still carries those of
    // the row it showed before.
    const std::string text = objectValueFor(table, id, row);
    cell->textField()->setStringValue(text);
    // The label truncates long texts, so the tooltip holds the whole one.
    cell->textField()->setToolTip(text);
    if (id == "Name" && cell->imageView()) cell->imageView()->setImage(iconForTableView(table, row));
    return cell;
}
