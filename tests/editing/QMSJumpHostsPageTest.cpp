// The Jump Hosts page: the chain a linked preset hands down until the first change here, the
// picker's exclusions, moving and removing hops, the collapsed and expanded heights, and the page
// inside the inline host editor.

#include "HostEditorFixture.h"
#include "editing/QMSEditorLayoutViews.h"
#include "editing/QMSJumpHostViews.h"
#include "platform/appkit/GridView.h"
#include "support/LocalizedLayoutCheck.h"

using namespace appkit;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

class JumpHostsPageTest : public editortest::HostEditorFixture {
public:
    void SetUp() override {
        HostEditorFixture::SetUp();
        a = add("Alpha", ConnectionTypeHost, Dictionary{{"UUID", "UUID-A"}, {"sshServer", "a.example"}, {"sshUsername", "u"}});
        b = add("Beta", ConnectionTypeHost, Dictionary{{"UUID", "UUID-B"}, {"sshServer", "b.example"}, {"sshPort", "2200"}});
        c = add("Gamma", ConnectionTypeHost, Dictionary{{"UUID", "UUID-C"}, {"sshServer", "c.example"}});
        preset = add("Gate", ConnectionTypeHost,
                     Dictionary{{"UUID", "UUID-P"}, {"sshServer", "p.example"}, {"jumpHostUUIDs", Array{Value("UUID-A"), Value("UUID-B")}},
                                {"jumpHostsEnabled", 1}});
    }
    static std::vector<std::string> rowTitles(QMSConnectionWindowController &editor) {
        std::vector<std::string> titles;
        for (auto &row : editor.jumpHostRowsStack->arrangedSubviews()) {
            if (auto label = std::dynamic_pointer_cast<TextField>(row)) {
                titles.push_back(label->stringValue());
                continue;
            }
            auto stack = std::dynamic_pointer_cast<StackView>(row);
            auto title = stack ? std::dynamic_pointer_cast<Button>(stack->arrangedSubviews().back()) : nullptr;
            titles.push_back(title ? title->title() : "?");
        }
        return titles;
    }
    // The row button of hop index with identifier ("jumpHostMoveUp", "jumpHostMoveDown", "jumpHostRemove").
    static std::shared_ptr<Button> rowButton(QMSConnectionWindowController &editor, size_t index, const std::string &identifier) {
        auto row = std::dynamic_pointer_cast<StackView>(editor.jumpHostRowsStack->arrangedSubviews().at(index));
        for (auto &v : row->arrangedSubviews())
            if (v->identifier() == identifier) return std::dynamic_pointer_cast<Button>(v);
        return nullptr;
    }
    static std::vector<std::string> pickerTitles(QMSConnectionWindowController &editor) {
        std::vector<std::string> titles;
        for (int i = 0; i < editor.jumpHostPicker->numberOfItems(); ++i) titles.push_back(editor.jumpHostPicker->itemAtIndex(i)->title());
        return titles;
    }
    static void pick(QMSConnectionWindowController &editor, const std::string &title) {
        for (int i = 0; i < editor.jumpHostPicker->numberOfItems(); ++i)
            if (editor.jumpHostPicker->itemAtIndex(i)->title() == title) editor.jumpHostPicker->selectItemAtIndex(i);
        editor.jumpHostAddButton->performClick();
    }
    static std::vector<std::string> storedChain(const Dictionary &settings) {
        std::vector<std::string> chain;
        if (auto array = settings.array("jumpHostUUIDs"))
            for (auto &v : *array) chain.push_back(v.stringValue());
        return chain;
    }
    std::shared_ptr<QMSConnectionWindowController> jumpEditor() const {
        return std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->hostJumpHostEditorController);
    }

    QMSConnection::Pointer a, b, c, preset;
};

TEST_F(JumpHostsPageTest, AForwardLinkedToAPresetShowsItsChainUntilTheFirstChangeCopiesIt) {
    editors->addLocalForward(nullptr);
    auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->activeEditorController);
    ASSERT_TRUE(editor);
    ASSERT_TRUE(editor->jumpHostsTabViewItem);
    editor->applyHostProfile(preset);
    EXPECT_TRUE(editor->usesInheritedJumpHostSettings());
    EXPECT_EQ(rowTitles(*editor), (std::vector<std::string>{"1. Alpha  a.example:22", "2. Beta  b.example:2200"}));
    EXPECT_TRUE(editor->jumpHostsEnabledCheckbox->isOn());
    EXPECT_FALSE(rowButton(*editor, 0, "jumpHostMoveUp")->isEnabled());
    EXPECT_FALSE(rowButton(*editor, 1, "jumpHostMoveDown")->isEnabled());
    // Neither the linked preset nor a chained hop is offered.
    EXPECT_EQ(pickerTitles(*editor), (std::vector<std::string>{"Choose Host...", "Gamma"}));
    EXPECT_TRUE(storedChain(editor->config).empty()) << "nothing is copied before a change";

    editor->jumpHostsEnabledCheckbox->performClick();
    EXPECT_EQ(storedChain(editor->config), (std::vector<std::string>{"UUID-A", "UUID-B"}));
    EXPECT_EQ(editor->config.integer("jumpHostsEnabled", 7), 0);
    EXPECT_TRUE(editor->config.boolean("jumpHostOverridesPreset"));
    EXPECT_FALSE(editor->usesInheritedJumpHostSettings());

    // Collapsed to 38 with the checkbox 8 from the bottom; enabling restores the dragged height.
    ASSERT_TRUE(editor->jumpHostContentHeightConstraint);
    EXPECT_EQ(editor->jumpHostContentHeightConstraint->constant(), 38);
    EXPECT_EQ(editor->jumpHostsEnabledCheckbox->frame().minY(), 8);
    EXPECT_TRUE(editor->jumpHostPicker->isHidden());
    editor->jumpHostsEnabledCheckbox->performClick();
    const double expanded = editor->jumpHostContentHeightConstraint->constant();
    EXPECT_GT(expanded, 38);
    auto handle = editor->jumpHostResizeHandle.lock();
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->minimumHeight, 112);
    EXPECT_EQ(handle->maximumHeight, 320);
    handle->heightDidChange(200);
    EXPECT_EQ(editor->jumpHostContentHeightConstraint->constant(), expanded + 88);
    editor->jumpHostsEnabledCheckbox->performClick();
    EXPECT_EQ(editor->jumpHostContentHeightConstraint->constant(), 38);
    editor->jumpHostsEnabledCheckbox->performClick();
    EXPECT_EQ(editor->jumpHostContentHeightConstraint->constant(), expanded + 88);
}

TEST_F(JumpHostsPageTest, TheHostEditorsPageAddsMovesAndRemovesHopsAndStoresTheChain) {
    pane->selectConnection(a);
    editors->editConnection(a);
    auto editor = jumpEditor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->type, ConnectionTypeHost);
    EXPECT_EQ(rowTitles(*editor), std::vector<std::string>{"No jump hosts added."});
    EXPECT_EQ(pickerTitles(*editor), (std::vector<std::string>{"Choose Host...", "Beta", "Gamma", "Gate"})) << "never the host itself";
    EXPECT_FALSE(editor->jumpHostPicker->itemAtIndex(0)->isEnabled());
    EXPECT_EQ(editor->jumpHostContentHeightConstraint->constant(), 34) << "collapsed in the host editor";

    EXPECT_TRUE(editor->jumpHostAddButton->isHidden());
    editor->jumpHostsEnabledCheckbox->performClick();
    EXPECT_EQ(editor->jumpHostContentHeightConstraint->constant(), 188);
    EXPECT_TRUE(editor->config.boolean("jumpHostOverridesPreset"));
    editor->jumpHostAddButton->performClick();
    EXPECT_TRUE(storedChain(editor->config).empty()) << "\"Choose Host...\" adds nothing";
    pick(*editor, "Beta");
    pick(*editor, "Gate");
    EXPECT_EQ(editor->selectedJumpHostUUID, "UUID-P");
    EXPECT_EQ(rowTitles(*editor), (std::vector<std::string>{"1. Beta  b.example:2200", "2. Gate  p.example:22"}));
    EXPECT_EQ(pickerTitles(*editor), (std::vector<std::string>{"Choose Host...", "Gamma"}));

    rowButton(*editor, 0, "jumpHostMoveDown")->performClick();
    EXPECT_EQ(rowTitles(*editor), (std::vector<std::string>{"1. Gate  p.example:22", "2. Beta  b.example:2200"}));
    rowButton(*editor, 1, "jumpHostMoveUp")->performClick();
    EXPECT_EQ(rowTitles(*editor), (std::vector<std::string>{"1. Beta  b.example:2200", "2. Gate  p.example:22"}));
    rowButton(*editor, 0, "jumpHostRemove")->performClick();
    EXPECT_EQ(rowTitles(*editor), std::vector<std::string>{"1. Gate  p.example:22"});
    EXPECT_EQ(editor->config.integer("jumpHostsEnabled"), 1);

    fill({"Alpha", "a.example", "22", "u"});
    button("Apply")->performClick();
    auto stored = root->getConnectionByName("Alpha", ConnectionTypeHost);
    ASSERT_TRUE(stored);
    EXPECT_EQ(storedChain(stored->connectionConfig()), std::vector<std::string>{"UUID-P"});
    EXPECT_EQ(stored->connectionConfig().string("UUID"), "UUID-A");
    EXPECT_EQ(stored->effectiveJumpHostUUIDs(), std::vector<std::string>{"UUID-P"});
}

TEST_F(JumpHostsPageTest, MissingHopsAndAnEmptyPresetListAreNamed) {
    auto lonely = add("Lonely", ConnectionTypeHost,
                      Dictionary{{"UUID", "UUID-L"}, {"sshServer", "l.example"}, {"jumpHostUUIDs", Array{Value("UUID-GONE"), Value(5)}}});
    editors->editConnection(lonely);
    auto editor = jumpEditor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(rowTitles(*editor), std::vector<std::string>{"1. Missing Host  :22"}) << "non-string hops are dropped";
    // Selecting a missing hop highlights it and opens nothing.
    auto row = std::dynamic_pointer_cast<StackView>(editor->jumpHostRowsStack->arrangedSubviews().at(0));
    std::dynamic_pointer_cast<Button>(row->arrangedSubviews().back())->performClick();
    EXPECT_EQ(editor->selectedJumpHostUUID, "UUID-GONE");
    EXPECT_FALSE(editor->jumpHostDetailsPopover);
    editors->cancelHostEditor(nullptr);

    // A tree without host presets.
    for (auto &host : {a, b, c, preset, lonely}) root->removeConnection(host);
    editors->addHost(nullptr);
    editor = jumpEditor();
    ASSERT_TRUE(editor);
    EXPECT_EQ(rowTitles(*editor), std::vector<std::string>{"No preset hosts available."});
    EXPECT_EQ(pickerTitles(*editor), std::vector<std::string>{"Choose Host..."});
}

TEST_F(JumpHostsPageTest, AHopsDetailsShowInAPopoverBesideItsRow) {
    b->setConfigForKey("notes", "second floor");
    editors->editConnection(a);
    auto editor = jumpEditor();
    ASSERT_TRUE(editor);
    editor->jumpHostsEnabledCheckbox->performClick();
    pick(*editor, "Beta");
    auto row = std::dynamic_pointer_cast<StackView>(editor->jumpHostRowsStack->arrangedSubviews().at(0));
    ASSERT_TRUE(row);
    std::dynamic_pointer_cast<Button>(row->arrangedSubviews().back())->performClick();
    auto popover = editor->jumpHostDetailsPopover;
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isShown());
    EXPECT_EQ(popover->preferredEdge(), RectEdge::MaxX);
    auto grid = findView<GridView>(*popover->contentViewController()->view(), [](GridView &g) { return g.identifier() == "jumpHostDetailsGrid"; });
    ASSERT_TRUE(grid);
    auto value = [&](int r) { return std::dynamic_pointer_cast<TextField>(grid->cellView(r, 1))->stringValue(); };
    EXPECT_EQ(value(0), "b.example:2200");
    EXPECT_EQ(value(2), "Not saved");
    EXPECT_EQ(value(5), "Not trusted yet");
    EXPECT_EQ(value(6), "second floor");
    // Every caption shows whole ("Use SSH identity file" is longer than its column).
    auto content = popover->contentViewController()->view();
    content->layoutSubtreeIfNeeded();
    testsupport::expectViewTextsFit(*content);
}

TEST_F(JumpHostsPageTest, AHopsDetailsCloseWithTheirEditor) {
    auto openDetails = [](QMSConnectionWindowController &editor) {
        auto row = std::dynamic_pointer_cast<StackView>(editor.jumpHostRowsStack->arrangedSubviews().at(0));
        std::dynamic_pointer_cast<Button>(row->arrangedSubviews().back())->performClick();
        auto popover = editor.jumpHostDetailsPopover;
        EXPECT_TRUE(popover && popover->isShown());
        return popover;
    };
    // The inline host editor, closed with Cancel.
    editors->editConnection(a);
    auto hostEditor = jumpEditor();
    ASSERT_TRUE(hostEditor);
    hostEditor->jumpHostsEnabledCheckbox->performClick();
    pick(*hostEditor, "Beta");
    auto popover = openDetails(*hostEditor);
    ASSERT_TRUE(popover);
    hostEditor.reset();
    editors->cancelHostEditor(nullptr);
    EXPECT_FALSE(popover->isShown());
    EXPECT_TRUE(Popover::shownPopovers().empty());

    // A forward's editor, closed with Cancel and with Add.
    for (bool add : {false, true}) {
        editors->addLocalForward(nullptr);
        auto editor = std::dynamic_pointer_cast<QMSConnectionWindowController>(pane->activeEditorController);
        ASSERT_TRUE(editor);
        editor->applyHostProfile(preset);
        popover = openDetails(*editor);
        ASSERT_TRUE(popover);
        if (add) editor->completePresentationWithResponse(EditorResponseStore);
        else editor->cancelWindow(nullptr);
        EXPECT_FALSE(popover->isShown()) << (add ? "after Add" : "after Cancel");
        EXPECT_TRUE(Popover::shownPopovers().empty());
    }
}

}  // namespace
