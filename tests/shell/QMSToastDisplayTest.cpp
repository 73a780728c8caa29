// Toasts on a real X display (Xvfb, xdotool): clicks on a row's button and on a field that lie
// under a toast reach them, typed keys reach the field clicked, and the toast stays shown and
// announced meanwhile; over a password sheet the refusing toast leaves the fields in sight and the
// field to type the password again takes the keys.

#include <gtest/gtest.h>

#include "PasswordSheetStandIn.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Screen.h"
#include "platform/appkit/TextField.h"
#include "shell/QMSToast.h"
#include "support/AppKitDriver.h"
#include "support/ToolkitOnXvfb.h"

using namespace appkit;

namespace {

constexpr const char *kRefusal = "Use at least 8 characters for the master password.";

// Remembers, for each typed change of a field, whether the window's toast was shown then.
class ToastWatchingDelegate : public TextFieldDelegate {
public:
    explicit ToastWatchingDelegate(std::shared_ptr<View> content) : content_(std::move(content)) {}
    void controlTextDidChange(TextField &) override {
        ++changes;
        if (auto toast = QMSCurrentToast(*content_); toast && toast->superview() == content_) ++changesUnderToast;
    }
    int changes = 0, changesUnderToast = 0;

private:
    std::shared_ptr<View> content_;
};

// Whether the toast is shown on content, fully opaque, and announced with text.
::testing::AssertionResult shownAndAnnounced(const std::shared_ptr<QMSToastView> &toast, const View &content, const std::string &text) {
    if (!toast) return ::testing::AssertionFailure() << "no toast";
    if (toast != QMSCurrentToast(content) || toast->superview().get() != &content) return ::testing::AssertionFailure() << "the toast left";
    if (toast->layer().opacity() != 1) return ::testing::AssertionFailure() << "the toast is fading";
    if (!toast->isAccessibilityElement() || toast->accessibilityRole() != "AXNotification" || toast->accessibilityLabel() != text)
        return ::testing::AssertionFailure() << "announced as " << toast->accessibilityRole() << " '" << toast->accessibilityLabel() << "'";
    return ::testing::AssertionSuccess();
}

// A left click by xdotool at the middle of view as drawn in its window (X id id).
bool clickDrawn(testsupport::ToolkitOnXvfb &x, std::uint32_t id, View &view) {
    auto window = view.window();
    window->contentView()->layoutSubtreeIfNeeded();
    x.backend().paintPending();
    const Rect r = view.convertRectTo(view.bounds(), nullptr);
    const int px = int(r.midX()), py = int(window->contentView()->frame().height() - r.midY());
    return x.xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(px) + " " + std::to_string(py) + " click 1");
}

class ToastDisplayTest : public ::testing::Test {
protected:
    // The display's screens (scale 1) stay after it goes; the other tests draw on the default ones.
    void TearDown() override {
        Application::shared().resetForTesting();
        Screen::resetScreens();
    }
};

}  // namespace

TEST_F(ToastDisplayTest, ClicksAndKeysReachTheRowButtonAndFieldUnderAToast) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    auto window = Window::make({100, 100, 480, 300});
    window->setTitle("Toast Over A Row");
    window->setContentView(View::make({0, 0, 480, 300}));
    auto content = window->contentView();
    // A list's row right under the top, where a toast shows: a name field and a button.
    auto row = View::make({20, 232, 440, 40});
    content->addSubview(row);
    auto field = TextField::make(Rect{30, 8, 160, 24});
    row->addSubview(field);
    std::shared_ptr<QMSToastView> toastAtClick;
    int clicks = 0;
    auto button = Button::withTitle("Connect", Action("connect:", [&](Object *) {
                                        ++clicks;
                                        toastAtClick = QMSCurrentToast(*content);
                                    }));
    button->setFrame({210, 6, 100, 28});
    row->addSubview(button);
    auto watcher = std::make_shared<ToastWatchingDelegate>(content);
    field->setDelegate(watcher);
    const std::uint32_t id = x.show(window);
    ASSERT_NE(id, 0u);

    const std::string text = "Could not connect to the proxy. Check its address and port.";
    QMSToastShow(window, QMSToastKindError, text);
    auto toast = QMSCurrentToast(*content);
    content->layoutSubtreeIfNeeded();
    ASSERT_TRUE(toast);
    const Rect over = toast->frame();
    for (const auto &view : {std::static_pointer_cast<View>(field), std::static_pointer_cast<View>(button)}) {
        const Rect r = content->convertRectFrom(view->bounds(), view.get());
        ASSERT_TRUE(over.contains({r.midX(), r.midY()})) << "the toast does not lie over the row's controls";
    }

    ASSERT_TRUE(clickDrawn(x, id, *button));
    ASSERT_TRUE(x.pump([&] { return clicks == 1; }));
    EXPECT_EQ(toastAtClick, toast) << "the click came with no toast over the button";
    EXPECT_TRUE(shownAndAnnounced(toast, *content, text));

    QMSToastShow(window, QMSToastKindError, text);
    toast = QMSCurrentToast(*content);
    ASSERT_TRUE(clickDrawn(x, id, *field));
    ASSERT_TRUE(x.pump([&] { return appkit_test::focusedField(window) == field; }));
    ASSERT_TRUE(x.xdotool("type --delay 40 'row1'"));
    ASSERT_TRUE(x.pump([&] { return field->stringValue() == "row1"; })) << field->stringValue();
    EXPECT_EQ(watcher->changesUnderToast, watcher->changes) << "keys came with no toast over the field";
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(QMSCurrentToast(*content), toast);
}

// The master password sheet's refusal: shown on the sheet, it leaves the title's fields in sight,
// and the keys typed into the first field after a click on it reach it while the toast shows.
TEST_F(ToastDisplayTest, APasswordSheetsRefusalLeavesItsFieldsInSightAndTakingKeys) {
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    auto window = Window::make({100, 100, 640, 420});
    window->setTitle("Toast Sheet Parent");
    window->setContentView(View::make({0, 0, 640, 420}));
    ASSERT_NE(x.show(window), 0u);

    auto standIn = shelltest::passwordSheetStandIn(false);
    auto &alert = standIn.alert;
    auto &fields = standIn.fields;
    alert->window()->setInitialFirstResponder(fields[1]);
    alert->beginSheetModal(window, nullptr);
    auto sheet = alert->window();
    std::uint32_t sheetID = 0;
    ASSERT_TRUE(x.pump([&] { return sheet->isVisible() && (sheetID = x.backend().nativeWindow(*sheet)) != 0; }));
    auto content = sheet->contentView();
    auto watcher = std::make_shared<ToastWatchingDelegate>(content);
    fields[0]->setDelegate(watcher);

    QMSToastShow(sheet, QMSToastKindError, std::string(kRefusal));
    auto toast = QMSCurrentToast(*content);
    ASSERT_TRUE(toast);
    content->layoutSubtreeIfNeeded();
    for (const auto &field : fields)
        EXPECT_FALSE(toast->frame().intersects(content->convertRectFrom(field->bounds(), field.get()))) << "the toast covers a field";

    ASSERT_TRUE(clickDrawn(x, sheetID, *fields[0]));
    ASSERT_TRUE(x.pump([&] { return appkit_test::focusedField(sheet) == fields[0]; }));
    ASSERT_TRUE(x.xdotool("type --delay 40 'long enough 1'"));
    ASSERT_TRUE(x.pump([&] { return fields[0]->stringValue() == "long enough 1"; })) << fields[0]->stringValue();
    EXPECT_GT(watcher->changesUnderToast, 0) << "the keys came after the toast had gone";
    EXPECT_EQ(fields[1]->stringValue(), "");
    alert->endWith(Response::Cancel);
}
