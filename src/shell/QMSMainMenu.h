#pragma once
// The application's main menu (application, Edit and Window menus), built in code. Each item
// keeps its canonical English title beside it, so that every language change translates from
// that title rather than from an already translated one.

#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Event.h"
#include "platform/appkit/Menu.h"

// The value an item carries in its represented object: its canonical title.
struct QMSOriginalMenuTitle {
    std::string title;
};

// The canonical title an item carries, if any.
std::optional<std::string> QMSOriginalMenuTitleOfItem(const appkit::MenuItem &item);

// The main menu. "Preferences..." sends showPrefsWindow: and "Quit Tallowgate" quit: to target;
// the other items send their standard actions along the responder chain. Titles are in the
// current language (table "MainMenuTitles") and each item carries its canonical title.
std::shared_ptr<appkit::Menu> QMSMakeMainMenu(std::weak_ptr<appkit::Responder> target);

// Re-titles menu and its submenus from their canonical titles in the current language. An item
// without one (first visit) records its current title, looked up as a key in the table
// "MainMenuCanonical", as its canonical title first.
void QMSRefreshLocalizedMenu(appkit::Menu &menu);
