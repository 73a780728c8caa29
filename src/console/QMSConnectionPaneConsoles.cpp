// Launching consoles for the pane's connections (the reuse step and the tab are the pane's), the
// console and SFTP browser operations the pane calls, and the end of a console.

#include "console/QMSConnectionPaneConsoles.h"

#include <unistd.h>

#include <algorithm>

#include "connections/QMSConnectionListViews.h"
#include "connections/QMSConnectionViewController.h"
#include "console/QMSConsoleConfiguration.h"
#include "console/QMSConsoleSSHConfigFile.h"
#include "console/QMSSFTPWindowController.h"
#include "console/QMSSSHConsoleWindow.h"
#include "editing/QMSConnectionEditors.h"
#include "editing/QMSHostTestSettings.h"
#include "editing/QMSSystemSSHScan.h"
#include "model/QMSLocalization.h"
#include "model/QMSSSHConfig.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "shell/QMSToast.h"
#include "tunnel/QMSSystemSSHJumpHosts.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;
namespace CK = ConsoleConfigurationKey;

namespace {

// Empty when the stored UUID is missing or not a string; callers take that as a connection without
// one.
std::string configUUID(const QMSConnection &connection) {
    auto value = connection.storedConfigForKey("UUID");
    return value.isString() ? *value.asString() : std::string();
}

// The fallback replaces a null value only: an empty string comes back empty. A value that is not a
// string is turned into text.
std::string effectiveText(const QMSConnection &connection, std::string_view key, const std::string &fallback = {}) {
    auto value = connection.effectiveSSHConfigForKey(key);
    return value.isNull() ? fallback : value.isString() ? *value.asString() : value.stringValue();
}

QMSSSHConsoleWindow *asConsole(Object *object) { return dynamic_cast<QMSSSHConsoleWindow *>(object); }
const QMSSSHConsoleWindow *asConsole(const Object *object) { return dynamic_cast<const QMSSSHConsoleWindow *>(object); }

void showError(const std::shared_ptr<QMSConnectionViewController> &pane, const std::string &text) {
    QMSToastShow(pane->prefsWindow(), QMSToastKindError, text);
}

// stat follows symbolic links, so a link to a readable key file passes, while a folder does not.
bool readableFile(const std::string &path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

QMSConnectionPaneConsoles::QMSConnectionPaneConsoles(const std::shared_ptr<QMSConnectionViewController> &pane) : pane_(pane) {
    // openConsole starts consoles through this function object, so assigning another one changes
    // how they open.
    consoleStarter = [](QMSSSHConsoleWindow &console, bool embedded) { embedded ? console.openEmbedded() : console.open(); };
}

// Registers a factory with the pane's class, which then makes the consoles for a pane. They must
// be owned by a shared pointer, as make_shared ensures: weak_from_this and shared_from_this, used
// for the actions and the drags, depend on it.
void QMSConnectionPaneConsoles::install() {
    QMSConnectionViewController::setConsolesFactory([](QMSConnectionViewController &pane) -> std::shared_ptr<QMSConnectionConsoles> {
        return std::make_shared<QMSConnectionPaneConsoles>(pane.sharedAs<QMSConnectionViewController>());
    });
}

void QMSInstallConnectionPaneConsoles() { QMSConnectionPaneConsoles::install(); }

// --- Launch

void QMSConnectionPaneConsoles::openConsoleForConnection(const QMSConnection::Pointer &connection, bool embedded) {
    openConsoleForConnection(connection, embedded, nullptr, false);
}

// Opens a console in steps that can each end the attempt: the checks, the authorization, the reuse
// of an open console, the configuration. afterTab is set for a duplicate; it skips the reuse step
// and gives the new tab a key of its own. The callback below passes authorized as true on a second
// pass.
void QMSConnectionPaneConsoles::openConsoleForConnection(const QMSConnection::Pointer &connection, bool embedded, const TabPointer &afterTab,
                                                         bool authorized) {
    auto p = pane();
    if (!p || !p->supportsConnectionContextMenu(connection) || p->isDetailEditorActive()) return;

    if (!authorized && p->requiresProtectedConsoleAuthenticationForConnection(connection)) {
        const std::string name = connection->name().empty() ? QMSLocalizedString("Host") : connection->name();
        std::weak_ptr<QMSConnectionPaneConsoles> weakSelf = weak_from_this();
        std::weak_ptr<TabViewItem> weakTab = afterTab;
        // Keeps apart two cases that a null tab would merge: no tab was given, or the given one
        // went away during the authorization. In the second the duplicate is dropped, since going
        // on with null would run the reuse step instead.
        const bool hadTab = afterTab != nullptr;
        p->appLock()->authorizeConsoleOrSFTPForConnection(
            connection, p->prefsWindow(), foundation::QMSFormat(QMSLocalizedString("To open %@'s console"), name),
            [weakSelf, weakTab, hadTab, connection, embedded](bool granted) {
                auto self = weakSelf.lock();
                auto pane = self ? self->pane() : nullptr;
                if (!granted || !pane) return;
                auto tab = weakTab.lock();
                if (hadTab && (!tab || !pane->embeddedConsoleTabs ||
                               std::ranges::find(pane->embeddedConsoleTabs->tabViewItems(), tab) == pane->embeddedConsoleTabs->tabViewItems().end()))
                    return;
                // Starts over instead of carrying on here, so that the checks at the top run again
                // for the state after the wait.
                self->openConsoleForConnection(connection, embedded, tab, true);
            });
        return;
    }

    if (!afterTab && p->showOpenConsoleForConnection(connection, false, embedded)) return;

    auto configuration = consoleConfigurationForConnection(connection);
    if (!configuration) {
        showError(p, configuration.error().localizedDescription());
        return;
    }
    auto window = p->prefsWindow();
    auto console = makeConsole(*configuration, embedded, window ? window->screen() : nullptr);
    if (!console) return;
    // Recorded before the console starts: duplicateConsole and consoleWindowDidFinish find its
    // connection through this entry.
    p->setConsoleSourceConnection(console, connection);
    if (!embedded) {
        // Held before it opens, so an end announced during the opening already finds the console
        // in consoleWindows.
        p->consoleWindows.insert(console);
        openConsole(*console, false);
        return;
    }
    // A duplicate gets a fresh key, as the connection's UUID may already belong to the first
    // console. Without a stored UUID the connection's address serves as the key.
    std::string key = afterTab ? foundation::makeUUID() : configUUID(*connection);
    if (key.empty()) key = foundation::QMSFormat("%p", static_cast<const void *>(connection.get()));
    // An unnamed connection is labelled with its host, and a named folder goes in front: "Web" in
    // the folder "Office" becomes "Office • Web".
    std::string label = connection->name().empty() ? configuration->string(CK::host) : connection->name();
    if (auto parent = connection->parent(); parent && QMSIsConnectionFolder(parent.get()) && !parent->name().empty() && !label.empty())
        label = foundation::QMSFormat("%@ • %@", parent->name(), label);
    p->addEmbeddedConsoleTab(console, key, label, afterTab);
}

// Turns a connection into the settings a console starts from, or into an error whose text the
// caller shows. Jump hosts are gathered first; then a host of the ssh configuration returns early,
// while other connections have their sign-in settings checked before a configuration file is
// written.
foundation::Expected<Dictionary> QMSConnectionPaneConsoles::consoleConfigurationForConnection(const QMSConnection::Pointer &connection) {
    auto p = pane();
    auto fail = [](const std::string &message) { return foundation::Error::make(foundation::kCocoaErrorDomain, 2048, message); };
    const bool system = QMSIsSystemSSHItem(connection);

    // The hosts to go through, in the order they are listed. It stays empty for a direct
    // connection and for a host of the ssh configuration.
    std::vector<QMSConnection::Pointer> chain;
    if (!system && connection->jumpHostsEnabled() && !connection->effectiveJumpHostUUIDs().empty()) {
        constexpr const char *kCombined = "Jump hosts cannot be combined with these SSH options";
        // The connection itself is judged by its effective settings, the presets by their stored
        // ones.
        auto flag = [](const QMSConnection &c, std::string_view key, bool effective) {
            return (effective ? c.effectiveSSHConfigForKey(key) : c.storedConfigForKey(key)).boolValue();
        };
        if (flag(*connection, "addSSHOptions", true) || flag(*connection, "useScriptForHostname", true))
            return fail(QMSLocalizedString(kCombined));
        const auto presets = p ? QMSConnectionEditors::hostProfilesOfPane(*p) : std::vector<QMSConnection::Pointer>();
        for (const auto &uuid : connection->effectiveJumpHostUUIDs()) {
            // A UUID without its preset ends in an error, because leaving the hop out would
            // connect by a different route.
            auto found = std::ranges::find_if(presets, [&](const auto &preset) { return preset && configUUID(*preset) == uuid; });
            if (found == presets.end())
                return fail(QMSLocalizedString("A selected jump host is unavailable. Edit this connection and choose the host again."));
            if (flag(**found, "addSSHOptions", false) || flag(**found, "useScriptForHostname", false)) return fail(QMSLocalizedString(kCombined));
            chain.push_back(*found);
        }
    }
    // A connection made from a host of the ssh configuration goes through that host's route too.
    if (!system && QMSConnectionListsSystemSSHJumpHosts(*connection)) {
        if (connection->storedConfigForKey("systemSSHJumpInvalid").boolValue())
            return fail(QMSLocalizedString("Unable to open a channel through the jump host."));
        const foundation::Value listed = connection->storedConfigForKey("systemSSHJumpHosts");
        for (const auto &item : listed.asArray() ? *listed.asArray() : foundation::Array())
            if (const Dictionary *settings = item.asDictionary()) chain.push_back(QMSSystemSSHJumpHostFromSettings(*settings));
    }

    Dictionary configuration;
    configuration.set(CK::consoleAppearance, p ? p->consoleAppearance() : std::string("auto"));
    configuration.set("title", connection->name());
    if (system) {
        // The name goes in as the host, together with the path of the ssh folder's config file.
        // Port, identity, password and jump hosts are left out, so the checks further down do not
        // apply.
        configuration.set(CK::host, connection->name());
        configuration.set(CK::username, connection->storedConfigForKey("sshUsername").stringValue());
        configuration.set(CK::systemSSHConfigPath, foundation::paths::join(QMSSystemSSHFolder(), "config"));
        configuration.set(CK::systemSSHBookmarks, foundation::UserDefaults::standard().array("QMSSystemSSHDirectoryBookmark").value_or(foundation::Array()));
        return configuration;
    }

    // Collected in one dictionary so that QMSHostSignInProblem can judge them before they are
    // used; a connection without a port gets "22".
    Dictionary values;
    values.set("sshServer", effectiveText(*connection, "sshServer"));
    values.set("sshPort", effectiveText(*connection, "sshPort", "22"));
    values.set("sshUsername", effectiveText(*connection, "sshUsername"));
    values.set("useCustomIdentity", connection->effectiveSSHConfigForKey("useCustomIdentity").boolValue());
    values.set("sshIdentityFile", effectiveText(*connection, "sshIdentityFile"));
    if (auto problem = QMSHostSignInProblem(values)) return fail(QMSLocalizedString(problem->message));
    // The two ways to sign in exclude each other: with a custom identity the password stays empty
    // even if one is stored, and without it the identity file is ignored.
    const bool customIdentity = values.boolean("useCustomIdentity");
    const std::string identity = customIdentity ? values.string("sshIdentityFile") : std::string();
    const std::string password = customIdentity ? std::string() : effectiveText(*connection, "sshPassword");
    // ssh reads "~/" in an identity path as the home folder; the check must read the same file.
    if (!identity.empty() && !readableFile(foundation::paths::expandTilde(identity)))
        return fail(QMSLocalizedString("The selected private key cannot be read."));

    auto preset = connection->resolvedHostProfile();
    // A connection with a host profile takes the profile's UUID, so connections that share a
    // profile also share its known-hosts path and host key alias.
    const std::string hostUUID = configUUID(preset ? *preset : *connection);
    const std::string host = values.string("sshServer");
    configuration.set(CK::host, host);
    configuration.set(CK::port, std::int64_t(std::stol(values.string("sshPort"))));
    configuration.set(CK::username, values.string("sshUsername"));
    configuration.set(CK::identityPath, identity);
    configuration.set(CK::knownHostsPath, QMSKnownHostsFilePath(hostUUID));
    configuration.set(CK::hostKeyAlias, foundation::text::lowercase(hostUUID));
    if (connection->name().empty()) configuration.set("title", host);
    if (!password.empty()) configuration.set(CK::password, password);
    if (!chain.empty()) {
        // Written after the checks, so a connection that one of them refuses leaves no file
        // behind.
        auto file = QMSWriteConsoleSSHConfigFile(*connection, chain);
        if (!file) return foundation::Error::make(file.error().domain, file.error().code, file.error().localizedDescription());
        configuration.set(CK::sshConfigPath, file->path);
        configuration.set(CK::jumpHosts, file->jumpHosts);
    }
    return configuration;
}

// --- Finish

void QMSConnectionPaneConsoles::consoleWindowDidFinish(const foundation::Notification &note) {
    // Used for comparison with Object pointers, so the sender must pass the address of the console
    // as an Object; an address of another base of the same console might not match.
    const void *finished = note.object;
    auto p = pane();
    if (!p || !finished) return;
    // The pane hears every console's end: one it does not hold is none of its own. The found
    // reference keeps the console alive while it leaves every container.
    std::shared_ptr<Object> console;
    for (const auto &c : p->consoleWindows)
        if (c.get() == finished) console = c;
    for (const auto &[key, c] : p->embeddedConsolesByUUID)
        if (c.get() == finished) console = c;
    if (!console) return;
    std::erase_if(p->consoleWindows, [&](const auto &c) { return c.get() == finished; });
    // Read before the next line clears it; the source is needed below to find another tab of the
    // same connection.
    const QMSConnection::Pointer source = p->consoleSourceConnection(*console);
    p->setConsoleSourceConnection(console, nullptr);
    std::erase_if(p->embeddedConsolesByUUID, [&](const auto &entry) { return entry.second.get() == finished; });
    const std::string uuid = source ? configUUID(*source) : std::string();
    // Lets another tab of the same connection take over the UUID. Say a console was opened under
    // the UUID and duplicated under a fresh key: when the first ends, the duplicate is entered
    // under the UUID as well, so a lookup by that UUID still finds a console.
    if (!uuid.empty() && !p->embeddedConsolesByUUID.contains(uuid) && p->embeddedConsoleTabs)
        for (const auto &tab : p->embeddedConsoleTabs->tabViewItems()) {
            auto other = tab->identifierObject();
            if (other && other.get() != finished && asConsole(other.get()) && p->consoleSourceConnection(*other) == source) {
                p->embeddedConsolesByUUID[uuid] = other;
                break;
            }
        }
    if (p->embeddedConsoleTabs) {
        // A console in its own window has no tab; the index is then negative and the strip is left
        // alone.
        const int index = p->embeddedConsoleTabs->indexOfTabViewItemWithIdentifierObject(static_cast<const Object *>(finished));
        if (index >= 0) {
            p->embeddedConsoleTabs->removeTabViewItem(p->embeddedConsoleTabs->tabViewItems()[size_t(index)]);
            refreshEmbeddedConsoleTabStrip();
            p->showDetailsWhenNoConsoleTabLeft();
        }
    }
    // Without a message the console ends silently; an empty one is shown as the general connection
    // error.
    if (const Value *message = note.userInfo.find(QMSSSHConsoleWindow::kMessageKey); message && message->isString()) {
        const std::string text = *message->asString();
        showError(p, text.empty() ? QMSLocalizedString("Unable to connect to remote host.") : text);
    }
}

// --- Registries

int QMSConnectionPaneConsoles::embeddedConsoleTabCount() const {
    // 0 without a pane or a tab view, so an index below the count also proves that the tab view
    // exists; the tab methods rely on this.
    auto p = pane();
    return p && p->embeddedConsoleTabs ? int(p->embeddedConsoleTabs->tabViewItems().size()) : 0;
}

// True also before the pane is first built, so tabViewDidSelect moves no focus then.
bool QMSConnectionPaneConsoles::embeddedConsolePaneHidden() const {
    auto p = pane();
    return !p || !p->embeddedConsolePane || p->embeddedConsolePane->isHidden();
}

std::shared_ptr<Object> QMSConnectionPaneConsoles::makeConsole(const Dictionary &configuration, bool embedded,
                                                             const std::shared_ptr<Screen> &screen) {
    return QMSSSHConsoleWindow::initWithConfiguration(configuration, embedded, screen);
}

void QMSConnectionPaneConsoles::openConsole(Object &console, bool embedded) {
    // An object that is not an SSH console is ignored, since asConsole gives null for it.
    if (auto *c = asConsole(&console)) consoleStarter(*c, embedded);
}

std::shared_ptr<View> QMSConnectionPaneConsoles::consoleTerminalView(Object &console) {
    auto *c = asConsole(&console);
    return c ? c->embeddedTerminalView() : nullptr;
}

void QMSConnectionPaneConsoles::focusEmbeddedConsole(Object &console) {
    if (auto *c = asConsole(&console)) c->focusEmbedded();
}

std::shared_ptr<Window> QMSConnectionPaneConsoles::consoleWindow(const Object &console) const {
    // Asking must not make a window for a console that has none.
    auto *c = asConsole(const_cast<Object *>(&console));
    return c && c->isWindowLoaded() ? c->window() : nullptr;
}

void QMSConnectionPaneConsoles::closeConsoleWindow(Object &console) {
    if (auto *c = asConsole(&console); c && c->window()) c->window()->close();
}

void QMSConnectionPaneConsoles::closeEmbeddedConsole(Object &console) {
    if (auto *c = asConsole(&console)) c->closeEmbedded();
}

bool QMSConnectionPaneConsoles::isLocalConsole(const Object &console) const {
    auto *c = asConsole(&console);
    return c && c->isLocalConsole();
}

void QMSConnectionPaneConsoles::updateLocalizedLocalConsoleTitle(Object &console, const std::string &title) {
    if (auto *c = asConsole(&console); c && c->isLocalConsole()) c->updateLocalizedLocalConsoleTitle(title);
}

namespace {
// An SFTP tab carries a QMSPaneSFTPBrowser that wraps the controller, not the controller itself.
// Another object gives null, so the methods below do nothing for an SSH console.
QMSSFTPWindowController *asBrowser(const Object &object) {
    auto *holder = dynamic_cast<const QMSPaneSFTPBrowser *>(&object);
    return holder ? holder->browser.get() : nullptr;
}
}  // namespace

QMSConnection::Pointer QMSConnectionPaneConsoles::sftpConnection(const Object &browser) const {
    auto *b = asBrowser(browser);
    return b ? b->connection : nullptr;
}

bool QMSConnectionPaneConsoles::isEmbeddedSFTP(const Object &browser) const {
    auto p = pane();
    if (!p || !p->embeddedConsoleTabs) return false;
    // Compares the wrapper's address, so browser must be the very wrapper the tab carries; a
    // second one around the same controller would not match.
    return std::ranges::any_of(p->embeddedConsoleTabs->tabViewItems(), [&](const auto &tab) { return tab->identifierObject().get() == &browser; });
}

std::shared_ptr<Window> QMSConnectionPaneConsoles::sftpWindow(const Object &browser) const {
    auto *b = asBrowser(browser);
    // While the browser is embedded no window is reported, even if it has one.
    return b && !b->embedded ? b->window : nullptr;
}

void QMSConnectionPaneConsoles::closeSFTPEmbedded(Object &browser) {
    if (auto *b = asBrowser(browser)) b->closeEmbedded();
}

void QMSConnectionPaneConsoles::closeSFTPWindow(Object &browser) {
    auto *b = asBrowser(browser);
    if (b && b->window) b->window->close();
}

std::shared_ptr<Object> QMSConnectionPaneConsoles::makeEmbeddedSFTP(const QMSConnection::Pointer &connection) {
    auto browser = QMSSFTPWindowController::initWithConnection(connection, true);
    return browser ? std::make_shared<QMSPaneSFTPBrowser>(browser) : nullptr;
}

std::shared_ptr<View> QMSConnectionPaneConsoles::sftpEmbeddedView(Object &browser) {
    auto *b = asBrowser(browser);
    return b ? b->embeddedView : nullptr;
}

void QMSConnectionPaneConsoles::showSFTPWindow(Object &browser) {
    if (auto *b = asBrowser(browser)) b->showWindow();
}

// The address is only compared, not followed. The tabs and then the windows are searched for it,
// and the owning pointer found there goes to duplicateConsole, which only brings a console with
// its own window forward.
void QMSConnectionPaneConsoles::consoleDuplicateRequested(const void *console) {
    auto p = pane();
    if (!p || !console) return;
    if (p->embeddedConsoleTabs)
        for (const auto &tab : p->embeddedConsoleTabs->tabViewItems())
            if (tab->identifierObject().get() == console) {
                // Returns at once afterwards, because a duplicate's new tab changes the list this
                // loop runs over.
                duplicateConsole(tab->identifierObject());
                return;
            }
    for (const auto &object : p->consoleWindows)
        if (object.get() == console) {
            duplicateConsole(object);
            return;
        }
}
