// Escape as the cancel operation along the responder chain, the title bar of a window whose
// content view extends under it, the Window menu's Close, and a sheet that changes its size.

#include <gtest/gtest.h>

#include "platform/appkit/Bitmap.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/ViewController.h"
#include "platform/appkit/Window.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

class FocusView : public View {
public:
    using View::View;
    bool acceptsFirstResponder() const override { return true; }
};

class ResponderDelegate : public Responder, public WindowDelegate {};

class FilledView : public View {
public:
    using View::View;
    void drawRect(const Rect &) override {
        GraphicsContext::current()->setFillColor(Color::sRGB(0, 0, 1));
        GraphicsContext::current()->fillRect(bounds());
    }
};

}  // namespace

TEST(WindowCancelTest, EscapeSendsCancelOperationUpTheChain) {
    appkit_test::AppKitScope kit;
    auto window = Window::make({0, 0, 300, 200});
    auto controller = std::make_shared<WindowController>(window);
    window->setWindowController(controller);
    window->setContentView(View::make());
    auto field = std::make_shared<FocusView>(Rect{10, 10, 50, 20});
    window->contentView()->addSubview(field);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(window->makeFirstResponder(field));

    std::vector<std::string> seen;
    controller->registerAction("cancelOperation:", [&](Object *sender) {
        seen.push_back("controller");
        EXPECT_EQ(sender, window.get());
    });
    appkit_test::pressEscape(window);
    EXPECT_EQ(seen, std::vector<std::string>{"controller"});

    // With a modifier other than Shift it is no cancel; other keys are none either.
    appkit_test::pressKey(Key::Escape, Modifier::Command, window);
    appkit_test::pressKey(Key::Escape, Modifier::Control, window);
    appkit_test::pressKey("a", 0, window);
    EXPECT_EQ(seen.size(), 1u);

    // Nearer responders come first: the view, then the window, then its controller.
    window->registerAction("cancelOperation:", [&](Object *) { seen.push_back("window"); });
    appkit_test::pressEscape(window);
    field->registerAction("cancelOperation:", [&](Object *) { seen.push_back("view"); });
    appkit_test::pressEscape(window);
    EXPECT_EQ(seen, (std::vector<std::string>{"controller", "window", "view"}));

    // A button whose key equivalent is Escape takes the key first.
    int cancelClicks = 0;
    auto cancel = Button::withTitle("Cancel", Action("cancel:", [&](Object *) { ++cancelClicks; }));
    cancel->setKeyEquivalent(Key::Escape);
    window->contentView()->addSubview(cancel);
    appkit_test::pressEscape(window);
    EXPECT_EQ(cancelClicks, 1);
    EXPECT_EQ(seen.size(), 3u);
}

TEST(WindowCancelTest, TheDelegateHearsItWhenNoResponderInTheChainDoes) {
    appkit_test::AppKitScope kit;
    auto window = Window::make({0, 0, 300, 200});
    auto delegate = std::make_shared<ResponderDelegate>();
    window->setDelegate(delegate);
    window->makeKeyAndOrderFront();
    EXPECT_FALSE(window->cancelOperation());
    int cancelled = 0;
    delegate->registerAction("cancelOperation:", [&](Object *) { ++cancelled; });
    appkit_test::pressEscape(window);
    EXPECT_EQ(cancelled, 1);
    EXPECT_TRUE(window->cancelOperation());
}

TEST(WindowTitlebarTest, FullSizeContentLaysOutBelowTheTitleBarAndDrawsUnderIt) {
    appkit_test::AppKitScope kit;
    const unsigned style = WindowStyle::Titled | WindowStyle::Closable | WindowStyle::FullSizeContentView;
    auto window = Window::make({100, 100, 200, 150}, style);
    auto plain = Window::make({100, 100, 200, 150}, WindowStyle::Titled | WindowStyle::Closable);
    window->setContentView(View::make());
    // The content view covers the whole frame; the layout area stops at the title bar, as it
    // does for an ordinary titled window.
    EXPECT_EQ(window->contentView()->frame().height(), window->frame().height());
    EXPECT_EQ(window->titlebarHeight(), plain->titlebarHeight());
    EXPECT_GT(window->titlebarHeight(), 0);
    EXPECT_EQ(window->contentLayoutRect(),
              (Rect{100, 100, 200, window->frame().height() - window->titlebarHeight()}));
    EXPECT_EQ(plain->contentLayoutRect(), plain->contentRectForFrameRect(plain->frame()));
    EXPECT_EQ(Window::make({0, 0, 50, 50}, WindowStyle::Borderless)->titlebarHeight(), 0);

    window->contentView()->addSubview(std::make_shared<FilledView>(window->contentView()->bounds()));
    for (bool transparent : {false, true}) {
        window->setTitlebarAppearsTransparent(transparent);
        CairoGraphicsContext canvas(200, int(window->frame().height()));
        drawWindow(*window, canvas);
        Bitmap drawn = Bitmap::fromContext(canvas);
        // Under the title bar the content shows; the close button is drawn over it.
        EXPECT_EQ(drawn.pixel(190, 4), 0xff0000ffu);
        std::uint32_t close = drawn.pixel(18, int(window->titlebarHeight() / 2));
        EXPECT_GT((close >> 16) & 0xff, 200u);
        // The separator line only when the title bar does not appear transparent.
        std::uint32_t separator = drawn.pixel(190, int(window->titlebarHeight()) - 1);
        if (transparent)
            EXPECT_EQ(separator, 0xff0000ffu);
        else
            EXPECT_NE(separator, 0xff0000ffu);
    }
}

TEST(WindowTitlebarTest, TheButtonsOfAFullSizeContentTitleBarTakeTheirClicks) {
    appkit_test::AppKitScope kit;
    const unsigned style = WindowStyle::Titled | WindowStyle::Closable | WindowStyle::Resizable | WindowStyle::FullSizeContentView;
    auto window = Window::make({100, 100, 300, 200}, style);
    auto content = View::make();
    window->setContentView(content);
    auto under = std::make_shared<FocusView>(content->bounds());
    content->addSubview(under);
    window->makeKeyAndOrderFront();
    auto middle = [&] { return window->frame().height() - window->titlebarHeight() / 2; };
    // The green circle (drawn at x 52-64) zooms, the red one (12-24) closes; between them, and
    // elsewhere in the bar, the click is the content's.
    appkit_test::clickAt(window, {58, middle()});
    EXPECT_TRUE(window->isZoomed());
    appkit_test::clickAt(window, {150, middle()});
    EXPECT_EQ(window->firstResponder(), under) << "the rest of the bar is the content's";
    EXPECT_TRUE(window->isVisible());
    appkit_test::clickAt(window, {18, middle()});
    EXPECT_FALSE(window->isVisible());
}

TEST(WindowTitlebarTest, TheWindowMenusCloseReachesTheKeyWindowAndASheetBeeps) {
    appkit_test::AppKitScope kit;
    auto &app = Application::shared();
    auto window = Window::make({100, 100, 300, 200});
    window->setContentView(View::make());
    window->makeKeyAndOrderFront();
    auto panel = Window::make({0, 0, 200, 80}, WindowStyle::Titled);
    ASSERT_TRUE(window->attachSheet(panel, nullptr));
    // With a sheet up, Close does nothing to the sheet or the window but beep.
    const int beeps = app.beepCount();
    EXPECT_TRUE(app.sendAction("performClose:", nullptr, nullptr));
    EXPECT_EQ(app.beepCount(), beeps + 1);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(window->isVisible());
    window->endSheet(panel);
    EXPECT_TRUE(app.sendAction("performClose:", nullptr, nullptr));
    EXPECT_FALSE(window->isVisible());
}

TEST(WindowTitlebarTest, ASheetThatGrowsStaysCentredUnderItsParentsTitleBar) {
    appkit_test::AppKitScope kit;
    auto window = Window::make({100, 100, 920, 600});
    window->setContentView(View::make());
    window->makeKeyAndOrderFront();
    auto sheet = Window::make({0, 0, 400, 200}, WindowStyle::Titled);
    ASSERT_TRUE(window->attachSheet(sheet, nullptr));
    const double top = window->contentLayoutRect().maxY();
    EXPECT_EQ(sheet->frame().midX(), window->frame().midX());
    EXPECT_EQ(sheet->frame().maxY(), top);
    sheet->setContentSize({828, 320});
    EXPECT_EQ(sheet->frame().width(), 828);
    EXPECT_EQ(sheet->frame().midX(), window->frame().midX());
    EXPECT_EQ(sheet->frame().maxY(), top);
}
