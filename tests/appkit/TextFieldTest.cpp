#include <gtest/gtest.h>

#include <set>

#include "platform/appkit/Button.h"
#include "platform/appkit/MouseTracking.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextFieldVariants.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

struct FieldLog : TextFieldDelegate {
    std::vector<std::string> calls;
    std::vector<std::string> textsSeenOnChange;
    std::set<std::string> handledCommands;
    void controlTextDidBeginEditing(TextField &f) override { calls.push_back("begin:" + f.identifier()); }
    void controlTextDidChange(TextField &f) override {
        calls.push_back("change:" + f.identifier());
        textsSeenOnChange.push_back(f.stringValue());
    }
    void controlTextDidEndEditing(TextField &f, TextMovement m) override {
        calls.push_back("end:" + f.identifier() + ":" + std::to_string(int(m)));
    }
    bool doCommandBySelector(TextField &f, TextView &, const std::string &command) override {
        calls.push_back("command:" + f.identifier() + ":" + command);
        return handledCommands.count(command) > 0;
    }
};

struct Form {
    std::shared_ptr<Window> window = Window::make({0, 0, 400, 200});
    std::shared_ptr<TextField> name = TextField::make({20, 150, 200, 22});
    std::shared_ptr<TextField> port = TextField::make({20, 100, 80, 22});
    std::shared_ptr<TextField> label = TextField::labelWithString("Name:");
    std::shared_ptr<FieldLog> log = std::make_shared<FieldLog>();
    Form() {
        auto content = View::make({0, 0, 400, 200});
        window->setContentView(content);
        label->setFrame({0, 180, 60, 17});  // above everything: not focusable, must be skipped
        content->addSubview(label);
        content->addSubview(port);
        content->addSubview(name);
        name->setIdentifier("name");
        port->setIdentifier("port");
        name->setDelegate(log);
        port->setDelegate(log);
    }
};

}  // namespace

TEST(TextFieldTest, TypingGoesThroughTheFieldEditorAndTabEndsEditing) {
    appkit_test::AppKitScope scope;
    Form form;
    form.window->makeKeyAndOrderFront();
    ASSERT_EQ(appkit_test::focusedField(), form.name) << "the first focusable field in reading order";

    int notified = 0;
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        kControlTextDidChangeNotification, form.name.get(), [&](const foundation::Notification &) { ++notified; });
    appkit_test::typeText("ab");
    EXPECT_EQ(form.name->stringValue(), "ab");
    EXPECT_EQ(form.name->currentEditor()->selectedRange(), (TextRange{2, 0}));
    EXPECT_EQ(form.log->textsSeenOnChange, (std::vector<std::string>{"a", "ab"})) << "the field is current in did-change";
    EXPECT_EQ(notified, 2);

    // The caret moves back one character; typing inserts there.
    appkit_test::pressKey(Key::LeftArrow);
    appkit_test::typeText("X");
    EXPECT_EQ(form.name->stringValue(), "aXb");

    appkit_test::pressTab();
    EXPECT_EQ(form.log->calls,
              (std::vector<std::string>{"begin:name", "change:name", "change:name", "command:name:moveLeft:",
                                        "change:name", "command:name:insertTab:", "end:name:17"}));
    EXPECT_EQ(appkit_test::focusedField(), form.port);
    EXPECT_EQ(form.port->currentEditor()->selectedRange(), (TextRange{0, 0}));

    // Shift-Tab goes back; the port field ends with a back-tab movement though nothing changed.
    form.log->calls.clear();
    appkit_test::pressTab(true);
    EXPECT_EQ(form.log->calls, (std::vector<std::string>{"command:port:insertBacktab:", "end:port:18"}));
    EXPECT_EQ(appkit_test::focusedField(), form.name);
    EXPECT_EQ(form.name->currentEditor()->selectedRange(), (TextRange{0, 3})) << "tabbing in selects all";
}

TEST(TextFieldTest, DelegateCanTakeCommandsAndReturnSendsTheActionOnce) {
    appkit_test::AppKitScope scope;
    Form form;
    int actions = 0;
    form.name->setAction("commit:", [&](Object *) { ++actions; });
    form.window->makeKeyAndOrderFront();
    form.log->handledCommands = {TextCommand::InsertTab};
    appkit_test::typeText(*form.name, "host");
    appkit_test::pressTab();
    EXPECT_EQ(appkit_test::focusedField(), form.name) << "a handled insertTab: keeps the focus";
    EXPECT_EQ(form.log->calls.back(), "command:name:insertTab:");

    appkit_test::pressReturn();
    EXPECT_EQ(form.log->calls.back(), "end:name:16");
    EXPECT_EQ(actions, 1);
    EXPECT_EQ(appkit_test::focusedField(), form.name) << "Return ends the session but keeps the focus";

    // Escape is only a command: the field keeps editing.
    form.log->calls.clear();
    appkit_test::pressEscape();
    EXPECT_EQ(form.log->calls, (std::vector<std::string>{"command:name:cancelOperation:"}));
    EXPECT_TRUE(form.name->isBeingEdited());

    // Giving the focus away ends editing with the "other" movement.
    form.window->makeFirstResponder(nullptr);
    EXPECT_EQ(form.log->calls.back(), "end:name:0");
    EXPECT_FALSE(form.name->isBeingEdited());
    EXPECT_EQ(actions, 1);
}

TEST(TextFieldTest, ReturnReachesTheEditedFieldBeforeTheDefaultButton) {
    appkit_test::AppKitScope scope;
    Form form;
    std::vector<std::string> order;
    auto ok = Button::withTitle("OK", Action("ok:", [&](Object *) { order.push_back("ok"); }));
    ok->setKeyEquivalent(Key::Return);
    ok->setFrame({300, 20, 80, 28});
    auto tokens = TokenField::make({120, 100, 200, 22});
    tokens->setTokenizingCharacters(",\n");
    tokens->setAction("tags:", [&](Object *) { order.push_back("tags"); });
    auto combo = ComboBox::make({120, 60, 160, 22});
    combo->addItemsWithObjectValues({"alpha", "beta"});
    for (auto &v : std::vector<std::shared_ptr<View>>{ok, tokens, combo}) form.window->contentView()->addSubview(v);
    form.window->setDefaultButton(ok);
    form.window->makeKeyAndOrderFront();

    // A plain field ends its edit, sends its action, then leaves the key to the default button.
    form.port->setAction("port:", [&](Object *) { order.push_back("port"); });
    appkit_test::typeText(*form.port, "22");
    appkit_test::pressReturn();
    EXPECT_EQ(order, (std::vector<std::string>{"port", "ok"}));
    EXPECT_EQ(form.log->calls.back(), "end:port:16");
    appkit_test::typeText(*form.name, "host");
    appkit_test::pressReturn();
    EXPECT_EQ(order, (std::vector<std::string>{"port", "ok", "ok"})) << "a field without an action";

    // A delegate that takes insertNewline: keeps the key.
    form.log->handledCommands = {TextCommand::InsertNewline};
    appkit_test::pressReturn();
    EXPECT_EQ(order.size(), 3u);
    EXPECT_TRUE(form.name->isBeingEdited());

    // Return ends the token being typed and stays in the token field, empty or not.
    order.clear();
    appkit_test::typeText(*tokens, "prod");
    appkit_test::pressReturn();
    EXPECT_EQ(tokens->tokens(), (std::vector<std::string>{"prod"}));
    appkit_test::typeText("dev");
    appkit_test::pressReturn();
    EXPECT_EQ(tokens->tokens(), (std::vector<std::string>{"prod", "dev"})) << "the next token is added after the first";
    appkit_test::pressReturn();
    EXPECT_EQ(order, (std::vector<std::string>{"tags", "tags", "tags"}));
    EXPECT_EQ(appkit_test::focusedField(), tokens) << "the token field keeps the focus";

    // Return on a row of the open list picks it, and only that.
    order.clear();
    ASSERT_TRUE(appkit_test::focus(*combo));
    appkit_test::pressKey(Key::DownArrow, 0, form.window);
    appkit_test::pressKey(Key::DownArrow, 0, form.window);
    ASSERT_TRUE(combo->isListShown());
    appkit_test::pressReturn();
    EXPECT_EQ(combo->stringValue(), "alpha");
    EXPECT_TRUE(order.empty());
    appkit_test::pressReturn();
    EXPECT_EQ(order, (std::vector<std::string>{"ok"})) << "with the list closed Return is the dialog's again";

    // With nothing being edited the default button takes Return at once.
    form.window->makeFirstResponder(nullptr);
    appkit_test::pressReturn();
    EXPECT_EQ(order, (std::vector<std::string>{"ok", "ok"}));
}

TEST(TextFieldTest, FormatterRefusingAPartialStringKeepsTheOldText) {
    appkit_test::AppKitScope scope;
    Form form;
    auto digits = std::make_shared<NumberFormatter>();
    digits->maximumLength = 5;
    form.port->setFormatter(digits);
    form.port->setIntegerValue(22);
    EXPECT_EQ(form.port->stringValue(), "22");
    form.window->makeKeyAndOrderFront();

    int beeps = Application::shared().beepCount();
    appkit_test::typeText(*form.port, "8x0");
    EXPECT_EQ(form.port->stringValue(), "2280");
    EXPECT_EQ(Application::shared().beepCount(), beeps + 1);
    EXPECT_EQ(form.log->textsSeenOnChange, (std::vector<std::string>{"228", "2280"})) << "no did-change for a refused key";
    appkit_test::typeText("00");
    EXPECT_EQ(form.port->stringValue(), "22800") << "the sixth character is refused";
    appkit_test::pressTab();
    EXPECT_EQ(form.port->objectValue(), foundation::Value(22800));
    EXPECT_EQ(form.port->integerValue(), 22800);
}

TEST(TextFieldTest, SelectionCountsUTF16UnitsAndInsertsAtTheCaret) {
    appkit_test::AppKitScope scope;
    Form form;
    form.window->makeKeyAndOrderFront();
    appkit_test::typeText("\xC3\xA9\xF0\x9F\x98\x80z");  // é, an emoji (two units), z
    auto editor = form.name->currentEditor();
    EXPECT_EQ(editor->selectedRange(), (TextRange{4, 0}));
    editor->setSelectedRange({1, 2});  // the emoji
    appkit_test::typeText("-");
    EXPECT_EQ(form.name->stringValue(), "\xC3\xA9-z");
    appkit_test::pressKey(Key::Delete);
    appkit_test::pressKey(Key::Delete);
    EXPECT_EQ(form.name->stringValue(), "z");
}

TEST(TextFieldTest, ShowingAWindowFocusesItsInitialFirstResponderElseTheFirstKeyView) {
    appkit_test::AppKitScope scope;
    Form first;
    first.window->setInitialFirstResponder(first.port);
    first.window->makeKeyAndOrderFront();
    EXPECT_EQ(appkit_test::focusedField(first.window), first.port);

    Form second;
    second.name->setEnabled(false);
    second.window->makeKeyAndOrderFront();
    EXPECT_EQ(appkit_test::focusedField(second.window), second.port) << "a disabled field is skipped";

    // Every showing chooses again: the field used last (or none) does not keep the keyboard, as
    // an editor reopened for the next item starts at its first field ...
    first.window->makeFirstResponder(first.name);
    appkit_test::typeText("typed", first.window);
    first.window->orderOut();
    first.window->makeKeyAndOrderFront();
    EXPECT_EQ(appkit_test::focusedField(first.window), first.port);
    EXPECT_EQ(first.name->stringValue(), "typed") << "what was typed stays";
    second.window->makeFirstResponder(nullptr);
    second.window->orderOut();
    second.window->makeKeyAndOrderFront();
    EXPECT_EQ(appkit_test::focusedField(second.window), second.port);
    // ... unless a first responder was chosen for the new showing, before it or as it appears.
    second.window->orderOut();
    second.name->setEnabled(true);
    second.window->makeFirstResponder(second.name);
    second.window->makeKeyAndOrderFront();
    EXPECT_EQ(appkit_test::focusedField(second.window), second.name);
    second.window->orderOut();
    second.window->makeFirstResponder(nullptr);
    second.window->makeKeyAndOrderFront();
    EXPECT_EQ(second.window->firstResponder(), second.window);

    // A window with buttons only keeps itself as first responder.
    auto plain = Window::make({0, 0, 200, 100});
    plain->setContentView(View::make());
    plain->contentView()->addSubview(Button::withTitle("OK"));
    plain->makeKeyAndOrderFront();
    EXPECT_EQ(plain->firstResponder(), plain);
}

TEST(TextFieldTest, ProgrammaticChangesSkipTheDelegateAndReachTheEditor) {
    appkit_test::AppKitScope scope;
    Form form;
    form.window->makeKeyAndOrderFront();
    form.name->setStringValue("preset");
    EXPECT_EQ(form.name->currentEditor()->string(), "preset");
    EXPECT_TRUE(form.log->calls.empty());
    EXPECT_TRUE(form.name->abortEditing());
    EXPECT_TRUE(form.log->calls.empty()) << "abortEditing tells nobody";
    EXPECT_FALSE(form.name->isBeingEdited());

    auto label = TextField::labelWithString("Status");
    EXPECT_FALSE(label->isEditable());
    EXPECT_FALSE(label->acceptsFirstResponder());
    EXPECT_FALSE(label->drawsBackground());
    label->setPlaceholderString("none");
    label->setMaximumNumberOfLines(2);
    label->setPreferredMaxLayoutWidth(40);
    EXPECT_EQ(label->intrinsicContentSize().width, 40);
}

TEST(TextFieldTest, WrappingLabelCountsItsLineBreaks) {
    auto one = TextField::wrappingLabelWithString("short");
    auto three = TextField::wrappingLabelWithString("short\nshort\nshort");
    for (auto *label : {one.get(), three.get()}) label->setPreferredMaxLayoutWidth(300);
    const double line = one->intrinsicContentSize().height;
    EXPECT_GT(three->intrinsicContentSize().height, 2.5 * line);
    EXPECT_EQ(three->intrinsicContentSize().width, 300);
    three->setMaximumNumberOfLines(2);
    EXPECT_LE(three->intrinsicContentSize().height, 2 * line + 1);
}

TEST(TextFieldTest, FrameAutosaveNameRestoresTheSavedFrame) {
    appkit_test::AppKitScope scope;
    auto a = Window::make({0, 0, 300, 200});
    EXPECT_FALSE(a->setFrameAutosaveName("TextFieldTest Prefs"));
    a->setFrame({40, 50, 320, 240});
    auto b = Window::make({0, 0, 100, 100});
    EXPECT_TRUE(b->setFrameAutosaveName("TextFieldTest Prefs"));
    EXPECT_EQ(b->frame(), (Rect{40, 50, 320, 240}));
    EXPECT_EQ(foundation::UserDefaults::standard().string("NSWindow Frame TextFieldTest Prefs"), "40 50 320 240");
}

namespace {

// The leftmost and rightmost columns of field (drawn alone) where a dark pixel has a dark right
// neighbour: the ink of the bullets it shows, without the one-pixel caret.
std::pair<int, int> inkColumns(TextField &field) {
    auto bitmap = renderViewToBitmap(field);
    std::pair<int, int> span{-1, -1};
    if (!bitmap) return span;
    auto dark = [&](int x, int y) {
        std::uint32_t p = bitmap->pixel(x, y);
        return (p >> 24) > 200 && ((p >> 16) & 0xff) < 90 && ((p >> 8) & 0xff) < 90 && (p & 0xff) < 90;
    };
    for (int x = 0; x + 1 < bitmap->width(); ++x)
        for (int y = 2; y < bitmap->height() - 2; ++y) {
            if (dark(x, y) && dark(x + 1, y)) {
                if (span.first < 0) span.first = x;
                span.second = x;
                break;
            }
        }
    return span;
}

}  // namespace

// The field editor's typing attributes space out what an edited field shows: a password's
// bullets each advance by the kern more, and a centred line stays centred.
TEST(TextFieldTest, ThePasswordBeingTypedIsSpacedByTheEditorsKern) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 420, 100});
    window->setContentView(View::make({0, 0, 420, 100}));
    auto field = SecureTextField::make({20, 40, 372, 27});
    field->setFont(Font::monospacedSystemFont(16));
    field->setAlignment(TextAlignment::Center);
    window->contentView()->addSubview(field);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(appkit_test::typeText(*field, "12345678"));
    auto editor = field->currentEditor();
    ASSERT_TRUE(editor);
    auto plain = inkColumns(*field);
    ASSERT_GE(plain.first, 0);

    TextAttributes spaced = editor->typingAttributes();
    spaced.kern = 1.5;
    editor->setTypingAttributes(spaced);
    auto kerned = inkColumns(*field);
    ASSERT_GE(kerned.first, 0);
    // Eight bullets: seven more gaps of 1.5 between the first and the last, give or take a
    // pixel at either end.
    const int plainWidth = plain.second - plain.first, kernedWidth = kerned.second - kerned.first;
    EXPECT_NEAR(kernedWidth - plainWidth, 7 * 1.5, 2.5) << plainWidth << " " << kernedWidth;
    EXPECT_GT(kernedWidth - plainWidth, 7) << "the bullets moved apart";
    // Spaced out, they stay centred in the field.
    EXPECT_NEAR((kerned.first + kerned.second) / 2.0, 372 / 2.0, 3);

    // Without the kern they close up again.
    editor->setTypingAttributes({});
    EXPECT_EQ(inkColumns(*field), plain);
}

// A selectable label's links (the Info page's website and privacy lines): found where they are
// drawn, a pointing hand over them, opened by a click through the link opener, not by a drag that
// starts on one nor in a label that cannot be selected.
TEST(TextFieldTest, LinksInASelectableLabelOpenOnAClickAndShowAPointingHand) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 400, 200});
    window->setContentView(View::make({0, 0, 400, 200}));
    const std::string site = "https://tallowgate.example", privacy = "https://tallowgate.example/privacy";
    const std::string text = "Website: " + site + "\nPrivacy Policy: " + privacy;
    AttributedString value(text, {});
    TextAttributes link;
    link.link = site;
    value.addAttributes(link, {text.find(site), site.size()});
    link.link = privacy;
    value.addAttributes(link, {text.rfind(privacy), privacy.size()});
    auto label = TextField::labelWithAttributedString(value);
    label->setSelectable(true);
    label->setMaximumNumberOfLines(0);
    label->setLineBreakMode(LineBreakMode::ByWordWrapping);
    label->setFrame({20, 100, 360, 40});
    window->contentView()->addSubview(label);
    window->makeKeyAndOrderFront();

    // Where each link shows (field coordinates): the first line holds the site, the second the policy.
    std::optional<Point> onSite, onPrivacy;
    for (double y = 1; y < 40; y += 2)
        for (double x = 1; x < 360; x += 2) {
            auto found = label->linkAtPoint({x, y});
            if (!found) continue;
            if (*found == site && !onSite) onSite = Point{x + 4, y};
            if (*found == privacy && !onPrivacy) onPrivacy = Point{x + 4, y};
        }
    ASSERT_TRUE(onSite && onPrivacy);
    EXPECT_GT(onSite->y, onPrivacy->y) << "the site's line is above";
    EXPECT_GT(onSite->x, 30) << "not over \"Website:\"";
    const Point caption{6, onSite->y}, pastEnd{355, onSite->y};
    EXPECT_EQ(label->linkAtPoint(caption), std::nullopt);
    EXPECT_EQ(label->linkAtPoint(pastEnd), std::nullopt);
    auto inWindow = [&](Point p) { return label->convertPointTo(p, nullptr); };
    EXPECT_EQ(cursorAtPoint(*window, inWindow(*onSite)), Cursor::PointingHand);
    EXPECT_EQ(cursorAtPoint(*window, inWindow(caption)), Cursor::IBeam);

    std::vector<std::string> opened;
    TextView::setLinkOpener([&](const std::string &url) { opened.push_back(url); });
    appkit_test::clickAt(window, inWindow(caption));
    EXPECT_TRUE(opened.empty());
    appkit_test::clickAt(window, inWindow(*onPrivacy));
    appkit_test::clickAt(window, inWindow(*onSite));
    EXPECT_EQ(opened, (std::vector<std::string>{privacy, site}));
    // A drag that starts on a link selects; it opens nothing.
    const Point from = window->convertPointToScreen(inWindow(*onSite));
    appkit_test::dragMouse(window, from, {{from.x + 20, from.y}, {from.x + 60, from.y}});
    EXPECT_EQ(opened.size(), 2u);
    // A label that cannot be selected keeps its links inert.
    label->setSelectable(false);
    appkit_test::clickAt(window, inWindow(*onSite));
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_NE(cursorAtPoint(*window, inWindow(*onSite)), Cursor::PointingHand);
    TextView::setLinkOpener(nullptr);
}
