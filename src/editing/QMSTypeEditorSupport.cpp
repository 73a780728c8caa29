/*
 * Fills the bind-device pop-up, looks up a port's TCP service name and runs the identity-file
 * chooser. A rescan rebuilds the pop-up from the machine's interface addresses and then reselects
 * the value stored in the editor's config. Each item carries the stored form as its represented
 * object, so a title can be localised without changing what is matched. The functions keep no
 * state of their own; the editor holds the pop-up and the config.
 */
#include "editing/QMSTypeEditorSupport.h"

#include <filesystem>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "editing/QMSSystemSSHScan.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/SavePanel.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"
#include "platform/system/InterfaceAddresses.h"

namespace {

std::shared_ptr<appkit::MenuItem> deviceItem(const std::string &title, const std::string &stored) {
    auto item = appkit::MenuItem::make(title);
    item->setRepresentedObject(stored);
    return item;
}

// The interface name between the first "(" and the ")" after it, or "".
std::string parenthesisedName(const std::string &value) {
    // A value such as "(en0) x" gives open 0 and close 4, so three characters from position 1:
    // "en0". "()" gives "", the same as a value without parentheses.
    const size_t open = value.find('(');
    const size_t close = open == std::string::npos ? open : value.find(')', open + 1);
    return close == std::string::npos ? std::string() : value.substr(open + 1, close - open - 1);
}

}  // namespace

std::vector<std::string> QMSAvailableIPAddresses(QMSConnectionWindowController &editor, bool addToMenu) {
    std::vector<std::string> titles;
    auto addresses = sys::interfaceAddresses();
    if (!addresses) return titles;
    for (const auto &entry : *addresses) {
        if (entry.family != AF_INET || entry.address.empty()) continue;
        if (entry.address == "0.0.0.0" || entry.address == "127.0.0.1") continue;
        // An interface with two addresses gets two items, because the address is part of the title
        // and of the stored value.
        std::string title = foundation::QMSFormat("(%@) %@", entry.name, entry.address);
        if (addToMenu && editor.bindToDevice) editor.bindToDevice->itemMenu()->addItem(deviceItem(title, title));
        titles.push_back(std::move(title));
    }
    return titles;
}

void QMSRescanBindDevices(QMSConnectionWindowController &editor) {
    if (!editor.bindToDevice) return;
    editor.bindToDevice->removeAllItems();
    editor.bindToDevice->itemMenu()->addItem(deviceItem(QMSLocalizedString("No"), QMSBindToDeviceNone));
    QMSAvailableIPAddresses(editor, true);
    // Selecting comes last: the item to select must already be in the menu, or a listed interface
    // would be added a second time.
    QMSSelectStoredBindDevice(editor);
}

void QMSSelectStoredBindDevice(QMSConnectionWindowController &editor) {
    auto popUp = editor.bindToDevice;
    if (!popUp) return;
    const std::string stored = editor.config.string(ConnectionConfigKey::bindToDevice);
    if (stored.empty() || stored == QMSBindToDeviceNone || parenthesisedName(stored).empty()) {
        popUp->selectItemWithRepresentedObject(std::string(QMSBindToDeviceNone));
        return;
    }
    if (!popUp->selectItemWithRepresentedObject(stored)) {
        // Matching uses the whole text, so an interface whose address has changed since saving
        // also lands here and keeps its old value.
        popUp->itemMenu()->addItem(deviceItem(stored, stored));
        popUp->selectItemWithRepresentedObject(stored);
    }
}

std::optional<std::string> QMSServiceNameForPort(const std::string &port) {
    // Checked first because std::stoi throws on text that is not a number.
    if (!QMSConnection::isValidPort(port)) return std::nullopt;
    // getservbyport expects the port in network byte order, hence htons: 443 is passed as the
    // bytes 01 BB.
    const servent *entry = getservbyport(htons(static_cast<uint16_t>(std::stoi(port))), "tcp");
    if (!entry || !entry->s_name) return std::nullopt;
    // Copied because the entry lives in storage that the next services lookup may overwrite.
    return std::string(entry->s_name);
}

std::string QMSIdentityFileStartFolder(const std::string &current) {
    const std::string path = foundation::text::trim(current);
    if (!path.empty()) {
        std::error_code error;
        const std::filesystem::path folder = std::filesystem::path(foundation::paths::expandTilde(path)).parent_path();
        // A bare file name has an empty parent and falls through to the default. The error_code
        // overload makes an unreadable folder count as missing instead of throwing.
        if (!folder.empty() && std::filesystem::is_directory(folder, error)) return folder.string();
    }
    // The ssh folder the system ssh client and the host scan read, so the chooser shows the keys
    // its configuration names.
    return QMSSystemSSHFolder();
}

void QMSBeginIdentityFileSheet(const std::shared_ptr<appkit::Window> &window, const std::string &current,
                               std::function<void(const std::string &)> chosen) {
    auto panel = appkit::OpenPanel::openPanel();
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setAllowsMultipleSelection(false);
    panel->setShowsHiddenFiles(true);
    panel->setDirectoryURL(QMSIdentityFileStartFolder(current));
    // The handler holds its own reference to the panel, so the URL can still be read when the
    // answer arrives after this function has returned.
    panel->beginSheetModal(window, [panel, chosen = std::move(chosen)](appkit::ModalResponse response) {
        if (response == appkit::Response::OK) chosen(panel->URL());
    });
}

