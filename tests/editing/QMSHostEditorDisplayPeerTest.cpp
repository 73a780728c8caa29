// The inline host editor on a real X display: "New Host..." picked from the drawn add menu opens
// it in the detail pane, the fields are typed and the drawn Add button stores and lists the host.

#include <gtest/gtest.h>

#include "DisplayPaneFixture.h"
#include "HostEditorFixture.h"

using namespace appkit;

namespace {

using HostEditorDisplayPeerTest = editortest::DisplayPaneFixture;

TEST_F(HostEditorDisplayPeerTest, ANewHostTypedAndAddedWithRealInputIsStoredAndListed) {
    // The add menu's first item is "New Host...".
    ASSERT_TRUE(pane->navigationAddButton);
    ASSERT_TRUE(clickAndTypeIntoMenu(*pane->navigationAddButton, "--delay 200 Down Return"));
    ASSERT_TRUE(pump([&] { return pane->hostEditorActive; }));

    struct Entry {
        std::weak_ptr<TextField> field;
        std::string text;
    };
    for (const auto &entry : {Entry{pane->hostNameField, "Display Box"}, Entry{pane->hostAddressField, "box.example"},
                              Entry{pane->hostUserField, "tester"}}) {
        SCOPED_TRACE(entry.text);
        auto field = entry.field.lock();
        ASSERT_TRUE(field);
        reveal(*field);
        ASSERT_TRUE(clickAndType(*field, "type --delay 40 '" + entry.text + "'"));
        ASSERT_TRUE(pump([&] { return field->stringValue() == entry.text; })) << field->stringValue();
    }
    auto footer = editortest::HostEditorFixture::findView<View>(*pane->detailContainer, [](View &v) { return v.identifier() == "hostEditorFooter"; });
    ASSERT_TRUE(footer);
    auto add = editortest::HostEditorFixture::findView<Button>(*footer, [](Button &b) { return b.title() == "Add"; });
    ASSERT_TRUE(add);
    ASSERT_TRUE(clickAndType(*add, ""));
    ASSERT_TRUE(pump([&] { return root->getConnectionByName("Display Box", ConnectionTypeHost) != nullptr; }));
    EXPECT_FALSE(pane->hostEditorActive);
    auto stored = root->getConnectionByName("Display Box", ConnectionTypeHost);
    EXPECT_EQ(stored->connectionConfig().string("sshServer"), "box.example");
    EXPECT_EQ(stored->connectionConfig().string("sshUsername"), "tester");
    EXPECT_TRUE(pane->lastConnectionWriteSucceeded);
    auto list = pane->outlineViewForConnection(stored);
    ASSERT_TRUE(list);
    EXPECT_GE(list->rowForItem(stored), 0) << "the new host is listed";
}

}  // namespace
