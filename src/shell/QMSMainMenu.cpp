/*
 * Builds the menu bar from tables of entries and translates it again when the language changes.
 * Each entry pairs a canonical title with its current translation; the canonical one is stored in
 * the item's represented object, where the refresh finds it and uses it as the lookup key. Items
 * listed by action name get the given target, and the rest are left without one. The refresh
 * changes titles in place, so actions, keys and targets stay as they were built.
 */
#include "shell/QMSMainMenu.h"

#include <any>
#include <vector>

#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"

using appkit::Menu;
using appkit::MenuItem;

namespace {

// The two tables work in opposite directions: kTitlesTable is looked up by canonical title to get
// the shown one, kCanonicalTable by an item's present title to get its canonical one.
constexpr const char *kTitlesTable = "MainMenuTitles";
constexpr const char *kCanonicalTable = "MainMenuCanonical";

// One entry of a menu: the canonical title, the title in the current language, the action and
// its key equivalent. An empty canonical title is a separator.
struct Entry {
    // Also the separator mark, tested by its first character, so it must point to a string and not
    // be null.
    const char *canonical;
    std::string shown;
    appkit::Action action;
    const char *key;
    unsigned modifiers;
};

std::shared_ptr<MenuItem> makeItem(const Entry &entry, const std::weak_ptr<appkit::Responder> &target, bool targeted) {
    // Returns before the other fields are used, so a separator carries no represented object and
    // the refresh has to skip it.
    if (!*entry.canonical) return MenuItem::separator();
    auto item = MenuItem::make(entry.shown, entry.action, entry.key);
    item->setKeyEquivalentModifierMask(entry.modifiers);
    // Must be exactly this type: QMSOriginalMenuTitleOfItem uses any_cast, which does not convert
    // a plain string.
    item->setRepresentedObject(QMSOriginalMenuTitle{entry.canonical});
    if (targeted) item->setTarget(target);
    return item;
}

std::shared_ptr<MenuItem> makeSubmenu(const char *canonical, std::string shown, const std::vector<Entry> &entries,
                                      const std::weak_ptr<appkit::Responder> &target,
                                      const std::vector<std::string> &targetedActions) {
    // The submenu and the item that opens it take the same title, and the refresh keeps the two
    // equal.
    auto submenu = Menu::make(shown);
    for (const auto &entry : entries) {
        bool targeted = false;
        // Matched by action name: "quit:" gets the target in the application menu because it is in
        // that menu's list, while "undo:" stays untargeted because the Edit menu passes an empty
        // list.
        for (const auto &a : targetedActions) targeted = targeted || a == entry.action.name;
        submenu->addItem(makeItem(entry, target, targeted));
    }
    auto item = MenuItem::make(shown);
    item->setRepresentedObject(QMSOriginalMenuTitle{canonical});
    item->setSubmenu(submenu);
    return item;
}

// Wraps a call on the shared application as a named action. The sender is ignored, and the
// application is looked up when the action runs rather than when the menu is built. Since run is a
// plain function pointer, the lambdas passed here cannot capture anything.
appkit::Action applicationAction(const char *name, void (*run)(appkit::Application &)) {
    return appkit::Action(name, [run](appkit::Object *) { run(appkit::Application::shared()); });
}

}  // namespace

std::optional<std::string> QMSOriginalMenuTitleOfItem(const MenuItem &item) {
    if (const auto *original = std::any_cast<QMSOriginalMenuTitle>(&item.representedObject())) return original->title;
    return std::nullopt;
}

std::shared_ptr<Menu> QMSMakeMainMenu(std::weak_ptr<appkit::Responder> target) {
    using appkit::Modifier::Command;
    using appkit::Modifier::Option;
    using appkit::Modifier::Shift;
    // One value serves for every separator, as each initializer list copies it.
    const Entry sep{"", "", {}, "", 0};

    // In each entry the first string and the lookup key must be the same text. The refresh looks
    // up the first one in the same table, so a difference would change the item's title at the
    // first refresh.
    std::vector<Entry> application{
        {"About Tallowgate", QMSLocalizedStringFromTable("About Tallowgate", kTitlesTable),
         applicationAction("orderFrontStandardAboutPanel:", [](appkit::Application &a) { a.orderFrontStandardAboutPanel(); }), "", Command},
        sep,
        {"Preferences...", QMSLocalizedStringFromTable("Preferences...", kTitlesTable), appkit::Action("showGeneralPreferences:"), ",", Command},
        sep,
        {"Hide Tallowgate", QMSLocalizedStringFromTable("Hide Tallowgate", kTitlesTable),
         applicationAction("hide:", [](appkit::Application &a) { a.hide(); }), "h", Command},
        {"Hide Others", QMSLocalizedStringFromTable("Hide Others", kTitlesTable), appkit::Action("hideOtherApplications:"), "h", Command | Option},
        {"Show All", QMSLocalizedStringFromTable("Show All", kTitlesTable),
         applicationAction("unhideAllApplications:", [](appkit::Application &a) { a.unhide(); }), "", Command},
        sep,
        {"Quit Tallowgate", QMSLocalizedStringFromTable("Quit Tallowgate", kTitlesTable), appkit::Action("quit:"), "q", Command},
    };
    std::vector<Entry> edit{
        {"Undo", QMSLocalizedStringFromTable("Undo", kTitlesTable), appkit::Action("undo:"), "z", Command},
        {"Redo", QMSLocalizedStringFromTable("Redo", kTitlesTable), appkit::Action("redo:"), "z", Command | Shift},
        sep,
        {"Cut", QMSLocalizedStringFromTable("Cut", kTitlesTable), appkit::Action("cut:"), "x", Command},
        {"Copy", QMSLocalizedStringFromTable("Copy", kTitlesTable), appkit::Action("copy:"), "c", Command},
        {"Paste", QMSLocalizedStringFromTable("Paste", kTitlesTable), appkit::Action("paste:"), "v", Command},
        {"Delete", QMSLocalizedStringFromTable("Delete", kTitlesTable), appkit::Action("delete:"), "", Command},
        {"Select All", QMSLocalizedStringFromTable("Select All", kTitlesTable), appkit::Action("selectAll:"), "a", Command},
    };
    std::vector<Entry> window{
        {"Minimize", QMSLocalizedStringFromTable("Minimize", kTitlesTable), appkit::Action("performMiniaturize:"), "m", Command},
        {"Zoom", QMSLocalizedStringFromTable("Zoom", kTitlesTable), appkit::Action("performZoom:"), "", Command},
        {"Close", QMSLocalizedStringFromTable("Close", kTitlesTable), appkit::Action("performClose:"), "w", Command},
        sep,
        {"Bring All to Front", QMSLocalizedStringFromTable("Bring All to Front", kTitlesTable), appkit::Action("arrangeInFront:"), "", Command},
    };

    auto mainMenu = Menu::make("Main Menu");
    // These two names must match the action names in the entries above letter for letter; a
    // misspelt one would leave its item without a target and raise no error.
    mainMenu->addItem(makeSubmenu("Tallowgate", QMSLocalizedStringFromTable("Tallowgate", kTitlesTable), application, target,
                                  {"showGeneralPreferences:", "quit:"}));
    mainMenu->addItem(makeSubmenu("Edit", QMSLocalizedStringFromTable("Edit", kTitlesTable), edit, target, {}));
    auto windowItem = makeSubmenu("Window", QMSLocalizedStringFromTable("Window", kTitlesTable), window, target, {});
    mainMenu->addItem(windowItem);
    // The application is given the same submenu object that hangs in the menu bar, not a second
    // one.
    appkit::Application::shared().setWindowsMenu(windowItem->submenu());
    return mainMenu;
}

// Walks the tree depth first, each item before its submenu. Running it repeatedly is harmless,
// since titles are always derived from the stored canonical one and not from the last translation.
void QMSRefreshLocalizedMenu(Menu &menu) {
    for (const auto &item : menu.items()) {
        if (item->isSeparatorItem()) continue;
        std::optional<std::string> canonical = QMSOriginalMenuTitleOfItem(*item);
        if (!canonical) {
            // Done on the first visit only. The result is stored at once, because after setTitle
            // the shown title may be in another language and no longer serve as a key.
            canonical = QMSLocalizedStringFromTable(item->title(), kCanonicalTable);
            item->setRepresentedObject(QMSOriginalMenuTitle{*canonical});
        }
        // An item with an empty canonical title keeps its present title, but its submenu is still
        // visited below.
        if (!canonical->empty()) {
            std::string title = QMSLocalizedStringFromTable(*canonical, kTitlesTable);
            item->setTitle(title);
            if (auto submenu = item->submenu()) submenu->setTitle(title);
        }
        if (auto submenu = item->submenu()) QMSRefreshLocalizedMenu(*submenu);
    }
}
