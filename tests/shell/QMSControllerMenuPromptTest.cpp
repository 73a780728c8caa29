// The status menu's connection section and titles, dark mode, the prompts (keyboard-interactive,
// security-key touch, placement) and the delivery rules of user notifications.

#include <algorithm>
#include <thread>

#include "support/QMSControllerTestSupport.h"

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Screen.h"
#include "platform/foundation/UserDefaults.h"
#include "tunnel/QMSFIDO2Signer.h"
#include "tunnel/QMSSSHAuthenticationRequest.h"

using namespace controller_test;
using foundation::Array;
using foundation::Dictionary;

namespace {

// Flattens the menu into strings so that order and neighbours can be compared directly. A
// separator becomes "-", which lets a test check where a section ends.
class ControllerMenuTest : public ControllerTest {
protected:
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto &item : menu->items()) out.push_back(item->isSeparatorItem() ? "-" : item->title());
        return out;
    }
};

// Five records cover the rules for being listed: web is shown by default, hidden and back are
// switched off by includeInMenu, preset is a host and gets no entry although it is not switched
// off, and managed is listed in spite of includeInMenu being false.
TEST_F(ControllerMenuTest, SectionsListIncludedConnectionsAboveTheFixedEntries) {
    add("web", ConnectionTypeLocalForward);
    add("hidden", ConnectionTypeLocalForward, {{"includeInMenu", false}});
    add("back", ConnectionTypeRemoteForward, {{"includeInMenu", false}});
    add("preset", ConnectionTypeHost);
    auto managed = add("managed", ConnectionTypeManagedSOCKSProxy, {{"includeInMenu", false}});
    // Marking the configuration as updated is what makes the menu rebuild; adding records alone is
    // not relied on here.
    tree->setConfigUpdated(true);

    auto t = titles();
    auto prefsAt = std::find(t.begin(), t.end(), "Preferences...");
    ASSERT_NE(prefsAt, t.end());
    EXPECT_EQ(t.back(), "Quit");
    // Cut off before the fixed entries, so the searches and counts below cannot match anything
    // from Preferences downwards.
    std::vector<std::string> section(t.begin(), prefsAt);
    // The delegate's entries stay on top; then one section per container with a listed child.
    auto localAt = std::find(section.begin(), section.end(), tree->getContainerForConnectionType(1)->name());
    ASSERT_NE(localAt, section.end());
    // web is the one listed child of this container, so the separator has to follow at once. An
    // entry for hidden would push it down.
    EXPECT_EQ(*(localAt + 1), "Connect web");
    EXPECT_EQ(*(localAt + 2), "-");
    // A container without a listed child gets no title at all: its only record here is either
    // switched off or a host.
    EXPECT_EQ(std::count(section.begin(), section.end(), tree->getContainerForConnectionType(2)->name()), 0);
    EXPECT_EQ(std::count(section.begin(), section.end(), tree->getContainerForConnectionType(10)->name()), 0);
    EXPECT_NE(std::find(section.begin(), section.end(), "Connect managed"), section.end());
    EXPECT_EQ(std::count(section.begin(), section.end(), "Connect hidden"), 0);
    // The section title is an ordinary menu item that is disabled, so it cannot be chosen.
    EXPECT_FALSE(menu->itemWithTitle(tree->getContainerForConnectionType(1)->name())->isEnabled());
    EXPECT_NE(delegate->lockStatusMenuItem(), nullptr);
    EXPECT_GE(menu->indexOfItem(delegate->lockStatusMenuItem().get()), 0);

    // A rebuild gives the same menu.
    tree->setConfigUpdated(true);
    // A rebuild has to replace the old entries. If it appended, the sections or their separators
    // would appear twice.
    EXPECT_EQ(titles(), t);

    // A full rebuild drops an invalid connection, so looking up its item gives null. A mere title
    // update keeps the item, as the next test shows.
    managed->setStatus(ConnectionStatusInvalid);
    controller->buildMenu();
    EXPECT_EQ(controller->getMenuForConnection(managed), nullptr);
}

TEST_F(ControllerMenuTest, ItemTitlesFollowTheStatus) {
    auto record = add("web", ConnectionTypeLocalForward);
    // The reconnecting flag outranks the status for the title: Idle and AuthFailed both read
    // "Cancel web" while it is set, because choosing the item then ends the pending reconnect.
    // Without it, Idle offers Connect and an error offers Retry.
    struct Case {
        ConnectionStatus status;
        bool reconnecting;
        std::string title;
    };
    const Case cases[] = {
        {ConnectionStatusIdle, false, "Connect web"},       {ConnectionStatusIdle, true, "Cancel web"},
        {ConnectionStatusConnecting, false, "Disconnect web"}, {ConnectionStatusConnected, false, "Disconnect web"},
        {ConnectionStatusError, false, "Retry web"},        {ConnectionStatusAuthFailed, true, "Cancel web"},
        {ConnectionStatusUnknownHostKey, false, "No Action Available"},
        {ConnectionStatusInvalid, false, "No Action Available"},
    };
    // One record goes through the cases in turn, so each title also has to replace the one left by
    // the case before.
    for (const auto &c : cases) {
        record->setStatus(c.status);
        record->setReconnecting(c.reconnecting);
        controller->updateMenuForStatus(record);
        auto item = controller->getMenuForConnection(record);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->title(), c.title);
        ASSERT_TRUE(item->attributedTitle().has_value());
        // The icon takes up one attachment character in the string, followed by two spaces and the
        // plain title. The plain title is checked separately above, since both have to be kept in
        // step.
        EXPECT_EQ(item->attributedTitle()->string(), std::string(appkit::AttributedString::kAttachmentCharacter) + "  " + c.title);
        auto attachments = item->attributedTitle()->attachments();
        ASSERT_EQ(attachments.size(), 1u);
        // The negative y lowers the 16-point icon three points below the text baseline.
        EXPECT_EQ(attachments[0]->bounds, (appkit::Rect{0, -3, 16, 16}));
    }
    record->setReconnecting(false);
    record->setStatus(ConnectionStatusInvalid);
    controller->getMenuForConnection(record)->performAction();  // choosing it does nothing
    EXPECT_EQ(record->status(), ConnectionStatusInvalid);

    record->setStatus(ConnectionStatusIdle);
    controller->getMenuForConnection(record)->performAction();
    // The status can carry further bits besides the state, so the mask is applied before
    // comparing.
    EXPECT_EQ(record->status() & ConnectionStatusStateMask, ConnectionStatusConnecting);
    // No updateMenuForStatus is called here: starting the connection has to refresh the title by
    // itself.
    EXPECT_EQ(controller->getMenuForConnection(record)->title(), "Disconnect web");
}

// On macOS the global AppleInterfaceStyle key is present for dark mode and missing for light mode,
// so the test removes the key rather than writing another value. darkModeChanged is called
// directly and has to read the setting afresh each time.
TEST_F(ControllerMenuTest, DarkModeFollowsTheGlobalInterfaceStyle) {
    foundation::UserDefaults::global().set("AppleInterfaceStyle", "Dark");
    controller->darkModeChanged();
    EXPECT_TRUE(controller->iconController()->darkMode());
    foundation::UserDefaults::global().remove("AppleInterfaceStyle");
    controller->darkModeChanged();
    EXPECT_FALSE(controller->iconController()->darkMode());
}

// A parked timer stays valid but has a fire date in the distant future, so it can be woken later
// without being created again. The pointer comparison shows that building the menu again keeps the
// same timer; a second one would poll twice.
TEST_F(ControllerMenuTest, PollTimerIsCreatedOnceAndParked) {
    auto timer = controller->trafficPreviewPollTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isValid());
    EXPECT_GE(timer->fireDate(), foundation::Timer::kDistantFuture);
    controller->buildMenu();
    EXPECT_EQ(controller->trafficPreviewPollTimer(), timer);
}

// ---- Keyboard-interactive -------------------------------------------------------------------

Array prompts(std::initializer_list<std::pair<const char *, bool>> list) {
    // Keeps the order of the list, which the answers depend on. A prompt whose echo is false is
    // shown as a secret field, one whose echo is true as a plain text field.
    Array out;
    for (const auto &[text, echo] : list) out.push_back(Dictionary{{"text", text}, {"echo", echo}});
    return out;
}

// Fills in the first two of three fields and leaves the PIN alone. The answers must still have
// three entries, with an empty string in the last place, because they are matched to the prompts
// by position.
TEST_F(ControllerMenuTest, KeyboardInteractiveFieldsAnswerInPromptOrder) {
    auto request = QMSSSHAuthenticationRequest::create("connection=\"web\"", "server.example", "<b>Verify</b>",
                                                       prompts({{"User code:", true}, {"Password:", false}, {"PIN:", false}}));
    std::vector<std::string> labels;
    // This callback stands in for the user: it looks into the alert's views, types into them and
    // returns the button to press. Returning nullopt gives no answer of its own.
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        EXPECT_EQ(r.messageText, "Authentication Required");
        EXPECT_EQ(r.buttonTitles, (std::vector<std::string>{"Continue", "Cancel"}));
        auto container = r.alert->accessoryView();
        EXPECT_NE(container, nullptr);
        if (!container) return std::nullopt;
        EXPECT_EQ(container->frame().width(), 340);
        auto stack = std::dynamic_pointer_cast<appkit::StackView>(container->subviews().front());
        std::vector<std::shared_ptr<appkit::View>> fields;
        for (const auto &view : stack->arrangedSubviews()) {
            // Sorts the stacked views by kind: secret fields and editable text fields are inputs
            // in prompt order, and the remaining text fields are labels.
            if (auto secret = std::dynamic_pointer_cast<QMSRevealableSecretField>(view))
                fields.push_back(secret);
            else if (auto field = std::dynamic_pointer_cast<appkit::TextField>(view); field && field->isEditable())
                fields.push_back(field);
            else if (field)
                labels.push_back(field->stringValue());
        }
        EXPECT_EQ(fields.size(), 3u);
        // EXPECT does not stop the callback, and ASSERT cannot be used in a function that returns
        // a value. This return keeps the indexing below within bounds.
        if (fields.size() != 3) return std::nullopt;
        auto plain = std::dynamic_pointer_cast<appkit::TextField>(fields[0]);
        EXPECT_NE(plain, nullptr);
        if (plain) plain->setStringValue("123456");
        std::dynamic_pointer_cast<QMSRevealableSecretField>(fields[1])->secureField()->setStringValue("s3cret");
        return appkit::ModalAnswer{appkit::Response::AlertFirstButton, {}, {}};
    };
    // Posting runs the observers before it returns, and the alert is answered inside that call, so
    // the labels and answers can be read straight afterwards.
    foundation::NotificationCenter::defaultCenter().post(QMSSSHAuthenticationPromptNotification, request.get());
    // The three descriptive strings come before the prompts. The markup in the instruction text
    // must appear literally, since it comes from the server and is shown as plain text.
    EXPECT_EQ(labels, (std::vector<std::string>{"connection=\"web\"", "server.example", "<b>Verify</b>", "User code:",
                                                "Password:", "PIN:"}));
    ASSERT_TRUE(request->responseValues().has_value());
    EXPECT_EQ(*request->responseValues(), (std::vector<std::string>{"123456", "s3cret", ""}));
}

TEST_F(ControllerMenuTest, BareKeyboardInteractiveRequestAndCancel) {
    auto bare = QMSSSHAuthenticationRequest::create("", "", Array{});
    // Starts as true so that the check below fails if the alert is never shown.
    bool hadAccessory = true;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        hadAccessory = r.alert->accessoryView() != nullptr;
        return appkit::ModalAnswer{appkit::Response::AlertFirstButton, {}, {}};
    };
    controller->showSSHAuthenticationPrompt(bare);
    EXPECT_FALSE(hadAccessory);
    // Continue without prompts counts as answered, with an empty list. That differs from having no
    // response values, which is how an unanswered request looks.
    ASSERT_TRUE(bare->responseValues().has_value());
    EXPECT_TRUE(bare->responseValues()->empty());

    auto cancelled = QMSSSHAuthenticationRequest::create("", "", prompts({{"Password:", false}}));
    scope.responder->onRequest = [](const appkit::ModalRequest &) -> std::optional<appkit::ModalAnswer> {
        return appkit::ModalAnswer{appkit::Response::AlertSecondButton, {}, {}};
    };
    controller->showSSHAuthenticationPrompt(cancelled);
    EXPECT_TRUE(cancelled->isCancelled());

    // A request cancelled before it is shown shows nothing.
    auto stale = QMSSSHAuthenticationRequest::create("", "", prompts({{"Password:", false}}));
    stale->cancel();
    // The request was cancelled before it is shown, so the number of modal requests seen must not
    // change.
    size_t seen = scope.responder->seen().size();
    controller->showSSHAuthenticationPrompt(stale);
    EXPECT_EQ(scope.responder->seen().size(), seen);
}

// The transport gives up while the alert is open: the alert closes and nothing is answered.
TEST_F(ControllerMenuTest, TransportTimeOutClosesTheOpenAlert) {
    auto request = QMSSSHAuthenticationRequest::create("", "server", "", prompts({{"Password:", false}}));
    // Both kinds are deferred so that the alert really runs a modal loop and stays open until the
    // controller closes it.
    scope.responder->deferKind(appkit::ModalKind::Alert);
    scope.responder->deferKind(appkit::ModalKind::ModalWindow);
    // The deadline is an absolute time on the manual clock. Advancing by 121 s passes the 120 s
    // limit, and a worker thread that starts late still finds the deadline behind it.
    const double deadline = foundation::Clock::current().uptime() + 120;
    std::thread worker([request, deadline] { request->waitForResponseUntil(deadline, [] { return false; }); });
    // Once the alert runs, 120 s pass on the manual clock: the worker's wait ends.
    foundation::DispatchQueue::main().async([this] { clock->advance(121); });
    controller->showSSHAuthenticationPrompt(request);
    // The worker marks the request as timed out, so it has to finish before the request is
    // examined.
    worker.join();
    EXPECT_TRUE(request->isCancelled());
    EXPECT_TRUE(request->isTimedOut());
    EXPECT_FALSE(request->responseValues().has_value());
    EXPECT_EQ(appkit::Application::shared().modalWindow(), nullptr);
}

// ---- Placement ------------------------------------------------------------------------------

TEST_F(ControllerMenuTest, PromptsCentreOnTheVisibleFrameWithoutAVisibleWindow) {
    appkit::Screen::resetScreens();
    auto screen = appkit::Screen::mainScreen();
    ASSERT_NE(screen, nullptr);
    auto visible = screen->visibleFrame();
    // Half the prompt's size is taken from the middle of the visible frame: 200 of the 400 width
    // and 100 of the 200 height.
    auto origin = controller->alertOrigin({400, 200}, nullptr);
    EXPECT_DOUBLE_EQ(origin.x, visible.midX() - 200);
    EXPECT_DOUBLE_EQ(origin.y, visible.midY() - 100);

    // Larger than the visible frame: it sticks to the upper and right edges.
    auto big = controller->alertOrigin({visible.width() + 100, visible.height() + 50}, nullptr);
    EXPECT_DOUBLE_EQ(big.x, visible.maxX() - (visible.width() + 100));
    EXPECT_DOUBLE_EQ(big.y, visible.maxY() - (visible.height() + 50));

    // With the main window visible, prompts centre on it.
    auto window = prefs->window();
    window->setFrame({100, 100, 600, 400});
    window->makeKeyAndOrderFront();
    auto onWindow = controller->alertOrigin({200, 100}, nullptr);
    // The window's middle is 100 + 300 = 400 across and 100 + 200 = 300 up. Less half of the 200
    // by 100 prompt, that gives an origin of 300, 250.
    EXPECT_DOUBLE_EQ(onWindow.x, 100 + 300 - 100);
    EXPECT_DOUBLE_EQ(onWindow.y, 100 + 200 - 50);
}

TEST_F(ControllerMenuTest, HostKeyPromptCentresOnTheConnectionsWindowOrElseOnTheScreen) {
    appkit::Screen::resetScreens();
    const auto visible = appkit::Screen::mainScreen()->visibleFrame();
    auto record = add("web", ConnectionTypeLocalForward);
    appkit::Rect shown;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        // Only a request that carries a window can report a position, so others are passed over
        // without an answer.
        if (!r.window) return std::nullopt;
        shown = r.window->frame();
        return appkit::ModalAnswer{appkit::Response::Cancel, {}, {}};
    };
    // Started from the status menu with no window open: the middle of the screen.
    EXPECT_EQ(hostKeyAnswer(*controller, record, "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", false), false);
    // An empty rectangle would mean that the prompt never reached the callback, and the position
    // checks would then compare nothing useful.
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_NEAR(shown.midX(), visible.midX(), 1);
    EXPECT_NEAR(shown.midY(), visible.midY(), 1);

    // Started from the connections window: over it, wherever it stands.
    auto window = prefs->window();
    // Placed away from the screen's middle: its own middle is 700 + 460 = 1160 across and 150 +
    // 383 = 533 up, so the two placements can be told apart.
    window->setFrame({700, 150, 920, 766});
    window->makeKeyAndOrderFront();
    // Cleared so that the frame from the first prompt cannot satisfy the checks for the second.
    shown = {};
    EXPECT_EQ(hostKeyAnswer(*controller, record, "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", true), false);
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_NEAR(shown.midX(), window->frame().midX(), 1);
    EXPECT_NEAR(shown.midY(), window->frame().midY(), 1);
}

// The first record gives its port and the second does not, so the prompt has to fill in 22. The
// IPv6 address is put in brackets, which keeps its own colons apart from the one before the port.
TEST_F(ControllerMenuTest, HostKeyPromptNamesTheHostAndItsEndpoint) {
    auto record = add("web", ConnectionTypeLocalForward, {{"sshServer", "db.example"}, {"sshPort", "2222"}});
    auto hop = add("bastion", ConnectionTypeHost, {{"sshServer", "fe80::1"}});
    std::vector<std::string> texts;
    scope.responder->onRequest = [&](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
        if (!r.window) return std::nullopt;
        // Walks the whole view tree and gathers the text of each text field, so the test does not
        // depend on how the prompt nests its views. It is a std::function because the lambda has
        // to call itself.
        std::function<void(const appkit::View &)> collect = [&](const appkit::View &view) {
            if (auto field = dynamic_cast<const appkit::TextField *>(&view)) texts.push_back(field->stringValue());
            for (const auto &sub : view.subviews()) collect(*sub);
        };
        collect(*r.window->contentView());
        return appkit::ModalAnswer{appkit::Response::Cancel, {}, {}};
    };
    auto shownWith = [&](const std::string &part) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string &t) { return t.find(part) != std::string::npos; });
    };
    EXPECT_EQ(hostKeyAnswer(*controller, record, "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", false), false);
    // The match lies within a single field, so the endpoint heading, the blank line and the start
    // of the explanation must be one text.
    EXPECT_TRUE(shownWith("web \u00b7 db.example:2222\n\nThe authenticity of this host cannot be confirmed."));
    EXPECT_TRUE(shownWith("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU"));
    texts.clear();
    // The two flags change the wording: the first selects the warning text in place of the one for
    // an unconfirmed host, the second adds the jump host prefix. Both prompts are cancelled and so
    // answer false.
    EXPECT_EQ(hostKeyAnswer(*controller, hop, "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU", true, true), false);
    EXPECT_TRUE(shownWith("Jump host: bastion \u00b7 [fe80::1]:22\n\nWarning: The host key fingerprint"));
}

// ---- Security-key touch ---------------------------------------------------------------------

TEST_F(ControllerMenuTest, TouchAlertOnePerSignerClosedWhenTheSignerStopsWaiting) {
    auto signer = QMSFIDO2Signer::create();
    auto window = prefs->window();
    window->makeKeyAndOrderFront();
    scope.responder->deferKind(appkit::ModalKind::Alert);  // the sheet stays until ended
    // Two notices in a row from the same signer must end in one alert, because the controller
    // keeps its alerts by signer.
    signer->setTouchWaiting(true);
    signer->setTouchWaiting(true);
    auto touchAlerts = [&] {
        const auto messages = alertMessages();
        return std::count(messages.begin(), messages.end(), "Touch your security key");
    };
    // The sheet asks the responder on a later turn than the second notice: once it has, both
    // notices were handled. (Generous limits: the first turns lay out the window.)
    ASSERT_TRUE(pump([&] { return touchAlerts() > 0; }, 30));
    auto alert = controller->fido2AlertForSigner(signer.get());
    ASSERT_NE(alert, nullptr);
    // With the main window visible, the alert is attached to it as a sheet instead of running on
    // its own.
    EXPECT_EQ(alert->window()->sheetParent(), window);
    EXPECT_EQ(touchAlerts(), 1);

    signer->setTouchWaiting(false);
    ASSERT_TRUE(pump([&] { return controller->fido2AlertForSigner(signer.get()) == nullptr; }, 30));
    // Gives late handlers of the closing sheet a chance to run. Closing it from the controller
    // must not be taken for a press of Cancel, which would cancel a signer that has just been
    // touched.
    pump();
    EXPECT_FALSE(signer->isCancelled());
    EXPECT_EQ(window->attachedSheet(), nullptr);
}

TEST_F(ControllerMenuTest, CancelInTheTouchAlertCancelsTheSigner) {
    auto signer = QMSFIDO2Signer::create();
    // The click is arranged beforehand, so the alert is answered as soon as it appears, with
    // nothing further to drive it.
    scope.responder->clickButton("Touch your security key", "Cancel");
    signer->setTouchWaiting(true);
    ASSERT_TRUE(pump([&] { return signer->isCancelled(); }));
    EXPECT_EQ(controller->fido2AlertForSigner(signer.get()), nullptr);
}

// ---- Notification delivery ------------------------------------------------------------------

TEST_F(ControllerMenuTest, NotificationsFollowTheSettingAndTheAuthorisation) {
    // Off: not even the settings are asked.
    controller->sendApplicationNotificationWithTitle("T", "B");
    pump();
    EXPECT_EQ(centre->settingsQueries(), 0);

    controller->appConfig()->setConfigForKey("useNotificationCenter", true);
    // An undetermined status makes the controller ask for authorisation, and the prepared answer
    // refuses it. The request is therefore counted once, yet nothing may be delivered.
    centre->setAuthorizationStatus(sys::NotificationAuthorizationStatus::NotDetermined);
    centre->setAuthorizationAnswer(false);
    controller->sendApplicationNotificationWithTitle("T", "B");
    ASSERT_TRUE(pump([&] { return centre->authorizationRequests() == 1 && centre->idle(); }));
    pump();
    EXPECT_TRUE(centre->delivered().empty());

    // Set back to undetermined so that the next send has to ask again, this time with consent.
    centre->setAuthorizationStatus(sys::NotificationAuthorizationStatus::NotDetermined);
    centre->setAuthorizationAnswer(true);
    // Title and body are the same on purpose. The notification centre replaces a delivered
    // notification when a new one has the same identifier, so each send needs its own.
    controller->sendApplicationNotificationWithTitle("T", "B");
    controller->sendApplicationNotificationWithTitle("T", "B");
    ASSERT_TRUE(pump([&] { return centre->delivered().size() == 2; }));
    EXPECT_NE(centre->delivered()[0].identifier, centre->delivered()[1].identifier);

    // Switched off while the settings query is on its way: nothing is delivered.
    centre->setBeforeAnswer([this] {
        foundation::DispatchQueue::main().sync([this] { controller->appConfig()->setConfigForKey("useNotificationCenter", false); });
    });
    controller->sendApplicationNotificationWithTitle("T", "late");
    ASSERT_TRUE(pump([&] { return centre->idle(); }));
    pump();
    // The two are those delivered earlier; the late one must not add to them.
    EXPECT_EQ(centre->delivered().size(), 2u);
    centre->setBeforeAnswer(nullptr);
}

TEST_F(ControllerMenuTest, InstalledUpdateIsAnnouncedOnceForTheRecordedBuild) {
    controller->appConfig()->setConfigForKey("useNotificationCenter", true);
    auto &defaults = foundation::UserDefaults::standard();
    // Without a build version there is nothing to compare with at the next launch, so no record is
    // written.
    controller->recordPendingApplicationUpdateWithBuildVersion("", "2.0");
    EXPECT_FALSE(defaults.object(QMSPendingUpdateBuildVersion).has_value());

    controller->recordPendingApplicationUpdateWithBuildVersion("200", "");
    // With no display version given, the build version takes its place.
    EXPECT_EQ(defaults.string(QMSPendingUpdateDisplayVersion), "200");
    controller->recordPendingApplicationUpdateWithBuildVersion("200", "2.0");
    // An empty bundle version cannot show whether the update was installed, so the record has to
    // stay for another attempt.
    controller->setBundleVersionProvider([] { return std::string(); });
    controller->notifyIfPendingApplicationUpdateCompleted();
    EXPECT_TRUE(defaults.object(QMSPendingUpdateBuildVersion).has_value());  // kept for a later launch

    controller->setBundleVersionProvider([] { return std::string("200"); });
    controller->notifyIfPendingApplicationUpdateCompleted();
    // The first call uses up the record, so this one finds nothing to announce. The pump after the
    // wait leaves time for a second notification to show up if one was sent.
    controller->notifyIfPendingApplicationUpdateCompleted();
    ASSERT_TRUE(pump([&] { return centre->delivered().size() == 1; }));
    pump();
    ASSERT_EQ(centre->delivered().size(), 1u);
    EXPECT_EQ(centre->delivered()[0].title, "Tallowgate");
    EXPECT_EQ(centre->delivered()[0].body, "Version 2.0 has been installed.");
    EXPECT_FALSE(defaults.object(QMSPendingUpdateDisplayVersion).has_value());

    // The running build is still 200 while the record says 300. The record is dropped without an
    // announcement, and the count of delivered notifications stays at one.
    controller->recordPendingApplicationUpdateWithBuildVersion("300", "3.0");
    controller->notifyIfPendingApplicationUpdateCompleted();  // another build: only cleared
    pump();
    EXPECT_EQ(centre->delivered().size(), 1u);
    EXPECT_FALSE(defaults.object(QMSPendingUpdateBuildVersion).has_value());
}

}  // namespace
