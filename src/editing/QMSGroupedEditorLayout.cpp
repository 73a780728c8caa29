// The grouped editor layout: the tab pages re-laid out into titled groups in one scrolling
// column, the fixed row geometry of the pages, the uniform control styling, and the language
// refresh of the recorded interface texts.

#include <algorithm>
#include <cmath>

#include "editing/QMSConnectionWindowController.h"
#include "editing/QMSEditorLayoutViews.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/ControlMetrics.h"
#include "platform/appkit/TextMetrics.h"
#include "shell/QMSThinScroller.h"

using namespace appkit;

namespace {

// Views whose vertical centres lie this close share a row.
constexpr double kRowTolerance = 6;
// The group's header height and the margins around a page inside its group.
constexpr double kHeaderHeight = 30, kPageInset = 8;
constexpr double kFooterHeight = 54, kFooterButtonWidth = 64;

// Rows are matched by centre, not by origin, because a label, a field and a button on one row
// differ in height.
double centreY(const View &v) { return v.frame().midY(); }

bool isEditableField(const View &v) {
    auto *field = dynamic_cast<const TextField *>(&v);
    return field && field->isEditable();
}

bool isLabel(const View &v) {
    auto *field = dynamic_cast<const TextField *>(&v);
    return field && !field->isEditable();
}

// v as a page's leading label (a heading or a top label): a non-editable text field that is not
// right-aligned and starts at x 20 at most; else nullptr.
std::shared_ptr<TextField> leadingLabel(const std::shared_ptr<View> &v) {
    auto label = std::dynamic_pointer_cast<TextField>(v);
    if (!label || label->isEditable() || label->alignment() == TextAlignment::Right || v->frame().minX() > 20) return nullptr;
    return label;
}

// Sets x and width (at least 1) of view, keeping its y and height; nothing for no view.
void placeX(const std::shared_ptr<View> &view, double x, double width) {
    if (!view) return;
    Rect f = view->frame();
    view->setFrame({x, f.minY(), std::max(1.0, width), f.height()});
}

// The direct subviews of page whose centres lie within the row tolerance of y.
std::vector<std::shared_ptr<View>> rowAt(const View &page, double y) {
    // A snapshot in subview order, not left to right. Callers may move the views while looping
    // over it. It includes hidden views and the view whose centre was passed in.
    std::vector<std::shared_ptr<View>> row;
    for (auto &v : page.subviews())
        if (std::abs(centreY(*v) - y) <= kRowTolerance) row.push_back(v);
    return row;
}

// Also false for null, so callers may pass controls that do not exist. A nested view is refused
// because its frame is in its parent's coordinates.
bool isDirectSubview(const View *view, const View &page) { return view && view->superview().get() == &page; }

// Lets view take what the page gains or loses in width and moves what stands right of it on its
// row with the page's right edge: the pages are laid out at the editor window's width and then
// shown at the width of the pane or window that holds them. Nothing for a view not on page.
void stretchWithPage(View &page, const std::shared_ptr<View> &view) {
    if (!isDirectSubview(view.get(), page)) return;
    constexpr unsigned kHorizontal = Autoresizing::MinXMargin | Autoresizing::WidthSizable | Autoresizing::MaxXMargin;
    // Only the horizontal bits are replaced; the vertical behaviour stays. If the page grows from
    // 600 to 650, the field gains 50 and a button right of it moves by 50.
    view->setAutoresizingMask((view->autoresizingMask() & ~kHorizontal) | Autoresizing::WidthSizable);
    for (auto &v : rowAt(page, centreY(*view)))
        if (v != view && v->frame().minX() >= view->frame().maxX())
            v->setAutoresizingMask((v->autoresizingMask() & ~kHorizontal) | Autoresizing::MinXMargin);
}

// Runs body with page's subview autoresizing switched off.
template <class Body>
void withoutAutoresizing(View &page, Body body) {
    // The earlier setting is put back instead of plain true, since a page may have had it off
    // already.
    const bool was = page.autoresizesSubviews();
    page.setAutoresizesSubviews(false);
    body();
    page.setAutoresizesSubviews(was);
}

// A one-point separator line.
std::shared_ptr<Box> separatorLine() {
    auto line = std::make_shared<Box>();
    line->setBoxType(BoxType::Separator);
    // The caller must place the line with constraints, its height included.
    line->setTranslatesAutoresizingMaskIntoConstraints(false);
    return line;
}

// Sets text under keyPath on object (the key paths the recorder writes).
void setInterfaceText(Object &object, const std::string &keyPath, const std::string &text) {
    if (keyPath == "title") {
        if (auto *item = dynamic_cast<MenuItem *>(&object)) item->setTitle(text);
        else if (auto *button = dynamic_cast<Button *>(&object)) button->setTitle(text);
        else if (auto *box = dynamic_cast<Box *>(&object)) box->setTitle(text);
        else if (auto *window = dynamic_cast<Window *>(&object)) window->setTitle(text);
        // A title on an object of another kind is dropped here; the key paths below apply to
        // views.
        return;
    }
    auto *view = dynamic_cast<View *>(&object);
    if (!view) return;
    if (keyPath == "toolTip") view->setToolTip(text);
    else if (keyPath == "accessibilityLabel") view->setAccessibilityLabel(text);
    else if (auto *field = dynamic_cast<TextField *>(view)) {
        if (keyPath == "stringValue") field->setStringValue(text);
        else if (keyPath == "placeholderString") field->setPlaceholderString(text);
    }
}

// The width a shown view's text needs; a hidden view needs none.
double shownTextWidth(const View &view) { return view.isHidden() ? 0 : QMSConnectionWindowController::neededTextWidth(view); }

bool isRightAligned(const View &view) {
    auto *label = dynamic_cast<const TextField *>(&view);
    return label && label->alignment() == TextAlignment::Right;
}

}  // namespace

// --- The layout

void QMSConnectionWindowController::prepareGroupedEditorLayout() {
    // Runs once. Later calls, and calls before the tab view and both buttons exist, change
    // nothing.
    if (groupedEditorLayoutPrepared || !tabView || !cancelButton || !addButton) return;
    auto own = window();
    auto content = own->contentView();

    // The pages belong to the editor, which is reused for every presentation: a managed SOCKS
    // proxy shown first must not leave the SOCKS editor without its pages.
    const ConnectionType presentedType = type;
    if (type == ConnectionTypeManagedSOCKSProxy) type = ConnectionTypeSOCKSProxy;
    installPostConnectActionsPage();
    installJumpHostsPage();
    installSOCKSPerformancePage();
    // Restored before the groups are built, because the first page's layout reads the type to
    // decide on the forward controls.
    type = presentedType;

    // Both lists are filled anew: the pages just below, the bindings by the capture at the end.
    localizedInterfaceBindings.clear();
    editorContentViews.clear();
    for (auto &item : tabView->tabViewItems())
        if (item->view()) editorContentViews.push_back(item->view());
    // The window is no view, so the walk through the content at the end would miss its title.
    registerLocalizedObject(own, "title", own->title());

    std::vector<std::shared_ptr<View>> groups;
    // Each call lays out a page and takes it from the tab view, so this has to come before the tab
    // view is removed. The groups keep the order of the tabs.
    for (auto &item : tabView->tabViewItems()) groups.push_back(groupedSectionForTabViewItem(item));
    tabView->removeFromSuperview();
    // The buttons live on through their members and go into the footer's stack below.
    cancelButton->removeFromSuperview();
    addButton->removeFromSuperview();
    if (saveButton) saveButton->removeFromSuperview();

    auto scroll = ScrollView::make();
    scroll->setTranslatesAutoresizingMaskIntoConstraints(false);
    scroll->setBorderType(BorderType::NoBorder);
    scroll->setDrawsBackground(true);
    scroll->setBackgroundColor(Color::controlBackgroundColor());
    scroll->setHasVerticalScroller(true);
    scroll->setHasHorizontalScroller(false);
    scroll->setAutohidesScrollers(false);
    scroll->setScrollerStyle(ScrollerStyle::Overlay);
    scroll->setHorizontalScrollElasticity(ScrollElasticity::None);
    scroll->setVerticalScrollElasticity(ScrollElasticity::Automatic);
    scroll->setVerticalScroller(std::make_shared<QMSThinScroller>());
    auto document = std::make_shared<QMSFlippedEditorDocumentView>();
    document->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto stack = std::make_shared<StackView>();
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    stack->setOrientation(UserInterfaceLayoutOrientation::Vertical);
    stack->setAlignment(LayoutAttribute::Leading);
    stack->setDistribution(StackViewDistribution::Fill);
    stack->setSpacing(8);
    for (auto &group : groups) stack->addArrangedSubview(group);
    document->addSubview(stack);
    scroll->setDocumentView(document);
    content->addSubview(scroll);

    // The footer: Cancel, Save and Add on a bar along the bottom.
    footerBar = std::make_shared<VisualEffectView>();
    footerBar->setTranslatesAutoresizingMaskIntoConstraints(false);
    footerBar->setMaterial(VisualEffectMaterial::HeaderView);
    footerBar->setBlendingMode(VisualEffectBlendingMode::WithinWindow);
    footerBar->setState(VisualEffectState::Active);
    auto footerLine = separatorLine();
    footerBar->addSubview(footerLine);
    if (!saveButton) saveButton = Button::withTitle(QMSLocalizedString("Save"), actionFor("saveConnection:", &QMSConnectionWindowController::saveConnection));
    saveButton->setBezelStyle(BezelStyle::Rounded);
    // The footer's stack detaches hidden views, so Save leaves no gap when a new connection is
    // added.
    saveButton->setHidden(!isConnectionEdit);
    // Return presses this button and Escape presses Cancel.
    addButton->setKeyEquivalent("\r");
    cancelButton->setKeyEquivalent("\x1b");
    auto buttons = StackView::make({cancelButton, saveButton, addButton});
    buttons->setTranslatesAutoresizingMaskIntoConstraints(false);
    buttons->setOrientation(UserInterfaceLayoutOrientation::Horizontal);
    buttons->setAlignment(LayoutAttribute::CenterY);
    buttons->setDetachesHiddenViews(true);
    buttons->setSpacing(12);
    footerBar->addSubview(buttons);
    content->addSubview(footerBar);

    // The document takes its width from the clip view, which rules out sideways scrolling. Its
    // height comes from the stack alone, with no tie to the clip view's bottom, so it can outgrow
    // the view and scroll. The scroll view ends where the footer begins.
    std::vector<std::shared_ptr<LayoutConstraint>> constraints = {
        scroll->leadingAnchor().constraintEqualTo(content->leadingAnchor()),
        scroll->trailingAnchor().constraintEqualTo(content->trailingAnchor()),
        scroll->topAnchor().constraintEqualTo(content->topAnchor()),
        scroll->bottomAnchor().constraintEqualTo(footerBar->topAnchor()),
        footerBar->leadingAnchor().constraintEqualTo(content->leadingAnchor()),
        footerBar->trailingAnchor().constraintEqualTo(content->trailingAnchor()),
        footerBar->bottomAnchor().constraintEqualTo(content->bottomAnchor()),
        footerBar->heightAnchor().constraintEqualToConstant(kFooterHeight),
        footerLine->leadingAnchor().constraintEqualTo(footerBar->leadingAnchor()),
        footerLine->trailingAnchor().constraintEqualTo(footerBar->trailingAnchor()),
        footerLine->topAnchor().constraintEqualTo(footerBar->topAnchor()),
        footerLine->heightAnchor().constraintEqualToConstant(1),
        buttons->trailingAnchor().constraintEqualTo(footerBar->trailingAnchor(), -16),
        buttons->centerYAnchor().constraintEqualTo(footerBar->centerYAnchor(), -1),
        document->leadingAnchor().constraintEqualTo(scroll->contentView()->leadingAnchor()),
        document->topAnchor().constraintEqualTo(scroll->contentView()->topAnchor()),
        document->widthAnchor().constraintEqualTo(scroll->contentView()->widthAnchor()),
        stack->leadingAnchor().constraintEqualTo(document->leadingAnchor(), 12),
        stack->trailingAnchor().constraintEqualTo(document->trailingAnchor(), -12),
        stack->topAnchor().constraintEqualTo(document->topAnchor(), 8),
        stack->bottomAnchor().constraintEqualTo(document->bottomAnchor(), -12),
    };
    for (auto &button : {cancelButton, saveButton, addButton}) {
        button->setTranslatesAutoresizingMaskIntoConstraints(false);
        // A common width at least: a shorter title does not shrink its button, while a longer
        // one (a translation) widens it instead of being cut off.
        button->setContentHuggingPriority(LayoutPriority::Required - 1, LayoutOrientation::Horizontal);
        button->setContentCompressionResistancePriority(LayoutPriority::Required, LayoutOrientation::Horizontal);
        // A title needing 50 points gives a button 64 wide, and one needing 90 gives 90.
        constraints.push_back(button->widthAnchor().constraintGreaterThanOrEqualToConstant(kFooterButtonWidth));
    }
    // The stack aligns its groups to the leading edge, which alone would not make them fill its
    // width.
    for (auto &group : groups) constraints.push_back(group->widthAnchor().constraintEqualTo(stack->widthAnchor()));
    // Activated last, since a constraint between two views needs them to share an ancestor and by
    // now everything hangs below content.
    LayoutConstraint::activate(constraints);

    groupedEditorScrollView = scroll;
    groupedEditorLayoutPrepared = true;
    // Runs once the pages, group titles and footer are all in place, so that their texts are bound
    // for a language change.
    captureLocalizedContentInView(content);
}

// Turns one tab into a group: style, lay out, measure and compact the page by frames, then move it
// under a header held by constraints. The steps depend on each other, as the measured height
// becomes the constant of the page's height constraint.
std::shared_ptr<View> QMSConnectionWindowController::groupedSectionForTabViewItem(const std::shared_ptr<TabViewItem> &item) {
    auto page = item->view();
    if (!page) page = View::make();
    const std::string identifier = item->identifier();
    // Comes before the layout, which measures texts in the fonts set here.
    styleEditorControlsInView(*page);
    // These two identifiers are no numbers. atol would give 0 for them, and
    // layoutEditorContentView would treat the pages as the one with the script and proxy rows.
    if (identifier != "jump-hosts" && identifier != "socks-performance") {
        layoutEditorContentView(*page, std::atol(identifier.c_str()));
        std::vector<std::shared_ptr<View>> stretched = {nameField,       presetHostPicker, sshServerField, localAddressField,
                                                        remoteHostField, sshPasswordField, sshIdentityField, scriptField,
                                                        httpProxyAddressField, httpProxyPasswordField};
        // The text view sits inside a scroll view, and the scroll view is what lies on the page.
        if (customSSHOptions) stretched.push_back(customSSHOptions->enclosingScrollView());
        // The socket field exists once the first page has been laid out. The whole list is tried
        // on every page; stretchWithPage skips what is not directly on it.
        for (auto &row : forwardEndpointRows) stretched.push_back(row.socket);
        for (auto &view : stretched) stretchWithPage(*page, view);
    }
    // Done before measuring, so that whatever it adds to the page counts in the height.
    installCustomOptionsCompatibilityNoticeInContentView(*page);

    // Compacting: the content starts 8 points above the page's bottom and ends 8 below its top.
    double height = page->frame().height();
    if (!page->subviews().empty()) {
        Rect used = page->subviews().front()->frame();
        // Hidden subviews count too, so the page keeps room for controls that can appear later.
        for (auto &v : page->subviews()) used = used.unionWith(v->frame());
        if (used.height() > 0) {
            for (auto &v : page->subviews()) {
                auto label = leadingLabel(v);
                if (!label) continue;
                // Just a label that touches the top of the content becomes a heading. This is
                // tested before the shift below, while the frames and the measured area still
                // share the same coordinates.
                if (std::abs(v->frame().maxY() - used.maxY()) > kRowTolerance) continue;
                label->setFont(Font::systemFont(12, FontWeight::Semibold));
                label->setTextColor(Color::secondaryLabelColor());
            }
            withoutAutoresizing(*page, [&] {
                // Content from y 40 to 360 moves down by 32 to 8 to 328, and the page becomes 320
                // + 16 = 336 high.
                for (auto &v : page->subviews()) v->setFrameOrigin({v->frame().minX(), v->frame().minY() + 8 - used.minY()});
            });
            height = std::ceil(used.height() + 16);
            // With autoresizing on, the change of height would move or stretch the subviews that
            // have just been placed.
            withoutAutoresizing(*page, [&] { page->setFrameSize({page->frame().width(), height}); });
        }
    }
    page->removeFromSuperview();
    // From here on the group's constraints size the page; its subviews still follow its width
    // through their autoresizing masks.
    page->setTranslatesAutoresizingMaskIntoConstraints(false);

    auto group = View::make();
    group->setTranslatesAutoresizingMaskIntoConstraints(false);
    group->setAccessibilityRole("AXGroup");
    group->setAccessibilityLabel(item->label());
    auto header = View::make();
    header->setTranslatesAutoresizingMaskIntoConstraints(false);
    auto title = TextField::labelWithString(item->label());
    title->setTranslatesAutoresizingMaskIntoConstraints(false);
    title->setFont(Font::systemFont(13, FontWeight::Semibold));
    title->setTextColor(Color::labelColor());
    auto line = separatorLine();
    header->addSubview(title);
    header->addSubview(line);
    group->addSubview(header);
    group->addSubview(page);
    // Kept apart from the other constraints because the resize handles get it and two of the
    // groups store it, to change the page's height later.
    auto pageHeight = page->heightAnchor().constraintEqualToConstant(height);
    LayoutConstraint::activate({
        header->leadingAnchor().constraintEqualTo(group->leadingAnchor()),
        header->trailingAnchor().constraintEqualTo(group->trailingAnchor()),
        header->topAnchor().constraintEqualTo(group->topAnchor()),
        header->heightAnchor().constraintEqualToConstant(kHeaderHeight),
        title->leadingAnchor().constraintEqualTo(header->leadingAnchor(), 12),
        title->trailingAnchor().constraintLessThanOrEqualTo(header->trailingAnchor(), -12),
        title->centerYAnchor().constraintEqualTo(header->centerYAnchor(), -1),
        line->leadingAnchor().constraintEqualTo(header->leadingAnchor()),
        line->trailingAnchor().constraintEqualTo(header->trailingAnchor()),
        line->bottomAnchor().constraintEqualTo(header->bottomAnchor()),
        line->heightAnchor().constraintEqualToConstant(1),
        page->leadingAnchor().constraintEqualTo(group->leadingAnchor(), kPageInset),
        page->trailingAnchor().constraintEqualTo(group->trailingAnchor(), -kPageInset),
        page->topAnchor().constraintEqualTo(header->bottomAnchor(), kPageInset),
        page->bottomAnchor().constraintEqualTo(group->bottomAnchor()),
        pageHeight,
    });

    if (identifier == "4") postConnectSectionTitleLabel = title;
    installResizeHandleForCustomOptionsInContentView(*page, pageHeight);
    if (identifier == "4") {
        // This page's subviews no longer follow its size by their masks. The height constraint and
        // the full height are stored before adoptPostConnectGroupLayout runs.
        page->setAutoresizesSubviews(false);
        postConnectContentHeightConstraint = pageHeight;
        postConnectExpandedHeight = height;
        adoptPostConnectGroupLayout();
    } else if (identifier == "jump-hosts") {
        jumpHostContentView = page;
        jumpHostContentHeightConstraint = pageHeight;
        jumpHostExpandedHeight = height;
        // Read after compacting, so the frame is in the page's final coordinates.
        if (jumpHostsEnabledCheckbox) jumpHostCheckboxExpandedFrame = jumpHostsEnabledCheckbox->frame();
        installResizeHandleForJumpHostsInContentView(*page, pageHeight);
    }
    return group;
}

// --- Row geometry

void QMSConnectionWindowController::moveRowContainingView(const View *view, View &page, double target) {
    if (!isDirectSubview(view, page)) return;
    for (auto &v : rowAt(page, centreY(*view))) {
        Rect f = v->frame();
        v->setFrame({f.minX(), target - f.height() / 2, f.width(), f.height()});
    }
}

// Ordered from top to bottom, as y grows upwards. The layout of page 2 hands out its row heights
// in this order.
std::vector<std::shared_ptr<Button>> QMSConnectionWindowController::checkboxesInContentView(const View &page) {
    std::vector<std::shared_ptr<Button>> boxes;
    for (auto &v : page.subviews())
        if (auto button = std::dynamic_pointer_cast<Button>(v); button && button->isCheckbox()) boxes.push_back(button);
    std::stable_sort(boxes.begin(), boxes.end(), [](auto &a, auto &b) { return centreY(*a) > centreY(*b); });
    return boxes;
}

// Packs a row such as "label, field, stepper, label" from leadingX, each view as wide as it needs.
// It can run again after a language change, as the order comes from the current positions and is
// kept.
void QMSConnectionWindowController::layoutInlineNumericRowContainingView(const View *view, View &page, double leadingX) {
    if (!isDirectSubview(view, page)) return;
    const double centre = centreY(*view);
    std::vector<std::shared_ptr<View>> row;
    // Views of other kinds on the row stay where they are. Hidden ones of these three kinds still
    // take up room.
    for (auto &v : rowAt(page, centre))
        if (dynamic_cast<TextField *>(v.get()) || dynamic_cast<Button *>(v.get()) || dynamic_cast<Stepper *>(v.get())) row.push_back(v);
    std::stable_sort(row.begin(), row.end(), [](auto &a, auto &b) { return a->frame().minX() < b->frame().minX(); });
    double x = leadingX;
    const View *previous = nullptr;
    for (auto &v : row) {
        if (auto stepper = std::dynamic_pointer_cast<Stepper>(v)) {
            stepper->setControlSize(ControlSize::Small);
            stepper->sizeToFit();
        } else if (auto field = std::dynamic_pointer_cast<TextField>(v)) {
            if (field->isEditable()) {
                // A fixed width for numbers, so a repeated run does not depend on the value typed.
                field->setFrameSize({58, field->frame().height()});
                field->setAlignment(TextAlignment::Center);
            } else {
                field->sizeToFit();
            }
        } else if (!dynamic_cast<PopUpButton *>(v.get())) {
            // What is left here is a button, as the filter above let nothing else through. Pop-ups
            // are skipped and keep their width.
            std::static_pointer_cast<Control>(v)->sizeToFit();
        }
        if (previous) {
            // With a label 100 wide, a field of 58 and a stepper of 13 from x 27: the label ends
            // at 127, the field spans 135 to 193, the stepper 195 to 208, and the next label
            // starts at 213.
            if (dynamic_cast<const Stepper *>(previous)) x += 5;
            else if (isEditableField(*previous) && dynamic_cast<Stepper *>(v.get())) x += 2;
            else x += 8;
        }
        const Rect f = v->frame();
        v->setFrameOrigin({x, centre - f.height() / 2});
        x += f.width();
        previous = v.get();
    }
}

// Places the controls of one numbered page by frames, with y growing upwards. Pages 1 and 2 have
// their own branches, page 4 is arranged by adoptPostConnectGroupLayout, and any other number gets
// the last part. In each branch rows are moved first, then widths set, and long texts fitted at
// the end.
void QMSConnectionWindowController::layoutEditorContentView(View &page, long identifier) {
    if (identifier == 4) return;
    // R is the right edge the rows end at, 17 points inside the page: 583 on a page 600 wide.
    const double W = page.frame().width(), R = W - 17;
    if (identifier == 1) {
        std::vector<std::shared_ptr<View>> rows = {nameField, presetHostPicker, sshServerField, sshUsernameField, localAddressField};
        // Optional rows are added only when they exist, so those after a missing one move up and
        // leave no hole.
        for (auto &optional : std::vector<std::shared_ptr<View>>{remoteHostField, bindToDevice, autoConfigProxyControl()})
            if (optional) rows.push_back(optional);
        // Row 0 is centred at 372, row 4 at 244 and row 5 at 212.
        for (size_t i = 0; i < rows.size(); ++i) moveRowContainingView(rows[i].get(), page, 372 - 32 * double(i));
        placeX(nameField, 164, R - 164);
        placeX(presetHostPicker, 164, R - 164);
        // The host fields end at 438 and the port fields start at 486, which leaves the gap where
        // the port captions are looked for.
        for (auto &f : {sshServerField, localAddressField, remoteHostField}) placeX(f, 164, 274);
        for (auto &f : {sshPortField, localPortField, remoteHostPortField}) placeX(f, 486, R - 486);
        placeX(sshUsernameField, 164, 134);
        placeX(sshPasswordField, 380, R - 380);
        placeX(bindToDevice, 164, 195);
        // Needs the host field's final frame, and must come before the caption column is fitted,
        // since that moves the new controls too.
        installForwardEndpointControlsInView(page, R);
        // Widens the column for all rows together first; fitting each row on its own would leave
        // the fields' left edges uneven.
        fitCaptionColumnInView(page);
        fitRowTextsInView(page);
        return;
    }

    // The page's top label: the highest left-aligned, non-editable text field at x 20 at most.
    std::shared_ptr<View> top;
    for (auto &v : page.subviews()) {
        if (!leadingLabel(v)) continue;
        // Larger y is higher, so the topmost leading label wins.
        if (!top || centreY(*v) > centreY(*top)) top = v;
    }
    if (top) moveRowContainingView(top.get(), page, 340);

    if (identifier == 2) {
        // One centre for each checkbox from the top down; boxes beyond the seventh stay in place.
        // The wide step from 224 to 116 leaves room for the custom options, which span 135 to 203.
        const double centres[] = {308, 280, 252, 224, 116, 88, 60};
        auto boxes = checkboxesInContentView(page);
        for (size_t i = 0; i < boxes.size() && i < std::size(centres); ++i) {
            // Moves the box's whole row, so fields and buttons beside it come along.
            moveRowContainingView(boxes[i].get(), page, centres[i]);
            placeX(boxes[i], 27, boxes[i]->frame().width());
        }
        // The field ends at R - 92, two points before the button.
        placeX(sshIdentityField, 177, R - 269);
        placeX(selectIDButton, R - 90, 90);
        if (customSSHOptions)
            if (auto scroll = customSSHOptions->enclosingScrollView(); scroll && isDirectSubview(scroll.get(), page))
                scroll->setFrame({44, 135, W - 61, 68});
        if (autoReconnectBox && isDirectSubview(autoReconnectBox.get(), page)) {
            // Collects what stands beyond x 300 on this row and moves it as a block, so that the
            // rightmost edge M meets R: with M at 570 and R at 583 each view moves 13 to the
            // right.
            std::vector<std::shared_ptr<View>> right;
            double M = 0;
            for (auto &v : rowAt(page, centreY(*autoReconnectBox)))
                if (v->frame().minX() > 300) {
                    right.push_back(v);
                    M = std::max(M, v->frame().maxX());
                }
            if (M > 0 && std::abs(M - R) > 0.5)
                for (auto &v : right) v->setFrameOrigin({v->frame().minX() + R - M, v->frame().minY()});
            if (autoReconnectTime) placeX(autoReconnectBox, 27, autoReconnectTime->frame().minX() - 8 - autoReconnectBox->frame().minX());
            // Packs the row from x 27 in its left-to-right order, which the shift above keeps. It
            // does nothing if the time field is not on this page.
            layoutInlineNumericRowContainingView(autoReconnectTime.get(), page, 27);
        }
        fitRowTextsInView(page);
        return;
    }

    // The rows are moved before any label is looked up, because labelsOfRow below finds them at
    // these heights.
    const std::pair<std::shared_ptr<View>, double> rows[] = {
        {sshServerAliveInterval, 308}, {sshServerAliveCountMax, 276}, {useScriptBox, 244},
        {useHTTPProxyBox, 212},        {useHTTPPasswordBox, 180},     {httpProxyUsernameField, 148},
    };
    for (auto &[view, y] : rows) moveRowContainingView(view.get(), page, y);
    for (auto &box : checkboxesInContentView(page)) {
        // The three boxes named here already have rows of their own; every other checkbox goes to
        // the row at 116.
        if (box == useScriptBox || box == useHTTPProxyBox || box == useHTTPPasswordBox) continue;
        moveRowContainingView(box.get(), page, 116);
        placeX(box, 27, box->frame().width());
    }
    for (auto &box : {useScriptBox, useHTTPProxyBox})
        if (box) placeX(box, 27, box->frame().width());
    // Indented by 20 points against the proxy box it stands under.
    if (useHTTPPasswordBox) placeX(useHTTPPasswordBox, 47, useHTTPPasswordBox->frame().width());
    // Ends at R - 95, five points before the button.
    placeX(scriptField, 220, R - 315);
    placeX(selectScriptButton, R - 90, 90);
    // Ends at R - 84 and the port field starts at R - 61. The label moved further down takes R -
    // 78 to R - 65 between them.
    placeX(httpProxyAddressField, 220, R - 304);
    placeX(httpProxyPortField, R - 61, 61);
    placeX(httpProxyUsernameField, 161, 134);
    placeX(httpProxyPasswordField, 388, R - 388);
    // Labels of a row, left to right.
    auto labelsOfRow = [&](double y) {
        std::vector<std::shared_ptr<View>> labels;
        for (auto &v : rowAt(page, y))
            if (isLabel(*v)) labels.push_back(v);
        std::stable_sort(labels.begin(), labels.end(), [](auto &a, auto &b) { return a->frame().minX() < b->frame().minX(); });
        return labels;
    };
    auto userRow = labelsOfRow(148);
    // The first label on the row takes 47 to 155, before the user name field at 161. The second
    // takes 305 to 382, before the password field at 388.
    if (userRow.size() > 0) placeX(userRow[0], 47, 108);
    if (userRow.size() > 1) placeX(userRow[1], 305, 77);
    for (auto &label : labelsOfRow(212))
        if (label->frame().minX() > 300) placeX(label, R - 78, 13);
    layoutInlineNumericRowContainingView(sshServerAliveInterval.get(), page, 27);
    layoutInlineNumericRowContainingView(sshServerAliveCountMax.get(), page, 27);
    fitRowTextsInView(page);
}

// The width at which a view shows its text uncut, or 0 when there is nothing to fit: an empty
// text, a field that is editable or bezeled or has more than one line, a pop-up, or a button that
// wraps.
double QMSConnectionWindowController::neededTextWidth(const View &view) {
    if (auto *label = dynamic_cast<const TextField *>(&view);
        label && !label->isEditable() && !label->isBezeled() && label->maximumNumberOfLines() == 1 && !label->stringValue().empty())
        return std::ceil(TextMetrics::shared().lineWidth(label->stringValue(), label->font()) + 2 * ControlMetrics::LabelPadding);
    if (auto *button = dynamic_cast<const Button *>(&view);
        button && !dynamic_cast<const PopUpButton *>(&view) && !button->title().empty() &&
        button->lineBreakMode() != LineBreakMode::ByWordWrapping)
        return std::ceil(button->intrinsicContentSize().width);
    return 0;
}

// Widens the caption column by what the longest caption lacks and moves the fields by the same
// amount. It never narrows the column, so a shorter text later leaves the fields where they are.
void QMSConnectionWindowController::fitCaptionColumnInView(View &page) {
    // The column's captions end left of the fields: right-aligned captions and the preset host's.
    double right = editorFieldsLeft - 4;
    for (auto &v : page.subviews())
        if ((isRightAligned(*v) || v == presetHostPickerLabel) && v->frame().maxX() <= editorFieldsLeft)
            right = std::max(right, v->frame().minX() + shownTextWidth(*v));
    // With the fields at 164, a caption at x 20 that needs 150 points ends at 170, so the gain is
    // 10 and the fields start at 174, four points after it. If every caption fits, the gain is 0.
    const double gain = std::ceil(right + 4 - editorFieldsLeft);
    if (gain <= 0) return;
    for (auto &v : page.subviews()) {
        // Captions grow by the gain, which keeps their right edges in line. Fields at the column's
        // start lose the same width, so their right edges do not move.
        const Rect f = v->frame();
        if ((isRightAligned(*v) || v == presetHostPickerLabel) && f.maxX() <= editorFieldsLeft)
            placeX(v, f.minX(), f.width() + gain);
        else if (std::abs(f.minX() - editorFieldsLeft) < 1)
            placeX(v, f.minX() + gain, f.width() - gain);
    }
    // Updated before the refresh, which sizes the kind pop-up and places the socket and host
    // fields from this value.
    editorFieldsLeft += gain;
    refreshForwardEndpointControls();
}

// Widens each view whose text is cut off and takes the room from a neighbour on its row. It works
// on the live frames, so a view handled later sees what earlier ones have already taken.
void QMSConnectionWindowController::fitRowTextsInView(View &page) {
    for (auto &v : page.subviews()) {
        const Rect f = v->frame();
        const double gain = shownTextWidth(*v) - f.width();
        // Differences up to half a point are rounding and not worth a move.
        if (gain <= 0.5) continue;
        // The nearest view on each side of v on its row.
        std::shared_ptr<View> before, after;
        for (auto &other : rowAt(page, centreY(*v))) {
            if (other == v || other->isHidden()) continue;
            const Rect o = other->frame();
            // The half point of slack lets views that just touch count as neighbours instead of
            // overlapping ones.
            if (o.maxX() <= f.minX() + 0.5 && (!before || o.maxX() > before->frame().maxX())) before = other;
            if (o.minX() >= f.maxX() - 0.5 && (!after || o.minX() < after->frame().minX())) after = other;
        }
        // A right-aligned caption grows leftwards, into the field before it, and so does a view
        // ending its row when the row's right edge stops it; anything else grows rightwards, into
        // the field after it.
        const bool stopped = !after && f.maxX() + gain > page.frame().width() - 17;
        // A right-aligned caption at 305 to 382 that needs 90 points grows by 13 to 292 to 382,
        // and the field before it shrinks from 161 to 295 down to 161 to 282. With no view before
        // it, even a right-aligned caption grows rightwards.
        if (before && (isRightAligned(*v) || stopped)) {
            placeX(before, before->frame().minX(), before->frame().width() - gain);
            placeX(v, f.minX() - gain, f.width() + gain);
        } else {
            // The view after it keeps its right edge and gives up the width at its left, unless
            // less than one point would remain, the least placeX sets.
            if (after) placeX(after, after->frame().minX() + gain, after->frame().width() - gain);
            placeX(v, f.minX(), f.width() + gain);
        }
    }
}

// Sets fonts, so it has to run before widths are measured. Controls added during the layout, such
// as the kind pop-up, come too late for it and set their own font.
void QMSConnectionWindowController::styleEditorControlsInView(View &view) {
    for (auto &v : view.subviews()) {
        if (auto field = std::dynamic_pointer_cast<TextField>(v)) {
            if (field->isEditable()) {
                field->setFont(Font::systemFont(13));
                field->setFocusRingType(FocusRingType::Default);
            }
        } else if (auto button = std::dynamic_pointer_cast<Button>(v)) {
            button->setFont(Font::systemFont(13));
            button->setFocusRingType(FocusRingType::Default);
        } else if (auto stepper = std::dynamic_pointer_cast<Stepper>(v)) {
            stepper->setControlSize(ControlSize::Small);
            stepper->setFocusRingType(FocusRingType::None);
        } else if (auto text = std::dynamic_pointer_cast<TextView>(v)) {
            text->setFont(Font::monospacedSystemFont(12, FontWeight::Regular));
            text->setTextContainerInset({6, 5});
        }
        // Goes down into nested views, which is how it reaches a text view inside its scroll view.
        styleEditorControlsInView(*v);
    }
}

// --- Localisation

void QMSConnectionWindowController::registerLocalizedObject(const std::shared_ptr<Object> &object, const std::string &keyPath,
                                                            const std::string &value) {
    if (!object) return;
    // Looks the key up from the text on show, so an object has to be registered while it still
    // holds a known interface text. Text without a key is not bound and stays as it is.
    auto key = QMSLocalizationKeyForInterfaceValue(value, localizationTableName);
    if (!key || key->empty()) return;
    localizedInterfaceBindings.push_back({object, keyPath, *key});
}

// Walks the view tree and binds each text it finds to its key. Pop-ups are tested before buttons
// because they are buttons too, and their texts lie in their items.
void QMSConnectionWindowController::captureLocalizedContentInView(const std::shared_ptr<View> &view) {
    if (!view) return;
    if (auto popUp = std::dynamic_pointer_cast<PopUpButton>(view)) {
        for (auto &item : popUp->itemArray()) registerLocalizedObject(item, "title", item->title());
    } else if (auto button = std::dynamic_pointer_cast<Button>(view)) {
        // refreshLocalizedContent chooses between Apply and Add for this button, and a binding
        // would fix it to one of the two.
        if (button != addButton) registerLocalizedObject(button, "title", button->title());
    } else if (auto field = std::dynamic_pointer_cast<TextField>(view)) {
        // The value of an editable field belongs to the user, so just its placeholder is bound.
        if (!field->isEditable()) registerLocalizedObject(field, "stringValue", field->stringValue());
        registerLocalizedObject(field, "placeholderString", field->placeholderString());
    } else if (auto box = std::dynamic_pointer_cast<Box>(view)) {
        registerLocalizedObject(box, "title", box->title());
    }
    registerLocalizedObject(view, "toolTip", view->toolTip());
    registerLocalizedObject(view, "accessibilityLabel", view->accessibilityLabel());
    for (auto &subview : view->subviews()) captureLocalizedContentInView(subview);
}

// Puts the bound texts into the current language first, then sets the ones that depend on state or
// are built by code, and last repacks the rows whose widths follow from their texts.
void QMSConnectionWindowController::refreshLocalizedContent() {
    for (auto &binding : localizedInterfaceBindings) {
        // The bindings do not own their objects; one whose object is gone is skipped.
        auto object = binding.object.lock();
        if (!object) continue;
        // A key with no text in the table leaves the old text standing.
        if (auto text = QMSLocalizedInterfaceValueForKey(binding.key, localizationTableName))
            setInterfaceText(*object, binding.keyPath, *text);
    }
    if (addButton) addButton->setTitle(isConnectionEdit ? QMSLocalizedString("Apply") : QMSLocalizedString("Add"));
    if (saveButton) saveButton->setTitle(QMSLocalizedString("Save"));
    // Its pop-up titles are built in code, and a longer one can move the fields after it.
    refreshForwardEndpointControls();
    if (jumpHostsTabViewItem) {
        jumpHostsTabViewItem->setLabel(QMSLocalizedString("Jump Hosts"));
        jumpHostsEnabledCheckbox->setTitle(QMSLocalizedString("Connect through the selected hosts in order before reaching the SSH server."));
        refreshJumpHostRows();
    }
    if (auto handle = customOptionsResizeHandle.lock()) handle->setAccessibilityLabel(QMSLocalizedString("Resize text area"));
    if (auto notice = customOptionsCompatibilityNotice.lock()) {
        const std::string text =
            QMSLocalizedString("Custom SSH options use OpenSSH compatibility mode; traffic statistics are estimated.");
        notice->setStringValue(text);
        notice->setToolTip(text);
    }
    if (presetHostPickerLabel) presetHostPickerLabel->setStringValue(QMSLocalizedString("Preset Host:"));
    // Item 0 is the entry for no preset; the titles of the others are not set here.
    if (presetHostPicker && presetHostPicker->numberOfItems() > 0)
        presetHostPicker->itemAtIndex(0)->setTitle(QMSLocalizedString("Custom"));
    for (auto &page : editorContentViews) {
        // The page is found by comparing superviews, because the rows are packed in the
        // coordinates of the page that holds them.
        if (autoReconnectTime && autoReconnectTime->superview() == page)
            layoutInlineNumericRowContainingView(autoReconnectTime.get(), *page, 27);
        if (sshServerAliveInterval && sshServerAliveInterval->superview() == page) {
            layoutInlineNumericRowContainingView(sshServerAliveInterval.get(), *page, 27);
            layoutInlineNumericRowContainingView(sshServerAliveCountMax.get(), *page, 27);
        }
    }
    refreshPostConnectLocalizedContent();
    refreshSOCKSPerformanceLocalizedContent();
    // An editor embedded in another window is redrawn through its own view; otherwise the content
    // of the editor's window is used.
    if (auto view = embeddedEditorView_ ? embeddedEditorView_ : (window() ? window()->contentView() : nullptr)) {
        view->setNeedsLayout();
        view->setNeedsDisplay();
    }
}
