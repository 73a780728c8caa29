/*
 * Presents an update offer and passes the user's decision to the updater's reply callback.
 * showUpdateFound loads the window, stores item and reply and fills in the texts; a button press
 * or a close by hand then goes through answer. showInstalling locks the buttons, and dismissUpdate
 * drops the item and reply and closes the window. The flags installing_ and dismissing_ keep
 * windowWillClose from taking a close in those phases for the user's answer.
 */
#include "preferences/QMSUpdateWindowController.h"

#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Font.h"
#include "platform/foundation/Format.h"

using namespace appkit;

std::shared_ptr<QMSUpdateWindowController> QMSUpdateWindowController::make() {
    // The controller must live in a shared_ptr, because loadWindow takes shared and weak
    // references to it.
    return std::make_shared<QMSUpdateWindowController>();
}

void QMSUpdateWindowController::loadWindow() {
    auto window = Window::make({0, 0, kWidth, kHeight}, WindowStyle::Titled | WindowStyle::Closable);
    auto content = View::make({0, 0, kWidth, kHeight});
    titleLabel = TextField::labelWithString("");
    titleLabel->setFont(Font::boldSystemFont(14));
    titleLabel->setAccessibilityRole("AXHeading");
    titleLabel->setFrame({20, kHeight - 44, kWidth - 40, 20});
    messageLabel = TextField::wrappingLabelWithString("");
    messageLabel->setFrame({20, kHeight - 84, kWidth - 40, 34});
    notesLabel = TextField::wrappingLabelWithString("");
    // The notes fill the space between buttons and message: from y = 72 with height 280 - 164 =
    // 116 they end at 188, 8 points below the message at 196.
    notesLabel->setFrame({20, 72, kWidth - 40, kHeight - 164});
    progressIndicator = ProgressIndicator::make({20, 24, 16, 16});
    progressIndicator->setStyle(ProgressIndicatorStyle::Spinning);
    progressIndicator->setControlSize(ControlSize::Small);
    progressIndicator->setDisplayedWhenStopped(false);
    statusLabel = TextField::labelWithString("");
    statusLabel->setFrame({42, 24, 220, 17});
    statusLabel->setHidden(true);

    // The actions are registered on this controller itself, so a strong capture would keep it
    // alive for good.
    std::weak_ptr<QMSUpdateWindowController> weak = sharedAs<QMSUpdateWindowController>();
    registerAction("installUpdate:", [weak](Object *) {
        if (auto self = weak.lock()) self->answer(sys::UpdateChoice::Install);
    });
    registerAction("remindLater:", [weak](Object *) {
        if (auto self = weak.lock()) self->answer(sys::UpdateChoice::Later);
    });
    installButton = Button::withTitle("", Action("installUpdate:"));
    installButton->setKeyEquivalent("\r");
    laterButton = Button::withTitle("", Action("remindLater:"));
    for (auto &b : {installButton, laterButton}) b->setTarget(sharedAs<Responder>());
    installButton->setFrame({kWidth - 20 - 150, 16, 150, 32});
    // Works out to x = 192, which ends the button 8 points before Install Update at 350.
    laterButton->setFrame({kWidth - 20 - 150 - 8 - 150, 16, 150, 32});
    for (auto v : std::initializer_list<std::shared_ptr<View>>{titleLabel, messageLabel, notesLabel, progressIndicator, statusLabel,
                                                               installButton, laterButton})
        content->addSubview(v);
    window->setContentView(content);
    // Needed for windowWillClose to be called; the cast crosses from one base class to the other.
    window->setDelegate(std::dynamic_pointer_cast<WindowDelegate>(sharedAs<WindowController>()));
    setWindow(window);
}

void QMSUpdateWindowController::applyTexts() {
    if (!item_) return;
    window()->setTitle(QMSLocalizedString("Software Update"));
    titleLabel->setStringValue(QMSLocalizedString("A new version of Tallowgate is available."));
    messageLabel->setStringValue(
        foundation::QMSFormat(QMSLocalizedString("Tallowgate %@ is available. Would you like to install it now?"), item_->shownVersion()));
    notesLabel->setStringValue(item_->releaseNotes);
    installButton->setTitle(QMSLocalizedString("Install Update"));
    installButton->setAccessibilityLabel(installButton->title());
    laterButton->setTitle(QMSLocalizedString("Remind Me Later"));
    laterButton->setAccessibilityLabel(laterButton->title());
    statusLabel->setStringValue(QMSLocalizedString("Installing…"));
}

void QMSUpdateWindowController::showUpdateFound(const sys::AppcastItem &item, std::function<void(sys::UpdateChoice)> reply) {
    // Called for its effect: it loads the window, so that the labels and buttons used below exist.
    window();
    item_ = item;
    reply_ = std::move(reply);
    installing_ = false;
    applyTexts();
    // Undoes what showInstalling may have left from an earlier offer.
    installButton->setEnabled(true);
    laterButton->setEnabled(true);
    statusLabel->setHidden(true);
    progressIndicator->stopAnimation();
    showWindow();
    Application::shared().activate(true);
}

void QMSUpdateWindowController::showInstalling(const sys::AppcastItem &) {
    if (!isWindowLoaded()) return;
    // From here on answer ignores every choice, so closing the window no longer sends Later.
    installing_ = true;
    installButton->setEnabled(false);
    laterButton->setEnabled(false);
    statusLabel->setHidden(false);
    progressIndicator->startAnimation();
}

void QMSUpdateWindowController::dismissUpdate() {
    reply_ = nullptr;
    item_.reset();
    installing_ = false;
    if (!isWindowLoaded()) return;
    progressIndicator->stopAnimation();
    // Tells windowWillClose that this close comes from the updater and is no answer.
    dismissing_ = true;
    close();
    dismissing_ = false;
}

void QMSUpdateWindowController::answer(sys::UpdateChoice choice) {
    if (!reply_ || installing_) return;
    // The reply may end the session, which closes this window and drops the reply.
    auto reply = reply_;
    // Cleared before the call, so a close caused by the reply can't send Later a second time.
    if (choice == sys::UpdateChoice::Later) reply_ = nullptr;
    reply(choice);
}

void QMSUpdateWindowController::windowWillClose(Window &) {
    // Closed by the user: the update waits for the next check.
    if (!dismissing_ && !installing_) answer(sys::UpdateChoice::Later);
}
