/*
 * Builds a demonstration window whose contents are fixed sample data, so the same appearance gives
 * the same controls and values each time. makeSampleWindow creates the controls, groups them with
 * the small row and label helpers, stacks the groups vertically and pins that stack to the
 * window's root view. The drawing code runs separately from the building code: the graph view and
 * the image handlers paint into whatever GraphicsContext is current when they are called, and draw
 * nothing without one. Table contents are pulled from a Connections object, which has to outlive
 * the function and so is returned beside the window.
 */
#include "SampleWindow.h"

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/SegmentedControl.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ValueControls.h"

using namespace appkit;

namespace sample {

namespace {

// A small traffic graph drawn with paths, to show custom drawing.
class TrafficGraphView : public View {
public:
    // Flipped coordinates put y = 0 at the top, which the drawing code relies on: a larger sample
    // must give a smaller y.
    TrafficGraphView() { setFlipped(true); }
    // The height is fixed at 64 while -1 stands, as in AppKit, for no natural width, so the layout
    // decides how wide the graph becomes.
    Size intrinsicContentSize() const override { return {-1, 64}; }
    void drawRect(const Rect &) override {
        auto *ctx = GraphicsContext::current();
        if (!ctx) return;
        Rect b = bounds();
        ctx->setFillColor(Color::controlBackgroundColor());
        ctx->fillRoundedRect(b, 6);
        ctx->setStrokeColor(Color::separatorColor());
        ctx->setLineWidth(1);
        ctx->setLineDash({3, 3});
        // Guides sit at one and two thirds of the height. Rounding down and adding 0.5 centres a
        // line of width 1 on a row of units, so it doesn't straddle two: at height 64, 21.33
        // becomes 21.5 and 42.67 becomes 42.5.
        for (double y : {b.height() / 3, b.height() * 2 / 3})
            ctx->strokeLine({8, std::floor(y) + 0.5}, {b.width() - 8, std::floor(y) + 0.5});
        // An empty pattern ends the dashing, otherwise the curve stroked below would be dashed
        // too.
        ctx->setLineDash({});
        static const double samples[] = {0.2, 0.35, 0.3, 0.55, 0.5, 0.8, 0.6, 0.65, 0.4, 0.7, 0.9, 0.75, 0.5, 0.6, 0.45};
        size_t n = std::size(samples);
        BezierPath line, area;
        // The plot keeps 8 units free at the left and right and 6 at the top and bottom.
        double x0 = 8, w = b.width() - 16, h = b.height() - 12;
        for (size_t i = 0; i < n; ++i) {
            // The 15 samples span 14 gaps, hence n - 1, which puts the last point exactly on the
            // right margin. Samples are fractions of the plot height: at height 64, h is 52 and
            // the sample 0.9 lands at y = 6 + 52 * 0.1 = 11.2.
            Point p{x0 + w * double(i) / double(n - 1), 6 + h * (1 - samples[i])};
            if (i == 0) {
                line.moveTo(p);
                // The area starts on the baseline below the first point, so the lineTo that
                // follows draws its left edge. The curve has its own path because stroking the
                // area would also outline its sides and bottom.
                area.moveTo({p.x, b.height() - 6});
            }
            line.lineTo(p);
            area.lineTo(p);
        }
        area.lineTo({x0 + w, b.height() - 6});
        area.close();
        ctx->setFillColor(Color::systemBlueColor().withAlphaComponent(0.2));
        // The fill goes down before the line, so the translucent blue doesn't cover the stroke.
        ctx->fillPath(area);
        ctx->setStrokeColor(Color::systemBlueColor());
        ctx->setLineWidth(2);
        ctx->setLineJoin(LineJoin::Round);
        ctx->setLineCap(LineCap::Round);
        ctx->strokePath(line);
        TextStyle style{Font::systemFont(11), Color::secondaryLabelColor(), TextAlignment::Right, LineBreakMode::ByTruncatingTail};
        ctx->drawText("1.2 MB/s", {b.width() - 108, 4, 100, 14}, style);
    }
};

// One object serves as both data source and delegate, so the row count and the cell texts come
// from the same vector and can't disagree.
struct Connections : TableViewDataSource, TableViewDelegate {
    std::vector<std::vector<std::string>> rows = {
        {"office-gateway", "Connected"},
        {"build-farm", "Connecting\xE2\x80\xA6"},
        {"home-nas via jump.example.net with a long name", "Disconnected"},
        {"staging-db", "Failed"},
    };
    int numberOfRows(TableView &) override { return int(rows.size()); }
    std::shared_ptr<View> viewFor(TableView &table, TableColumn *column, int row) override {
        auto cell = std::make_shared<TableCellView>(Rect{0, 0, 100, 20});
        // The column identifier picks the field: "name" gives index 0, and any other identifier
        // gives index 1. Row 3 in the "status" column therefore shows "Failed". The row must lie
        // within numberOfRows, as it indexes the vector directly.
        auto label = TextField::labelWithString(rows[size_t(row)][column->identifier() == "name" ? 0 : 1]);
        // A width of 96 in a cell of 100 leaves 2 units on either side, and the flexible width
        // keeps those margins when the cell is resized.
        label->setFrame({2, 2, 96, 16});
        label->setAutoresizingMask(Autoresizing::WidthSizable);
        label->setLineBreakMode(LineBreakMode::ByTruncatingTail);
        cell->addSubview(label);
        cell->setTextField(label);
        return cell;
    }
};

std::shared_ptr<TextField> formLabel(const std::string &text) {
    auto l = TextField::labelWithString(text);
    l->setAlignment(TextAlignment::Right);
    // Equal label widths make the fields of different rows start at the same x when the row
    // spacing is equal: 80 + 8 = 88 for the text fields, 80 + 12 = 92 for the option rows.
    l->widthAnchor().constraintEqualToConstant(80)->setActive(true);
    return l;
}

std::shared_ptr<StackView> row(std::vector<std::shared_ptr<View>> views, double spacing = 8) {
    auto s = StackView::make(std::move(views));
    s->setSpacing(spacing);
    // Baseline alignment puts a label's text level with the text of the control beside it, even
    // where their heights differ.
    s->setAlignment(LayoutAttribute::FirstBaseline);
    return s;
}

// A template image of a small server drawn by a handler (tinted where it is shown).
std::shared_ptr<Image> serverImage() {
    auto image = Image::withSize({20, 20}, true, [](const Rect &r) {
        auto *ctx = GraphicsContext::current();
        if (!ctx) return false;
        ctx->setFillColor(Color::black());
        ctx->fillRoundedRect({2, 2, 16, 7}, 2);
        ctx->fillRoundedRect({2, 11, 16, 7}, 2);
        // Clear erases instead of painting, so the two dots become holes through the bars. It must
        // follow both rectangles, since anything filled after it would be erased as well. A
        // template is tinted through its alpha, so the black fill merely marks coverage.
        ctx->setCompositingOperation(CompositingOperation::Clear);
        ctx->fillOval({13, 4.5, 2.5, 2.5});
        ctx->fillOval({13, 13.5, 2.5, 2.5});
        return true;
    });
    image->setTemplate(true);
    return image;
}

// A full-colour image: a green status dot drawn by a handler.
std::shared_ptr<Image> statusImage(const Color &color) {
    // The colour is captured by value so that the handler can still run after this function has
    // returned.
    return Image::withSize({14, 14}, false, [color](const Rect &r) {
        auto *ctx = GraphicsContext::current();
        if (!ctx) return false;
        ctx->setFillColor(color);
        ctx->fillOval({1, 1, 12, 12});
        ctx->setStrokeColor(Color::white(0, 0.25));
        ctx->setLineWidth(1);
        // The inset of half a line width keeps the rim inside the disc: the stroke's outer edge
        // falls at 1 and 13, just where the filled oval ends.
        ctx->strokeOval({1.5, 1.5, 11, 11});
        return true;
    });
}

}  // namespace

SampleWindow makeSampleWindow(const Appearance &appearance) {
    auto window = Window::make({0, 0, 560, 600});
    window->setTitle("Tallowgate \xE2\x80\x94 Toolkit Sample");
    window->setAppearance(appearance);
    auto root = std::make_shared<View>();
    window->setContentView(root);

    // Form
    auto name = TextField::textFieldWithString("office-gateway");
    auto host = TextField::textFieldWithString("");
    host->setPlaceholderString("host.example.com");
    for (auto &f : {name, host}) f->widthAnchor().constraintEqualToConstant(280)->setActive(true);
    auto protocol = PopUpButton::make();
    protocol->addItemsWithTitles({"SOCKS5 proxy", "HTTP CONNECT", "Direct"});
    protocol->selectItemAtIndex(0);
    auto login = Button::checkbox("Connect at login");
    login->setOn(true);
    auto compress = Button::checkbox("Use compression");
    auto ipv4 = Button::radio("IPv4"), ipv6 = Button::radio("IPv6");
    ipv4->setOn(true);
    auto mode = std::make_shared<SegmentedControl>();
    mode->setSegmentCount(3);
    mode->setLabel("Auto", 0);
    mode->setLabel("Manual", 1);
    mode->setLabel("Off", 2);
    mode->setSelectedSegment(0);
    mode->widthAnchor().constraintEqualToConstant(200)->setActive(true);
    mode->heightAnchor().constraintEqualToConstant(22)->setActive(true);

    auto form = StackView::make({row({formLabel("Name:"), name}), row({formLabel("Host:"), host}),
                                 row({formLabel("Protocol:"), protocol}), row({formLabel("Mode:"), mode}),
                                 row({formLabel("Options:"), login, compress}, 12), row({formLabel("Address:"), ipv4, ipv6}, 12)});
    form->setOrientation(UserInterfaceLayoutOrientation::Vertical);
    form->setAlignment(LayoutAttribute::Leading);
    form->setSpacing(10);

    auto separator = std::make_shared<Box>();
    separator->setBoxType(BoxType::Separator);
    separator->heightAnchor().constraintEqualToConstant(1)->setActive(true);

    // Table in a scroll view
    auto data = std::make_shared<Connections>();
    auto table = std::make_shared<TableView>();
    auto nameColumn = TableColumn::make("name", 300);
    nameColumn->setTitle("Connection");
    auto statusColumn = TableColumn::make("status", 170);
    statusColumn->setTitle("Status");
    table->addTableColumn(nameColumn);
    table->addTableColumn(statusColumn);
    table->setRowHeight(20);
    table->setUsesAlternatingRowBackgroundColors(true);
    table->setDataSource(data);
    table->setDelegate(data);
    auto scroll = ScrollView::make();
    scroll->setDocumentView(table);
    scroll->setHasVerticalScroller(true);
    scroll->setBorderType(BorderType::LineBorder);
    // This comes to 112 units, with the 4 matching the rows in Connections. It is a constant, so
    // further rows don't enlarge the table and are reached by scrolling.
    scroll->heightAnchor().constraintEqualToConstant(24 + 4 * 22)->setActive(true);
    // The load comes after the columns and data source are set and before the selection, so that
    // row 0 exists when it is selected.
    table->reloadData();
    table->selectRowIndexes({0});

    // Value controls, images and the custom view
    auto slider = Slider::make(0.65, 0, 1);
    slider->widthAnchor().constraintEqualToConstant(180)->setActive(true);
    auto progress = ProgressIndicator::make();
    progress->setIndeterminate(false);
    progress->setDoubleValue(40);
    progress->widthAnchor().constraintEqualToConstant(180)->setActive(true);
    auto server = ImageView::withImage(serverImage());
    server->setContentTintColor(Color::controlAccentColor());
    // The same template drawing without a tint of its own, placed next to the tinted one for
    // comparison.
    auto plainServer = ImageView::withImage(serverImage());
    auto online = ImageView::withImage(statusImage(Color::systemGreenColor()));
    auto offline = ImageView::withImage(statusImage(Color::systemRedColor()));
    auto caution = ImageView::withImage(Image::named(kImageNameCaution));
    auto values = row({slider, progress, server, plainServer, online, offline, caution}, 12);
    // Overrides the baseline alignment set by row, because images and sliders have no text to line
    // up.
    values->setAlignment(LayoutAttribute::CenterY);

    auto graph = std::make_shared<TrafficGraphView>();
    auto status = TextField::wrappingLabelWithString(
        "Traffic of the selected connection over the last minute. Labels wrap at the width the layout gives them.");
    status->setFont(Font::systemFont(11));
    status->setTextColor(Color::secondaryLabelColor());
    // Equals the window width of 560 less the two side insets of 20, so the label can work out its
    // wrapped height for the width it will get.
    status->setPreferredMaxLayoutWidth(520);

    // Buttons at the trailing end
    auto cancel = Button::withTitle("Cancel");
    auto connect = Button::withTitle("Connect");
    connect->setKeyEquivalent("\r");
    auto help = Button::withTitle("Remove");
    help->setHasDestructiveAction(true);
    auto buttons = std::make_shared<StackView>();
    buttons->addView(help, StackViewGravity::Leading);
    buttons->addView(cancel, StackViewGravity::Trailing);
    buttons->addView(connect, StackViewGravity::Trailing);
    buttons->setSpacing(12);

    auto content = StackView::make({form, separator, scroll, values, graph, status, buttons});
    content->setOrientation(UserInterfaceLayoutOrientation::Vertical);
    content->setAlignment(LayoutAttribute::Width);
    content->setSpacing(14);
    content->setCustomSpacing(20, status);
    content->setEdgeInsets({20, 20, 20, 20});
    content->setTranslatesAutoresizingMaskIntoConstraints(false);
    // Low hugging lets the form stretch to the full width of the stack instead of holding to its
    // natural width.
    form->setContentHuggingPriority(LayoutPriority::DefaultLow, LayoutOrientation::Horizontal);
    root->addSubview(content);
    // Three edges are pinned, but the bottom is an inequality: the content keeps its own height
    // and spare window height stays empty below it.
    LayoutConstraint::activate({
        content->leadingAnchor().constraintEqualTo(root->leadingAnchor()),
        content->trailingAnchor().constraintEqualTo(root->trailingAnchor()),
        content->topAnchor().constraintEqualTo(root->topAnchor()),
        root->bottomAnchor().constraintGreaterThanOrEqualTo(content->bottomAnchor()),
    });
    // The conversion to shared_ptr<void> still destroys the Connections object correctly. If the
    // caller drops it while the window is in use, the table loses its rows.
    return {window, data};
}

}  // namespace sample
