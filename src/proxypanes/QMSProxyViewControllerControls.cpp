// Starting and stopping the transparent proxy, installing its system extension, the status line,
// the buttons' states and the pane's toasts.

#include "model/QMSLocalization.h"
#include "platform/appkit/AttributedString.h"
#include "platform/foundation/Dispatch.h"
#include "platform/netext/SystemExtension.h"
#include "proxypanes/QMSProxyViewController.h"
#include "proxyservice/QMSProxyService.h"

using namespace appkit;

namespace {

constexpr ToastKind kToastInformation = 0, kToastError = 2, kToastSuccess = 3;

// The button's title drawn in its font, in colour.
void setTitleColor(Button &button, const Color &color) {
    TextAttributes attributes;
    attributes.font = button.font();
    attributes.foregroundColor = color;
    button.setAttributedTitle(AttributedString(button.title(), attributes));
}

// A start, stop or extension error as the user reads it.
std::string messageForError(const foundation::Error &error) {
    if (error.domain == netext::kSystemExtensionErrorDomain && error.code == netext::kSystemExtensionErrorUnsupportedParentBundleLocation)
        return QMSLocalizedString(QMSProxyMoveToApplicationsMessage);
    return QMSProxyInterceptionText(error);
}

}  // namespace

void QMSProxyViewController::showStatus(const std::string &text, bool error) {
    if (!statusLabel) return;
    statusLabel->setStringValue(text);
    statusLabel->setTextColor(error ? Color::systemRedColor() : Color::secondaryLabelColor());
}

namespace {
// Why the machine's traffic is not intercepted, or why the proxy ended, to say after the status;
// nothing while the system extension is being initialized, which is what answers it ("initialize
// the system extension first" beside "Initializing…" would send the user to what runs).
std::string noticeToShow(const QMSProxyService &service) { return service.isReinitializing() ? std::string() : service.proxyNotice(); }

// text followed by the notice, unless text says it already (a failed Initialize states the same
// refusal that the broker gives as the reason interception is off).
std::string withNotice(const std::string &text, const std::string &notice) {
    if (notice.empty() || text.find(notice) != std::string::npos) return text;
    return text.empty() ? notice : text + " " + notice;
}
}  // namespace

void QMSProxyViewController::showStatusBesideNotice(const std::string &text, bool error) {
    // Why the machine's traffic is not intercepted stays said after a passing message.
    const std::string notice = noticeToShow(*QMSProxyService::sharedService());
    showStatus(withNotice(text, notice), error || !notice.empty());
}

void QMSProxyViewController::showError(const foundation::Error &error) {
    const std::string message = messageForError(error);
    showStatus(message, true);
    showProxyToast(kToastError, message);
}

void QMSProxyViewController::updateStatus() {
    auto service = QMSProxyService::sharedService();
    // Why the machine's traffic is not intercepted, or why the proxy ended, follows the status.
    const std::string notice = noticeToShow(*service);
    showStatus(withNotice(service->statusText(), notice), !notice.empty());
    updateProxyButtons();
}

void QMSProxyViewController::updateProxyButtons() {
    if (!startButton) return;
    auto service = QMSProxyService::sharedService();
    const bool reinitializing = service->isReinitializing(), running = service->isRunning();
    const long state = service->extensionState();
    startButton->setEnabled(!reinitializing && !service->isCheckingExtensionState() && state == QMSProxyExtensionStateEnabled &&
                            !service->extensionVersionMismatch() && !running);
    stopButton->setEnabled(!reinitializing && running);
    initializeButton->setEnabled(state != QMSProxyExtensionStateUnknown && !reinitializing);
    startButton->setBezelColor(startButton->isEnabled() ? std::optional<Color>(Color::sRGB(0.13, 0.51, 0.29, 1)) : std::nullopt);
    stopButton->setBezelColor(stopButton->isEnabled() ? std::optional<Color>(Color::sRGB(0.71, 0.14, 0.10, 1)) : std::nullopt);
    for (Button *button : {startButton.get(), stopButton.get()})
        setTitleColor(*button, button->isEnabled() ? Color::whiteColor() : Color::disabledControlTextColor());
    const bool install = state == QMSProxyExtensionStateNotInstalled;
    initializeButton->setTitle(QMSLocalizedString(install ? QMS_LOCALIZABLE("Initialize") : QMS_LOCALIZABLE("Reinitialize")));
    initializeButton->setToolTip(QMSLocalizedString(install ? QMS_LOCALIZABLE("Install the system extension.")
                                                            : QMS_LOCALIZABLE("Remove and reinstall the system extension.")));
}

void QMSProxyViewController::showProxyToast(ToastKind kind, const std::string &message, std::shared_ptr<Window> callerWindow) {
    if (!foundation::isMainThread()) {
        auto weak = weakSelf();
        std::weak_ptr<Window> weakCaller = callerWindow;
        foundation::DispatchQueue::main().async([weak, kind, message, weakCaller] {
            if (auto self = weak.lock()) self->showProxyToast(kind, message, weakCaller.lock());
        });
        return;
    }
    std::shared_ptr<Window> window = proxyControlsView_ ? proxyControlsView_->window() : nullptr;
    // While another tab shows, the pane's own views are in no window: the caller's is on screen.
    if (!window) window = std::move(callerWindow);
    if (!window) window = feedbackWindow();
    if (!window)
        if (auto pane = viewIfLoaded()) window = pane->window();
    QMSToastShow(window, kind, message);
}

void QMSProxyViewController::startProxyWithCompletion(Completion completion) {
    const std::string starting = QMSLocalizedString(QMSProxyStatusStarting);
    awaitingStartToast_ = true;
    showStatus(starting, false);
    showProxyToast(kToastInformation, starting);
    auto weak = weakSelf();
    QMSProxyService::sharedService()->startWithCompletion([weak, completion](std::optional<foundation::Error> error) {
        if (auto self = weak.lock()) self->finishStart(std::move(error), completion);
        else if (completion) completion();
    });
}

void QMSProxyViewController::finishStart(std::optional<foundation::Error> error, Completion completion) {
    updateStatus();
    if (error) {
        awaitingStartToast_ = false;
        showError(*error);
    }
    // Success is toasted when the service reports it runs (serviceDidChange).
    if (completion) completion();
}

void QMSProxyViewController::serviceDidChange() {
    updateStatus();
    auto service = QMSProxyService::sharedService();
    if (service->unexpectedStopCount() != toastedUnexpectedStops_) {
        toastedUnexpectedStops_ = service->unexpectedStopCount();
        awaitingStartToast_ = false;
        showProxyToast(kToastError, service->proxyNotice());
    }
    if (awaitingStartToast_ && service->isRunning()) {
        awaitingStartToast_ = false;
        showProxyToast(kToastSuccess, service->statusText());
    }
}

void QMSProxyViewController::stopProxyWithCompletion(Completion completion) {
    awaitingStartToast_ = false;
    auto weak = weakSelf();
    QMSProxyService::sharedService()->stopWithCompletion([weak, completion](std::optional<foundation::Error> error) {
        if (auto self = weak.lock()) {
            self->updateStatus();
            if (error)
                self->showError(*error);
            else
                self->showProxyToast(kToastSuccess, QMSLocalizedString(QMSProxyStatusStopped));
        }
        if (completion) completion();
    });
}

void QMSProxyViewController::toggleProxyInWindow(const std::shared_ptr<Window> &window, Completion completion) {
    feedbackWindow_ = window;
    if (QMSProxyService::sharedService()->isRunning())
        stopProxyWithCompletion(std::move(completion));
    else
        startProxyWithCompletion(std::move(completion));
}

void QMSProxyViewController::initializeExtension() {
    auto service = QMSProxyService::sharedService();
    const long state = service->extensionState();
    if (state == QMSProxyExtensionStateUnknown) return;
    awaitingStartToast_ = false;
    const bool install = state == QMSProxyExtensionStateNotInstalled;
    const std::string text = QMSLocalizedString(install ? QMSProxyStatusInitializing : QMSProxyStatusReinstalling);
    showStatus(text, false);
    showProxyToast(kToastInformation, text);
    auto weak = weakSelf();
    auto answered = [weak](std::optional<foundation::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        auto service = QMSProxyService::sharedService();
        if (error) {
            self->updateStatus();
            self->showError(*error);
            return;
        }
        service->refreshExtensionStateWithCompletion(nullptr);
        self->updateStatus();
        self->showProxyToast(kToastSuccess, service->statusText());
    };
    if (install)
        service->initializeExtensionWithCompletion(answered);
    else
        service->reinitializeExtensionWithCompletion(answered);
    updateProxyButtons();
}
