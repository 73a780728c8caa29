// How the Proxy Servers table draws its rows: row views with the category tint and guide lines,
// category cells with their counts, and proxy server cells with the status light lined up under
// the category's triangle, the name, the address and the paused-traffic button. The list itself
// and every action on it belong to the Proxy Servers section.

#include <algorithm>

#include "connections/QMSConnectionListViews.h"
#include "connections/QMSConnectionRowViews.h"
#include "connections/QMSConnectionViewController.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Format.h"
#include "proxypanes/QMSProxyStatusImages.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSFolderColor.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::QMSFormat;
using foundation::Value;

namespace {

// Category cells are reused under this identifier and proxy cells under their column's, which
// keeps the two kinds apart in the reuse queue.
constexpr const char *kCategoryIdentifier = "ManualProxyCategory";
// The tag by which filling finds the count label again in a reused cell, as a plain table cell has
// no member for it.
constexpr long kCategoryCountTag = 94273;
// Identifiers of the proxy cell's constraints that filling changes.
constexpr const char *kLightLeadingIdentifier = "manualProxyStatusLightLeading";
constexpr const char *kLightVerticalIdentifier = "manualProxyStatusLightVertical";
constexpr const char *kNameToButtonIdentifier = "manualProxyNameToPauseButton";

// Checks the row's kind before reading the inner record, so a null result means either another
// kind or a missing record.
const Dictionary *innerOf(const Dictionary &row, const char *kind) {
    return row.string("kind") == kind ? row.dictionary(kind) : nullptr;
}

// The text of a port: a text as it is, a number in decimal; anything else "".
std::string recordPortText(const Dictionary &record) {
    // The record may hold the port as text or as a number, and a missing port gives "".
    const Value *v = record.find("port");
    if (!v) return {};
    if (v->isString()) return *v->asString();
    if (v->isInteger()) return std::to_string(v->integerValue());
    // %g drops a trailing fraction of zero, so 1080.0 becomes "1080". Its six significant digits
    // are enough for the highest port, 65535.
    if (v->isReal()) return QMSFormat("%g", v->doubleValue());
    return {};
}

// A category without a color has no tint; otherwise the color helper decides, and it may also
// return nullopt.
std::optional<Color> categoryTint(const Dictionary &category) {
    const Value *color = category.find("color");
    return color ? QMSFolderColorFromString(*color) : std::nullopt;
}

// Looks only at the constraints held by the cell itself, not at those held by its subviews, and
// returns the first match or null.
std::shared_ptr<LayoutConstraint> constraintNamed(View &cell, std::string_view identifier) {
    for (auto &c : cell.constraints())
        if (c->identifier() == identifier) return c;
    return nullptr;
}

// The horizontal centre of the disclosure triangle at row, or nullopt when it has no frame.
std::optional<double> triangleCenterX(const OutlineView &outline, int row) {
    // An item that is not in the outline has row -1, so callers can pass the result of rowForItem
    // without checking it. The result is in the outline's coordinates: a triangle from 6 to 18
    // gives 12.
    if (row < 0) return std::nullopt;
    Rect triangle = outline.frameOfOutlineCellAtRow(row);
    if (triangle.isEmpty()) return std::nullopt;
    return triangle.minX() + triangle.width() / 2;
}

// Tries the bundled symbol, then the system symbol, then a standard template image. The bundled
// one is copied before it is made a template, so the image the helper returned stays unchanged. A
// template image is what lets the button's tint color show.
std::shared_ptr<Image> pausedTrafficImage() {
    if (auto image = QMSBundledSymbolIcon("nosign")) {
        auto copy = image->copy();
        copy->setTemplate(true);
        return copy;
    }
    if (auto image = Image::systemSymbol("nosign")) return image;
    return Image::named(kImageNameStopProgressTemplate);
}

// Builds an empty category cell; texts, colors and the visibility of the count are set on each
// fill, since the cell is reused.
std::shared_ptr<TableCellView> makeCategoryCell() {
    auto cell = std::make_shared<TableCellView>(Rect{});
    cell->setIdentifier(kCategoryIdentifier);
    auto title = TextField::labelWithString("");
    title->setFont(Font::systemFont(12.5, FontWeight::Semibold));
    title->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    auto count = TextField::labelWithString("");
    count->setTag(kCategoryCountTag);
    count->setAlignment(TextAlignment::Right);
    count->setFont(Font::systemFont(11.5, FontWeight::Medium));
    // The count is already part of the title's accessibility label, so it is not offered as an
    // element of its own.
    count->setAccessibilityElement(false);
    for (auto &label : {title, count}) {
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        cell->addSubview(label);
    }
    cell->setTextField(title);
    // The count is 40 wide with its centre 20 inside the trailing edge, so it reaches that edge
    // exactly. In a cell 200 wide it covers 160 to 200, and the title has to stop at 156.
    LayoutConstraint::activate({
        title->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 12),
        title->trailingAnchor().constraintLessThanOrEqualTo(count->leadingAnchor(), -4),
        title->centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        count->centerXAnchor().constraintEqualTo(cell->trailingAnchor(), -20),
        count->centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
        count->widthAnchor().constraintEqualToConstant(40),
    });
    return cell;
}

// Builds a proxy cell with its fixed look and constraints. What depends on the record, the row or
// the subtitle setting is left to manualProxyCellForRow, which finds the parts through the cell's
// members and the constraints through their identifiers.
std::shared_ptr<QMSConnectionCellView> makeProxyCell(const std::string &identifier, const std::shared_ptr<Responder> &pane) {
    auto cell = std::make_shared<QMSConnectionCellView>(Rect{});
    cell->setIdentifier(identifier);
    auto light = std::make_shared<ImageView>(Rect{0, 0, 16, 16});
    light->setImageScaling(ImageScaling::ProportionallyDown);
    auto name = TextField::labelWithString("");
    name->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    auto address = TextField::labelWithString("");
    address->setFont(Font::systemFont(11.5));
    address->setTextColor(Color::secondaryLabelColor());
    address->setLineBreakMode(LineBreakMode::ByTruncatingTail);
    auto button = Button::withImage(pausedTrafficImage());
    // The button names its action and targets the pane directly. Which proxy it stands for is set
    // as its identifier on each fill.
    button->setAction(Action("toggleManualProxyTrafficPause:"));
    button->setTarget(pane);
    button->setBordered(false);
    button->setImagePosition(ImagePosition::ImageOnly);
    button->setImageScaling(ImageScaling::None);
    button->setFocusRingType(FocusRingType::None);
    for (const std::shared_ptr<View> &view : std::vector<std::shared_ptr<View>>{light, name, address, button}) {
        view->setTranslatesAutoresizingMaskIntoConstraints(false);
        cell->addSubview(view);
    }
    cell->statusLight = light;
    cell->connectionName = name;
    cell->serverName = address;
    cell->trafficPauseButton = button;
    cell->setTextField(name);
    cell->setImageView(light);

    // The 10 is only a starting value: each fill computes the indent for its row and writes it to
    // this constraint by identifier.
    auto lightLeading = light->leadingAnchor().constraintEqualTo(cell->leadingAnchor(), 10);
    lightLeading->setIdentifier(kLightLeadingIdentifier);
    // This is the arrangement without subtitles; alignStatusLight replaces it when subtitles are
    // shown.
    auto lightVertical = light->centerYAnchor().constraintEqualTo(name->firstBaselineAnchor(), -4);
    lightVertical->setIdentifier(kLightVerticalIdentifier);
    // These two are kept on the cell as well as activated below, so they can still be reached
    // after this function returns.
    cell->connectionNameTopConstraint = name->topAnchor().constraintEqualTo(cell->topAnchor(), 4);
    cell->serverNameBottomConstraint = address->bottomAnchor().constraintEqualTo(cell->bottomAnchor(), -4);
    // Name and address are stacked between the top and bottom margins of 4, with the address
    // starting 1 above the bottom of the name. The address takes its leading and trailing edges
    // from the name, so a limit on the name's width applies to both.
    LayoutConstraint::activate({
        lightLeading,
        lightVertical,
        light->widthAnchor().constraintEqualToConstant(16),
        light->heightAnchor().constraintEqualToConstant(16),
        name->leadingAnchor().constraintEqualTo(light->trailingAnchor(), 8),
        name->trailingAnchor().constraintLessThanOrEqualTo(cell->trailingAnchor(), -10),
        cell->connectionNameTopConstraint,
        address->leadingAnchor().constraintEqualTo(name->leadingAnchor()),
        address->trailingAnchor().constraintEqualTo(name->trailingAnchor()),
        address->topAnchor().constraintEqualTo(name->bottomAnchor(), -1),
        cell->serverNameBottomConstraint,
        button->widthAnchor().constraintEqualToConstant(24),
        button->heightAnchor().constraintEqualToConstant(24),
        button->trailingAnchor().constraintEqualTo(cell->trailingAnchor(), -6),
        button->centerYAnchor().constraintEqualTo(cell->centerYAnchor()),
    });
    // Active only while the traffic is paused; installed on the cell so filling finds it.
    auto nameToButton = name->trailingAnchor().constraintLessThanOrEqualTo(button->leadingAnchor(), -2);
    nameToButton->setIdentifier(kNameToButtonIdentifier);
    cell->addConstraint(nameToButton);
    return cell;
}

// Centred on the cell with subtitles, 4 above the name's first baseline without; a constraint
// that no longer matches is replaced.
void alignStatusLight(QMSConnectionCellView &cell, bool subtitles) {
    // What the constraint is tied to tells its form: the cell itself when centred, the name when
    // it follows the baseline.
    auto current = constraintNamed(cell, kLightVerticalIdentifier);
    const bool centred = current && current->secondItem().get() == &cell;
    // Filling runs often, so a constraint that already fits is kept. A missing or inactive one is
    // made again.
    if (current && current->isActive() && centred == subtitles) return;
    // The old constraint goes first; with both active, the light would have two competing vertical
    // positions.
    if (current) LayoutConstraint::deactivate({current});
    auto replacement = subtitles ? cell.statusLight->centerYAnchor().constraintEqualTo(cell.centerYAnchor())
                                 : cell.statusLight->centerYAnchor().constraintEqualTo(cell.connectionName->firstBaselineAnchor(), -4);
    // The replacement takes over the identifier, or the next fill would not find it and would add
    // a second one.
    replacement->setIdentifier(kLightVerticalIdentifier);
    LayoutConstraint::activate({replacement});
}

}  // namespace

// Makes a new row view for the row. Without a table, for a negative row or for an item that is not
// a known record, the view comes back plain. A category gets the header look and its own tint; a
// proxy server gets its category's tint and the guide line.
std::shared_ptr<TableRowView> QMSConnectionViewController::manualProxyRowViewForRow(int row) {
    auto rowView = std::make_shared<QMSConnectionRowView>(Rect{});
    if (!manualProxyTable || row < 0) return rowView;
    auto &outline = *manualProxyTable;
    Item item = outline.itemAtRow(row);
    auto record = item.as<Dictionary>();
    if (!record) return rowView;
    if (const Dictionary *category = innerOf(*record, "category")) {
        rowView->setFolderHeader(true);
        rowView->setFolderTintColor(categoryTint(*category));
        return rowView;
    }
    if (!innerOf(*record, "proxy")) return rowView;
    const std::string categoryID = record->string("categoryID");
    // Only a server assigned to a category has a guide; one at the root level has none.
    rowView->setManualProxyFolderGuide(!categoryID.empty());
    // The tint comes from the parent row's category record, as the server's own row holds just the
    // category's id.
    Item parent = outline.parentForItem(item);
    if (auto parentRecord = parent.as<Dictionary>())
        if (const Dictionary *category = innerOf(*parentRecord, "category")) rowView->setFolderTintColor(categoryTint(*category));
    // The guide runs under the centre of the parent's triangle. When that triangle has no frame,
    // the row view keeps its default position.
    if (parent)
        if (auto center = triangleCenterX(outline, outline.rowForItem(parent))) rowView->setManualProxyGuideCenterX(*center);
    // Compared by row identity. In a category with a single server that row is both first and
    // last.
    auto members = manualProxyChildrenByCategoryID.find(categoryID);
    if (members != manualProxyChildrenByCategoryID.end() && !members->second.empty()) {
        rowView->setManualProxyGuideFirst(members->second.front() == record);
        rowView->setManualProxyGuideLast(members->second.back() == record);
    }
    return rowView;
}

// Returns a filled cell, reused where possible, or null for a row outside the table or of an
// unknown kind. Because cells are reused, whatever differs between records has to be set on each
// call, also when it is the plain or hidden state.
std::shared_ptr<View> QMSConnectionViewController::manualProxyCellForRow(TableColumn *column, int row) {
    if (!manualProxyTable || row < 0 || row >= manualProxyTable->numberOfRows()) return nullptr;
    auto &outline = *manualProxyTable;
    Item item = outline.itemAtRow(row);
    auto record = item.as<Dictionary>();
    if (!record) return nullptr;

    if (const Dictionary *category = innerOf(*record, "category")) {
        auto cell = std::dynamic_pointer_cast<TableCellView>(outline.makeViewWithIdentifier(kCategoryIdentifier, this));
        if (!cell) cell = makeCategoryCell();
        const std::string id = category->string("id");
        // Counts the assignments of all proxy servers rather than the child rows. With three
        // servers, two of them assigned to this id, the result is 2; a server with no assignment,
        // or one that is not text, is not counted.
        const unsigned long count = std::count_if(manualProxies.begin(), manualProxies.end(), [&](const Dictionary &proxy) {
            const Value *assigned = manualProxyAssignments.find(proxy.string("id"));
            return assigned && assigned->isString() && *assigned->asString() == id;
        });
        const std::string name = category->string("name");
        const Color color = QMSConnectionGroupTitleColor(&outline);
        auto title = cell->textField();
        title->setStringValue(name);
        // Reads the name and the count together, such as "Office (2)", even while the visible
        // count is hidden.
        title->setAccessibilityLabel(QMSFormat(QMSLocalizedString("%@ (%lu)"), name, count));
        title->setTextColor(color);
        if (auto countLabel = std::dynamic_pointer_cast<TextField>(cell->viewWithTag(kCategoryCountTag))) {
            countLabel->setStringValue(QMSFormat("%lu", count));
            countLabel->setTextColor(color);
            countLabel->setHidden(!showsItemCounts);
        }
        return cell;
    }

    const Dictionary *proxy = innerOf(*record, "proxy");
    if (!proxy) return nullptr;
    const std::string identifier = column ? column->identifier() : std::string();
    auto cell = std::dynamic_pointer_cast<QMSConnectionCellView>(outline.makeViewWithIdentifier(identifier, this));
    // A cell from the reuse queue without its light or button could not be filled, so a new one is
    // built instead.
    if (!cell || !cell->statusLight || !cell->trafficPauseButton) cell = makeProxyCell(identifier, sharedAs<Responder>());

    // 2. Paused traffic.
    const bool paused = proxy->boolean("trafficPaused");
    auto &button = cell->trafficPauseButton;
    button->setHidden(!paused);
    // The identifier ties the button to this row's proxy. It must be renewed on each fill, or a
    // reused cell would still carry the id of the proxy it showed before.
    button->setIdentifier(proxy->string("id"));
    const std::string blocked = QMSLocalizedString("Proxy traffic is blocked. Click to resume.");
    button->setToolTip(blocked);
    button->setAccessibilityLabel(blocked);
    button->setContentTintColor(Color::systemOrangeColor());
    if (auto nameToButton = constraintNamed(*cell, kNameToButtonIdentifier)) nameToButton->setActive(paused);

    // 3. The light lines up with the category guides.
    double leading = 4;
    const int columnIndex = 0;
    // Triangle centres are in the outline's coordinates, the indent in the cell's, so the cell's
    // left edge is subtracted below.
    const double cellLeft = outline.frameOfCellAtColumn(columnIndex, row).minX();
    Item parent = outline.parentForItem(item);
    if (!record->string("categoryID").empty()) {
        // A server in a category starts its light 8 to the right of the parent's triangle centre,
        // clear of the guide line. With the centre at 20 and the cell at 10, the indent is 20 + 8
        // - 10 = 18.
        if (parent)
            if (auto center = triangleCenterX(outline, outline.rowForItem(parent))) leading = std::max(4.0, *center + 8 - cellLeft);
    } else if (!manualProxyRootItems.empty() && innerOf(*manualProxyRootItems.front(), "category")) {
        // A server outside any category lines up with the first root row if that is a category.
        // The light is 16 wide, so starting 8 before the centre puts it right under the triangle:
        // a centre of 30 and a cell at 10 give 12, while a centre of 20 would give 2 and is raised
        // to 4.
        if (auto center = triangleCenterX(outline, outline.rowForItem(Item(manualProxyRootItems.front()))))
            leading = std::max(4.0, *center - 8 - cellLeft);
    }
    if (auto lightLeading = constraintNamed(*cell, kLightLeadingIdentifier)) lightLeading->setConstant(leading);

    // 4, 5. Name and address.
    const std::string host = proxy->string("host");
    std::string name = proxy->string("name");
    // The same fallback as in the detail pane, so a nameless server is called by its host in both
    // places.
    if (name.empty()) name = host;
    cell->connectionName->setStringValue(name);
    cell->connectionName->setToolTip(name);
    cell->connectionName->setFont(Font::systemFont(13));
    cell->connectionName->setTextColor(Color::labelColor());
    // The colon is always written, so a record without a port shows as the host followed by ":".
    const std::string address = QMSFormat("%@:%@", host, recordPortText(*proxy));
    cell->serverName->setStringValue(address);
    cell->serverName->setToolTip(address);

    // 6. Status image.
    const auto states = proxyServers->manualProxyUsageStates();
    cell->statusLight->setImage(QMSProxyStatusImage(proxy, &states));

    // 7. Subtitle.
    cell->setShowsSubtitle(showsConnectionSubtitles);
    // Needed on each fill, since a reused cell may have been laid out under the other subtitle
    // setting.
    alignStatusLight(*cell, showsConnectionSubtitles);
    return cell;
}
