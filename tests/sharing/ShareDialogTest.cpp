// The share dialog headless: opening and consent, the background generation of the shown share
// with its stale-result guards, the copy buttons, and the modal session's ways to end.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "connections/QMSConnectionViewController.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Bitmap.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/Text.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "ShareDialogSupport.h"
#include "sharing/QMSConnectionPaneSharing.h"
#include "sharing/QMSShareHooks.h"
#include "sharing/QMSSharePacket.h"
#include "sharing/QMSSharePacketJSON.h"
#include "sharing/QMSShareQRCode.h"
#include "sharing/QMSShareQRToken.h"
#include "support/GoldenImage.h"

using namespace appkit;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

using sharingtest::lines;
using sharingtest::toastText;

namespace {

// Adds to the shared bench a way to park the background work in a known place, so a test can
// change the dialog while a generation is surely still running.
class ShareDialogTest : public sharingtest::ShareDialogTestBase {
protected:
    // Holds the first generation's work until released (later ones run freely).
    struct Latch {
        // Must stand before released, whose initializer takes its future from this promise;
        // members are initialized in the order they are declared. A promise can be fulfilled once,
        // so each hold needs a Latch of its own.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // Atomic because the hook counts on the worker's thread while the test polls the value
        // from the main thread.
        std::atomic<int> started{0};
    };
    // Installs a hook that runs as each generation's work starts. The lambda shares ownership of
    // the latch, so it outlives the test body if the hook is still set. Release the latch before
    // the test ends: TearDown waits for the work queue to finish, and a held operation can't.
    void holdFirstGeneration(const std::shared_ptr<Latch> &latch) {
        actions_->setGenerationWillStart([latch] {
            // The increment yields the old count: the first start sees 0 and waits, the next sees
            // 1 and passes straight through.
            if (latch->started++ == 0) latch->released.wait();
        });
    }
};

}  // namespace

// Opening: the consent box over the code, everything but the checkbox and "Close" disabled, and
// nothing generated until consent.
TEST_F(ShareDialogTest, OpeningShowsTheConsentBoxAndDisablesEverythingButConsentAndClose) {
    // makeShareDialog builds the window without starting a modal session, so the checks can follow
    // in the test body. The modal path is contextGenerateShare, tested further down.
    auto panel = actions_->makeShareDialog(payloadOf(addSOCKS("Office")));
    EXPECT_EQ(panel->title(), "Generate SOCKS Proxy Share QR Code");
    EXPECT_EQ(panel->contentView()->frame().size, (Size{560, 696}));
    EXPECT_FALSE(actions_->shareConsentOverlay()->isHidden());
    EXPECT_TRUE(actions_->shareQRCodeView()->isHidden());
    EXPECT_TRUE(actions_->shareURLCaption()->isHidden());
    EXPECT_TRUE(actions_->shareValidityCaption()->isHidden());
    for (const char *action : {"regenerateShare:", "randomizeShareCode:", "copyCurrentShareQRCode:", "copyCurrentShareInformation:"})
        EXPECT_FALSE(button(action)->isEnabled()) << action;
    // Leaving must be possible without consenting, so this button is the exception among the five.
    EXPECT_TRUE(button("closeShareDialog:")->isEnabled());
    EXPECT_TRUE(actions_->shareConsentButton()->isEnabled());
    EXPECT_FALSE(actions_->shareHoursField()->isEnabled());
    EXPECT_FALSE(actions_->shareHoursStepper()->isEnabled());
    EXPECT_FALSE(actions_->shareCodeField()->isEnabled());
    EXPECT_EQ(actions_->shareHoursField()->integerValue(), 1);
    EXPECT_EQ(actions_->shareCodeField()->stringValue(), "");
    // The queue is made only when a generation needs it, which is why TearDown and drainGeneration
    // test it for null before waiting on it.
    EXPECT_FALSE(actions_->shareWorkQueue()) << "no generation without consent";
    // The rows are centred on their buttons' middle lines.
    EXPECT_DOUBLE_EQ(actions_->shareHoursField()->frame().midY(), button("regenerateShare:")->frame().midY());
    EXPECT_DOUBLE_EQ(actions_->shareCodeField()->frame().midY(), button("randomizeShareCode:")->frame().midY());
}

// Texts of longer languages shrink: the consent text in steps of 0.5 down to 11 points, the
// password label to 11 points.
TEST(ShareDialogTextSizeTest, LongerTextsShrinkWithinTheirLimits) {
    const std::string english = kQMSShareConsentText;
    EXPECT_EQ(QMSShareConsentTextSize(english), 13);
    // A third more text has to land between the limits: smaller than the full 13, but not
    // necessarily at the floor of 11.
    const double longer = QMSShareConsentTextSize(english + "\n" + english.substr(0, english.size() / 3));
    EXPECT_LT(longer, 13);
    EXPECT_GE(longer, 11);
    // Twice a multiple of 0.5 is a whole number: 12.5 gives 25 and passes, 12.3 would give 24.6
    // and fail. Such halves are exact in binary, so comparing the doubles for equality is sound
    // here.
    EXPECT_EQ(longer * 2, std::floor(longer * 2)) << "steps of 0.5";
    EXPECT_EQ(QMSShareConsentTextSize(english + "\n" + english + "\n" + english), 11) << "never below 11";
    EXPECT_EQ(QMSSharePasswordLabelSize("Share password"), 12);
    EXPECT_EQ(QMSSharePasswordLabelSize("Freigabe-Passwort des Empfängers"), 11);
}

// Consent draws a password and a one-hour share whose code reads back as the token and whose
// packet opens with the password to the payload's ShareJSON; withdrawing clears it; consent
// again draws a new password.
TEST_F(ShareDialogTest, ConsentGeneratesAOneHourShareThatOpensWithItsPassword) {
    // Kept in a variable because the same payload later yields the expected JSON that the opened
    // packet is compared with.
    const Dictionary payload = payloadOf(addSOCKS("Office"));
    auto panel = actions_->makeShareDialog(payload);
    giveConsent();
    // The password is drawn during the click itself, before any background work is done, so it can
    // be read at once.
    const std::string password = actions_->shareCode();
    EXPECT_TRUE(QMSShareNontrivialCode(password)) << password;
    EXPECT_EQ(actions_->shareCodeField()->stringValue(), password);
    // These checks come before waitForShare pumps the run loop. The result reaches the dialog
    // through the main thread, so the dialog is still in its generating state: code area visible,
    // progress running, copying disabled.
    EXPECT_TRUE(actions_->isShareGenerating());
    EXPECT_TRUE(actions_->shareProgressIndicator()->isAnimating());
    EXPECT_TRUE(actions_->shareConsentOverlay()->isHidden());
    EXPECT_FALSE(actions_->shareQRCodeView()->isHidden());
    EXPECT_TRUE(button("regenerateShare:")->isEnabled());
    EXPECT_FALSE(button("copyCurrentShareQRCode:")->isEnabled()) << "nothing to copy while generating";
    ASSERT_TRUE(waitForShare());

    EXPECT_FALSE(actions_->shareProgressIndicator()->isAnimating());
    EXPECT_TRUE(button("copyCurrentShareQRCode:")->isEnabled());
    EXPECT_TRUE(button("copyCurrentShareInformation:")->isEnabled());
    EXPECT_EQ(actions_->shareValidityHours(), 1);
    ASSERT_TRUE(actions_->shareExpirationDate());
    // Exact equality works because the clock is fixed: 1700000000 + 3600 = 1700003600, which is
    // 23:13:20 UTC, the time the texts below show.
    EXPECT_EQ(actions_->shareExpirationDate()->secondsSince1970, sharingtest::kShareTestNow + 3600);
    auto code = Bitmap::fromPNG(actions_->shareQRCodePNG());
    ASSERT_TRUE(code);
    // Compares the drawn picture with the token, so a code rendered from a stale or different
    // token fails even when the token itself is right.
    EXPECT_TRUE(QMSShareQRCodeMatches(&*code, actions_->shareQRToken()));
    // The token is a fixed prefix followed by the packet in Base64; only the part after the prefix
    // can be decoded.
    auto packet = QMSShareDecodeBase64(actions_->shareQRToken().substr(std::string(kQMSShareTokenPrefix).size()));
    ASSERT_TRUE(packet);
    auto json = QMSShareJSONFromPacket(*packet, password);
    ASSERT_TRUE(json);
    // The JSON text takes its creation time in milliseconds, the bench clock is in seconds:
    // 1700000000 * 1000 = 1700000000000, too large for 32 bits, hence the 64-bit cast.
    auto expected = QMSShareJSONText(payload, std::int64_t(sharingtest::kShareTestNow * 1000), 1, QMSShareStandardPayloadHooks());
    ASSERT_TRUE(expected);
    EXPECT_EQ(std::string(json->begin(), json->end()), *expected);
    EXPECT_FALSE(QMSShareJSONFromPacket(*packet, "000000")) << "the wrong password opens nothing";

    // The information text: product, created, password, validity; the caption under the code.
    auto info = lines(actions_->shareCreatedField()->string());
    // Fatal on purpose: the checks below index all four lines and would read past the end of a
    // shorter text.
    ASSERT_EQ(info.size(), 4u) << actions_->shareCreatedField()->string();
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the line open.
    EXPECT_EQ(info[0].rfind("Tallowgate", 0), 0u) << info[0];
    // 22:13:20 UTC in twelve-hour form. It holds on machines in other zones because configure sets
    // the component to UTC. The character before PM is a narrow no-break space, not a plain one.
    EXPECT_EQ(info[1], "Created: 11/14/23, 10:13:20\u202fPM");
    EXPECT_EQ(info[2], "Share password: " + password);
    EXPECT_EQ(info[3], "Valid for 1 hour, until 2023-11-14 23:13:20 UTC+00:00");
    EXPECT_EQ(actions_->shareValidityCaption()->stringValue(), "Valid until 2023-11-14 23:13:20 UTC+00:00");

    // Withdrawing has to wipe the password and everything made with it: token, text, expiry,
    // picture and PNG. A leftover in one of them would still give away a share the user no longer
    // agrees to.
    giveConsent(false);
    EXPECT_FALSE(actions_->isShareAcknowledged());
    EXPECT_FALSE(actions_->shareConsentOverlay()->isHidden());
    EXPECT_TRUE(actions_->shareCode().empty());
    EXPECT_TRUE(actions_->shareQRToken().empty());
    EXPECT_TRUE(actions_->shareText().empty());
    EXPECT_FALSE(actions_->shareExpirationDate());
    EXPECT_FALSE(actions_->shareQRCodeView()->image());
    EXPECT_EQ(actions_->shareCreatedField()->string(), "");
    EXPECT_EQ(actions_->shareCodeField()->stringValue(), "");
    EXPECT_EQ(actions_->shareValidityCaption()->stringValue(), "");
    EXPECT_TRUE(actions_->shareQRCodePNG().empty());
    EXPECT_FALSE(button("copyCurrentShareQRCode:")->isEnabled());
    EXPECT_FALSE(actions_->shareHoursField()->isEnabled());

    giveConsent();
    EXPECT_TRUE(QMSShareNontrivialCode(actions_->shareCode()));
    // The bench's random source is repeatable but keeps its state between draws, so a second draw
    // goes on in the sequence instead of starting it again. Equal passwords would mean the old one
    // was reused.
    EXPECT_NE(actions_->shareCode(), password) << "consent again draws a new password";
    ASSERT_TRUE(waitForShare());
}

// Hours outside 1..99 beep and show the stepper's value again; the stepper's value goes into
// the field; a new value generates again with the same password.
TEST_F(ShareDialogTest, HoursStayWithinOneToNinetyNine) {
    auto panel = actions_->makeShareDialog(payloadOf(addSOCKS("Office")));
    giveConsent();
    ASSERT_TRUE(waitForShare());
    const std::string password = actions_->shareCode();
    // Remembered so the loop below can show that a refused value neither clears nor replaces the
    // share on display.
    const std::string token = actions_->shareQRToken();
    auto field = actions_->shareHoursField();
    auto stepper = actions_->shareHoursStepper();
    auto &application = Application::shared();
    // The nearest values outside each end of the range.
    for (const char *bad : {"0", "100"}) {
        // The count belongs to the shared application and may not start at zero, so only the
        // difference is checked.
        const int beeps = application.beepCount();
        field->setStringValue(bad);
        // Setting the string only changes the text; sending the action is what makes the dialog
        // read and judge it.
        field->sendAction();
        EXPECT_EQ(application.beepCount(), beeps + 1) << bad;
        // The stepper still holds the last accepted value, 1, and the field falls back to it.
        EXPECT_EQ(field->integerValue(), 1) << bad;
        EXPECT_EQ(actions_->shareQRToken(), token) << "the shown share stays";
    }
    ASSERT_TRUE(stepper->stepUp());
    EXPECT_EQ(field->integerValue(), 2);
    EXPECT_TRUE(actions_->isShareGenerating());
    ASSERT_TRUE(waitForShare());
    EXPECT_EQ(actions_->shareValidityHours(), 2);
    EXPECT_EQ(actions_->shareCode(), password);
    // Two hours after 22:13:20 passes midnight, so the date moves on to the 15th. The prefix test
    // leaves out the zone at the end of the line.
    EXPECT_EQ(lines(actions_->shareCreatedField()->string())[3].rfind("Valid for 2 hours, until 2023-11-15 00:13:20", 0), 0u);

    // The largest accepted value, this time travelling the other way, from the field into the
    // stepper.
    field->setIntegerValue(99);
    field->sendAction();
    EXPECT_EQ(stepper->integerValue(), 99);
    ASSERT_TRUE(waitForShare());
    EXPECT_EQ(actions_->shareValidityHours(), 99);

    // "Random password" draws another password and generates with it.
    appkit_test::click(*button("randomizeShareCode:"));
    EXPECT_NE(actions_->shareCode(), password);
    EXPECT_EQ(actions_->shareCodeField()->stringValue(), actions_->shareCode());
    EXPECT_TRUE(actions_->isShareGenerating());
    ASSERT_TRUE(waitForShare());
    // A new password must not reset the hours chosen before it.
    EXPECT_EQ(actions_->shareValidityHours(), 99);
}

// Only the latest generation shows: two quick changes while the first is held show the second
// change's share; "Regenerate" always makes a new share; withdrawing consent drops a running
// generation's result.
TEST_F(ShareDialogTest, OnlyTheLatestGenerationIsShown) {
    auto panel = actions_->makeShareDialog(payloadOf(addSOCKS("Office")));
    auto latch = std::make_shared<Latch>();
    holdFirstGeneration(latch);
    giveConsent();
    // Waits until the worker is inside the hook. Were the hours changed earlier, the first work
    // could be cancelled before it started, and the count of starts checked below would no longer
    // be fixed.
    ASSERT_TRUE(appkit_test::pump([&] { return latch->started == 1; }, 10));
    auto field = actions_->shareHoursField();
    // Both changes arrive while the held work occupies the queue. The 2-hour work is still waiting
    // when the 3-hour change cancels it, so the hook starts twice: for the first share and for the
    // 3-hour one.
    for (long hours : {2, 3}) {
        field->setIntegerValue(hours);
        field->sendAction();
    }
    latch->release.set_value();
    ASSERT_TRUE(waitForShare());
    EXPECT_EQ(actions_->shareValidityHours(), 3);
    EXPECT_EQ(actions_->shareExpirationDate()->secondsSince1970, sharingtest::kShareTestNow + 3 * 3600);
    // Lets the remaining work end and deliver its results, so an outdated share that still got
    // through would show up in the checks after it.
    drainGeneration();
    EXPECT_EQ(latch->started, 2) << "the second change's work was cancelled before it started";
    EXPECT_EQ(actions_->shareValidityHours(), 3);

    const std::string text = actions_->shareText(), token = actions_->shareQRToken(), password = actions_->shareCode();
    // Called from code without a sender, it generates only if hours or password differ from the
    // shown share. The button click below makes a new share although nothing changed.
    actions_->regenerateShare(nullptr);
    EXPECT_FALSE(actions_->isShareGenerating()) << "nothing changed: no new generation from code";
    appkit_test::click(*button("regenerateShare:"));
    ASSERT_TRUE(waitForShare());
    // Clock, hours, payload and password are the same as before, so the difference comes from the
    // random bytes, which the bench varies with every call.
    EXPECT_NE(actions_->shareText(), text);
    EXPECT_NE(actions_->shareQRToken(), token);
    EXPECT_EQ(actions_->shareCode(), password);

    // The first latch is already released and counted up, so it would hold nothing; a new one
    // starts again from 0 and replaces the earlier hook.
    auto held = std::make_shared<Latch>();
    holdFirstGeneration(held);
    appkit_test::click(*button("regenerateShare:"));
    ASSERT_TRUE(appkit_test::pump([&] { return held->started == 1; }, 10));
    // Consent goes while the worker is blocked in the middle of its job, so cancelling can't keep
    // that job from ending. What must be stopped is its result.
    giveConsent(false);
    held->release.set_value();
    // Gives the released work every chance to put its share on the dialog; checking without this
    // would pass before a late result could arrive.
    drainGeneration();
    EXPECT_FALSE(actions_->shareQRCodeView()->image());
    EXPECT_TRUE(actions_->shareQRToken().empty());
}

// The pane's teardown cancels the running generation through its share service.
TEST_F(ShareDialogTest, PaneTeardownCancelsARunningGeneration) {
    // This test works on the component that QMSInstallSharing attaches to a real pane, not on
    // actions_. The fixture helpers giveConsent, holdFirstGeneration and drainGeneration act on
    // actions_, so their steps are written out here.
    auto record = addSOCKS("Office");
    auto pane = QMSConnectionViewController::make();
    pane->setRootContents(pane_->root);
    ASSERT_TRUE(pane->view());
    auto actions = QMSInstallSharing(*pane);
    ASSERT_TRUE(dynamic_cast<QMSConnectionShareService *>(pane->sharing.get()));
    // The installed component starts without the bench's clock, random sources, icon folder and
    // zone; SetUp gave those only to actions_.
    configure(*actions);
    auto panel = actions->makeShareDialog(*actions->sharePayloadForConnection(record));
    auto latch = std::make_shared<Latch>();
    actions->setGenerationWillStart([latch] {
        if (latch->started++ == 0) latch->released.wait();
    });
    appkit_test::click(*actions->shareConsentButton());
    ASSERT_TRUE(appkit_test::pump([&] { return latch->started == 1; }, 10));
    ASSERT_TRUE(actions->shareGenerationOperation());
    // Takes a copy of the operation's handle before teardown. The component drops its own, as
    // checked below, and the copy is then the only way left to ask whether the work was cancelled.
    auto operation = *actions->shareGenerationOperation();
    // Runs while the worker is still waiting on the latch, so the component has to report itself
    // idle without waiting for the work to end.
    pane->teardown();
    EXPECT_TRUE(operation.isCancelled());
    EXPECT_FALSE(actions->isShareGenerating());
    EXPECT_FALSE(actions->shareGenerationOperation());
    latch->release.set_value();
    // The fixture's TearDown waits only for the queue of actions_, so this queue has to be emptied
    // here.
    actions->shareWorkQueue()->waitUntilAllOperationsAreFinished();
    // The condition is never true, so this simply runs the main loop for 0.05 seconds, enough for
    // a late result to be delivered before the image is checked.
    appkit_test::pump([] { return false; }, 0.05);
    EXPECT_FALSE(actions->shareQRCodeView()->image());

    // The pane's actions reach the component; the context menu item opens the dialog.
    EXPECT_TRUE(pane->respondsToAction("contextGenerateShare:"));
    EXPECT_TRUE(pane->respondsToAction("copyCurrentShareInformation:"));
    auto menu = Menu::make();
    // With false as the third argument the items are added but disabled; menuItemFor passes true.
    pane->sharing->addShareActionsForConnection(record, *menu, false);
    // Beside it the quick share, which the pane also answers.
    ASSERT_EQ(menu->items().size(), 2u);
    EXPECT_EQ(menu->items()[0]->title(), "Generate Share QR Code");
    EXPECT_EQ(menu->items()[0]->action().name, "contextGenerateShare:");
    EXPECT_EQ(menu->items()[1]->title(), "Copy One-Hour Share");
    EXPECT_EQ(menu->items()[1]->action().name, "contextQuickGenerateShare:");
    EXPECT_TRUE(pane->respondsToAction("contextQuickGenerateShare:"));
    for (const auto &item : menu->items()) {
        // The items aim at the pane, not at the component, so the pane has to answer both actions,
        // as the respondsToAction checks confirm.
        EXPECT_EQ(item->target(), pane);
        EXPECT_FALSE(item->isEnabled());
    }
}

// The details' Actions menus of a connection and of a host offer the quick share too: picking it
// puts that item's one-hour share on the clipboard.
TEST_F(ShareDialogTest, TheDetailsActionsMenuCopiesAOneHourShare) {
    auto socks = addSOCKS("Office");
    auto host = QMSConnection::initWithName("Bastion", ConnectionTypeHost,
                                            Dictionary{{ConnectionConfigKey::sshServer, Value("bastion.example")},
                                                       {ConnectionConfigKey::sshPort, Value("22")},
                                                       {ConnectionConfigKey::sshUsername, Value("dana")}});
    // addSOCKS adds its own container when there is none; the host is built by hand, so its
    // container is added here first.
    pane_->root->addContainerForConnectionType(ConnectionTypeHost);
    pane_->root->addRootConnection(host);
    auto pane = QMSConnectionViewController::make();
    pane->setRootContents(pane_->root);
    // The toast is looked up in a window's content view, so the pane needs a window that holds its
    // view.
    auto window = Window::make({0, 0, 1000, 700});
    pane->setPrefsWindow(window);
    window->setContentView(pane->view());
    window->makeKeyAndOrderFront();
    auto actions = QMSInstallSharing(*pane);
    configure(*actions);
    auto board = Pasteboard::general();
    // Each item is paired with the words its toast begins with.
    for (const auto &[item, kind] : {std::pair{socks, "SOCKS Proxy"}, std::pair{host, "Host"}}) {
        SCOPED_TRACE(item->name());
        // Without this the second round could pass on the share the first one left behind.
        board->clearContents();
        pane->selectConnection(item);
        std::shared_ptr<PopUpButton> button;
        // A depth-first search for the view by identifier. It is a std::function because the
        // lambda calls itself by name. It runs anew for each selection, with button starting out
        // null, so an earlier item's menu can't be taken for this one's.
        std::function<void(const std::shared_ptr<View> &)> search = [&](const std::shared_ptr<View> &view) {
            if (view->identifier() == "detailActionsButton") button = std::dynamic_pointer_cast<PopUpButton>(view);
            for (const auto &child : view->subviews()) search(child);
        };
        search(pane->detailContainer);
        ASSERT_TRUE(button);
        auto quick = button->itemWithTitle("Copy One-Hour Share");
        ASSERT_TRUE(quick);
        EXPECT_TRUE(quick->isEnabled());
        // The checks follow without pumping, and no consent is given: the share must be on the
        // clipboard by the time the action returns.
        quick->performAction();
        EXPECT_EQ(toastText(window), std::string(kind) + " share copied to clipboard.");
        ASSERT_TRUE(board->stringForType());
        // One line fewer than the four that the dialog's copy button gives.
        EXPECT_EQ(lines(*board->stringForType()).size(), 3u) << *board->stringForType();
        EXPECT_TRUE(board->dataForType(kPasteboardTypePNG));
    }
    pane->teardown();
}

// A bundle too large for one QR code: the capacity toast on the dialog and no image.
TEST_F(ShareDialogTest, AShareBeyondOneQRCodeGivesTheCapacityToast) {
    // The SOCKS connection provides a proxy server that 60 rules with random target hosts use.
    auto record = addSOCKS("Office");
    // The proxy server below names this UUID as its source, which ties the rules to the connection
    // being shared.
    const std::string uuid = record->storedConfigForKey(ConnectionConfigKey::UUID).stringValue();
    foundation::Array rules;
    // A fixed seed yields the same hosts, and so the same bundle, on every run.
    std::uint32_t state = 12345;
    auto randomHost = [&] {
        std::string host;
        for (int k = 0; k < 16; ++k) {
            state = state * 1103515245u + 12345u;
            // Uses the upper bits, since the low bits of such a generator repeat in short cycles.
            // The remainder by 36 picks one of the 26 letters and 10 digits.
            host += "abcdefghijklmnopqrstuvwxyz0123456789"[(state >> 16) % 36];
        }
        // 16 random characters and the 8 of the suffix make 24. With two hosts in each of 60 rules
        // that is 2880 characters of host names, before the other fields are counted.
        return host + ".example";
    };
    for (int i = 0; i < 60; ++i)
        rules.emplace_back(Dictionary{{"id", Value("r" + std::to_string(i))}, {"name", Value("rule " + std::to_string(i))},
                                      {"enabled", Value(true)}, {"action", Value("PROXY")}, {"proxyID", Value("p1")},
                                      {"applications", Value(foundation::Array{Value("*")})},
                                      {"targetHosts", Value(foundation::Array{Value(randomHost()), Value(randomHost())})},
                                      {"targetPorts", Value(foundation::Array{})}});
    Dictionary document = QMSProxyConfiguration::emptyConfiguration();
    // The id matches the proxyID of every rule above, and sourceUUID leads on to the connection.
    // With either link broken the rules would have no tie to the record, and the bundle could stay
    // small enough for one code.
    document.set("proxies", Value(foundation::Array{Value(Dictionary{
                                {"id", Value("p1")}, {"name", Value("Office server")}, {"type", Value("SOCKS5")},
                                {"host", Value("127.0.0.1")}, {"port", Value(1080)}, {"authEnabled", Value(false)},
                                {"ready", Value(true)}, {"autoConnect", Value(false)}, {"sourceUUID", Value(uuid)}})}));
    document.set("rules", Value(std::move(rules)));
    // Has to come before payloadOf: that call is given only the record, so the rules can reach the
    // payload only through the saved configuration.
    ASSERT_TRUE(QMSProxyConfiguration::save(document).ok());
    auto panel = actions_->makeShareDialog(payloadOf(record));
    panel->orderFront();
    giveConsent();
    // waitForShare would run into its time limit here, because it also waits for an image, and
    // this share never gets one.
    ASSERT_TRUE(appkit_test::pump([&] { return !actions_->isShareGenerating(); }, 60));
    EXPECT_EQ(toastText(panel), kQMSShareCapacityMessage);
    EXPECT_FALSE(actions_->shareQRCodeView()->image());
    EXPECT_TRUE(actions_->shareQRToken().empty());
    EXPECT_FALSE(button("copyCurrentShareQRCode:")->isEnabled());
}

// "Copy QR Code" copies PNG and TIFF of the captioned code; "Copy Share Text" the four lines;
// a trivial password beeps and copies nothing; a refused type leaves the clipboard.
TEST_F(ShareDialogTest, CopyButtonsPutTheShownShareOnTheClipboard) {
    auto panel = actions_->makeShareDialog(payloadOf(addSOCKS("Office")));
    panel->orderFront();
    giveConsent();
    ASSERT_TRUE(waitForShare());
    auto board = Pasteboard::general();

    appkit_test::click(*button("copyCurrentShareQRCode:"));
    ASSERT_EQ(board->pasteboardItems().size(), 1u);
    // A single item carries both forms, PNG first, so the receiving program can choose between
    // them.
    EXPECT_EQ(board->pasteboardItems()[0].types(), (std::vector<std::string>{kPasteboardTypePNG, kPasteboardTypeTIFF}));
    auto copied = Bitmap::fromPNG(*board->dataForType(kPasteboardTypePNG));
    ASSERT_TRUE(copied);
    const Size shown = actions_->shareQRCodeView()->image()->size();
    // The copy is as wide as the code on display and taller, which shows that the caption was
    // added below and the code not rescaled.
    EXPECT_EQ(copied->width(), int(shown.width));
    EXPECT_GT(copied->height(), int(shown.height)) << "the validity caption lies under the code";
    EXPECT_FALSE(board->dataForType(kPasteboardTypeTIFF)->empty());
    EXPECT_EQ(toastText(panel), "Copy complete");

    appkit_test::click(*button("copyCurrentShareInformation:"));
    // stringForType gives an optional, so an empty clipboard compares unequal here and fails the
    // check.
    EXPECT_EQ(board->stringForType(), actions_->shareCreatedField()->string());
    EXPECT_EQ(lines(*board->stringForType()).size(), 4u);

    board->clearContents();
    // Known text to recognize afterwards. A copy that cleared the clipboard before its item was
    // complete would lose it when TIFF is refused.
    board->setString("kept");
    PasteboardItem::refuseTypeForTesting(kPasteboardTypeTIFF);
    appkit_test::click(*button("copyCurrentShareQRCode:"));
    EXPECT_EQ(board->stringForType(), "kept");
    EXPECT_EQ(toastText(panel), kQMSShareCopyFailedMessage);
    // The refusal is global to PasteboardItem and would last through the following steps, so it is
    // lifted as soon as it has served.
    PasteboardItem::refuseTypeForTesting({});

    const int beeps = Application::shared().beepCount();
    // Sets the password directly, because the random draw yields only nontrivial ones and could
    // not lead to this case.
    actions_->setShareCode("123456");
    appkit_test::click(*button("copyCurrentShareInformation:"));
    EXPECT_EQ(Application::shared().beepCount(), beeps + 1);
    EXPECT_EQ(board->stringForType(), "kept");
}

// The modal session: Escape, the close box and "Close" end it like each other, clear the state,
// and the next opening starts over. An item without a payload gets the alert instead.
TEST_F(ShareDialogTest, TheModalSessionEndsByEscapeCloseBoxOrClose) {
    auto record = addSOCKS("Office");
    // Leaves the modal window to this test, so the session stays open until the block queued below
    // ends it.
    scope_->responder->deferKind(ModalKind::ModalWindow);
    auto &application = Application::shared();
    int ended = 0;
    for (int way = 0; way < 3; ++way) {
        // Stays empty if the queued block never runs. Comparing it with true then fails, where a
        // plain bool might hide that.
        std::optional<bool> freshOpening;
        // Queued before the dialog opens, because contextGenerateShare doesn't return until the
        // session is over; the block runs from inside the session's loop. Capturing by reference
        // works for the same reason: the locals of this round are still alive.
        foundation::DispatchQueue::main().async([&] {
            auto panel = actions_->shareDialogWindow();
            ASSERT_TRUE(panel);
            EXPECT_EQ(application.modalWindow(), panel);
            freshOpening = !actions_->isShareAcknowledged() && !actions_->shareConsentButton()->isOn() &&
                           actions_->shareHoursField()->integerValue() == 1 && actions_->shareCodeField()->stringValue().empty();
            // Consenting first means each way of closing meets a generation just started, so the
            // idle check after the session shows that closing cancelled it.
            giveConsent();
            if (way == 0) appkit_test::pressEscape(panel);
            if (way == 1) panel->performClose();
            if (way == 2) appkit_test::click(*button("closeShareDialog:"));
        });
        actions_->contextGenerateShare(menuItemFor(record).get());
        ++ended;
        EXPECT_EQ(freshOpening, true) << way;
        EXPECT_EQ(application.modalRunCount(), 0u);
        EXPECT_FALSE(actions_->shareDialogWindow()) << way;
        EXPECT_FALSE(actions_->isShareAcknowledged());
        EXPECT_FALSE(actions_->sharePayload());
        EXPECT_TRUE(actions_->shareCode().empty());
        // 0 is the closed state; an open dialog starts at 1 hour.
        EXPECT_EQ(actions_->shareValidityHours(), 0);
        EXPECT_FALSE(actions_->isShareGenerating()) << "closing cancels the generation";
    }
    EXPECT_EQ(ended, 3);

    // A proxy server with a missing SSH source: the alert with the problem text, no dialog.
    std::string informative;
    // Records the text of the request as it comes in and gives no answer of its own.
    scope_->responder->onRequest = [&](const ModalRequest &request) -> std::optional<ModalAnswer> {
        informative = request.informativeText;
        return std::nullopt;
    };
    auto item = MenuItem::make("Generate Share QR Code", Action("contextGenerateShare:"));
    // A string in place of a connection is taken as a proxy server's id. This test saves no
    // proxies, so no payload can be found for it.
    item->setRepresentedObject(std::string("no-such-proxy"));
    actions_->contextGenerateShare(item.get());
    ASSERT_FALSE(scope_->responder->seen().empty());
    EXPECT_EQ(scope_->responder->seen().back().message, "Unable to generate share");
    EXPECT_EQ(informative, "Check the connection address and ports, then try again.");
}

// The dialog awaiting consent and after consent with a fixed share, drawn.
TEST_F(ShareDialogTest, GoldenDialogAfterConsent) {
    // The drawing can be compared with a stored image because what goes into it is fixed: clock,
    // random bytes, password sequence, icon and time zone.
    auto panel = actions_->makeShareDialog(payloadOf(addSOCKS("Office")));
    // A fatal failure inside a helper ends only the helper. The wrapper ends the test as well, so
    // a bad first picture isn't followed by the consent steps.
    ASSERT_NO_FATAL_FAILURE(
        appkit_test::expectWindowMatchesGolden(*panel, std::string(SHARING_GOLDEN_DIR) + "/share_dialog_awaiting_consent.png"));
    giveConsent();
    ASSERT_TRUE(waitForShare());
    appkit_test::expectWindowMatchesGolden(*panel, std::string(SHARING_GOLDEN_DIR) + "/share_dialog_consented.png");
}
