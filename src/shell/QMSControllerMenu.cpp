// The connection section of the status menu, its titles, and the state handed to the status icon.

#include "shell/QMSController.h"

#include <any>

#include "model/QMSLocalization.h"
#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Text.h"
#include "shell/QMSAppDelegate.h"

using foundation::QMSFormat;

// Turns the connection tree into status menu items and keeps their titles in step with each
// connection's state. buildMenu replaces the entries above the preferences item and attaches a
// connection to each connection item; connectionForItem reads it back, yielding null for headings,
// separators and non-menu objects. Clicks, hover handling and getMenuForConnection all depend on
// that link. Status changes go through updateMenuForStatus, which retitles one item in place and
// passes the connections to the icon, while a language change rebuilds the section.
QMSConnection::Pointer QMSController::connectionForItem(const appkit::Object *item) {
    auto *menuItem = dynamic_cast<const appkit::MenuItem *>(item);
    if (!menuItem) return nullptr;
    const std::any &object = menuItem->representedObject();
    if (auto *c = std::any_cast<QMSConnection::Pointer>(&object)) return *c;
    return nullptr;
}

// A managed connection is judged by its invalid bit alone and ignores the includeInMenu setting.
// For the others an unset value counts as yes, so just an explicit false hides them.
bool QMSController::includeConnectionInMenu(const QMSConnection::Pointer &c) const {
    if (!c || c->type() == ConnectionTypeHost || c->isContainer()) return false;
    if (c->isManaged()) return (c->status() & ConnectionStatusInvalid) == 0;
    auto include = c->configForKey(ConnectionConfigKey::includeInMenu);
    return include.isNull() || include.boolValue();
}

std::string QMSController::menuName(const QMSConnection::Pointer &c, ConnectionStatus status) const {
    // The mask strips the flag bits, so a state that carries extra flags still finds its case.
    switch (status & ConnectionStatusStateMask) {
    case ConnectionStatusIdle:
        // An idle connection may be waiting for its next reconnect attempt; the click then stops
        // that, so the title offers Cancel instead of Connect.
        return QMSFormat(QMSLocalizedString(c->isReconnecting() ? QMS_LOCALIZABLE("Cancel %@") : QMS_LOCALIZABLE("Connect %@")), c->name());
    case ConnectionStatusConnecting:
    case ConnectionStatusConnected:
        return QMSFormat(QMSLocalizedString("Disconnect %@"), c->name());
    case ConnectionStatusError:
    case ConnectionStatusAuthFailed:
        return QMSFormat(QMSLocalizedString(c->isReconnecting() ? QMS_LOCALIZABLE("Cancel %@") : QMS_LOCALIZABLE("Retry %@")), c->name());
    default:
        return QMSLocalizedString("No Action Available");
    }
}

appkit::AttributedString QMSController::menuTitleForConnection(const QMSConnection::Pointer &c) const {
    auto attachment = std::make_shared<appkit::TextAttachment>();
    QMSStatusImage light = QMSConnection::imageForStatus(c->status());
    if (auto image = appkit::Image::named(light.name)) {
        // Named images are shared, so the size is set on a copy; resizing the original would
        // change it wherever else it is shown.
        auto copy = image->copy();
        copy->setSize({16, 16});
        attachment->image = copy;
    }
    // The negative y drops the light below the text baseline: 16 points high from -3, it reaches
    // up to 13 and sits centred beside the letters.
    attachment->bounds = {0, -3, 16, 16};
    auto title = appkit::AttributedString::withAttachment(attachment);
    title.append(QMSFormat("  %@", menuName(c, c->status())));
    return title;
}

std::shared_ptr<appkit::MenuItem> QMSController::newMenuForConnection(const QMSConnection::Pointer &c) {
    auto weak = weakSelf();
    // The item holds the controller weakly, both here and as target, so a click after the
    // controller is gone does nothing.
    auto item = appkit::MenuItem::make(menuName(c, c->status()), appkit::Action("toggleConnection:", [weak](appkit::Object *sender) {
                                           if (auto self = weak.lock()) self->toggleConnection(sender);
                                       }));
    item->setEnabled(true);
    item->setAttributedTitle(menuTitleForConnection(c));
    item->setTarget(weak);
    // This must stay a QMSConnection::Pointer: connectionForItem uses any_cast, which matches the
    // exact type and would return null for a raw pointer or another wrapper.
    item->setRepresentedObject(c);
    return item;
}

std::shared_ptr<appkit::MenuItem> QMSController::menuForContainer(const QMSConnection::Pointer &container) const {
    auto item = appkit::MenuItem::make(container->name());
    item->setEnabled(false);
    return item;
}

void QMSController::buildMenu() {
    auto menu = statusMenu();
    if (!menu) return;
    menu->setDelegate(std::static_pointer_cast<appkit::MenuDelegate>(std::static_pointer_cast<QMSController>(shared_from_this())));
    // With automatic enabling on, AppKit would decide each item's state itself and override the
    // setEnabled calls made for headings and connections.
    menu->setAutoenablesItems(false);

    auto isPrefsItem = [&](const appkit::MenuItem &item, const char *action) {
        return item.action().name == action && item.target().get() == appDelegate().get();
    };
    int prefsIndex = -1;
    // The whole menu is searched for the first action before the second is tried, so the order of
    // the names is their priority. The target is compared too, which rules out a like-named action
    // sent elsewhere.
    for (const char *action : {"showGeneralPreferences:", "showPrefsWindow:"}) {
        for (int i = 0; i < menu->numberOfItems() && prefsIndex < 0; ++i)
            if (isPrefsItem(*menu->itemAt(i), action)) prefsIndex = i;
        if (prefsIndex >= 0) break;
    }
    // Index 0 is removed each time because the rest move up. With the preferences item at 3, three
    // removals leave it at 0, and the new section goes in above it.
    for (int i = 0; i < prefsIndex; ++i) menu->removeItemAt(0);

    // The next insert position. A container with two listed children puts its heading at 0, the
    // children at 1 and 2 and a separator at 3, leaving 4 for the next heading.
    int at = 0;
    for (const auto &container : connections_->rootContainers()) {
        auto title = menuForContainer(container);
        menu->insertItem(title, at++);
        int listed = 0;
        for (const auto &child : container->children()) {
            if (!includeConnectionInMenu(child)) continue;
            menu->insertItem(newMenuForConnection(child), at++);
            ++listed;
        }
        if (listed > 0) {
            menu->insertItem(appkit::MenuItem::separator(), at++);
        } else {
            // A container without listed children loses the heading just inserted, and the
            // position steps back so the next one takes its place.
            menu->removeItem(title);
            --at;
        }
    }
    appDelegate()->installProxyStatusMenuItem();

    // Rebuilds keep the existing timer, so there is one poll however often the menu is built.
    if (!trafficPreviewPollTimer_) {
        auto weak = weakSelf();
        trafficPreviewPollTimer_ = foundation::Timer::scheduled(
            0.06, true,
            [weak](foundation::Timer &) {
                if (auto self = weak.lock()) self->pollHighlightedConnectionMenuItem();
            },
            foundation::commonModes());
        // Dormant until the menu opens.
        if (!trafficPreviewMenuVisible_) trafficPreviewPollTimer_->setFireDate(foundation::Timer::kDistantFuture);
    }
}

std::shared_ptr<appkit::MenuItem> QMSController::getMenuForConnection(const QMSConnection::Pointer &c) const {
    auto menu = statusMenu();
    if (!menu) return nullptr;
    // Connections are matched by identity. Pass a non-null one: headings and separators yield null
    // and would compare equal to it.
    for (const auto &item : menu->items())
        if (connectionForItem(item.get()) == c) return item;
    return nullptr;
}

void QMSController::updateMenuForStatus(const QMSConnection::Pointer &c) {
    if (auto item = getMenuForConnection(c)) {
        item->setTitle(menuName(c, c->status()));
        item->setAttributedTitle(menuTitleForConnection(c));
    }
    // The icon is told even when the connection has no menu item, since hidden connections can
    // change state too.
    if (iconController_) iconController_->setMenuForConnections(*connections_);
}

void QMSController::refreshLocalizedContent() {
    // The container names must be refreshed first, because buildMenu copies them into the
    // headings.
    connections_->refreshLocalizedContainerNames();
    buildMenu();
}

void QMSController::darkModeChanged() {
    // The desktop's style as the application learned it, or an interface style set in the
    // global defaults.
    auto style = foundation::UserDefaults::global().object("AppleInterfaceStyle");
    bool dark = appkit::Application::shared().systemAppearance().isDark() ||
                (style && style->isString() && foundation::text::caseInsensitiveCompare(*style->asString(), "dark") == 0);
    QMS_LOG_DEBUG("Dark mode: %hhd", dark ? 1 : 0);
    if (!iconController_) return;
    iconController_->setDarkMode(dark);
    iconController_->setMenuForConnections(*connections_);
}
