// Row tints, selection and folder guide lines, and the header backgrounds.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "ViewTestSupport.h"
#include "connections/QMSConnectionListViews.h"
#include "connections/QMSConnectionRowViews.h"
#include "connections/QMSHostEditorViews.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"

using namespace appkit;
using viewtest::expectRect;

namespace {

// One kind of row with the fill alpha expected of it in the light and in the dark appearance. A
// case with ownTint false sets no folder tint on the row, so the header has to fall back to grey.
// The system header case raises both header flags, and its alphas differ from those of an ordinary
// tinted header.
struct TintCase {
    const char *name;
    bool ownTint, header, systemHeader;
    double light, dark;
};

// Crosses the four row kinds with both appearances and builds a fresh row for each pair, so that
// no flag or tint carries over from the pair before.
TEST(QMSConnectionRowViewTest, TintAlphaByRowKindAndAppearance) {
    const TintCase cases[] = {
        {"system folder header", true, true, true, 0.045, 0.06},
        {"folder header with its tint", true, true, false, 0.04, 0.07},
        {"folder header, grey fallback", false, true, false, 0.018, 0.035},
        {"member row", true, false, false, 0.025, 0.05},
    };
    for (const auto &c : cases) {
        for (bool dark : {false, true}) {
            auto row = std::make_shared<QMSConnectionRowView>(Rect{0, 0, 200, 24});
            if (c.ownTint) row->setFolderTintColor(Color::sRGB(1, 0, 0));
            row->setFolderHeader(c.header);
            row->setSystemFolderHeader(c.systemHeader);
            row->setAppearance(dark ? Appearance::darkAqua() : Appearance::aqua());
            // The dirty rectangle is 10 points high while the row is 24, which lets the last check
            // of the loop tell a clipped fill from one over the whole bounds.
            auto ops = viewtest::fills(viewtest::record([&] { row->drawBackgroundInRect({0, 0, 200, 10}); }));
            ASSERT_EQ(ops.size(), 1u) << c.name;
            // The alpha depends on the row kind and the appearance together: a tinted member row,
            // for example, must give 0.025 in light and 0.05 in dark. The tolerance absorbs
            // floating point noise and nothing more.
            EXPECT_NEAR(ops[0].state.fill.alpha, dark ? c.dark : c.light, 1e-9) << c.name << (dark ? " dark" : " light");
            if (!c.ownTint) {
                // The grey is a dynamic colour, so it has to be resolved for the row's own
                // effective appearance before its red component can be compared.
                EXPECT_EQ(ops[0].state.fill.red, Color::systemGrayColor().resolved(row->effectiveAppearance()).red) << c.name;
            }
            // Bounds clipped to the dirty rectangle.
            expectRect(ops[0].path.shapeRect(), 0, 0, 200, 10);
        }
    }
    // No tint on a member row: nothing is filled.
    auto plain = std::make_shared<QMSConnectionRowView>(Rect{0, 0, 200, 24});
    // The recording itself must be empty, not just its fills, so an untinted member row may not
    // leave other drawing operations behind either.
    EXPECT_TRUE(viewtest::record([&] { plain->drawBackgroundInRect(plain->bounds()); }).empty());
    EXPECT_EQ(plain->interiorBackgroundStyle(), BackgroundStyle::Normal);
}

// The guide is a line one point wide along the row's 24 points. Being first takes 8 points off at
// the top and being last takes 8 off at the bottom, and the two add up: a single member keeps 24 -
// 8 - 8 = 8 points, starting at y = 8.
TEST(QMSConnectionRowViewTest, ProxyGuideInsetsForFirstLastAndSingleMembers) {
    struct Case {
        bool first, last;
        double y, h;
    } cases[] = {{false, false, 0, 24}, {true, false, 8, 16}, {false, true, 0, 16}, {true, true, 8, 8}};
    for (auto c : cases) {
        auto row = std::make_shared<QMSConnectionRowView>(Rect{0, 0, 200, 24});
        row->setManualProxyFolderGuide(true);
        // The centre is given directly here, so this guide needs no outline view around the row to
        // find its x position.
        row->setManualProxyGuideCenterX(20);
        row->setManualProxyGuideFirst(c.first);
        row->setManualProxyGuideLast(c.last);
        auto ops = viewtest::fills(viewtest::record([&] { row->drawFolderGuideInRect(row->bounds()); }));
        ASSERT_EQ(ops.size(), 1u);
        // A line one point wide centred on 20 starts at 19.5. This path keeps the half point,
        // unlike the guide under a folder triangle, whose x is rounded.
        expectRect(ops[0].path.shapeRect(), 19.5, c.y, 1, c.h);
        // The row is given no appearance of its own and sits in no window; the expected border
        // colour is the light one.
        EXPECT_EQ(ops[0].state.fill, QMSRoundedControlBorderColor(row.get()).resolved(Appearance::aqua()));
    }
}

// A folder with two members in a real outline view inside a scroll view.
class FolderGuideTest : public ::testing::Test {
protected:
    // A null item stands for the root, which has the folder as its one child; a non-null item is
    // taken to be the folder and has the members as children. Once the folder is expanded, row 0
    // is the folder, row 1 is A and row 2 is B.
    class Source : public OutlineViewDataSource {
    public:
        Item folder;
        std::vector<Item> members;
        int numberOfChildren(OutlineView &, const Item &item) override { return item ? int(members.size()) : 1; }
        Item child(OutlineView &, int index, const Item &item) override { return item ? members[size_t(index)] : folder; }
        bool isItemExpandable(OutlineView &, const Item &item) override { return item == folder; }
    };
    // The order matters: the source is filled before the outline view gets it, the rows are loaded
    // before the folder is expanded, and tile() comes last so that the row and triangle rectangles
    // read by the test describe the expanded list.
    void SetUp() override {
        folder = viewtest::connection("Folder", ConnectionTypeContainer, {{"folderID", "F"}});
        source->folder = Item(folder);
        source->members = {Item(viewtest::connection("A", ConnectionTypeSSH)), Item(viewtest::connection("B", ConnectionTypeSSH))};
        outline->addTableColumn(TableColumn::make("name", 280));
        outline->setDataSource(source);
        scroll->setDocumentView(outline);
        outline->reloadData();
        // This is another Item made from the same connection. It has to compare equal to the one
        // the source hands out, since isItemExpandable() decides with ==.
        outline->expandItem(Item(folder));
        outline->tile();
    }
    // Declared first, so it is constructed before the views below are made by their initialisers
    // and destroyed after them.
    appkit_test::AppKitScope scope;
    QMSConnection::Pointer folder;
    std::shared_ptr<Source> source = std::make_shared<Source>();
    std::shared_ptr<QMSConnectionOutlineView> outline = QMSConnectionOutlineView::make({0, 0, 300, 200});
    std::shared_ptr<ScrollView> scroll = ScrollView::make({0, 0, 300, 200});
};

// Uses a row view made by hand and laid over the first member's row, so that folder, tint and
// selection can be set freely. It is a subview of the outline view, which is what lets the
// triangle's position be converted into the row's coordinates.
TEST_F(FolderGuideTest, GuideRunsUnderTheFolderTriangleAndSelectionComesFirst) {
    auto rowView = std::make_shared<QMSConnectionRowView>(Rect{0, 0, 300, 24});
    outline->addSubview(rowView);
    rowView->setFrame(outline->rectOfRow(1));
    rowView->setFolderGuideFolder(folder);
    // First but not last: the guide starts 8 points down and then runs on to the row's bottom
    // edge.
    rowView->setFolderGuideFirst(true);
    rowView->setFolderTintColor(Color::sRGB(0, 0, 1));
    Rect triangle = outline->frameOfOutlineCellAtRow(0);
    // Takes the triangle's centre in the row's coordinates, moves it left by half the line's width
    // and rounds to a whole point. A centre at 14, for example, gives 13.5, which std::round takes
    // to 14.
    double x = std::round(rowView->convertPointFrom({triangle.midX(), triangle.midY()}, outline.get()).x - 0.5);

    auto ops = viewtest::fills(viewtest::record([&] { rowView->drawRect(rowView->bounds()); }));
    ASSERT_EQ(ops.size(), 2u);  // tint, then the guide
    expectRect(ops[1].path.shapeRect(), x, 8, 1, rowView->bounds().height() - 8);

    rowView->setSelected(true);
    ops = viewtest::fills(viewtest::record([&] { rowView->drawRect(rowView->bounds()); }));
    // The order of the fills is the point here: a guide drawn before the selection would be
    // covered by it.
    ASSERT_EQ(ops.size(), 3u);  // tint, selection, guide over it
    // The scroll view is not in a window yet, so this is the selection's look outside a key
    // window.
    EXPECT_NEAR(ops[1].state.fill.alpha, 0.38, 1e-9);
    EXPECT_EQ(ops[2].path.shapeRect().width(), 1);

    // In the key window the selection is the accent selection at 0.16 (light).
    auto window = Window::make({100, 100, 300, 200});
    // This puts the whole chain of scroll view, outline view and row into the window; making it
    // key afterwards is what changes the selection's colour.
    window->setContentView(scroll);
    window->makeKeyAndOrderFront();
    ops = viewtest::fills(viewtest::record([&] { rowView->drawSelectionInRect(rowView->bounds()); }));
    // Called directly, the selection step brings no tint with it, so the selection fill is now at
    // index 0 instead of 1.
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_NEAR(ops[0].state.fill.alpha, 0.16, 1e-9);

    // A folder no longer shown draws no guide.
    rowView->setFolderGuideFolder(viewtest::connection("Gone", ConnectionTypeContainer, {{"folderID", "G"}}));
    EXPECT_TRUE(viewtest::record([&] { rowView->drawFolderGuideInRect(rowView->bounds()); }).empty());
}

// The fills come in a fixed order: the background, the bottom separator, then the top separator if
// it is switched on. The second half checks which buttons in the header take on the title style.
TEST(QMSConnectionHeaderViewsTest, SectionHeaderSeparatorsAndTitleButtons) {
    appkit_test::AppKitScope scope;
    auto header = std::make_shared<QMSConnectionGroupHeaderView>(Rect{0, 0, 200, 30});
    auto ops = viewtest::fills(viewtest::record([&] { header->drawRect(header->bounds()); }));
    ASSERT_EQ(ops.size(), 2u);
    expectRect(ops[1].path.shapeRect(), 0, 0, 200, 1);  // the bottom of an unflipped view
    header->setDrawsTopSeparator(true);
    ops = viewtest::fills(viewtest::record([&] { header->drawRect(header->bounds()); }));
    ASSERT_EQ(ops.size(), 3u);
    // The view is not flipped, so the top line of a 30 point header starts at 30 - 1 = 29.
    expectRect(ops[2].path.shapeRect(), 0, 29, 200, 1);

    auto title = Button::withTitle("SSH");
    title->setImage(Image::systemSymbol("chevron.down"));
    // The image and its leading position are all that sets this button apart from the plain one,
    // which must keep its ordinary title.
    title->setImagePosition(ImagePosition::ImageLeading);
    auto plain = Button::withTitle("Other");
    header->addSubview(title);
    header->addSubview(plain);
    // Switched after both buttons were added, so the title has to carry the colour that belongs to
    // the header's new appearance.
    header->setAppearance(Appearance::darkAqua());
    EXPECT_EQ(*title->contentTintColor(), QMSConnectionGroupTitleColor(header.get()));
    EXPECT_TRUE(title->hasAttributedTitle());
    EXPECT_FALSE(plain->hasAttributedTitle());
}

// WCAG contrast ratio of two opaque colours.
double contrastRatio(ColorComponents a, ColorComponents b) {
    // Undoes the sRGB transfer curve: a linear piece near black and a power curve above it.
    // Channels are expected in the range 0 to 1.
    auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so white has luminance 1 and black 0.
    auto luminance = [&](ColorComponents c) { return 0.2126 * channel(c.red) + 0.7152 * channel(c.green) + 0.0722 * channel(c.blue); };
    double la = luminance(a), lb = luminance(b);
    // Dividing the lighter by the darker makes the order of the arguments irrelevant and the
    // result at least 1. White against black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The sidebar's section is out of the window while another tab shows; the theme switched then
// must still reach its title when the section comes back.
TEST(QMSConnectionHeaderViewsTest, SectionTitleReadableAfterThemeSwitchedWhileAway) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 300, 200});
    window->setContentView(View::make());
    auto header = std::make_shared<QMSConnectionGroupHeaderView>(Rect{0, 0, 200, 30});
    auto title = Button::withTitle("My Hosts");
    title->setImage(Image::systemSymbol("chevron.down"));
    title->setImagePosition(ImagePosition::ImageLeading);
    header->addSubview(title);
    window->contentView()->addSubview(header);
    // The sequence dark, light, dark covers a switch in both directions, so a title stuck on
    // either theme's colour is caught.
    for (bool dark : {true, false, true}) {
        // The header must be out of the window before the theme changes and come back after it;
        // with the header still in place, the loop would test an ordinary theme switch instead.
        header->removeFromSuperview();
        appkit_test::setDarkAppearance(dark);
        window->contentView()->addSubview(header);
        Appearance appearance = dark ? Appearance::darkAqua() : Appearance::aqua();
        // Text and background are resolved for the same appearance, since a contrast between two
        // themes' colours would mean nothing.
        ColorComponents text = title->attributedTitle().attributesAt(0).foregroundColor->resolved(appearance);
        ColorComponents background = Color::controlBackgroundColor().resolved(appearance);
        // 4.5 to 1 is the WCAG AA minimum for text of normal size.
        EXPECT_GE(contrastRatio(text, background), 4.5) << (dark ? "dark" : "light");
        EXPECT_EQ(*title->contentTintColor(), QMSConnectionGroupTitleColor(header.get()));
    }
}

// Draws with a dirty rectangle that starts at y = 10 and is 50 points wide. The background keeps
// to it, while the hairline at y = 0 must still span all 200 points, although it lies outside that
// rectangle.
TEST(QMSConnectionHeaderViewsTest, OverviewHeaderHairlineIsNotClipped) {
    auto header = std::make_shared<QMSGroupOverviewHeaderView>(Rect{0, 0, 200, 40});
    auto ops = viewtest::fills(viewtest::record([&] { header->drawRect({0, 10, 50, 30}); }));
    ASSERT_EQ(ops.size(), 2u);
    expectRect(ops[0].path.shapeRect(), 0, 10, 50, 30);
    expectRect(ops[1].path.shapeRect(), 0, 0, 200, 1);
    EXPECT_NEAR(ops[1].state.fill.alpha, 0.22, 1e-9);
}

TEST(QMSHostEditorViewsTest, RowLabelIsAsHighAsItsFieldAndCentredOnIt) {
    auto field = TextField::textFieldWithString("gate.example.net");
    auto label = QMSHostEditorFieldLabelView::initWithTitle("Server:", *field);
    EXPECT_EQ(label->fieldHeight(), std::ceil(field->fittingSize().height));
    EXPECT_EQ(label->intrinsicContentSize(), (Size{label->label()->intrinsicContentSize().width, label->fieldHeight()}));
    EXPECT_EQ(label->label()->stringValue(), "Server:");
    // With the mask still translated, the generated constraints would compete with the centring
    // constraint checked next.
    EXPECT_FALSE(label->label()->translatesAutoresizingMaskIntoConstraints());
    EXPECT_TRUE(label->label()->constraintFor(LayoutAttribute::CenterY, label.get()));
    // A flipped document view has its origin at the top, so its content is laid out from the top
    // down.
    EXPECT_TRUE(std::make_shared<QMSHostEditorDocumentView>()->isFlipped());
}

}  // namespace
