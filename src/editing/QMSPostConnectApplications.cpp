// The browser and VNC application pop-ups of the After Connect page: the applications the desktop
// offers for an http URL and for a VNC URL (XDG desktop entries through the workspace), the
// default handler as the first item, a stored identifier no application offers kept as an
// "Unavailable ..." item, and a VNC application chosen as a desktop file and held as a
// bookmark. A stored bookmark is only carried and resolved, never run here.

#include <algorithm>

#include "editing/QMSConnectionWindowController.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"

using namespace appkit;
using sys::Workspace;

namespace {

// A host under the reserved .invalid top-level domain, so that only browsers answer for it.
constexpr const char *kBrowserProbeURL = "http://tallowgate-browser-probe.invalid/";
constexpr const char *kVNCProbeURL = "vnc://127.0.0.1:5900";
// The represented object of the item that stands for a bookmarked VNC application.
constexpr const char *kVNCBookmarkMarker = "__tallowgate_vnc_bookmark__";

// The file name of path without its extension.
std::string stem(const std::string &path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

// Whether app is this application: its desktop entry, or an entry that starts our executable.
bool isThisApplication(const Workspace::ApplicationInfo &app) {
    if (app.bundleIdentifier == std::string(foundation::kMainBundleIdentifier) + ".desktop") return true;
    static const std::string self = foundation::Bundle::main().executablePath();
    return !app.executablePath.empty() && app.executablePath == self;
}

QMSConnectionWindowController::PostConnectApplication recordOf(const Workspace::ApplicationInfo &app) {
    return {app.bundleIdentifier, app.name.empty() ? stem(app.path) : app.name, app.path, app.iconPath};
}

// The applications for url: identified, not this one, each identifier once, sorted by name.
std::vector<QMSConnectionWindowController::PostConnectApplication> applicationsFor(const char *text) {
    std::vector<QMSConnectionWindowController::PostConnectApplication> out;
    auto url = foundation::URL::parse(text);
    if (!url) return out;
    for (const auto &app : Workspace::applicationsToOpenURL(*url)) {
        if (app.bundleIdentifier.empty() || isThisApplication(app)) continue;
        if (std::any_of(out.begin(), out.end(), [&](const auto &a) { return a.bundleID == app.bundleIdentifier; })) continue;
        out.push_back(recordOf(app));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
        return foundation::text::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
    });
    return out;
}

// The 16 x 16 icon of a PNG file, or nullptr.
std::shared_ptr<Image> smallIcon(const std::string &path) {
    if (path.empty()) return nullptr;
    const std::string png = foundation::readFile(path).valueOr("");
    if (png.empty()) return nullptr;
    return Image::withData(std::vector<unsigned char>(png.begin(), png.end()), {16, 16});
}

// Refills popUp with first (empty represented object) and one item per application.
void fillApplications(PopUpButton &popUp, const std::string &first,
                      const std::vector<QMSConnectionWindowController::PostConnectApplication> &apps) {
    popUp.removeAllItems();
    popUp.addItemWithTitle(first)->setRepresentedObject(std::string());
    for (const auto &app : apps) {
        auto item = popUp.addItemWithTitle(app.name);
        item->setRepresentedObject(app.bundleID);
        item->setImage(smallIcon(app.iconPath));
    }
    popUp.selectItemAtIndex(0);
}

// Selects the item carrying identifier, or appends and selects title with it.
void selectOrAppend(PopUpButton &popUp, const std::string &identifier, const std::string &title) {
    if (popUp.selectItemWithRepresentedObject(identifier)) return;
    auto item = popUp.addItemWithTitle(title);
    item->setRepresentedObject(identifier);
    popUp.selectItem(item);
}

const std::string *representedString(const std::shared_ptr<MenuItem> &item) {
    return item ? std::any_cast<std::string>(&item->representedObject()) : nullptr;
}

}  // namespace

std::vector<QMSConnectionWindowController::PostConnectApplication> QMSConnectionWindowController::availableWebBrowsers() const {
    return applicationsFor(kBrowserProbeURL);
}

// Screen sharing by "com.apple.ScreenSharing" has no Linux counterpart, so only the handlers of
// the VNC URL are listed.
std::vector<QMSConnectionWindowController::PostConnectApplication> QMSConnectionWindowController::availableVNCApplications() const {
    return applicationsFor(kVNCProbeURL);
}

void QMSConnectionWindowController::refreshPostConnectBrowserPicker() {
    if (!postConnectBrowserPicker) return;
    std::string identifier = config.string(ConnectionConfigKey::postConnectBrowserBundleID);
    if (postConnectConfigurationLoaded)
        if (auto *selected = representedString(postConnectBrowserPicker->selectedItem())) identifier = *selected;
    fillApplications(*postConnectBrowserPicker, QMSLocalizedString("Default Browser"), availableWebBrowsers());
    if (!identifier.empty())
        selectOrAppend(*postConnectBrowserPicker, identifier,
                       foundation::QMSFormat(QMSLocalizedString("Unavailable browser (%@)"), identifier));
}

void QMSConnectionWindowController::refreshPostConnectVNCPicker() {
    if (!postConnectVNCPicker) return;
    // First: whatever the desktop opens vnc: links with.
    fillApplications(*postConnectVNCPicker, QMSLocalizedString("Default VNC Viewer"), availableVNCApplications());
    if (!postConnectVNCBookmark.empty()) {
        auto item = postConnectVNCPicker->addItemWithTitle(postConnectVNCAppName.empty() ? QMSLocalizedString("Selected VNC app")
                                                                                         : postConnectVNCAppName);
        item->setRepresentedObject(std::string(kVNCBookmarkMarker));
        postConnectVNCPicker->selectItem(item);
    } else if (!postConnectVNCBundleID.empty()) {
        selectOrAppend(*postConnectVNCPicker, postConnectVNCBundleID,
                       foundation::QMSFormat(QMSLocalizedString("Unavailable VNC app (%@)"), postConnectVNCBundleID));
    }
}

void QMSConnectionWindowController::postConnectVNCAppChanged(Object *) {
    if (!postConnectVNCPicker) return;
    const std::string *selected = representedString(postConnectVNCPicker->selectedItem());
    if (selected && *selected == kVNCBookmarkMarker) return;
    postConnectVNCBundleID = selected ? *selected : std::string();
    postConnectVNCBookmark.clear();
    postConnectVNCAppName.clear();
}

void QMSConnectionWindowController::choosePostConnectVNCApp(Object *) {
    auto panel = OpenPanel::openPanel();
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setAllowsMultipleSelection(false);
    panel->setAllowedFileTypes({"desktop"});
    // Installed applications keep their desktop entries here.
    panel->setDirectoryURL("/usr/share/applications");
    std::weak_ptr<QMSConnectionWindowController> weak = sharedAs<QMSConnectionWindowController>();
    panel->beginSheetModal(presentationWindow(), [weak, panel](ModalResponse response) {
        auto self = weak.lock();
        if (!self || response != Response::OK || panel->URL().empty()) return;
        self->takeChosenPostConnectVNCApp(panel->URL());
    });
}

void QMSConnectionWindowController::takeChosenPostConnectVNCApp(const std::string &path) {
    // A file GIO cannot read as an application, like a bundle without identifier, is ignored.
    auto app = Workspace::applicationAtPath(path);
    if (!app || app->bundleIdentifier.empty()) return;
    std::string failure;
    std::string bookmark;
    if (postConnectBookmarkMaker) {
        auto made = postConnectBookmarkMaker(*app);
        if (made.ok()) bookmark = *made;
        else failure = made.error().localizedDescription();
    } else {
        bookmark = Workspace::bookmarkForApplication(*app);
    }
    // A bookmark is only good when it leads back to the chosen entry.
    if (failure.empty()) {
        auto resolved = Workspace::applicationForBookmark(bookmark);
        if (bookmark.empty() || !resolved || resolved->path != app->path) failure = QMSLocalizedString("The selected application could not be accessed later.");
    }
    if (!failure.empty()) {
        postConnectVNCAlert = Alert::make();
        postConnectVNCAlert->setMessageText(QMSLocalizedString("Unable to save VNC application"));
        postConnectVNCAlert->setInformativeText(failure);
        postConnectVNCAlert->addButtonWithTitle(QMSLocalizedString("Okay"));
        std::weak_ptr<QMSConnectionWindowController> weak = sharedAs<QMSConnectionWindowController>();
        postConnectVNCAlert->beginSheetModal(presentationWindow(), [weak](ModalResponse) {
            if (auto self = weak.lock()) self->postConnectVNCAlert.reset();
        });
        return;
    }
    postConnectVNCBookmark = bookmark;
    postConnectVNCAppName = recordOf(*app).name;
    postConnectVNCBundleID = app->bundleIdentifier;
    refreshPostConnectVNCPicker();
}
