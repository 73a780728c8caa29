// The keyboard in the connection editor on a real X display: a field that Tab reaches comes into
// sight and what is typed into it shows; Cancel gives the keyboard back to the list, Save to the
// field that had it; the Delete confirmation's buttons are reached with Tab and clicked with Space.

#include <gtest/gtest.h>

#include "DisplayPaneFixture.h"
#include "shell/QMSConfirmationDialogs.h"

using namespace appkit;

namespace {

class EditorKeyboardDisplayPeerTest : public editortest::DisplayPaneFixture {
public:
    QMSConnection::Pointer add(const std::string &name) {
        foundation::Dictionary settings{{"name", name},          {"sshServer", "127.0.0.1"},     {"sshUsername", "me"},
                                        {"remoteHost", "intranet"},
                                        {"remotePort", "8080"}, {"localBindPort", "18080"}};
        if (!root->indexForConnectionTypeContainer(ConnectionTypeLocalForward)) root->addContainerForConnectionType(ConnectionTypeLocalForward);
        auto record = QMSConnection::initWithName(name, ConnectionTypeLocalForward, settings);
        root->addRootConnection(record);
        pane->reloadConnectionListPreservingSelection();
        return record;
    }
    // Presses keys (xdotool key arguments) in the main window.
    bool press(const std::string &keys) { return xdotool("key --window " + std::to_string(id) + " --delay 80 " + keys); }
    // Opens the editor of record from the list, as Edit... does, and waits for its Name field to
    // have the keyboard.
    std::shared_ptr<QMSConnectionWindowController> edit(const QMSConnection::Pointer &record) {
        pane->selectConnection(record);
        pane->editSelectedConnection(nullptr);
        auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->activeEditorController);
        if (!editor || !pump([&] { return window->focusedView() == editor->nameField; })) return nullptr;
        window->contentView()->layoutSubtreeIfNeeded();
        backend->paintPending();
        return editor;
    }
    // Whether all of view shows (for a scroll view's document, all of that scroll view).
    static bool shownWhole(const View &view) {
        const View *target = &view;
        if (auto scroll = view.enclosingScrollView(); scroll && scroll->documentView().get() == &view) target = scroll.get();
        return !target->bounds().isEmpty() && target->visibleRect() == target->bounds();
    }
};

TEST_F(EditorKeyboardDisplayPeerTest, TabReachesOnlyFieldsInSightAndTypingShowsWhereItGoes) {
    auto alpha = add("Alpha");
    auto editor = edit(alpha);
    ASSERT_TRUE(editor);
    auto form = editor->nameField->enclosingScrollView();
    ASSERT_TRUE(form);
    auto formScroll = [&] { return form->contentView()->bounds().minY(); };
    const double top = formScroll();
    // A Tab walk through the editor: each view that gets the keyboard shows whole, the form
    // following the walk down.
    double lowest = top;
    int steps = 0;
    for (; steps < 40; ++steps) {
        auto before = window->focusedView();
        ASSERT_TRUE(press("Tab"));
        ASSERT_TRUE(pump([&] { return window->focusedView() != before; })) << "step " << steps;
        auto now = window->focusedView();
        ASSERT_TRUE(now);
        if (!now->isDescendantOf(*form)) break;  // out of the editor, into the list
        EXPECT_TRUE(shownWhole(*now)) << "step " << steps << ": " << now->className() << " shows "
                                      << now->visibleRect().height() << " of " << now->bounds().height() << " points";
        lowest = std::max(lowest, formScroll());
    }
    EXPECT_GT(lowest, top + 100) << "the walk of " << steps << " steps reached the foot of the editor";

    // The keyboard back in Name with the form scrolled to its foot: what is typed shows.
    ASSERT_TRUE(clickAndType(*editor->nameField, ""));
    ASSERT_TRUE(pump([&] { return window->focusedView() == editor->nameField; }));
    ASSERT_TRUE(press("ctrl+a"));
    form->contentView()->scrollToPoint({0, lowest});
    window->contentView()->layoutSubtreeIfNeeded();
    ASSERT_FALSE(shownWhole(*editor->nameField));
    ASSERT_TRUE(press("Q"));
    ASSERT_TRUE(pump([&] { return editor->nameField->stringValue() == "Q"; })) << editor->nameField->stringValue();
    EXPECT_TRUE(shownWhole(*editor->nameField));
}

TEST_F(EditorKeyboardDisplayPeerTest, CancelGivesTheKeyboardToTheListAndSaveToTheFieldThatHadIt) {
    auto alpha = add("Alpha");
    auto beta = add("Beta");
    auto list = pane->outlineViewForConnection(alpha);
    ASSERT_TRUE(list);

    // Save keeps the editor open: the next key goes on in the field typed in.
    auto editor = edit(alpha);
    ASSERT_TRUE(editor);
    ASSERT_TRUE(clickAndType(*editor->sshPasswordField, "type --delay 40 pw"));
    ASSERT_TRUE(pump([&] { return editor->sshPasswordField->stringValue() == "pw"; }));
    ASSERT_TRUE(clickAndType(*editor->nameField, ""));
    ASSERT_TRUE(press("End a"));
    ASSERT_TRUE(pump([&] { return editor->nameField->stringValue() == "Alphaa"; })) << editor->nameField->stringValue();
    ASSERT_TRUE(editor->saveButton);
    reveal(*editor->saveButton);
    ASSERT_TRUE(clickAndType(*editor->saveButton, ""));
    ASSERT_TRUE(pump([&] { return root->getConnectionByName("Alphaa", ConnectionTypeLocalForward) != nullptr; }));
    EXPECT_EQ(window->focusedView(), editor->nameField);
    ASSERT_TRUE(press("b"));
    EXPECT_TRUE(pump([&] { return editor->nameField->stringValue() == "Alphaab"; })) << editor->nameField->stringValue();

    // Cancel: the list has the keyboard again, and Down moves its selection.
    ASSERT_TRUE(editor->cancelButton);
    reveal(*editor->cancelButton);
    ASSERT_TRUE(clickAndType(*editor->cancelButton, ""));
    ASSERT_TRUE(pump([&] { return pane->activeEditorController == nullptr; }));
    EXPECT_EQ(window->focusedView(), list);
    ASSERT_TRUE(press("Down"));
    EXPECT_TRUE(pump([&] { return pane->selectedConnection == beta; }))
        << (pane->selectedConnection ? pane->selectedConnection->name() : "nothing") << " selected";

    // The Delete confirmation: Tab goes round its buttons, Space clicks the one with the ring;
    // once it has gone no field of the closed editor has the keyboard.
    editors->minusClicked(nullptr);
    auto sheet = std::dynamic_pointer_cast<QMSConfirmationSheet>(pane->confirmSheet);
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(pump([&] { return window->attachedSheet() == sheet->window() && Application::shared().keyWindow() == sheet->window(); }));
    ASSERT_TRUE(pump([&] { return backend->nativeWindow(*sheet->window()) != 0; }));
    backend->paintPending();
    EXPECT_EQ(sheet->window()->focusedView(), sheet->confirmButton());
    const std::string sheetWindow = std::to_string(backend->nativeWindow(*sheet->window()));
    ASSERT_TRUE(xdotool("key --window " + sheetWindow + " --delay 80 Tab"));
    ASSERT_TRUE(pump([&] { return sheet->window()->focusedView() == sheet->cancelButton(); }));
    ASSERT_TRUE(xdotool("key --window " + sheetWindow + " --delay 80 space"));
    ASSERT_TRUE(pump([&] { return window->attachedSheet() == nullptr; }));
    EXPECT_NE(root->getConnectionByName("Beta", ConnectionTypeLocalForward), nullptr) << "Cancel deletes nothing";
    auto focused = window->focusedView();
    EXPECT_TRUE(!focused || focused->window() == window) << "the keyboard is in " << focused->dumpAttributes();
    EXPECT_NE(focused, editor->nameField);
}

}  // namespace
