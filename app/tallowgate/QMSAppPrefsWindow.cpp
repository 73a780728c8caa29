#include "QMSAppPrefsWindow.h"

#include "platform/appkit/View.h"

using namespace appkit;

namespace {
// The header band above the pane that holds the status line and the controls strip.
constexpr double kHeaderHeight = 44;
}  // namespace

std::shared_ptr<Window> QMSAppPrefsWindowController::window() {
    auto win = QMSDefaultPrefsWindowController::window();
    if (!proxyPane_) {
        proxyPane_ = QMSProxyViewController::make();
        auto pane = proxyPane_->view();
        const Rect paneFrame = pane->frame();
        win->setContentSize({paneFrame.width(), paneFrame.height() + kHeaderHeight});
        auto content = View::make({0, 0, paneFrame.width(), paneFrame.height() + kHeaderHeight});
        pane->setFrameOrigin({0, 0});
        content->addSubview(pane);
        auto strip = proxyPane_->proxyControlsView();
        auto status = proxyPane_->proxyStatusView();
        status->setTranslatesAutoresizingMaskIntoConstraints(true);
        status->setFrame({24, paneFrame.height() + 12, paneFrame.width() - 24 - 400, 20});
        strip->setFrame({paneFrame.width() - 24 - 360, paneFrame.height() + 6, 360, 32});
        content->addSubview(status);
        content->addSubview(strip);
        win->setContentView(content);
    }
    return win;
}

void QMSAppPrefsWindowController::showProxyView() {
    window();
    proxyPane_->reloadConfiguration();
    showWindow();
}

void QMSAppPrefsWindowController::refreshLocalizedContent() {
    QMSDefaultPrefsWindowController::refreshLocalizedContent();
    if (proxyPane_) proxyPane_->refreshLocalizedContent();
}
