// Texts that fit: menus as wide as their widest row, and the toolkit telling tests which texts it
// drew cut off.

#include <gtest/gtest.h>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/TextTruncation.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"
#include "support/LocalizedLayoutCheck.h"

using namespace appkit;

namespace {

TEST(MenuWidthTest, TheWidestRowFitsWithItsStateImageAndKeyEquivalent) {
    auto menu = std::make_shared<Menu>();
    menu->addItemWithTitle("Initialize Transparent Proxy and DNS Settings", Action("a:"));
    auto keyed = menu->addItemWithTitle("New Managed Connection Window", Action("b:"), "n");
    keyed->setState(ControlStateValue::On);
    auto imaged = menu->addItemWithTitle("Quit Tallowgate Completely", Action("c:"), "q");
    imaged->setImage(appkit_test::dotTemplateImage(16));
    menu->addItem(MenuItem::separator());
    auto submenu = menu->addItemWithTitle("Connections in This Folder and Below", Action());
    submenu->setSubmenu(std::make_shared<Menu>());
    testsupport::expectMenuTitlesFit(*menu, "status menu");

    // Each row keeps its key equivalent clear of the title.
    const double width = menu->size().width;
    for (const auto &item : {keyed, imaged}) {
        const auto row = menu->rowLayout(*item, width);
        EXPECT_LE(row.titleX + row.titleWidth, row.keyX - 8) << item->title();
        EXPECT_LE(row.keyX + row.keyWidth, width);
    }
    EXPECT_GT(menu->rowLayout(*imaged, width).titleX, menu->rowLayout(*keyed, width).titleX);
}

TEST(TextTruncationTest, TheRendererReportsTextsItCutsOffWithTheirView) {
    auto window = Window::make({0, 0, 320, 120}, WindowStyle::Titled);
    window->setContentView(View::make({0, 0, 320, 120}));
    auto narrow = TextField::labelWithString("A label far too long for its frame");
    narrow->setFrame({10, 80, 60, 17});
    narrow->setIdentifier("narrow");
    auto roomy = TextField::labelWithString("Fits");
    roomy->setFrame({10, 50, 200, 17});
    // A wrapping check box uses its second line instead of cutting its title.
    auto box = Button::checkbox("Require authentication to open Console or SFTP");
    box->setLineBreakMode(LineBreakMode::ByWordWrapping);
    box->setFrame({10, 4, 190, 36});
    for (const auto &view : std::vector<std::shared_ptr<View>>{narrow, roomy, box}) window->contentView()->addSubview(view);

    prepareWindowForDrawing(*window);
    CairoGraphicsContext context(int(window->frame().width()), int(window->frame().height()));
    TextTruncationRecorder recorder;
    drawWindow(*window, context);
    ASSERT_EQ(recorder.texts().size(), 1u);
    EXPECT_EQ(recorder.texts()[0].text, "A label far too long for its frame");
    EXPECT_EQ(recorder.texts()[0].view.lock(), narrow);
}

// A borderless button as wide as its intrinsic size (a link, a list row's title) draws its whole
// title; one narrower than its title is still reported cut off.
TEST(TextTruncationTest, ABorderlessButtonSizedToItsTitleIsNotCutOff) {
    auto window = Window::make({0, 0, 420, 120}, WindowStyle::Titled);
    window->setContentView(View::make({0, 0, 420, 120}));
    auto row = Button::withTitle("1. demo  127.0.0.1:2222");
    row->setBordered(false);
    row->setAlignment(TextAlignment::Left);
    row->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    auto link = Button::withTitle("Recommended");
    link->setBordered(false);
    TextAttributes linkStyle;
    linkStyle.font = Font::systemFont(13);
    linkStyle.underlineStyle = 1;
    link->setAttributedTitle(AttributedString("Recommended", linkStyle));
    auto narrow = Button::withTitle("A title far too long for its frame");
    narrow->setBordered(false);
    double y = 10;
    for (const auto &button : {row, link, narrow}) {
        const Size size = button->intrinsicContentSize();
        button->setFrame({10, y, button == narrow ? 60 : size.width, 24});
        window->contentView()->addSubview(button);
        y += 34;
    }

    prepareWindowForDrawing(*window);
    CairoGraphicsContext context(int(window->frame().width()), int(window->frame().height()));
    TextTruncationRecorder recorder;
    drawWindow(*window, context);
    ASSERT_EQ(recorder.texts().size(), 1u);
    EXPECT_EQ(recorder.texts()[0].view.lock(), narrow);
}

// A token or search field laid out by constraints that only set its least width is as wide as
// its placeholder, drawn whole; a shorter placeholder leaves it at the least width.
TEST(TextTruncationTest, TokenAndSearchFieldsHaveRoomForTheirPlaceholders) {
    for (std::shared_ptr<TextField> field : std::vector<std::shared_ptr<TextField>>{TokenField::make(), SearchField::make()}) {
        auto window = Window::make({0, 0, 420, 80}, WindowStyle::Titled);
        window->setContentView(View::make({0, 0, 420, 80}));
        field->setControlSize(ControlSize::Small);
        field->setPlaceholderString("Tag eingeben und Return drücken");
        field->setTranslatesAutoresizingMaskIntoConstraints(false);
        window->contentView()->addSubview(field);
        LayoutConstraint::activate({
            field->leadingAnchor().constraintEqualTo(window->contentView()->leadingAnchor(), 20),
            field->topAnchor().constraintEqualTo(window->contentView()->topAnchor(), 20),
            field->widthAnchor().constraintGreaterThanOrEqualToConstant(100),
        });
        testsupport::expectWindowTextsFit(*window, dynamic_cast<TokenField *>(field.get()) ? "token field" : "search field");
        EXPECT_GT(field->frame().width(), 100);

        // A shorter placeholder is laid out at the least width.
        field->setPlaceholderString("Tags");
        window->contentView()->setNeedsLayout();
        window->layoutIfNeeded();
        EXPECT_EQ(field->frame().width(), 100);
    }
}

}  // namespace

// A wrapping label limited to three lines (a toast's) is as tall as its first three lines are
// drawn: Chinese, Japanese and Korean lines, in a taller fallback font, keep the third line's foot.
TEST(WrappedLabelHeightTest, AThreeLineLabelShowsItsThirdLineWhole) {
    struct Case {
        const char *what, *text;
    };
    const Case cases[] = {
        {"Latin", "The connection ended because the server stopped answering; Tallowgate tries again in a moment, quietly, "
                  "and says so here when it gives up on it for good."},
        {"Chinese", "服务器没有回应，连接已断开。\n连接将在片刻后重试。\n正在重试 jump.example.org（gypsy）\n请稍候。"},
        {"Japanese", "サーバーが応答しません。\n接続が切れました。\n再試行中: jump.example.org（gypsy）\nお待ちください。"},
    };
    // Ink rows of a bitmap's column range, as bands [top, bottom) of rows with ink.
    auto inkBands = [](const Bitmap &bitmap) {
        std::vector<std::pair<int, int>> bands;
        for (int y = 0; y < bitmap.height(); ++y) {
            bool ink = false;
            for (int x = 0; x < bitmap.width() && !ink; ++x) ink = (bitmap.pixel(x, y) >> 24) > 0x20;
            if (!ink) continue;
            if (!bands.empty() && bands.back().second == y)
                bands.back().second = y + 1;
            else
                bands.emplace_back(y, y + 1);
        }
        return bands;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto label = TextField::wrappingLabelWithString(c.text);
        label->setFont(Font::systemFont(13, FontWeight::Medium));
        label->setMaximumNumberOfLines(3);
        label->setPreferredMaxLayoutWidth(220);
        const Size size = label->intrinsicContentSize();
        // Drawn at its size and, for comparison, with room for all its lines.
        label->setFrame({0, 0, size.width, size.height});
        auto clamped = renderViewToBitmap(*label);
        label->setFrame({0, 0, size.width, size.height * 3});
        auto whole = renderViewToBitmap(*label);
        ASSERT_TRUE(clamped && whole);
        const auto lines = inkBands(*whole);
        ASSERT_GT(lines.size(), 3u) << "more than three lines when given the room";
        EXPECT_LE(lines[2].second, int(size.height)) << "the third line's ink ends at row " << lines[2].second << ", the label at "
                                                      << size.height;
        const auto shown = inkBands(*clamped);
        ASSERT_GE(shown.size(), 3u);
        EXPECT_EQ(shown[2], lines[2]) << "the third line is drawn as it is with room";
    }
}

