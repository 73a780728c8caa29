#pragma once
// The update window: presents an update the updater found (version, release notes) with
// "Install Update" and "Remind Me Later", shows the installation while it runs, and closes when
// the updater ends the session. Closing it by hand counts as "Remind Me Later".
//
// It is the updater's user driver; the General pane recognises its window as an updater window
// (QMSUpdatesSection::isUpdaterWindow) to keep it above a main window kept on top.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>

#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/Window.h"
#include "platform/system/Updater.h"

class QMSUpdateWindowController : public appkit::WindowController,
                                  public appkit::WindowDelegate,
                                  public sys::UpdateUserDriver {
public:
    static std::shared_ptr<QMSUpdateWindowController> make();
    QMSUpdateWindowController() = default;

    // ---- The updater's user driver
    void showUpdateFound(const sys::AppcastItem &item, std::function<void(sys::UpdateChoice)> reply) override;
    void showInstalling(const sys::AppcastItem &item) override;
    void dismissUpdate() override;

    // ---- Window
    void loadWindow() override;
    void windowWillClose(appkit::Window &window) override;
    // The shown update, if any.
    const std::optional<sys::AppcastItem> &item() const { return item_; }

    std::shared_ptr<appkit::TextField> titleLabel, messageLabel, notesLabel, statusLabel;
    std::shared_ptr<appkit::Button> installButton, laterButton;
    std::shared_ptr<appkit::ProgressIndicator> progressIndicator;

    static constexpr double kWidth = 520, kHeight = 280;

private:
    void applyTexts();
    void answer(sys::UpdateChoice choice);

    std::optional<sys::AppcastItem> item_;
    std::function<void(sys::UpdateChoice)> reply_;
    bool installing_ = false;
    bool dismissing_ = false;
};
