// The transparent proxy controls: the buttons' states over the service's state, starting,
// stopping and installing with their status line and toasts, and where toasts go.

#include <gtest/gtest.h>

#include "ProxyPaneFixture.h"
#include "platform/netext/NetworkTypes.h"
#include "platform/netext/SystemExtension.h"
#include "shell/QMSToast.h"

using namespace appkit;

namespace panetest {
namespace {

// Puts the pane's controls strip and status view into the host window, so that clicks, the status
// line and toasts work as they do on screen. The tests then change the service's fields directly.
// The pane learns of such a change when a test calls updateProxyButtons(), or publishes a change
// and drains the main loop.
class ProxyControlsTest : public ProxyPaneTest {
protected:
    // Enabled is set before showPane(), so the pane first appears over a service that can be
    // started. Tests that need another state change it afterwards.
    void SetUp() override {
        ProxyPaneTest::SetUp();
        service->extensionState_ = QMSProxyExtensionStateEnabled;
        showPane();
        // The strip shown in the host window, as the main window places it.
        window->contentView()->addSubview(pane->proxyControlsView());
        window->contentView()->addSubview(pane->proxyStatusView());
    }
    // Null while the window shows no toast. Holding the returned pointer keeps that toast alive,
    // so a later comparison by pointer tells whether a new toast has replaced it.
    std::shared_ptr<QMSToastView> toast(const std::shared_ptr<Window> &w) { return QMSCurrentToast(*w->contentView()); }
};

// Each row sets the whole state again, so no row depends on the one before it.
TEST_F(ProxyControlsTest, ButtonStatesFollowTheService) {
    struct Case {
        const char *what;
        long state;
        // Inputs, copied into the service. Rows fill the struct by position and these are all
        // bool, so two swapped values compile without a warning.
        bool running, reinitializing, checking, mismatch;
        // Expected results. start and stop also decide whether the button has a bezel colour, and
        // start decides the colour of its title.
        bool start, stop, initialize;
        const char *initializeTitle;
    };
    // Some rows show which condition wins. Reinitializing while running turns all three buttons
    // off, although running alone leaves Stop and Initialize on. Another version blocks Start but
    // leaves Initialize on as the way out. Only state 1 changes the title to "Initialize"; state 0
    // keeps "Reinitialize" on a disabled button.
    const std::vector<Case> cases = {
        {"stopped, enabled", 3, false, false, false, false, true, false, true, "Reinitialize"},
        {"running", 3, true, false, false, false, false, true, true, "Reinitialize"},
        {"not installed", 1, false, false, false, false, false, false, true, "Initialize"},
        {"installed, disabled", 2, false, false, false, false, false, false, true, "Reinitialize"},
        {"state unknown", 0, false, false, false, false, false, false, false, "Reinitialize"},
        {"another version", 3, false, false, false, true, false, false, true, "Reinitialize"},
        {"checking", 3, false, false, true, false, false, false, true, "Reinitialize"},
        {"reinitializing while running", 3, true, true, false, false, false, false, false, "Reinitialize"},
    };
    for (const Case &c : cases) {
        service->extensionState_ = c.state;
        service->running_ = c.running;
        service->reinitializing_ = c.reinitializing;
        service->checkingExtensionState_ = c.checking;
        service->extensionVersionMismatch_ = c.mismatch;
        // The fields were assigned without posting a change, so the refresh is called by hand.
        pane->updateProxyButtons();
        EXPECT_EQ(pane->startButton->isEnabled(), c.start) << c.what;
        EXPECT_EQ(pane->stopButton->isEnabled(), c.stop) << c.what;
        EXPECT_EQ(pane->initializeButton->isEnabled(), c.initialize) << c.what;
        EXPECT_EQ(pane->initializeButton->title(), c.initializeTitle) << c.what;
        // An enabled button is tinted and a disabled one has no bezel colour at all, so having a
        // value is enough to check.
        EXPECT_EQ(pane->startButton->bezelColor().has_value(), c.start) << c.what;
        EXPECT_EQ(pane->stopButton->bezelColor().has_value(), c.stop) << c.what;
        // The colour is read from the title's first character. It is an optional value, so the
        // assertion below must pass before it is dereferenced.
        auto titleColor = pane->startButton->attributedTitle().attributesAt(0).foregroundColor;
        ASSERT_TRUE(titleColor) << c.what;
        EXPECT_EQ(titleColor->resolved().red, (c.start ? Color::whiteColor() : Color::disabledControlTextColor()).resolved().red) << c.what;
    }
}

// A start leaves the pane waiting for its success toast until the service reports running. That
// report must end the wait, or each later change would be toasted again.
TEST_F(ProxyControlsTest, OneStartGivesExactlyOneSuccessToast) {
    pane->startButton->performClick();
    // Read before drain(): the outcome of the start arrives through the main loop, so the line
    // still shows the message set by the click.
    EXPECT_EQ(pane->statusLabel->stringValue(), "Transparent Proxy is starting.");
    drain();
    EXPECT_EQ(service->count("start"), 1u);
    auto success = toast(window);
    ASSERT_TRUE(success);
    // In these tests kind 3 goes with a success and kind 2 with an error.
    EXPECT_EQ(success->kind(), 3);
    EXPECT_EQ(success->accessibilityLabel(), "Transparent Proxy is running.");
    EXPECT_FALSE(pane->isAwaitingStartToast());
    // The service reports running again: no second toast.
    service->postServiceChange();
    drain();
    // The same object, not just the same text: a second toast with equal words would fail here.
    EXPECT_EQ(toast(window), success);
}

// Why the machine's traffic is not intercepted follows the status; an unexpected end is also
// toasted, once.
TEST_F(ProxyControlsTest, TheStatusLineSaysWhyAndAnUnexpectedEndIsToastedOnce) {
    namespace why = netext::interception_reason;
    // A reason alone goes to the status line after the stopped text and gives no toast.
    service->interceptionUnavailable_ = netext::interceptionError(netext::kVPNErrorDomain, 0, why::kHelperMissing, "", "English");
    service->postServiceChange();
    drain();
    const std::string missing = "Transparent Proxy is stopped. The machine's traffic is not intercepted: the interception helper is not "
                                "installed. Install Tallowgate with scripts/install (as administrator).";
    EXPECT_EQ(pane->statusLabel->stringValue(), missing);
    EXPECT_FALSE(toast(window));

    // The detail "9" is worked into the text and comes out as "(signal 9)".
    service->unexpectedStop_ = netext::interceptionError(netext::kVPNErrorDomain, 0, why::kExtensionSignal, "9", "English");
    // The count goes up together with the error. The later posts leave it at 1, and must give no
    // second toast in this pane or in one made afterwards.
    ++service->unexpectedStopCount_;
    service->postServiceChange();
    drain();
    auto ended = toast(window);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind(), 2);
    EXPECT_EQ(ended->accessibilityLabel(), "The proxy extension ended unexpectedly (signal 9).");
    // The missing helper is still set on the service, yet the line gives the unexpected end
    // instead of it.
    EXPECT_EQ(pane->statusLabel->stringValue(), "Transparent Proxy is stopped. The proxy extension ended unexpectedly (signal 9).");
    service->postServiceChange();
    drain();
    EXPECT_EQ(toast(window), ended);

    // A pane opened after that end (the preferences window opened later) says it in its status
    // line but does not toast it again.
    auto later = QMSProxyViewController::make();
    // A window of its own, so that a toast from the second pane cannot be taken for the first
    // pane's.
    auto laterWindow = Window::make({120, 120, 960, 760});
    laterWindow->setContentView(View::make({0, 0, 960, 760}));
    laterWindow->contentView()->addSubview(later->view());
    laterWindow->contentView()->addSubview(later->proxyControlsView());
    laterWindow->contentView()->addSubview(later->proxyStatusView());
    laterWindow->makeKeyAndOrderFront();
    service->postServiceChange();
    drain();
    EXPECT_EQ(later->statusLabel->stringValue(), "Transparent Proxy is stopped. The proxy extension ended unexpectedly (signal 9).");
    EXPECT_FALSE(toast(laterWindow));
    laterWindow->close();
}

// While Initialize runs, the line says so and nothing else: not "initialize the system extension
// first", which is what runs. Once it has ended, why the traffic is not intercepted shows again.
TEST_F(ProxyControlsTest, WhileInitializeRunsTheLineDoesNotAskForIt) {
    namespace why = netext::interception_reason;
    // Stays set for the whole test. The line must hold it back while reinitializing_ is true and
    // show it again afterwards, with no new report of the reason.
    service->interceptionUnavailable_ = netext::interceptionError(netext::kVPNErrorDomain, 0, why::kNotInitialized, "", "English");
    service->reinitializing_ = true;
    service->publishLocalizedStatus(QMSProxyStatusInitializing, false);
    drain();
    const std::string initializing = QMSLocalizedString(QMSProxyStatusInitializing);
    EXPECT_EQ(pane->statusLabel->stringValue(), initializing);
    // Progress is shown in the secondary colour; a notice or a refusal would be red.
    EXPECT_EQ(pane->statusLabel->textColor(), Color::secondaryLabelColor());

    // Cleared before the status is published, because the pane composes its line from the
    // service's state when the change reaches it.
    service->reinitializing_ = false;
    service->publishLocalizedStatus(QMSProxyStatusStopped, false);
    drain();
    EXPECT_EQ(pane->statusLabel->stringValue(),
              "Transparent Proxy is stopped. The machine's traffic is not intercepted yet: initialize the system extension first.");
}

// A Reinitialize refused for an inactive session says the refusal, which is also why the
// traffic is not intercepted: the line says it once.
TEST_F(ProxyControlsTest, ARefusalThatIsAlsoTheNoticeIsSaidOnce) {
    namespace why = netext::interception_reason;
    const std::string refusal = "Interception is allowed only from an active local session.";
    // This reason's English text equals the refusal word for word, and that equality is what lets
    // the line drop the repetition.
    service->interceptionUnavailable_ = netext::interceptionError(netext::kVPNErrorDomain, 0, why::kInactiveSession, "", "English");
    service->publishStatus(refusal, false);
    drain();
    EXPECT_EQ(pane->statusLabel->stringValue(), refusal);
    EXPECT_EQ(pane->statusLabel->textColor(), Color::systemRedColor());
    // A passing message keeps the notice after it, once.
    pane->showStatusBesideNotice(refusal, true);
    EXPECT_EQ(pane->statusLabel->stringValue(), refusal);
    pane->showStatusBesideNotice("Proxy server saved.", false);
    // A message that differs from the notice is joined to it with one space.
    EXPECT_EQ(pane->statusLabel->stringValue(), "Proxy server saved. " + refusal);
}

// A failed start must also end the wait for the success toast. Otherwise a start made elsewhere
// would be announced as the success of this one.
TEST_F(ProxyControlsTest, AStartErrorGivesNoLaterSuccessToast) {
    // This error code reaches the user as the move-to-Applications message, in both the toast and
    // the status line.
    service->startError = foundation::Error(netext::kSystemExtensionErrorDomain, netext::kSystemExtensionErrorUnsupportedParentBundleLocation);
    pane->startProxyWithCompletion(nullptr);
    drain();
    auto error = toast(window);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), 2);
    EXPECT_EQ(error->accessibilityLabel(), QMSProxyMoveToApplicationsMessage);
    EXPECT_EQ(pane->statusLabel->stringValue(), QMSProxyMoveToApplicationsMessage);
    // Started from elsewhere afterwards.
    service->publishLocalizedStatus(QMSProxyStatusRunning, true);
    drain();
    EXPECT_EQ(toast(window), error);
}

TEST_F(ProxyControlsTest, StopAndInitializeReportInTheStatusLineAndToasts) {
    service->running_ = true;
    bool done = false;
    // With running_ true the toggle stops the proxy. The completion must be called as well, which
    // done records.
    pane->toggleProxyInWindow(window, [&] { done = true; });
    drain();
    EXPECT_TRUE(done);
    EXPECT_EQ(service->count("stop"), 1u);
    EXPECT_EQ(toast(window)->accessibilityLabel(), "Transparent Proxy is stopped.");

    service->extensionState_ = QMSProxyExtensionStateUnknown;
    pane->initializeExtension();
    // Both counters are added up, so the check holds whichever of the two calls an unknown state
    // might have led to.
    EXPECT_EQ(service->count("initialize") + service->count("reinitialize"), 0u) << "state unknown: nothing";
    service->extensionState_ = QMSProxyExtensionStateNotInstalled;
    // Not installed leads to "initialize", while the enabled state further down leads to
    // "reinitialize".
    pane->initializeButton->performClick();
    EXPECT_EQ(service->count("initialize"), 1u);
    // Checked before drain(), while the run has not yet reported its end.
    EXPECT_FALSE(pane->initializeButton->isEnabled()) << "disabled while reinitializing";
    drain();
    EXPECT_EQ(toast(window)->kind(), 3);
    service->extensionState_ = QMSProxyExtensionStateEnabled;
    // Makes the next run fail, which gives an error toast and a red status line instead of kind 3.
    service->extensionError = foundation::Error("QMSProxyService", 5);
    pane->initializeExtension();
    drain();
    EXPECT_EQ(service->count("reinitialize"), 1u);
    EXPECT_EQ(toast(window)->kind(), 2);
    EXPECT_EQ(pane->statusLabel->textColor(), Color::systemRedColor());
}

TEST_F(ProxyControlsTest, ToastsGoToTheToggleWindowWhileTheStripIsInNoWindow) {
    // With the strip and the pane's own view both taken out, the window passed to the toggle is
    // the one left to show the result.
    pane->proxyControlsView()->removeFromSuperview();
    pane->view()->removeFromSuperview();
    auto other = Window::make({0, 0, 400, 300});
    other->setContentView(View::make({0, 0, 400, 300}));
    pane->toggleProxyInWindow(other, nullptr);
    drain();
    ASSERT_TRUE(toast(other));
    EXPECT_EQ(toast(other)->accessibilityLabel(), "Transparent Proxy is running.");
    EXPECT_FALSE(toast(window));
    // Back in a window: toasts go there.
    window->contentView()->addSubview(pane->proxyControlsView());
    // This call names no window. The toast must follow the strip back and not go to the window of
    // the earlier toggle.
    pane->stopProxyWithCompletion(nullptr);
    drain();
    EXPECT_EQ(toast(window)->accessibilityLabel(), "Transparent Proxy is stopped.");
}

}  // namespace
}  // namespace panetest
