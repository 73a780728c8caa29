/*
 * Lays out a fixed 460 by 380 window of editing controls: a styled text view, an attributed label,
 * a port field with a stepper, a combo box, colour wells and named images. One function creates
 * the controls from top to bottom in a flipped root view and sets their values directly. No data
 * source, delegate or action is attached, so the result has nothing to keep alive besides the
 * window.
 */
#include "SampleWindow.h"

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/ValueControls.h"

using namespace appkit;

namespace sample {

SampleWindow makeControlsSampleWindow(const Appearance &appearance) {
    auto window = Window::make({0, 0, 460, 380});
    window->setTitle("Tallowgate \xE2\x80\x94 Editing Controls");
    window->setAppearance(appearance);
    auto root = View::make({0, 0, 460, 380});
    root->setFlipped(true);
    window->setContentView(root);

    // Styled paragraphs: a heading with space after it, an indented body with a hanging first
    // line, and a tab-aligned pair.
    Font body = Font::systemFont(12);
    TextAttributes heading;
    heading.font = Font::boldSystemFont(13);
    ParagraphStyle headingStyle;
    headingStyle.paragraphSpacing = 6;
    heading.paragraphStyle = headingStyle;
    TextAttributes indented;
    indented.font = body;
    ParagraphStyle indentStyle;
    indentStyle.firstLineHeadIndent = 0;
    // Applies to the wrapped lines only: the bullet starts at 0 and the following lines of the
    // paragraph at 18, so the bullet hangs to the left.
    indentStyle.headIndent = 18;
    indentStyle.paragraphSpacing = 4;
    indented.paragraphStyle = indentStyle;
    TextAttributes tabbed;
    tabbed.font = body;
    ParagraphStyle tabStyle;
    // The text after the tab starts at 110 in both the Host and the Status line, however wide the
    // word before it is.
    tabStyle.tabStops = {110};
    tabbed.paragraphStyle = tabStyle;
    AttributedString text("Forward rules\n", heading);
    text.append("\xE2\x80\xA2 Local 8080 to intranet:80 through the bastion host, kept open while the app runs.\n", indented);
    text.append("Host:\tbastion.example.net\n", tabbed);
    // A copy, so the red colour set next stays out of the Host line while the tab stop is shared.
    TextAttributes warning = tabbed;
    warning.foregroundColor = Color::systemRedColor();
    text.append("Status:\tdisconnected", warning);
    auto scroll = TextView::scrollableTextView({20, 20, 420, 150});
    scroll->setBorderType(BorderType::LineBorder);
    // The factory returns the scroll view; the text view is its document view and is used below
    // without a null check, so it must really be a TextView.
    auto textView = std::dynamic_pointer_cast<TextView>(scroll->documentView());
    textView->setAttributedString(text);
    // Location and length: the first seven characters, the word "Forward" of the heading.
    textView->setSelectedRange({0, 7});
    root->addSubview(scroll);

    TextAttributes labelAttributes;
    labelAttributes.font = Font::systemFont(11);
    labelAttributes.foregroundColor = Color::secondaryLabelColor();
    ParagraphStyle labelStyle;
    labelStyle.firstLineHeadIndent = 12;
    labelStyle.paragraphSpacing = 3;
    labelAttributes.paragraphStyle = labelStyle;
    AttributedString note("Attributed label with an indented first line.\nA second paragraph after the spacing.", labelAttributes);
    auto label = TextField::labelWithAttributedString(note);
    label->setFrame({20, 180, 420, 36});
    root->addSubview(label);

    auto portLabel = TextField::labelWithString("Port:");
    portLabel->setFrame({20, 230, 60, 17});
    root->addSubview(portLabel);
    auto port = TextField::make({84, 227, 60, 22});
    port->setStringValue("8080");
    root->addSubview(port);
    auto stepper = Stepper::make({146, 226, 15, 24});
    // The range is widened before the value is set, so that 8080 lies inside it. 65535 is the
    // highest port number. Field and stepper are not connected, and each is given 8080 separately.
    stepper->setMaxValue(65535);
    stepper->setDoubleValue(8080);
    root->addSubview(stepper);

    auto combo = ComboBox::make({200, 227, 180, 24});
    combo->addItemsWithObjectValues({"bastion.example.net", "jump.example.org"});
    combo->selectItemAtIndex(0);
    root->addSubview(combo);

    auto colourLabel = TextField::labelWithString("Colours:");
    colourLabel->setFrame({20, 272, 60, 17});
    root->addSubview(colourLabel);
    double x = 84;
    for (const Color &c : {Color::systemBlueColor(), Color::systemGreenColor(), Color::sRGB(0.9, 0.5, 0.1)}) {
        auto well = ColorWell::make({x, 268, 44, 24});
        well->setColor(c);
        root->addSubview(well);
        // Wells are 44 wide, so a step of 52 leaves gaps of 8: they start at 84, 136 and 188.
        x += 52;
    }

    x = 20;
    for (const char *name : {kImageNameListViewTemplate, kImageNameTrashEmpty, kImageNameMultipleDocuments}) {
        auto image = ImageView::withImage(Image::named(name));
        image->setFrame({x, 314, 24, 24});
        image->setImageScaling(ImageScaling::ProportionallyUpOrDown);
        root->addSubview(image);
        x += 32;
    }
    // Comes last because the text view has to be in the window before it can take the focus there.
    window->makeFirstResponder(textView);
    return {window, nullptr};
}

}  // namespace sample
