// The hosts of the user's ssh configuration in the connections pane: the background scan and
// its application to the "Local SSH Config" folder, the folder watch with its debounced rescan,
// granted folders, the host's detail pane and its copy as a host preset.

#include <algorithm>

#include "connections/QMSConnectionDetailViews.h"
#include "connections/QMSConnectionViewController.h"
#include "editing/QMSConnectionEditors.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/SavePanel.h"
#include "platform/foundation/Bookmark.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/FileEventStream.h"
#include "shell/QMSToast.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::DispatchQueue;
namespace ConfigKey = ConnectionConfigKey;

namespace {

// Holds an array of bookmark data, one entry per granted folder: grantSystemSSHAccess appends to
// it and each refresh reads it again.
constexpr const char *kBookmarksKey = "QMSSystemSSHDirectoryBookmark";
// The stream's latency and the quiet time before a rescan.
constexpr double kEventLatency = 0.2, kRescanDelay = 0.4;

// A missing value, or one that is no array, gives an empty list, and entries of another type are
// skipped. A scan can therefore run before any folder was granted.
std::vector<foundation::Data> grantedBookmarks() {
    std::vector<foundation::Data> out;
    auto stored = foundation::UserDefaults::standard().object(kBookmarksKey);
    if (const Array *array = stored ? stored->asArray() : nullptr)
        for (const auto &entry : *array)
            if (const foundation::Data *data = entry.asData()) out.push_back(*data);
    return out;
}

// Numbers come out as decimal text, so a port stored as 2222 reads "2222". A missing key and a
// value of another type both give "", which the detail rows treat as not set.
std::string textOf(const Dictionary &config, const char *key) {
    const foundation::Value *value = config.find(key);
    if (!value) return {};
    if (value->isString()) return *value->asString();
    if (value->isNumber()) return std::to_string(value->integerValue());
    return {};
}

// One string entry per line. A missing list gives "", so the detail pane leaves its row out.
std::string linesOf(const Dictionary &config, const char *key) {
    std::string out;
    if (const Array *entries = config.array(key))
        for (const auto &entry : *entries)
            if (entry.isString()) out += (out.empty() ? "" : "\n") + *entry.asString();
    return out;
}

}  // namespace

// --- Scanning

void QMSConnectionEditors::refreshSystemSSHHosts() {
    // Pane state and its counters are touched on the main thread, so a call from elsewhere posts
    // itself there and returns before anything has happened.
    if (!foundation::isMainThread()) {
        std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
        DispatchQueue::main().async([weakSelf] {
            if (auto self = weakSelf.lock()) self->refreshSystemSSHHosts();
        });
        return;
    }
    auto p = pane();
    if (!p) return;
    std::vector<foundation::Data> bookmarks = grantedBookmarks();
    // Each request takes a new number and only the newest result is applied. If requests 4 and 5
    // overlap, the result of 4 is dropped even when it arrives last.
    const std::uint64_t generation = ++p->systemSSHScanGeneration;
    p->systemSSHScanCompleted = false;
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    // The folder and the bookmarks are captured by value here, so the scan on the utility queue
    // never reads the pane. The weak pointer lets the editors go away while a scan is still
    // running.
    DispatchQueue::global(foundation::QoS::Utility).async([weakSelf, bookmarks = std::move(bookmarks), folder = QMSSystemSSHFolder(), generation] {
        auto scan = std::make_shared<SystemSSHScanResult>(QMSRunSystemSSHScan(folder, bookmarks));
        DispatchQueue::main().async([weakSelf, scan, generation] {
            if (auto self = weakSelf.lock()) self->applySystemSSHScan(*scan, generation);
        });
    });
}

// Brings the pane in line with a finished scan: first the watch, then the folder's children, then
// the selection.
void QMSConnectionEditors::applySystemSSHScan(const SystemSSHScanResult &scan, std::uint64_t generation) {
    auto p = pane();
    if (!p || generation != p->systemSSHScanGeneration) return;
    p->systemSSHScanCompleted = true;
    // Comes before the snapshot comparison because the folders to watch can change while the hosts
    // do not. An Include pattern without a match, for example, adds only a folder.
    watchSystemSSHDirectories(scan.watchFolders, scan.scopedFolders);
    // Reads the pane when called, not when defined, so the call at the end sees the selection made
    // in between.
    auto nothingSelected = [&] { return !p->selectedConnection && (!p->selectedManualProxyID || p->selectedManualProxyID->empty()); };
    // With equal content the existing items stay in place, so list and selection are not disturbed
    // by a rescan that found nothing new.
    if (!p->systemSSHFolder || (p->systemSSHLastSnapshot && *p->systemSSHLastSnapshot == scan.snapshot)) {
        if (nothingSelected()) p->expandList();
        return;
    }
    p->systemSSHLastSnapshot = scan.snapshot;
    // The rebuild below creates new item objects, so the selected host can only be found again by
    // its name, which has to be taken before the children are replaced.
    std::optional<std::string> selectedName;
    if (p->selectedConnection && QMSIsSystemSSHItem(p->selectedConnection)) selectedName = p->selectedConnection->name();

    std::vector<QMSConnection::Pointer> children = QMSSystemSSHFolderChildren(scan, p->systemSSHFolder);
    p->systemSSHFolder->setChildren(children);
    p->reloadConnectionListPreservingSelection();
    refreshActiveEditorHostPicker();

    if (selectedName) {
        QMSConnection::Pointer again;
        for (const auto &child : children) {
            // The tree is at most two levels deep: a folder stands for its hosts, and a host at
            // the top stands for itself. If the name is gone, again stays null and the selection
            // is set to that.
            std::vector<QMSConnection::Pointer> candidates =
                child->type() == ConnectionTypeContainer ? child->children() : std::vector<QMSConnection::Pointer>{child};
            for (const auto &candidate : candidates)
                if (!again && candidate->type() != ConnectionTypeContainer && candidate->name() == *selectedName) again = candidate;
        }
        p->selectConnection(again);
    }
    if (nothingSelected()) p->expandList();
}

// --- Watching

void QMSConnectionEditors::watchSystemSSHDirectories(const std::set<std::string> &folders, const std::vector<std::string> &scopedFolders) {
    auto p = pane();
    if (!p) return;
    std::vector<std::string> sorted(folders.begin(), folders.end());  // a set is sorted already
    // Ends a running watch as well, so switching watching off takes effect with the next applied
    // scan at the latest.
    if (!p->systemSSHWatchingEnabled || sorted.empty()) {
        stopSystemSSHFileEvents();
        return;
    }
    // The same folders keep the running stream and the folders it holds.
    if (p->systemSSHEventStream && sorted == p->systemSSHWatchDirectories) return;
    // Has to come before the next assignment, because stopping also clears the scoped folders.
    stopSystemSSHFileEvents();
    p->systemSSHScopedURLs = scopedFolders;
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    auto stream = std::make_shared<sys::FileEventStream>(
        sorted, sys::FileEventStream::Options{.latency = kEventLatency, .noDefer = true},
        [weakSelf](const std::vector<sys::FileEvent> &events) {
            auto self = weakSelf.lock();
            if (!self) return;
            // Changes are not read from the events. They only ask for a full rescan, which is put
            // off again with every further batch.
            self->scheduleSystemSSHRefresh();
            // A watched folder went away: the rescan watches the folders that exist then.
            if (std::any_of(events.begin(), events.end(), [](const sys::FileEvent &e) { return e.flags & sys::FileEventFlag::RootChanged; }))
                DispatchQueue::main().async([weakSelf] {
                    // Dropping the stream defeats the "same folders" return above, so the rescan
                    // 0.4 seconds later starts a new stream even if the folder list comes out
                    // equal.
                    if (auto self = weakSelf.lock()) self->stopSystemSSHFileEvents();
                });
        });
    // The stream is stored only once it runs. After a failed start the pane holds none, and the
    // next applied scan tries again.
    if (!stream->start()) {
        stopSystemSSHFileEvents();
        return;
    }
    p->systemSSHEventStream = stream;
    p->systemSSHWatchDirectories = std::move(sorted);
}

// May be called with no stream running: the cast of an empty pointer stays empty and the rest only
// clears. Stream, folder list and scoped folders are reset together, since
// watchSystemSSHDirectories compares the first two to decide whether to restart.
void QMSConnectionEditors::stopSystemSSHFileEvents() {
    auto p = pane();
    if (!p) return;
    if (auto stream = std::static_pointer_cast<sys::FileEventStream>(p->systemSSHEventStream)) stream->stop();
    p->systemSSHEventStream.reset();
    p->systemSSHWatchDirectories.clear();
    p->systemSSHScopedURLs.clear();
}

void QMSConnectionEditors::scheduleSystemSSHRefresh() {
    auto p = pane();
    if (!p) return;
    // Every event takes a new number and starts its own timer, and only the timer with the latest
    // number acts. Events at 0.0, 0.2 and 0.5 seconds lead to one rescan at 0.9. This counter is
    // separate from the scan's, so waiting events do not invalidate a running scan.
    const std::uint64_t generation = ++p->systemSSHEventGeneration;
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    DispatchQueue::main().asyncAfter(kRescanDelay, [weakSelf, generation] {
        auto self = weakSelf.lock();
        auto pane = self ? self->pane() : nullptr;
        if (!pane || !pane->systemSSHWatchingEnabled || pane->systemSSHEventGeneration != generation) return;
        self->refreshSystemSSHHosts();
    });
}

// Rescans without the quiet time. If nothing changed, the snapshot comparison in
// applySystemSSHScan leaves the list as it is.
void QMSConnectionEditors::applicationDidBecomeActive() {
    auto p = pane();
    if (p && p->systemSSHWatchingEnabled) refreshSystemSSHHosts();
}

// --- Granting folders

void QMSConnectionEditors::grantSystemSSHAccess() {
    auto p = pane();
    if (!p) return;
    auto panel = OpenPanel::openPanel();
    panel->setCanChooseFiles(false);
    panel->setCanChooseDirectories(true);
    panel->setAllowsMultipleSelection(false);
    // The ssh folder's name starts with a dot, so the panel would not list it otherwise.
    panel->setShowsHiddenFiles(true);
    panel->setDirectoryURL(QMSSystemSSHFolder());
    std::weak_ptr<QMSConnectionEditors> weakSelf = shared_from_this();
    // The handler runs after this method has returned and still reads the chosen URL, so it holds
    // the panel itself.
    panel->beginSheetModal(paneWindow(), [weakSelf, panel](ModalResponse response) {
        auto self = weakSelf.lock();
        if (!self || response != Response::OK || panel->URL().empty()) return;
        auto bookmark = foundation::Bookmark::create(panel->URL());
        if (!bookmark) {
            std::string description = bookmark.error().localizedDescription();
            QMSToastShow(self->paneWindow(), QMSToastKindError,
                         description.empty() ? QMSLocalizedString("Could not save settings.") : description);
            return;
        }
        auto &defaults = foundation::UserDefaults::standard();
        auto stored = defaults.object(kBookmarksKey);
        // Earlier grants are kept and the new one goes to the end. A stored value that is not an
        // array is replaced by a fresh list.
        Array bookmarks = stored && stored->isArray() ? *stored->asArray() : Array{};
        bookmarks.emplace_back(*bookmark);
        defaults.set(kBookmarksKey, std::move(bookmarks));
        // The refresh reads the bookmarks from the defaults, so it has to follow the write to
        // include the new folder.
        self->refreshSystemSSHHosts();
    });
}

// --- Details and copying

bool QMSConnectionEditors::showSystemSSHHostDetails(const QMSConnection::Pointer &host) {
    auto p = pane();
    // The result says whether there is a pane, not whether anything was drawn: a missing host or
    // container still gives true.
    if (!p || !host || !p->detailContainer) return p != nullptr;
    auto &detail = *p->detailContainer;
    p->clearDetailContainer();
    p->addDetailSeparator();
    const Dictionary config = host->connectionConfig();

    auto title = QMSDetailTitleLabel(host->name(), LineBreakMode::ByTruncatingTail);
    auto subtitle = TextField::labelWithString(QMSLocalizedString("Read-only SSH config"));
    subtitle->setTextColor(Color::secondaryLabelColor());

    std::string server = textOf(config, ConfigKey::sshServer);
    std::string port = textOf(config, ConfigKey::sshPort);
    // These four rows appear for every host, with the host's name and ssh's standard port 22
    // standing in for missing values. An unset user or identity file leaves its row empty.
    std::vector<std::pair<std::string, std::string>> rows = {
        {QMSLocalizedString("IP / Domain:"), server.empty() ? host->name() : server},
        {QMSLocalizedString("Port:"), port.empty() ? "22" : port},
        {QMSLocalizedString("User:"), textOf(config, ConfigKey::sshUsername)},
        {QMSLocalizedString("Use SSH identity file"), textOf(config, ConfigKey::sshIdentityFile)},
    };
    // Adds a row only when there is text, so a host without jump host or forwards shows no blank
    // rows for them.
    auto optional = [&](const std::string &label, const std::string &value) {
        if (!value.empty()) rows.emplace_back(label, value);
    };
    optional(QMSLocalizedString("Jump host"), textOf(config, "proxyJump"));
    optional("ProxyCommand", textOf(config, "proxyCommand"));
    optional(QMSLocalizedString("Local Forward"), linesOf(config, "localForwards"));
    optional(QMSLocalizedString("Remote Forward"), linesOf(config, "remoteForwards"));
    optional(QMSLocalizedString("SOCKS Proxy"), linesOf(config, "dynamicForwards"));
    // Reads as file and line, such as "/home/dev/.ssh/config:12".
    rows.emplace_back(QMSLocalizedString("Source"),
                      textOf(config, ConfigKey::systemSSHSourceFile) + ":" + textOf(config, ConfigKey::systemSSHSourceLine));
    auto grid = QMSDetailGrid(rows);
    grid->setIdentifier("systemSSHHostDetailsGrid");

    QMSAddDetailSubviews(detail, {title, subtitle, grid});
    LayoutConstraint::activate({
        title->leadingAnchor().constraintEqualTo(detail.leadingAnchor(), 20),
        title->topAnchor().constraintEqualTo(detail.topAnchor(), 24),
        title->trailingAnchor().constraintLessThanOrEqualTo(detail.trailingAnchor(), -20),
        subtitle->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        subtitle->topAnchor().constraintEqualTo(title->bottomAnchor(), 3),
        grid->leadingAnchor().constraintEqualTo(title->leadingAnchor()),
        grid->topAnchor().constraintEqualTo(subtitle->bottomAnchor(), 30),
        grid->trailingAnchor().constraintEqualTo(detail.trailingAnchor(), -20),
    });
    p->detailConnection = host;
    // The details are read-only, so a button left from a connection shown before must not stay
    // referenced.
    p->detailEditButton.reset();
    return true;
}

void QMSConnectionEditors::copySystemSSHHostAsPreset(Object *sender) {
    auto p = pane();
    auto host = QMSRepresentedConnection(sender);
    // Only hosts of the ssh configuration can be copied, not their folders, and not while a detail
    // editor is open.
    if (!p || !host || host->type() != ConnectionTypeHost || !QMSIsSystemSSHItem(host) || isDetailEditorActive()) return;
    Dictionary config = QMSSystemSSHPresetConfig(*host);
    auto root = p->rootContents();
    std::string name = host->name();
    // The copy naming of duplicates: the alias when free, else "%@ Copy", "%@ Copy 2", ...
    if (root && root->checkDuplicateName(name, ConnectionTypeHost)) name = duplicateNameForConnection(host);
    // Set last, once the final name is known, because the preset settings do not carry the host's
    // name.
    config.set("name", name);
    finishAddEditConnection(1, ConnectionTypeHost, "", config);
    // The outcome is taken from the pane's flag, so this check must directly follow
    // finishAddEditConnection.
    if (p->lastConnectionWriteSucceeded)
        QMSToastShow(paneWindow(), QMSToastKindSuccess, QMSLocalizedString("Saved successfully"));
    else
        QMSToastShow(paneWindow(), QMSToastKindError, QMSLocalizedString("Could not save settings."));
}
