// Pasteboard items report whether they took a value, so a copy that needs every type can stop at
// the first refusal; the test hook refuses one named type.

#include <gtest/gtest.h>

#include "platform/appkit/Pasteboard.h"

using namespace appkit;

namespace {

// The refused type is static state shared by every item, so the destructor clears it at the end of
// the block; left set, it would reach later tests.
struct RefusedTypeScope {
    explicit RefusedTypeScope(const std::string &type) { PasteboardItem::refuseTypeForTesting(type); }
    ~RefusedTypeScope() { PasteboardItem::refuseTypeForTesting({}); }
};

}  // namespace

TEST(PasteboardTest, ItemsAndPasteboardsReportARefusedTypeAndKeepWhatTheyHad) {
    PasteboardItem item;
    EXPECT_TRUE(item.setString("plain"));
    EXPECT_TRUE(item.setData({1, 2, 3}, kPasteboardTypePNG));
    EXPECT_FALSE(item.setString("nameless", "")) << "a value needs a type";
    {
        RefusedTypeScope refuse(kPasteboardTypeTIFF);
        EXPECT_FALSE(item.setData({4, 5}, kPasteboardTypeTIFF));
        // PNG already holds three bytes here. This write replaces them and keeps the type's place,
        // so the checks after the block find one PNG entry, after the string, holding the byte 6.
        EXPECT_TRUE(item.setData({6}, kPasteboardTypePNG)) << "other types are still taken";

        auto board = Pasteboard::withUniqueName();
        // The board has no items yet, so this tries a refusal on the first write; the later one
        // tries it on a board that already holds a string.
        EXPECT_FALSE(board->setData({7}, kPasteboardTypeTIFF));
        EXPECT_TRUE(board->pasteboardItems().empty()) << "a refused value leaves no empty item behind";
        EXPECT_TRUE(board->setString("kept"));
        EXPECT_FALSE(board->setData({8}, kPasteboardTypeTIFF));
        EXPECT_EQ(board->types(), (std::vector<std::string>{kPasteboardTypeString}));
    }
    EXPECT_EQ(item.types(), (std::vector<std::string>{kPasteboardTypeString, kPasteboardTypePNG}));
    EXPECT_EQ(item.dataForType(kPasteboardTypePNG), (foundation::Data{6}));
    EXPECT_TRUE(item.setData({4, 5}, kPasteboardTypeTIFF)) << "the hook is gone with its scope";
}
