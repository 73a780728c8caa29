// Adding and editing from the connections pane: the add menu embeds an editor in the detail
// pane, its result goes through the one save routine, a save in place follows renames, and the
// discard question guards an open editor.

#include "PaneFixture.h"
#include "connections/QMSConnectionRowViews.h"
#include "model/QMSKeychain.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/security/Keychain.h"
#include "support/WaitingKeychainStore.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Works on the pane itself: an editor is opened through the add menu or editSelectedConnection(),
// its config or fields are changed, and it is ended with a response, a cancel or a click on its
// button. The tests then look at the tree, the file on disk, the toast and
// lastConnectionWriteSucceeded.
class AddEditTest : public editortest::PaneFixture {
public:
    // Null does not prove that nothing is open: an open controller of another class gives null
    // too. That is why the power button test closes "New Host..." by a separate road, and why
    // tests ask isDetailEditorActive() when they only need to know whether the detail pane is
    // occupied.
    std::shared_ptr<QMSConnectionWindowController> activeEditor() const {
        return std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->activeEditorController);
    }
    // Finds the title by its identifier among the direct subviews of the detail container, so a
    // title nested deeper would be missed. It is looked up again on each call, which lets a test
    // read the text after a save has changed it.
    std::shared_ptr<TextField> editorTitle() const {
        for (auto &v : pane->detailContainer->subviews())
            if (v->identifier() == "editorTitle") return std::dynamic_pointer_cast<TextField>(v);
        return nullptr;
    }
    // Chooses the add menu's item titled title, as the user would.
    void chooseAddItem(const std::string &title) {
        // An ASSERT in a void helper leaves only the helper, so a caller goes on after a missing
        // item and has to check activeEditor() itself. performAction() must answer true even when
        // the pane then refuses to open a second editor.
        auto item = pane->addButton->itemMenu()->findItem(title);
        ASSERT_TRUE(item) << title;
        ASSERT_TRUE(item->performAction()) << title;
    }
    // Writes to config directly and leaves the text fields alone. The remote host stays unset, so
    // tests that store this result finish through completePresentationWithResponse() instead of
    // clicking Add.
    void fillForward(QMSConnectionWindowController &editor, const std::string &name) {
        editor.config.set("name", name);
        editor.config.set("sshServer", "127.0.0.1");
        editor.config.set("sshUsername", "me");
    }
};

TEST_F(AddEditTest, TheAddMenuEmbedsAnEditorWhoseAddStoresTheNewItemWithItsTags) {
    chooseAddItem("New Local Forward...");
    auto editor = activeEditor();
    ASSERT_TRUE(editor);
    // editorForType() hands out the same controller that was embedded, so the editor is kept per
    // type and not built for each opening.
    EXPECT_EQ(editor, editors->editorForType(ConnectionTypeLocalForward));
    EXPECT_TRUE(pane->isDetailEditorActive());
    ASSERT_TRUE(editorTitle());
    EXPECT_EQ(editorTitle()->stringValue(), "Local Forward");
    auto tags = pane->editorTagField.lock();
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->placeholderString(), "Type a tag, then press Return");
    EXPECT_FALSE(pane->addButton->isEnabled());
    EXPECT_FALSE(pane->groupButton->isEnabled());
    EXPECT_FALSE(editor->saveInPlaceHandler) << "a new item has no save in place";
    // While the editor is open the other add roads refuse.
    chooseAddItem("New SOCKS Proxy...");
    EXPECT_EQ(activeEditor(), editor);

    fillForward(*editor, "web");
    // Three entries with one repeated in another case and a double space before the last. The
    // first spelling wins and the spaces go, which gives "Prod" and "staging". No Return follows,
    // so storing must also take in text that was only set in the field.
    tags->setStringValue("Prod, prod,  staging");
    editor->completePresentationWithResponse(EditorResponseStore);

    EXPECT_FALSE(pane->isDetailEditorActive());
    EXPECT_TRUE(pane->addButton->isEnabled());
    ASSERT_EQ(namesOfType(ConnectionTypeLocalForward), std::vector<std::string>{"web"});
    // Read back through a fresh QMSConnections, so this fails if the record reached the tree in
    // memory but not the file.
    EXPECT_EQ(storedNamesOfType(ConnectionTypeLocalForward), std::vector<std::string>{"web"});
    auto stored = root->getConnectionByName("web", ConnectionTypeLocalForward);
    EXPECT_EQ(pane->selectedConnection, stored);
    EXPECT_EQ(stored->normalizedTags(), (std::vector<std::string>{"Prod", "staging"}));
    EXPECT_TRUE(pane->lastConnectionWriteSucceeded);
    EXPECT_EQ(toastText(), "") << "a new item stored successfully gets no toast";
}

// Each editor in the detail pane at the main window's default width (a pane narrower than the
// editor's own window) and at a wider one: the pages' controls stay inside the pane and those at
// the right end reach its right margin.
TEST_F(AddEditTest, AnEmbeddedEditorFitsThePaneAndFollowsItsWidth) {
    // Going from 900 to 1400 and back to 900 catches a layout that grows with the pane but does
    // not shrink again.
    for (const char *title : {"New Local Forward...", "New Remote Forward...", "New SOCKS Proxy..."}) {
        chooseAddItem(title);
        auto editor = activeEditor();
        ASSERT_TRUE(editor) << title;
        for (double width : {900.0, 1400.0, 900.0}) {
            window->setContentSize({width, 740});
            window->contentView()->layoutSubtreeIfNeeded();
            // Converting to a nil view gives window coordinates. The controls below are converted
            // the same way, so their edges can be compared directly although they sit in different
            // superviews.
            const Rect area = pane->detailContainer->convertRectTo(pane->detailContainer->bounds(), nullptr);
            ASSERT_GT(area.width(), 500) << title << " at " << width;
            double rightmost = 0;
            for (auto &page : editor->editorContentViews)
                for (auto &control : page->subviews()) {
                    // Controls that are hidden, or that sit on a hidden page, are left out of both
                    // the bounds checks and the search for the rightmost edge.
                    if (control->isHiddenOrHasHiddenAncestor()) continue;
                    const Rect f = control->convertRectTo(control->bounds(), nullptr);
                    EXPECT_GE(f.minX(), area.minX()) << title << " " << control->className() << " at " << width;
                    EXPECT_LE(f.maxX(), area.maxX()) << title << " " << control->className() << " at " << width;
                    rightmost = std::max(rightmost, f.maxX());
                }
            // At least one visible control must end within 60 points of the pane's right edge:
            // with an edge at 900, something has to reach beyond 840. Without this, fields that
            // stay narrow would pass the bounds checks above.
            EXPECT_GT(rightmost, area.maxX() - 60) << title << " at " << width << ": the fields keep their width";
            EXPECT_LE(editor->addButton->convertRectTo(editor->addButton->bounds(), nullptr).maxX(), area.maxX()) << title;
        }
        // The add menu refuses while an editor is open, so this one has to go before the next
        // title is chosen.
        editors->cancelActiveEditor();
        ASSERT_FALSE(pane->isDetailEditorActive()) << title;
    }
}

TEST_F(AddEditTest, ReturnInTheTagsFieldEndsTheTagAndLeavesTheEditorOpen) {
    chooseAddItem("New Local Forward...");
    auto editor = activeEditor();
    ASSERT_TRUE(editor);
    // The item is given its name and server first, so that an empty tree after Return is not
    // merely the result of an empty form.
    fillForward(*editor, "web");
    auto tags = pane->editorTagField.lock();
    ASSERT_TRUE(tags);
    ASSERT_TRUE(appkit_test::typeText(*tags, "prod"));
    appkit_test::pressReturn(window);
    EXPECT_TRUE(pane->isDetailEditorActive()) << "Return in the Tags field does not add the item";
    EXPECT_TRUE(namesOfType(ConnectionTypeLocalForward).empty());
    EXPECT_EQ(tags->tokens(), (std::vector<std::string>{"prod"}));
    EXPECT_EQ(appkit_test::focusedField(window), tags) << "typing the next tag goes on";
    // This form types into whatever has the focus in the window, not into a named field, so
    // "staging" becomes a second token only if the first Return left the focus in the Tags field.
    appkit_test::typeText("staging", window);
    appkit_test::pressReturn(window);
    EXPECT_TRUE(pane->isDetailEditorActive());
    EXPECT_EQ(tags->tokens(), (std::vector<std::string>{"prod", "staging"}));

    EXPECT_TRUE(namesOfType(ConnectionTypeLocalForward).empty()) << "nothing was added";
}

// The edit starts on "web", Save renames the record to "web2" and Apply renames it to "web3".
// Apply therefore has to look for "web2"; if it still looked for "web", it would find no record to
// replace and store nothing, as in the test where the old record is gone.
TEST_F(AddEditTest, SaveAfterARenameThenApplyReplacesTheSameItemBothTimes) {
    auto host = add("jump", ConnectionTypeHost, Dictionary{{"UUID", "HOST-1"}, {"sshServer", "10.0.0.1"}});
    auto web = add("web", ConnectionTypeLocalForward, Dictionary{{"hostProfileUUID", "HOST-1"}});
    // add() was given no UUID for this record, so the one it received is read here. It must
    // survive both renames, since it is what shows that the item was replaced and not added anew.
    const std::string uuid = web->connectionConfig().string("UUID");
    pane->selectConnection(web);
    pane->editSelectedConnection(nullptr);
    auto editor = activeEditor();
    ASSERT_TRUE(editor);
    // An edited item shows its own name as the title, while a new one shows its type, such as
    // "Local Forward".
    EXPECT_EQ(editorTitle()->stringValue(), "web");
    // The linked preset is chosen in the picker.
    auto picker = pane->activeEditorHostPicker.lock();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->titleOfSelectedItem(), "jump");
    ASSERT_TRUE(editor->saveInPlaceHandler);

    editor->config.set("name", "web2");
    auto saved = editor->saveInPlaceHandler();
    ASSERT_TRUE(saved);
    EXPECT_EQ(toastText(), "Saved successfully");
    EXPECT_EQ(namesOfType(ConnectionTypeLocalForward), std::vector<std::string>{"web2"});
    EXPECT_EQ(saved->connectionConfig().string("UUID"), uuid);
    EXPECT_EQ(editorTitle()->stringValue(), "web2");
    EXPECT_EQ(pane->selectedConnection, saved);
    EXPECT_TRUE(pane->isDetailEditorActive()) << "Save keeps the editor open";

    // Both roads report through the same toast, so the old one is removed first; otherwise the
    // check after Apply could read what Save left behind.
    clearToast();
    editor->config.set("name", "web3");
    editor->completePresentationWithResponse(EditorResponseStore);
    EXPECT_EQ(namesOfType(ConnectionTypeLocalForward), std::vector<std::string>{"web3"});
    EXPECT_EQ(storedNamesOfType(ConnectionTypeLocalForward), std::vector<std::string>{"web3"});
    EXPECT_EQ(root->getConnectionByName("web3", ConnectionTypeLocalForward)->connectionConfig().string("UUID"), uuid);
    EXPECT_EQ(toastText(), "Applied successfully");
    EXPECT_FALSE(pane->isDetailEditorActive());
}

TEST_F(AddEditTest, CancelStoresNothingAndShowsNoToast) {
    auto web = add("web", ConnectionTypeLocalForward);
    ASSERT_TRUE(root->saveConnections());
    chooseAddItem("New Remote Forward...");
    ASSERT_TRUE(activeEditor());
    fillForward(*activeEditor(), "other");
    activeEditor()->cancelWindow(nullptr);
    EXPECT_FALSE(pane->isDetailEditorActive());
    EXPECT_TRUE(namesOfType(ConnectionTypeRemoteForward).empty());

    pane->selectConnection(web);
    pane->editSelectedConnection(nullptr);
    ASSERT_TRUE(activeEditor());
    // The editor's config must be separate from the record's settings: the new name is written
    // here, and after the cancel the tree still has "web".
    activeEditor()->config.set("name", "renamed");
    activeEditor()->cancelWindow(nullptr);
    EXPECT_EQ(namesOfType(ConnectionTypeLocalForward), std::vector<std::string>{"web"});
    EXPECT_FALSE(pane->lastConnectionWriteSucceeded) << "a discarded result stores nothing";
    EXPECT_EQ(toastText(), "");
}

// A row's power button does nothing while an editor occupies the detail pane; it shows as
// unavailable then, and works again once the editor has gone.
TEST_F(AddEditTest, ARowsPowerButtonIsUnavailableWhileAnEditorIsOpen) {
    auto web = add("web", ConnectionTypeLocalForward);
    // The row must belong to a running connection, so that its power button is on show and the
    // test can tell unavailable from hidden.
    web->setStatus(ConnectionStatusConnected);
    pane->setIndependentGroup(ConnectionTypeLocalForward, true);
    pane->refreshVisibleConnectionStatuses();
    // The cell is fetched again on every call, because opening or closing an editor may rebuild
    // the rows. The row is scrolled into view and laid out first, since the last argument of
    // viewAtColumn() asks only for a cell that already exists. Null means that no outline, row or
    // cell was found.
    auto power = [&] {
        pane->view()->layoutSubtreeIfNeeded();
        auto outline = pane->outlineViewForConnection(web);
        const int row = outline ? outline->rowForItem(web) : -1;
        if (row >= 0) outline->scrollRowToVisible(row);
        pane->view()->layoutSubtreeIfNeeded();
        auto cell = row >= 0 ? std::dynamic_pointer_cast<QMSConnectionCellView>(outline->viewAtColumn(0, row, false)) : nullptr;
        return cell ? cell->disconnectButton : nullptr;
    };
    ASSERT_TRUE(power());
    EXPECT_FALSE(power()->isHidden());
    EXPECT_TRUE(power()->isEnabled());

    // The two items open different kinds of editor, one that activeEditor() can see and one that
    // it cannot. The button must follow the pane's state and not the editor's class.
    for (const std::string item : {"New Remote Forward...", "New Host..."}) {
        SCOPED_TRACE(item);
        chooseAddItem(item);
        ASSERT_TRUE(pane->isDetailEditorActive());
        EXPECT_FALSE(power()->isHidden());
        EXPECT_FALSE(power()->isEnabled()) << "it would do nothing";
        power()->performClick();
        EXPECT_TRUE(pane->toggled.empty());
        if (activeEditor())
            activeEditor()->cancelWindow(nullptr);
        else
            editors->cancelHostEditor(nullptr);
        ASSERT_FALSE(pane->isDetailEditorActive());
        EXPECT_TRUE(power()->isEnabled());
    }
    // toggled was still empty after the clicks made while an editor was open, so exactly one entry
    // here also shows that none of those clicks was kept and carried out later.
    power()->performClick();
    ASSERT_EQ(pane->toggled.size(), 1u);
    EXPECT_EQ(pane->toggled[0], web);
}

TEST_F(AddEditTest, ANewItemThatCannotBeWrittenShowsOnlyTheErrorToast) {
    chooseAddItem("New Local Forward...");
    auto editor = activeEditor();
    ASSERT_TRUE(editor);
    fillForward(*editor, "web");
    // Saving is broken only once the editor is open and filled, so the failure can come only from
    // storing the result. TearDown() puts the preferences folder back.
    makeSavingFail();
    editor->completePresentationWithResponse(EditorResponseStore);
    EXPECT_FALSE(pane->lastConnectionWriteSucceeded);
    EXPECT_EQ(toastText(), "Could not save settings.");
    // The tree keeps the new record.
    EXPECT_EQ(namesOfType(ConnectionTypeLocalForward), std::vector<std::string>{"web"});
}

TEST_F(AddEditTest, TheToastOverAnEmbeddedEditorLeavesItsTitleInSight) {
    chooseAddItem("New Local Forward...");
    auto editor = activeEditor();
    ASSERT_TRUE(editor);
    const std::vector<std::pair<std::shared_ptr<TextField>, std::string>> typed = {
        {editor->nameField, "web"}, {editor->sshServerField, "ssh.example.org"}, {editor->sshUsernameField, "alice"},
        {editor->sshPasswordField, "pw"}, {editor->remoteHostField, "10.0.0.5"}};
    for (const auto &[field, text] : typed) ASSERT_TRUE(appkit_test::typeText(*field, text));
    // A refused option keeps the editor open with an error toast.
    if (!editor->useCustomSSHOptionsBox->isOn()) appkit_test::click(*editor->useCustomSSHOptionsBox);
    editor->customSSHOptions->selectAll();
    editor->customSSHOptions->insertText("LocalCommand echo hi");
    ASSERT_TRUE(editor->addButton->isEnabled());
    appkit_test::click(*editor->addButton);
    auto toast = QMSCurrentToast(*window->contentView());
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->accessibilityLabel(), "OpenSSH LocalCommand is reserved for connection detection. Use Local Script instead.");
    // The toast has only just been added, so the window is laid out before the frames are
    // measured.
    window->layoutIfNeeded();
    auto title = editorTitle();
    ASSERT_TRUE(title);
    const Rect titleRect = title->convertRectTo(title->bounds(), nullptr);
    const Rect toastRect = toast->convertRectTo(toast->bounds(), nullptr);
    EXPECT_FALSE(toastRect.intersects(titleRect)) << "toast " << toString(toastRect) << " over the title " << toString(titleRect);
    // Window coordinates grow upward, so a top edge below the title's bottom edge means that the
    // toast is lower on the screen. This is stricter than the check before it, which a toast above
    // the title would also pass.
    EXPECT_LT(toastRect.maxY(), titleRect.minY()) << "the toast sits under the title";
}

TEST_F(AddEditTest, ApplyWhoseOldRecordIsGoneStoresNothingAndSaysSo) {
    auto web = add("web", ConnectionTypeLocalForward);
    add("keep", ConnectionTypeLocalForward);
    ASSERT_TRUE(root->saveConnections());
    pane->selectConnection(web);
    pane->editSelectedConnection(nullptr);
    auto editor = activeEditor();
    ASSERT_TRUE(editor);
    // A managed sync or a script renames the record while the editor is open.
    auto renamed = QMSConnection::initWithName("web-renamed", ConnectionTypeLocalForward, web->connectionConfig());
    // The renamed record carries the same settings, UUID included, but the open editor still
    // refers to its item as "web". Apply must then fail: it may neither overwrite "web-renamed"
    // nor add "web-edited" as a new item.
    ASSERT_TRUE(root->updateConnection(renamed, "web"));
    ASSERT_TRUE(root->saveConnections());
    editor->config.set("name", "web-edited");
    editor->completePresentationWithResponse(EditorResponseStore);

    EXPECT_FALSE(pane->lastConnectionWriteSucceeded);
    EXPECT_EQ(toastText(), "Could not save settings.");
    EXPECT_EQ(namesOfType(ConnectionTypeLocalForward), (std::vector<std::string>{"keep", "web-renamed"}));
    EXPECT_EQ(storedNamesOfType(ConnectionTypeLocalForward), (std::vector<std::string>{"keep", "web-renamed"}));
    // The same for the managed-update road and a save in place.
    EXPECT_EQ(editors->finishAddEditConnection(1, ConnectionTypeLocalForward, "web", Dictionary{{"name", "x"}}), nullptr);
    EXPECT_FALSE(pane->lastConnectionWriteSucceeded);
}

// Here the result goes through the editor's own button instead of
// completePresentationWithResponse(), and the failure must not close the editor, because it holds
// the only copy of what was typed.
TEST_F(AddEditTest, ApplyOnARecordThatIsGoneKeepsTheEditorAndTheInput) {
    auto web = add("web", ConnectionTypeLocalForward,
                   Dictionary{{"sshServer", "127.0.0.1"}, {"sshUsername", "me"}, {"remoteHost", "db"}, {"remotePort", "5432"}});
    ASSERT_TRUE(root->saveConnections());
    pane->selectConnection(web);
    pane->editSelectedConnection(nullptr);
    auto editor = activeEditor();
    ASSERT_TRUE(editor);
    root->removeConnection(web);
    appkit_test::replaceText(*editor->remoteHostField, "db.internal");
    // Ends the field editor's session, so that the typed host is committed to the field before the
    // button is clicked.
    editor->presentationWindow()->endEditing();
    editor->sshPasswordField->setStringValue("pw");
    ASSERT_TRUE(editor->addButton->isEnabled());
    appkit_test::click(*editor->addButton);
    EXPECT_EQ(activeEditor(), editor) << "the editor stays open";
    // The handler has to stay in place after the failed attempt, or a later Apply or Cancel in the
    // same editor would have nobody to report to.
    EXPECT_TRUE(editor->hasCompletionHandler());
    EXPECT_EQ(editor->remoteHostField->stringValue(), "db.internal");
    EXPECT_EQ(toastText(), "Could not save settings.");
    EXPECT_EQ(namesOfType(ConnectionTypeLocalForward), std::vector<std::string>{});
}

TEST_F(AddEditTest, TheDiscardQuestionIsAskedOnceAndDiscardSelectsTheOtherItem) {
    auto a = add("a", ConnectionTypeLocalForward);
    auto b = add("b", ConnectionTypeLocalForward);
    pane->selectConnection(a);
    pane->editSelectedConnection(nullptr);
    auto editor = activeEditor();
    ASSERT_TRUE(editor);
    ASSERT_TRUE(appkit_test::typeText(*editor->remoteHostField, "db.internal"));
    // Neither the item being edited nor an empty target counts as a switch, so no question is due
    // for them even though the remote host was changed.
    EXPECT_FALSE(pane->shouldConfirmEditorSwitchToConnection(a));
    EXPECT_FALSE(pane->shouldConfirmEditorSwitchToConnection(nullptr));
    ASSERT_TRUE(pane->shouldConfirmEditorSwitchToConnection(b));

    pane->confirmEditorSwitchToConnection(b);
    auto sheet = confirmSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(pane->switchConfirmationVisible);
    EXPECT_EQ(window->attachedSheet(), sheet->window());
    EXPECT_EQ(sheet->confirmationTextField()->stringValue(), "Discard changes to \"a\" and switch to another connection?");
    EXPECT_EQ(sheet->confirmButton()->title(), "Discard Changes");
    EXPECT_EQ(sheet->cancelButton()->title(), "Keep Editing");
    // The repeated request must leave the first sheet standing. A second sheet would leave two
    // answers outstanding for one editor.
    pane->confirmEditorSwitchToConnection(b);
    EXPECT_EQ(confirmSheet(), sheet) << "one question at a time";

    appkit_test::click(*sheet->cancelButton());
    EXPECT_FALSE(pane->switchConfirmationVisible);
    EXPECT_EQ(activeEditor(), editor) << "Keep Editing keeps the editor";

    // Asking again after Keep Editing works only if that answer cleared switchConfirmationVisible.
    pane->confirmEditorSwitchToConnection(b);
    appkit_test::click(*confirmSheet()->confirmButton());
    EXPECT_FALSE(pane->isDetailEditorActive());
    EXPECT_EQ(pane->selectedConnection, b);
    EXPECT_EQ(namesOfType(ConnectionTypeLocalForward), (std::vector<std::string>{"a", "b"}));
}

// With an editor open, Down in the list moves on without a question while nothing was changed
// (the editor closes, the next item shows), whatever form the stored settings have (ports as
// text or numbers, preset-linked, tagged, options on); after a change the question guards it.
TEST_F(AddEditTest, DownThroughTheListAsksOnlyAfterSomethingWasChanged) {
    add("jump", ConnectionTypeHost, Dictionary{{"UUID", "HOST-7"}, {"sshServer", "10.7.7.7"}, {"sshUsername", "ops"}});
    const Dictionary base{{"sshServer", "127.0.0.1"}, {"sshUsername", "me"}, {"remoteHost", "localhost"}};
    // Copies the base settings and lets the extra ones win where a key is in both, so each item
    // below names only what makes it different.
    auto with = [&](Dictionary extra) {
        Dictionary d = base;
        for (const auto &[k, v] : extra) d.set(k, v);
        return d;
    };
    // The names begin with "a" to "f" in the order of the vector, so one press of Down goes from
    // items[i] to items[i + 1] whether the list follows insertion or the alphabet.
    std::vector<QMSConnection::Pointer> items = {
        add("a text ports", ConnectionTypeLocalForward, with({{"sshPort", "22"}, {"localPort", "8000"}, {"remotePort", "80"}})),
        add("b number ports", ConnectionTypeLocalForward,
            with({{"sshPort", Value(std::int64_t(22))}, {"localPort", Value(std::int64_t(8001))}, {"remotePort", Value(std::int64_t(80))}})),
        add("c bare", ConnectionTypeLocalForward, base),
        add("d preset and tags", ConnectionTypeLocalForward,
            with({{"hostProfileUUID", "HOST-7"}, {"hostProfileName", "jump"}, {"tags", Value(foundation::Array{Value("web"), Value("Web")})},
                  {"compression", Value(std::int64_t(1))}, {"localPort", "8003"}, {"remotePort", "443"}})),
        add("e socket", ConnectionTypeLocalForward, with({{"remoteTargetEndpointType", "unix"}, {"remoteTargetSocketPath", "/run/e.sock"}})),
        add("f tcp", ConnectionTypeLocalForward, with({{"remoteTargetEndpointType", "tcp"}, {"remotePort", "22"}, {"localPort", "2222"}})),
    };
    pane->selectConnection(items[0]);
    auto outline = pane->outlineViewForConnection(items[0]);
    ASSERT_TRUE(outline);
    // Five steps for six items: the loop stops with the last one, "f tcp", selected, and the
    // changes further down start from there.
    for (size_t i = 0; i + 1 < items.size(); ++i) {
        ASSERT_EQ(pane->selectedConnection, items[i]);
        pane->editSelectedConnection(nullptr);
        ASSERT_TRUE(activeEditor()) << items[i]->name();
        // Opening an editor can move the focus away from the list, so the outline is made first
        // responder again; the arrow key would otherwise go to a field.
        ASSERT_TRUE(window->makeFirstResponder(outline));
        appkit_test::pressKey(Key::DownArrow, 0, window, KeyCode::DownArrow);
        EXPECT_FALSE(confirmSheet()) << items[i]->name() << ": nothing was changed";
        EXPECT_FALSE(pane->isDetailEditorActive()) << items[i]->name();
        ASSERT_EQ(pane->selectedConnection, items[i + 1]) << items[i]->name();
        EXPECT_EQ(outline->selectedRow(), outline->rowForItem(items[i + 1]));
        if (auto sheet = confirmSheet()) appkit_test::click(*sheet->confirmButton());
    }

    // A change: the question is asked, Keep Editing keeps it, Discard Changes moves on.
    pane->editSelectedConnection(nullptr);
    auto editor = activeEditor();
    ASSERT_TRUE(editor);
    ASSERT_TRUE(appkit_test::focus(*editor->remoteHostField));
    // Focusing the field selects its text, so the key replaces "localhost" and the field reads
    // "x", not "localhostx".
    appkit_test::typeText("x", window);
    ASSERT_TRUE(window->makeFirstResponder(outline));
    appkit_test::pressKey(Key::UpArrow, 0, window, KeyCode::UpArrow);
    auto sheet = confirmSheet();
    ASSERT_TRUE(sheet) << "a change is not dropped without a question";
    EXPECT_EQ(sheet->confirmationTextField()->stringValue(), "Discard changes to \"f tcp\" and switch to another connection?");
    appkit_test::click(*sheet->cancelButton());
    EXPECT_EQ(activeEditor(), editor);
    EXPECT_EQ(editor->remoteHostField->stringValue(), "x");
    // Typing the old value back leaves nothing to lose.
    ASSERT_TRUE(appkit_test::focus(*editor->remoteHostField));
    // The editor has been typed in twice by now but holds its stored values again. The question
    // must depend on comparing values, not on a mark set at the first keystroke.
    appkit_test::typeText("localhost", window);
    ASSERT_TRUE(window->makeFirstResponder(outline));
    appkit_test::pressKey(Key::UpArrow, 0, window, KeyCode::UpArrow);
    EXPECT_FALSE(confirmSheet());
    // Up from items[5] leads to items[4], "e socket", which is the item edited next.
    EXPECT_EQ(pane->selectedConnection, items[4]);

    // A tag added is a change too.
    pane->editSelectedConnection(nullptr);
    auto tags = pane->editorTagField.lock();
    ASSERT_TRUE(tags);
    ASSERT_TRUE(appkit_test::typeText(*tags, "db"));
    appkit_test::pressReturn(window);
    ASSERT_TRUE(window->makeFirstResponder(outline));
    appkit_test::pressKey(Key::UpArrow, 0, window, KeyCode::UpArrow);
    ASSERT_TRUE(confirmSheet());
    appkit_test::click(*confirmSheet()->confirmButton());
    // Discarding carries out the move that was asked for, from items[4] up to items[3].
    EXPECT_EQ(pane->selectedConnection, items[3]);
    EXPECT_TRUE(items[4]->normalizedTags().empty()) << "discarded";
}

TEST_F(AddEditTest, ThePresetPickerLinksTheEditorAndEditorsAreMadeAgainAfterALanguageChange) {
    add("jump", ConnectionTypeHost, Dictionary{{"UUID", "HOST-9"}, {"sshServer", "10.9.9.9"}});
    chooseAddItem("New Local Forward...");
    auto editor = activeEditor();
    ASSERT_TRUE(editor);
    auto picker = pane->activeEditorHostPicker.lock();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->indexOfSelectedItem(), 0) << "a new item starts on Custom";
    // Choosing from the pop-up as a user would runs its action, and that action is what writes the
    // preset's UUID into the editor's config.
    ASSERT_TRUE(appkit_test::choosePopUpItem(*picker, *scope.responder, "jump"));
    EXPECT_EQ(editor->config.string("hostProfileUUID"), "HOST-9");
    // A rebuild of the pop-up keeps the choice and applies nothing.
    editor->config.erase("hostProfileName");
    // The profile name was erased just before as a marker. If the rebuild applied the preset again
    // the name could come back, so its absence shows that only the menu was refreshed.
    editors->refreshActiveEditorHostPicker();
    EXPECT_EQ(picker->titleOfSelectedItem(), "jump");
    EXPECT_FALSE(editor->config.contains("hostProfileName"));

    // Raised while the editor is in use, the flag must wait: the controllers are replaced when the
    // editor closes, and the flag is cleared then.
    pane->editorControllersNeedReload = true;
    editor->cancelWindow(nullptr);
    EXPECT_FALSE(pane->editorControllersNeedReload);
    // The local pointer keeps the old controller alive, so the new one cannot get the same address
    // and the comparison is sound.
    EXPECT_NE(editors->editorForType(ConnectionTypeLocalForward), editor) << "made again when the editor closed";
    EXPECT_EQ(editors->editorForType(ConnectionTypeLocalForward)->connectionController.lock(), pane);
}

TEST_F(AddEditTest, EditingChoosesTheEditorByType) {
    struct Case {
        ConnectionType type;
        ConnectionType editorType;  // 0: nothing opens
    };
    // Managed local and remote forwards open nothing, while a managed SOCKS proxy borrows the
    // plain SOCKS editor. It is the one row whose two types differ without the second being 0.
    for (auto c : {Case{ConnectionTypeLocalForward, ConnectionTypeLocalForward}, Case{ConnectionTypeRemoteForward, ConnectionTypeRemoteForward},
                   Case{ConnectionTypeSOCKSProxy, ConnectionTypeSOCKSProxy}, Case{ConnectionTypeManagedLocalForward, 0},
                   Case{ConnectionTypeManagedRemoteForward, 0}, Case{ConnectionTypeManagedSOCKSProxy, ConnectionTypeSOCKSProxy}}) {
        SCOPED_TRACE(c.type);
        auto item = add("item" + std::to_string(c.type), c.type);
        editors->editConnection(item);
        if (c.editorType == 0) {
            EXPECT_FALSE(pane->isDetailEditorActive());
            continue;
        }
        ASSERT_TRUE(activeEditor());
        EXPECT_EQ(activeEditor(), editors->editorForType(c.editorType));
        // The borrowed editor has to take on the item's own type. For the managed SOCKS proxy that
        // is the managed type, although the controller is the one registered for the plain type.
        EXPECT_EQ(activeEditor()->type, c.type);
        // Only the plain forwards get the Tags field.
        EXPECT_EQ(pane->editorTagField.lock() != nullptr, c.type == c.editorType);
        activeEditor()->cancelWindow(nullptr);
    }
    // A blocked item is not edited.
    auto blocked = add("blocked", ConnectionTypeLocalForward);
    blocked->setStatus(ConnectionStatusIdle | ConnectionStatusUpdatingConfig);
    // The selection is set directly on the pane, so the refusal has to come from
    // editSelectedConnection() looking at the status, here idle combined with a configuration
    // update.
    pane->selectedConnection = blocked;
    pane->editSelectedConnection(nullptr);
    EXPECT_FALSE(pane->isDetailEditorActive());
}

}  // namespace

namespace {

// A new password the keychain does not take (server A's password in the keychain, the connection
// edited to server B): Save and Apply each say so where the user saved instead of reporting
// success, the editor keeps what was typed, and the stored record answers the typed password,
// never A's.
TEST_F(AddEditTest, APasswordTheKeychainRefusesIsReportedWhereItWasSaved) {
    auto web = add("web", ConnectionTypeLocalForward, Dictionary{{"sshServer", "a.example"}, {"sshPassword", "server-a-password"}});
    ASSERT_TRUE(root->saveConnections());
    pane->selectConnection(web);
    pane->editSelectedConnection(nullptr);
    auto editor = activeEditor();
    ASSERT_TRUE(editor && editor->saveInPlaceHandler);

    // Both operations are made to fail, because a password may be stored by updating an existing
    // entry or by adding a new one. The faults are set after add(), so server A's password was
    // handled normally.
    security::Keychain::failAlways(security::Keychain::Operation::Update, security::errSecInteractionNotAllowed);
    security::Keychain::failAlways(security::Keychain::Operation::Add, security::errSecInteractionNotAllowed);
    editor->config.set("sshServer", "b.example");
    editor->config.set("sshPassword", "server-b-password");
    auto saved = editor->saveInPlaceHandler();
    // The record itself is still saved and returned; only the password failed, so the toast has to
    // tell the two apart.
    ASSERT_TRUE(saved);
    EXPECT_EQ(toastText(), "Saved, but the password could not be stored in the keyring.");
    EXPECT_TRUE(pane->isDetailEditorActive());
    EXPECT_EQ(editor->config.string("sshPassword"), "server-b-password");
    // Answering "server-a-password" here would send server A's password to server B, so the typed
    // value must take precedence over what the keychain still holds.
    EXPECT_EQ(saved->configForKey("sshPassword"), Value("server-b-password"));

    clearToast();
    editor->completePresentationWithResponse(EditorResponseStore);
    EXPECT_EQ(toastText(), "Saved, but the password could not be stored in the keyring.");
    auto applied = root->getConnectionByName("web", ConnectionTypeLocalForward);
    ASSERT_TRUE(applied);
    EXPECT_EQ(applied->configForKey("sshPassword"), Value("server-b-password"));
    // The faults are static state of the keychain and would otherwise make password writes fail in
    // later tests.
    security::Keychain::clearFaults();
}

// With a keyring whose prompt keeps the password waiting, Save returns at once and says that the
// password waits; a second Save meanwhile is refused with a word, Cancel closes the editor at
// once, and the result follows when the keyring answered.
TEST_F(AddEditTest, ASaveWhosePasswordWaitsForTheKeyringSaysSoAndRefusesASecondOne) {
    auto store = std::make_shared<testsupport::WaitingKeychainStore>();
    security::Keychain::setBackend(store);
    auto web = add("web", ConnectionTypeLocalForward, Dictionary{{"sshServer", "a.example"}});
    ASSERT_TRUE(root->saveConnections());
    pane->selectConnection(web);
    pane->editSelectedConnection(nullptr);
    auto editor = activeEditor();
    ASSERT_TRUE(editor && editor->saveInPlaceHandler);

    // The store is closed only now, so the earlier steps run without waiting and the password
    // saved below is the first to be held up.
    store->close();
    editor->config.set("sshPassword", "typed");
    auto saved = editor->saveInPlaceHandler();
    ASSERT_TRUE(saved);
    EXPECT_EQ(toastText(), "Saved. Waiting for the keyring to store the password\u2026");
    EXPECT_EQ(root->getConnectionByName("web", ConnectionTypeLocalForward), saved);
    // The request may reach the store only after the save has returned, so the loop runs until
    // exactly one is waiting.
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return store->waiting() == 1; }, 10));

    clearToast();
    editor->config.set("sshPassword", "typed again");
    // The refused save returns null and must leave no trace: the password found at the end is
    // "typed", not "typed again".
    EXPECT_FALSE(editor->saveInPlaceHandler());
    EXPECT_EQ(toastText(), "The last save is still waiting for the keyring. Answer its prompt first.");

    editor->completePresentationWithResponse(EditorResponseDiscard);
    EXPECT_FALSE(pane->isDetailEditorActive());
    // The condition is never true, so this simply runs the loop for a tenth of a second. It gives
    // anything queued by closing the editor time to happen before the count is checked: the
    // waiting write must be neither dropped nor doubled.
    foundation::RunLoop::main().runUntil([] { return false; }, 0.1);
    EXPECT_EQ(store->waiting(), 1);

    clearToast();
    store->open();
    // The result arrives after the editor has closed, so the save must not depend on the editor
    // still being open to report it.
    EXPECT_TRUE(foundation::RunLoop::main().runUntil([&] { return toastText() == "Saved successfully"; }, 10)) << toastText();
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID(saved->configForKey("UUID").stringValue(), "ssh"), "typed");
    security::Keychain::setBackend(nullptr);
}

// Without a keyring the passwords go to the per-user file: the first save of a password says so
// (once per run), later ones report success as usual.
TEST_F(AddEditTest, TheFirstPasswordSavedWithoutAKeyringSaysWhereItIsKept) {
    security::Keychain::setBackend(std::make_shared<security::FileKeychainStore>(
        foundation::paths::join(foundation::paths::applicationSupport(), "keychain-test.plist")));
    // The notice is given once per run, so it is reset here; otherwise an earlier test that saved
    // a password to a file could already have used it up.
    QMSKeychain::resetFileStoreNoticeForTesting();
    auto web = add("web", ConnectionTypeLocalForward, Dictionary{{"sshServer", "a.example"}});
    ASSERT_TRUE(root->saveConnections());
    pane->selectConnection(web);
    pane->editSelectedConnection(nullptr);
    auto editor = activeEditor();
    ASSERT_TRUE(editor && editor->saveInPlaceHandler);
    editor->config.set("sshPassword", "typed-password");
    ASSERT_TRUE(editor->saveInPlaceHandler());
    EXPECT_EQ(toastText(), "Saved. No keyring is available, so passwords are kept in a file only you can read.");
    clearToast();
    // Saving again without any change is enough to show that the notice was spent by the first
    // save.
    ASSERT_TRUE(editor->saveInPlaceHandler());
    EXPECT_EQ(toastText(), "Saved successfully");
    // The backend is shared by the whole process, so a store in memory replaces the file before
    // other tests use the keychain.
    security::Keychain::setBackend(std::make_shared<security::MemoryKeychainStore>());
}

}  // namespace
