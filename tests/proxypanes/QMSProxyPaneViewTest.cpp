// The pane's controls as built: the editor form's defaults, its key equivalents, the actions
// menu whose first item is only the button's face, and the label and form-row factories.

#include <gtest/gtest.h>

#include "ProxyPaneFixture.h"
#include "platform/appkit/Constraint.h"
#include "proxypanes/QMSProxyFormWidgets.h"

using namespace appkit;

namespace panetest {
namespace {

// Reads the form as it is built, before any sheet is opened. The editor tests rely on these
// values, for example on 1080 as the default port.
TEST_F(ProxyPaneTest, TheEditorFormStartsWithItsDefaults) {
    showPane();
    // Rows count from 0, so -1 says that no stored server is being edited.
    EXPECT_EQ(pane->editingServerIndex, -1);
    // Other tests reach captions by index, so a change in their number or order affects those
    // tests too.
    EXPECT_EQ(pane->formLabels.size(), 10u);
    EXPECT_EQ(pane->typePopup->indexOfSelectedItem(), 0);
    EXPECT_EQ(pane->typePopup->titleOfSelectedItem(), "SOCKS5");
    EXPECT_EQ(pane->portField->stringValue(), "1080");
    EXPECT_EQ(pane->idleDisconnectField->stringValue(), "300");
    EXPECT_EQ(pane->passwordField->stringValue(), "");
    EXPECT_EQ(pane->visiblePasswordField->stringValue(), "");
    // The plain-text twin of the password field starts hidden and needs its own accessibility
    // label, since it takes the other's place when the password is shown.
    EXPECT_TRUE(pane->visiblePasswordField->isHidden());
    EXPECT_EQ(pane->visiblePasswordField->accessibilityLabel(), "Password");
    for (auto &box : {pane->authenticationButton, pane->autoConnectButton, pane->autoDisconnectButton})
        EXPECT_EQ(box->state(), ControlStateValue::Off);
    EXPECT_EQ(pane->editorMessageLabel->stringValue(), "");
    // Return saves and Escape cancels.
    EXPECT_EQ(pane->saveButton->keyEquivalent(), "\r");
    EXPECT_EQ(pane->cancelButton->keyEquivalent(), "\x1b");
    // The same window is opened again for each edit, so closing it must not release it.
    EXPECT_FALSE(pane->serverEditor->isReleasedWhenClosed());
    EXPECT_EQ(pane->serverEditor->contentView()->frame().size, (Size{560, 515}));
}

TEST_F(ProxyPaneTest, TheActionsMenuFaceIsNoCommand) {
    showPane();
    auto menu = pane->moreButton->itemMenu();
    ASSERT_EQ(menu->numberOfItems(), 5);
    EXPECT_EQ(menu->itemAt(0)->title(), "");
    // An item without an action does nothing when chosen, which keeps the button's face from
    // acting as a command.
    EXPECT_TRUE(menu->itemAt(0)->action().name.empty());
    // Compared by pointer: the menu must hold the very items the pane keeps in its fields.
    EXPECT_EQ(menu->itemAt(1), pane->upMenuItem);
    EXPECT_EQ(menu->itemAt(2), pane->downMenuItem);
    EXPECT_TRUE(menu->itemAt(3)->isSeparatorItem());
    EXPECT_EQ(menu->itemAt(4), pane->removeMenuItem);
}

TEST(ProxyFormWidgetsTest, LabelsAndRows) {
    auto label = QMSProxyLabel("Name", true, 18);
    EXPECT_FALSE(label->isEditable());
    EXPECT_TRUE(label->font().isBold());
    EXPECT_DOUBLE_EQ(label->font().pointSize(), 18);
    // With this flag on, constraints made from the label's frame would conflict with the row's
    // own.
    EXPECT_FALSE(label->translatesAutoresizingMaskIntoConstraints());
    EXPECT_FALSE(QMSRuleLabel("x", false, 13)->font().isBold());
    auto field = TextField::make({0, 0, 200, 22});
    auto check = Button::checkbox("Enabled");
    // The caption comes first, so two controls make three arranged views and the check box is at
    // index 2.
    auto row = QMSRuleFormRow(label, {field, check});
    ASSERT_EQ(row->arrangedSubviews().size(), 3u);
    EXPECT_EQ(row->arrangedSubviews()[2], check);
    EXPECT_EQ(row->spacing(), 8);
    EXPECT_EQ(row->alignment(), LayoutAttribute::CenterY);
    // Laid out in a window, the caption is exactly 112 points wide.
    auto window = Window::make({0, 0, 500, 100});
    window->setContentView(View::make({0, 0, 500, 100}));
    window->contentView()->addSubview(row);
    // Only the leading and top edges are pinned, so the window does not stretch the row and the
    // caption's width comes from the row itself.
    LayoutConstraint::activate({row->leadingAnchor().constraintEqualTo(window->contentView()->leadingAnchor()),
                                row->topAnchor().constraintEqualTo(window->contentView()->topAnchor())});
    // Frames are filled in by the layout pass, so the width cannot be read before it.
    window->contentView()->layoutSubtreeIfNeeded();
    EXPECT_DOUBLE_EQ(label->frame().width(), QMSFormRowLabelWidth);
}

}  // namespace
}  // namespace panetest
