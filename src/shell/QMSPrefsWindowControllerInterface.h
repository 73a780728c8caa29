#pragma once
// What the application shell uses of the main window's controller: the window, showing it, the
// General and Proxy tabs, re-applying texts and the pending-update hand-off of the general pane.
// The application installs the real controller; the stand-in is an empty titled window.

#include <memory>

#include "platform/appkit/Screen.h"
#include "platform/appkit/Window.h"

class QMSPrefsWindowControllerInterface {
public:
    virtual ~QMSPrefsWindowControllerInterface() = default;

    // The main window, loaded on first use.
    virtual std::shared_ptr<appkit::Window> window() = 0;
    virtual bool isWindowLoaded() const = 0;
    virtual void showWindow() = 0;
    virtual void showGeneralView() = 0;
    virtual void showProxyView() = 0;
    virtual void refreshLocalizedContent() = 0;
    // True when a scheduled application update waits (the check that presents it then starts
    // asynchronously on the main queue); false and nothing done otherwise.
    virtual bool presentPendingUpdateFromStatusMenu() = 0;
    // The screen the window was last moved on (where the lock places its panels).
    virtual std::shared_ptr<appkit::Screen> lastUsedScreen() = 0;
    // Shows the General tab and starts setting up a master password.
    virtual void showMasterPasswordSetup() = 0;
};

// The stand-in: an empty window titled "Tallowgate" with a frame autosave name and no panes.
class QMSDefaultPrefsWindowController : public QMSPrefsWindowControllerInterface {
public:
    std::shared_ptr<appkit::Window> window() override;
    bool isWindowLoaded() const override { return window_ != nullptr; }
    void showWindow() override;
    void showGeneralView() override {}
    void showProxyView() override {}
    void refreshLocalizedContent() override;
    bool presentPendingUpdateFromStatusMenu() override { return false; }
    std::shared_ptr<appkit::Screen> lastUsedScreen() override { return appkit::Screen::mainScreen(); }
    void showMasterPasswordSetup() override {}

    static constexpr const char *kFrameAutosaveName = "Prefs Window";

private:
    std::shared_ptr<appkit::Window> window_;
};
