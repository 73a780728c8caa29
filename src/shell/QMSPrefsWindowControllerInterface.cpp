/*
 * Creates the main window lazily: window() builds it on the first call and returns the same one
 * afterwards.
 */
#include "shell/QMSPrefsWindowControllerInterface.h"

#include "model/QMSLocalization.h"

std::shared_ptr<appkit::Window> QMSDefaultPrefsWindowController::window() {
    if (!window_) {
        window_ = appkit::Window::make({0, 0, 720, 480});
        window_->setTitle(QMSLocalizedString("Tallowgate"));
        window_->setFrameAutosaveName(kFrameAutosaveName);
    }
    return window_;
}

void QMSDefaultPrefsWindowController::showWindow() { window()->makeKeyAndOrderFront(); }

void QMSDefaultPrefsWindowController::refreshLocalizedContent() {
    // An unloaded window is left alone; window() reads the localized title when creating it.
    if (window_) window_->setTitle(QMSLocalizedString("Tallowgate"));
}
