// Host presets in the editor: the picker's items, linking (the preset's values shown in locked
// fields, the connection's own kept and stored), unlinking, overrides, the copy of a system ssh
// host, and the custom options' notice and resize handle.

#include "EditorFixture.h"

#include "editing/QMSEditorLayoutViews.h"
#include "model/QMSKeychain.h"
#include "platform/appkit/Application.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;
namespace Keys = ConnectionConfigKey;

namespace {

// The presets are members, so each test starts with its own pair, created before the test body
// runs. Loading a connection is left to the test, as several start from a different one.
class HostPresetTest : public editortest::EditorFixture<QMSLocalForwardWindowController> {
public:
    // The password is put in the keychain under the preset's UUID and not among its values, so
    // linking has to fetch it by that identifier. The UUID is set last and replaces one passed in.
    // An empty password writes no entry at all.
    QMSConnection::Pointer makePreset(const std::string &name, Dictionary values, const std::string &password = {}) {
        const std::string uuid = "PRESET-" + name;
        values.set(Keys::UUID, uuid);
        auto preset = QMSConnection::initWithName(name, ConnectionTypeHost, values);
        if (!password.empty()) QMSKeychain::setConnectionPassword(password, uuid, ConnectionSecretKind::ssh);
        return preset;
    }
    // A stored connection with its own SSH values, loaded into the editor.
    void loadOwnConnection() {
        // Server, port, user, identity file and compression all differ from preset A's, so a value
        // that leaks from the preset into the connection, or the other way, shows up in a
        // comparison.
        auto own = addConnection("Own", Dictionary{{Keys::sshServer, std::string("own.example.org")},
                                                   {Keys::sshPort, std::string("2200")},
                                                   {Keys::sshUsername, std::string("owner")},
                                                   {Keys::useCustomIdentity, 1},
                                                   {Keys::sshIdentityFile, std::string("/keys/own")},
                                                   {Keys::compressData, 1}});
        editor->initWithConnection(own);
    }
    QMSConnection::Pointer presetA = makePreset("A", {{Keys::sshServer, std::string("a.example.org")},
                                                      {Keys::sshPort, std::string("22")},
                                                      {Keys::sshUsername, std::string("alice")},
                                                      {Keys::useCustomIdentity, 1},
                                                      {Keys::sshIdentityFile, std::string("/keys/a")},
                                                      {Keys::compressData, 0}},
                                                 "secret-a");
    // B has no port, identity or password. Linking to it after A shows whether something of A's is
    // left behind in the fields.
    QMSConnection::Pointer presetB = makePreset("B", {{Keys::sshServer, std::string("b.example.org")}, {Keys::sshUsername, std::string("bob")}});
};

TEST_F(HostPresetTest, ThePickerListsFoldersAndHostsIndented) {
    auto folder = QMSConnection::initWithName("Folder", ConnectionTypeContainer, Dictionary{});
    // Folders nested 17 deep: the innermost host stays at indentation 15.
    auto deepest = makePreset("Deep", {});
    // The chain is built from the inside out: F0 holds "Deep" and F16 ends up outermost. Under
    // "Folder", at level 1, F16 is at level 2 and F0 at 18, so "Deep" would be at 19 and is held
    // at 15.
    QMSConnection::Pointer inner = deepest;
    for (int i = 0; i < 17; ++i) {
        auto f = QMSConnection::initWithName("F" + std::to_string(i), ConnectionTypeContainer, Dictionary{});
        f->setChildren({inner});
        inner = f;
    }
    folder->setChildren({presetB, inner});
    auto other = QMSConnection::initWithName("Not a host", ConnectionTypeLocalForward, Dictionary{});
    // The local forward sits between two valid entries to show that it is skipped without leaving
    // a gap: "A" is at index 2 and "Folder" follows directly at 3.
    auto picker = editor->configurePresetHostPickerWithHosts({presetA, other, folder}, Action("pick:"));
    ASSERT_EQ(picker, editor->presetHostPicker);
    EXPECT_TRUE(picker->isEnabled());
    EXPECT_EQ(picker->itemTitleAtIndex(0), "Custom");
    EXPECT_FALSE(picker->itemAtIndex(1)->isEnabled());
    EXPECT_EQ(picker->itemTitleAtIndex(1), "My Hosts");
    EXPECT_EQ(picker->itemTitleAtIndex(2), "A");
    EXPECT_EQ(picker->itemAtIndex(2)->indentationLevel(), 1);
    EXPECT_EQ(picker->itemTitleAtIndex(3), "Folder");
    EXPECT_FALSE(picker->itemAtIndex(3)->isEnabled());
    EXPECT_EQ(picker->itemTitleAtIndex(4), "B");
    EXPECT_EQ(picker->itemAtIndex(4)->indentationLevel(), 2);
    auto last = picker->lastItem();
    EXPECT_EQ(last->title(), "Deep");
    EXPECT_EQ(last->indentationLevel(), 15);
    // The cast needs exactly this pointer type and throws on another, so whoever fills the menu
    // has to store a QMSConnection::Pointer.
    EXPECT_EQ(std::any_cast<QMSConnection::Pointer>(last->representedObject()), deepest);
    // Refilled, not added to; without hosts it is disabled on "Custom".
    editor->configurePresetHostPickerWithHosts({QMSConnection::initWithName("Empty", ConnectionTypeContainer, Dictionary{})}, Action("pick:"));
    // The count shows that the earlier items are gone. A folder that holds no host offers nothing
    // to choose, so it does not make the picker usable.
    EXPECT_EQ(picker->numberOfItems(), 3);
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_EQ(picker->indexOfSelectedItem(), 0);
}

TEST_F(HostPresetTest, LinkingShowsThePresetAndCustomRestoresTheOwnValues) {
    loadOwnConnection();
    editor->applyHostProfile(presetA);
    // The link is kept in the configuration as the preset's UUID together with its name. The
    // preset's values are shown in the fields but are not what gets saved.
    EXPECT_EQ(editor->config.string(Keys::hostProfileUUID), "PRESET-A");
    EXPECT_EQ(editor->config.string(Keys::hostProfileName), "A");
    EXPECT_EQ(editor->sshServerField->stringValue(), "a.example.org");
    EXPECT_EQ(editor->sshUsernameField->stringValue(), "alice");
    EXPECT_EQ(editor->sshPasswordField->stringValue(), "secret-a");
    EXPECT_TRUE(editor->sshPasswordField->echosBullets());
    for (auto &f : {editor->sshServerField, editor->sshPortField, editor->sshUsernameField}) EXPECT_FALSE(f->isEnabled());
    EXPECT_FALSE(editor->sshPasswordField->isEnabled());
    // The shown preset values never reach the stored settings.
    Dictionary stored = editor->configurationForSave();
    EXPECT_EQ(stored.string(Keys::sshServer), "own.example.org");
    EXPECT_EQ(stored.string(Keys::sshUsername), "owner");
    EXPECT_FALSE(stored.contains(Keys::sshPassword));
    EXPECT_EQ(stored.string(Keys::sshIdentityFile), "/keys/own");

    // A then B: "Custom" still brings back the values from before A.
    editor->applyHostProfile(presetB);
    EXPECT_EQ(editor->sshServerField->stringValue(), "b.example.org");
    // B has no keychain entry, so the field must be emptied; otherwise A's password would seem to
    // belong to B.
    EXPECT_EQ(editor->sshPasswordField->stringValue(), "");
    // A null preset means "Custom". The own values must have been set aside at the first link: had
    // linking B set them aside again, the fields would have held A's values by then, and those
    // would come back here.
    editor->applyHostProfile(nullptr);
    EXPECT_FALSE(editor->config.contains(Keys::hostProfileUUID));
    // The kept values are dropped once they are back in the fields, so that a later link starts
    // from what the connection holds at that time.
    EXPECT_FALSE(editor->customSSHFieldValues);
    const std::pair<std::shared_ptr<TextField>, std::string> shown[] = {
        {editor->sshServerField, "own.example.org"}, {editor->sshPortField, "2200"}, {editor->sshUsernameField, "owner"},
        {editor->sshIdentityField, "/keys/own"}};
    for (auto &[field, text] : shown) {
        EXPECT_EQ(field->stringValue(), text);
        EXPECT_TRUE(field->isEnabled());
    }
    EXPECT_TRUE(editor->useCustomIDBox->isOn());
    EXPECT_TRUE(editor->compressDataBox->isOn());
    // The configuration is checked as well as the fields, since restoring the controls alone would
    // leave the settings to be saved out of step with the screen.
    EXPECT_EQ(editor->config.string(Keys::sshServer), "own.example.org");
    EXPECT_EQ(editor->config.integer(Keys::compressData), 1);
    EXPECT_TRUE(editor->sshPasswordField->isEnabled());
}

TEST_F(HostPresetTest, AKeychainPasswordIsShownAndSurvivesAPresetAndCustom) {
    auto own = addConnection("Own", Dictionary{{Keys::UUID, std::string("OWN-1")},
                                               {Keys::sshServer, std::string("own.example.org")},
                                               {Keys::sshUsername, std::string("owner")},
                                               {Keys::useHTTPProxy, 1},
                                               {Keys::httpProxyNeedsPassword, 1}});
    // With no password in the record, the text shown further down can have come from nowhere but
    // the keychain.
    ASSERT_FALSE(own->storedConfigForKey(Keys::sshPassword).isString());
    QMSKeychain::setConnectionPassword("kept-secret", "OWN-1", ConnectionSecretKind::ssh);
    QMSKeychain::setConnectionPassword("proxy-secret", "OWN-1", ConnectionSecretKind::httpProxy);
    // As after a relaunch: the stored record has no password, the fields show the keychain's.
    editor->initWithConnection(own);
    EXPECT_EQ(editor->sshPasswordField->stringValue(), "kept-secret");
    EXPECT_EQ(editor->httpProxyPasswordField->stringValue(), "proxy-secret");
    // The keychain's password is shown without being copied into the configuration. That keeps an
    // untouched password apart from one the user typed.
    EXPECT_FALSE(editor->config.contains(Keys::sshPassword));

    editor->applyHostProfile(presetA);
    EXPECT_EQ(editor->sshPasswordField->stringValue(), "secret-a");
    editor->applyHostProfile(nullptr);
    EXPECT_EQ(editor->sshPasswordField->stringValue(), "kept-secret");
    const Dictionary stored = editor->configurationForSave();
    // A missing password key means "leave it as it is", so the update below keeps both keychain
    // entries. An emptied password is a different case: after a system host is copied, the update
    // removes the entry.
    EXPECT_FALSE(stored.contains(Keys::sshPassword));
    // Apply: the record is replaced; the keychain keeps both passwords.
    ASSERT_TRUE(root->updateConnection(QMSConnection::initWithName("Own", editor->type, stored), "Own"));
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("OWN-1", ConnectionSecretKind::ssh).value_or(""), "kept-secret");
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("OWN-1", ConnectionSecretKind::httpProxy).value_or(""), "proxy-secret");

    // A password typed before linking comes back with "Custom" and is what gets stored.
    editor->initWithConnection(root->getConnectionByName("Own", editor->type));
    // The password is typed so that the editor takes it as the user's own edit. Unlike the
    // untouched one above, it has to survive the detour through B and appear in the settings to be
    // saved.
    type(*editor->sshPasswordField, "typed-secret");
    editor->applyHostProfile(presetB);
    editor->applyHostProfile(nullptr);
    EXPECT_EQ(editor->sshPasswordField->stringValue(), "typed-secret");
    EXPECT_EQ(editor->configurationForSave().string(Keys::sshPassword), "typed-secret");
}

TEST_F(HostPresetTest, IdentityBecomesAnOverrideOnlyWhenTouched) {
    loadOwnConnection();
    editor->applyHostProfile(presetA);
    EXPECT_EQ(editor->sshIdentityField->stringValue(), "/keys/a");
    EXPECT_FALSE(editor->config.boolean(Keys::hostIdentityOverride));
    // The field shows A's "/keys/a", yet saving still gives the connection's own path, because
    // nothing has been touched so far.
    EXPECT_EQ(editor->configurationForSave().string(Keys::sshIdentityFile), "/keys/own");
    // Off and on again: the shown identity becomes the connection's.
    ASSERT_TRUE(appkit_test::click(*editor->useCustomIDBox));
    // Two clicks bring the box back to its old state, and the override is set all the same. It is
    // the touch that counts, not a difference from the preset, and it makes the shown "/keys/a"
    // the connection's own value.
    ASSERT_TRUE(appkit_test::click(*editor->useCustomIDBox));
    EXPECT_TRUE(editor->config.boolean(Keys::hostIdentityOverride));
    EXPECT_EQ(editor->configurationForSave().string(Keys::sshIdentityFile), "/keys/a");
    // Compression: the preset's stored value, until the box is clicked.
    EXPECT_FALSE(editor->compressDataBox->isOn());
    ASSERT_TRUE(appkit_test::click(*editor->compressDataBox));
    EXPECT_TRUE(editor->config.boolean(Keys::hostCompressionOverride));
    // Linking to another preset keeps the overrides and the kept values.
    editor->applyHostProfile(presetB);
    // B has no identity file, but an override takes precedence over the preset, so the field keeps
    // "/keys/a" instead of becoming empty.
    EXPECT_TRUE(editor->config.boolean(Keys::hostIdentityOverride));
    EXPECT_EQ(editor->sshIdentityField->stringValue(), "/keys/a");
}

TEST_F(HostPresetTest, LinkingTurnsOffAndLocksTheHostnameScript) {
    loadOwnConnection();
    // The script is switched on first; otherwise finding it off after linking would prove nothing.
    ASSERT_TRUE(appkit_test::click(*editor->useScriptBox));
    ASSERT_TRUE(editor->scriptField->isEnabled());
    editor->applyHostProfile(presetA);
    // The setting itself has to become 0, not just the box. A linked host takes its address from
    // the preset, and a script left on in the settings would compete with it.
    EXPECT_EQ(editor->config.integer(Keys::useScriptForHostname), 0);
    EXPECT_FALSE(editor->useScriptBox->isOn());
    EXPECT_FALSE(editor->useScriptBox->isEnabled());
    EXPECT_FALSE(editor->scriptField->isEnabled());
    editor->applyHostProfile(nullptr);
    EXPECT_TRUE(editor->useScriptBox->isEnabled());
    // A preset without an identifier links nothing.
    auto anonymous = QMSConnection::initWithName("Anon", ConnectionTypeHost, Dictionary{{Keys::UUID, std::string()}});
    editor->applyHostProfile(anonymous);
    EXPECT_FALSE(editor->config.contains(Keys::hostProfileUUID));
    EXPECT_TRUE(editor->sshServerField->isEnabled());
}

TEST_F(HostPresetTest, ASystemHostIsCopiedUnlinkedWithTheLoginNameForAMissingUser) {
    loadOwnConnection();
    // Starting from a linked preset makes the copy do two things: remove the link and unlock the
    // fields it had locked.
    editor->applyHostProfile(presetA);
    editor->applySystemSSHHostConfiguration(
        Dictionary{{Keys::sshServer, std::string("build.internal")}, {Keys::sshPort, 2222}, {Keys::sshIdentityFile, std::string("/home/u/.ssh/id")}});
    EXPECT_FALSE(editor->config.contains(Keys::hostProfileUUID));
    EXPECT_EQ(editor->config.string(Keys::sshServer), "build.internal");
    // The port was given as the number 2222 and is expected as text, the form the port field works
    // with.
    EXPECT_EQ(editor->config.string(Keys::sshPort), "2222");
    EXPECT_EQ(editor->config.string(Keys::sshUsername), QMSUser::currentUser()->userName());
    EXPECT_EQ(editor->sshUsernameField->stringValue(), QMSUser::currentUser()->userName());
    // The switch follows from the identity file being given. The second copy below has none and
    // must set it back to 0, not leave the 1 from here.
    EXPECT_EQ(editor->config.integer(Keys::useCustomIdentity), 1);
    EXPECT_TRUE(editor->useCustomIDBox->isOn());
    EXPECT_EQ(editor->sshPasswordField->stringValue(), "");
    EXPECT_TRUE(editor->sshServerField->isEnabled());
    // Without a port "22"; a user given is kept.
    editor->applySystemSSHHostConfiguration(Dictionary{{Keys::sshUsername, std::string("deploy")}});
    EXPECT_EQ(editor->sshPortField->stringValue(), "22");
    EXPECT_EQ(editor->config.string(Keys::sshUsername), "deploy");
    EXPECT_EQ(editor->config.integer(Keys::useCustomIdentity), 0);
}

// A host whose ProxyJump names jump hosts is reached through them: its route is copied with it and
// saved with the connection; a host without one, or a linked preset, leaves no route behind.
TEST_F(HostPresetTest, ASystemHostBringsItsJumpHosts) {
    loadOwnConnection();
    // The hop carries no port, and the list shows it as "bastion.example.org:22", so the default
    // is filled in for display. The stored route must still equal this array as it is, without an
    // added port.
    const foundation::Array route{Value(Dictionary{{"name", std::string("bastion")},
                                                   {Keys::sshServer, std::string("bastion.example.org")},
                                                   {Keys::UUID, std::string("system-ssh-0001")}})};
    editor->applySystemSSHHostConfiguration(
        Dictionary{{Keys::sshServer, std::string("behind.internal")}, {Keys::systemSSHJumpHosts, route}});
    // The Jump Hosts page shows that route, after the chain of the connection's own.
    auto listedRoute = [&] {
        // Rows are picked out by identifier, so those of the connection's own chain are left out.
        // The caption is put in brackets to tell it from a hop while keeping the order on screen.
        std::vector<std::string> shown;
        if (!editor->jumpHostRowsStack) return shown;
        for (auto &row : editor->jumpHostRowsStack->arrangedSubviews())
            if (auto label = std::dynamic_pointer_cast<appkit::TextField>(row)) {
                if (label->identifier() == "systemSSHJumpHost") shown.push_back(label->stringValue());
                if (label->identifier() == "systemSSHJumpHostsCaption") shown.push_back("(" + label->stringValue() + ")");
            }
        return shown;
    };
    // The helper gives an empty list when there is no stack, so its presence is made certain here.
    // Without this, the later check for an empty route could pass for the wrong reason.
    ASSERT_TRUE(editor->jumpHostRowsStack);
    EXPECT_EQ(listedRoute(), (std::vector<std::string>{"(Then, from the SSH configuration:)", "1. bastion  bastion.example.org:22"}));
    Dictionary stored = editor->configurationForSave();
    EXPECT_EQ(stored.string(Keys::sshServer), "behind.internal");
    ASSERT_TRUE(stored.array(Keys::systemSSHJumpHosts));
    EXPECT_EQ(Value(*stored.array(Keys::systemSSHJumpHosts)), Value(route));
    EXPECT_FALSE(stored.contains(Keys::systemSSHJumpInvalid));
    ASSERT_TRUE(root->updateConnection(QMSConnection::initWithName("Own", editor->type, stored), "Own"));
    auto saved = root->getConnectionByName("Own", editor->type);
    // The route is read from the saved record, which shows that it went through the update and not
    // just through the editor's own copy.
    EXPECT_EQ(saved->storedConfigForKey(Keys::systemSSHJumpHosts), Value(route));
    // Opened again, the saved connection shows it too.
    editor->initWithConnection(saved);
    EXPECT_EQ(listedRoute(), (std::vector<std::string>{"(Then, from the SSH configuration:)", "1. bastion  bastion.example.org:22"}));

    // A route that could not be resolved is kept as such: the connection fails rather than going
    // straight to the server.
    editor->applySystemSSHHostConfiguration(Dictionary{{Keys::sshServer, std::string("lost.internal")},
                                                       {Keys::systemSSHJumpInvalid, true}});
    // The unresolved host replaces the route copied before it. The two keys exclude each other:
    // the old hops must not be used for a new server, and the mark must be gone once a host
    // without a problem is copied.
    EXPECT_FALSE(editor->config.contains(Keys::systemSSHJumpHosts));
    EXPECT_EQ(editor->config.integer(Keys::systemSSHJumpInvalid), 1);
    editor->applySystemSSHHostConfiguration(Dictionary{{Keys::sshServer, std::string("direct.internal")}});
    EXPECT_FALSE(editor->config.contains(Keys::systemSSHJumpHosts));
    EXPECT_FALSE(editor->config.contains(Keys::systemSSHJumpInvalid));
    EXPECT_TRUE(listedRoute().empty());
    // The direct host above cleared the route, so one is copied again to give the link to A
    // something to remove.
    editor->applySystemSSHHostConfiguration(
        Dictionary{{Keys::sshServer, std::string("behind.internal")}, {Keys::systemSSHJumpHosts, route}});
    editor->applyHostProfile(presetA);
    EXPECT_FALSE(editor->config.contains(Keys::systemSSHJumpHosts));
}

// The password field emptied by the copy of a system host is stored as emptied: the stored
// password of the server the connection used before is never offered to the new one.
TEST_F(HostPresetTest, ASystemHostReplacesTheStoredPasswordOfTheOldServer) {
    auto own = addConnection("Own", Dictionary{{Keys::UUID, std::string("OWN-2")},
                                               {Keys::sshServer, std::string("a.example.org")},
                                               {Keys::sshUsername, std::string("owner")}});
    QMSKeychain::setConnectionPassword("server-a-secret", "OWN-2", ConnectionSecretKind::ssh);
    editor->initWithConnection(own);
    // This is asserted because the emptied field below means something only if the old server's
    // password was shown first.
    ASSERT_EQ(editor->sshPasswordField->stringValue(), "server-a-secret");
    editor->applySystemSSHHostConfiguration(Dictionary{{Keys::sshServer, std::string("b.internal")}});
    EXPECT_EQ(editor->sshPasswordField->stringValue(), "");
    const Dictionary stored = editor->configurationForSave();
    ASSERT_TRUE(root->updateConnection(QMSConnection::initWithName("Own", editor->type, stored), "Own"));
    // The entry itself has to be gone. An entry holding an empty text would still have a value and
    // fail here.
    EXPECT_FALSE(QMSKeychain::connectionPasswordForUUID("OWN-2", ConnectionSecretKind::ssh).has_value());

    // A password typed for the new server after the copy is the one stored.
    editor->initWithConnection(root->getConnectionByName("Own", editor->type));
    editor->applySystemSSHHostConfiguration(Dictionary{{Keys::sshServer, std::string("c.internal")}});
    // The typing has to follow the copy, because the copy empties the field.
    type(*editor->sshPasswordField, "server-c-secret");
    ASSERT_TRUE(root->updateConnection(QMSConnection::initWithName("Own", editor->type, editor->configurationForSave()), "Own"));
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("OWN-2", ConnectionSecretKind::ssh).value_or(""), "server-c-secret");
}

TEST_F(HostPresetTest, TheCustomOptionsHandleResizesTheAreaWithinItsLimits) {
    auto handle = editor->customOptionsResizeHandle.lock();
    auto notice = editor->customOptionsCompatibilityNotice.lock();
    ASSERT_TRUE(handle);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->stringValue(), "Custom SSH options use OpenSSH compatibility mode; traffic statistics are estimated.");
    EXPECT_EQ(handle->accessibilityLabel(), "Resize text area");
    EXPECT_EQ(handle->cursorRects(), (std::vector<CursorRect>{{handle->bounds(), Cursor::ResizeUpDown}}));
    auto scroll = editor->customSSHOptions->enclosingScrollView();
    auto page = scroll->superview();
    EXPECT_EQ(scroll->frame().height(), 68);
    // Coordinates grow upwards here, so the handle lies below the text area, with its lower edge 5
    // points under the area's. The same distance is checked again after a drag.
    EXPECT_EQ(handle->frame().minY(), scroll->frame().minY() - 5);
    const double pageHeight = page->frame().height();
    // These positions are taken before the drag, so later checks compare shifts and do not depend
    // on where the page places its controls.
    const double boxY = editor->useCustomSSHOptionsBox->frame().minY(), noticeY = notice->frame().minY();
    host->contentView()->layoutSubtreeIfNeeded();

    // Drags through the window from the handle's middle: down makes it taller; clamped to 68 ... 240.
    handle->scrollRectToVisible(handle->bounds());
    host->contentView()->layoutSubtreeIfNeeded();
    // Mouse events carry window coordinates, so the handle's middle is converted after scrolling;
    // a point taken earlier would miss the handle.
    const Point grip = handle->convertPointTo({handle->bounds().midX(), handle->bounds().midY()}, nullptr);
    auto drag = [&](double windowY) {
        Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDragged, {grip.x, windowY}, host));
    };
    Application::shared().sendEvent(Event::mouse(EventType::LeftMouseDown, grip, host));
    EXPECT_EQ(handle->dragStartY, grip.y);
    // Moving down lowers y, and the height grows by the same amount: 68 + 50 = 118.
    drag(grip.y - 50);
    EXPECT_EQ(scroll->frame().height(), 118);
    EXPECT_EQ(editor->useCustomSSHOptionsBox->frame().minY(), boxY + 50);  // above it: moved up
    EXPECT_EQ(notice->frame().minY(), noticeY);                             // below it: stays
    EXPECT_EQ(page->frame().height(), pageHeight + 50);
    EXPECT_EQ(handle->frame().minY(), scroll->frame().minY() - 5);
    // Each drag is measured from the mouse-down and not from the step before: 68 + 500 = 568 is
    // cut to 240. The next one gives 68 - 900, which is raised to 68.
    drag(grip.y - 500);
    EXPECT_EQ(scroll->frame().height(), 240);
    drag(grip.y + 900);
    EXPECT_EQ(scroll->frame().height(), 68);
    // The page returns to its exact starting height, so its growth has to follow the clamped
    // height of the area and not the distance the mouse moved.
    EXPECT_EQ(page->frame().height(), pageHeight);
    Application::shared().sendEvent(Event::mouse(EventType::LeftMouseUp, {grip.x, grip.y + 900}, host));
}

TEST(ResizeHandleTest, DragsClampRoundAndNeedACallback) {
    appkit_test::AppKitScope scope;
    auto area = View::make({0, 0, 100, 100});
    auto handle = QMSVerticalResizeHandle::make({0, 0, 100, 10});
    handle->resizedView = area;
    handle->minimumHeight = 50;
    handle->maximumHeight = 200;
    // The press fixes both starting values, y = 300 and the area's height of 100, on which all the
    // heights below are based.
    handle->mouseDown(Event::mouse(EventType::LeftMouseDown, {5, 300}));
    EXPECT_EQ(handle->dragStartHeight, 100);
    struct Case {
        double y, height;
    };
    // Height = 100 + 300 - y, within the limits, halves away from zero.
    for (const Case &c : {Case{280, 120}, Case{399.5, 50}, Case{0, 200}, Case{349.5, 51}, Case{300.5, 100}, Case{299.5, 101}}) {
        // For y = 349.5 the result is 50.5, which gives 51; rounding halves to the even number
        // would give 50. For y = 399.5 it is 0.5, raised to the minimum of 50, and for y = 0 it is
        // 400, cut to 200.
        SCOPED_TRACE(c.y);
        EXPECT_EQ(handle->heightForDragToY(c.y), c.height);
    }
    // A maximum below the minimum always yields the maximum.
    handle->maximumHeight = 40;
    // The minimum is applied first and the maximum last. For y = 1000 the height is -600, which
    // becomes 50 and then 40.
    EXPECT_EQ(handle->heightForDragToY(0), 40);
    EXPECT_EQ(handle->heightForDragToY(1000), 40);
    // No callback: a drag changes nothing; with one, it hears the heights.
    handle->mouseDragged(Event::mouse(EventType::LeftMouseDragged, {5, 0}));
    EXPECT_EQ(area->frame().height(), 100);
    std::vector<double> heard;
    // The maximum is put back first, as the 40 from above would cut the next drag short.
    handle->maximumHeight = 200;
    handle->heightDidChange = [&](double h) { heard.push_back(h); };
    handle->mouseDragged(Event::mouse(EventType::LeftMouseDragged, {5, 250}));
    EXPECT_EQ(heard, std::vector<double>{150});
    // The handle reports 100 + 300 - 250 = 150 but leaves the area alone. It reads the area's
    // height when the drag starts, and resizing is up to whoever set the callback.
    EXPECT_EQ(area->frame().height(), 100);
    EXPECT_TRUE(handle->acceptsFirstMouse(nullptr));
}

}  // namespace
