// The status item's icon as the panel gets it: a template image is drawn light on a dark desktop
// style and dark on a light one, whatever the application's own appearance, with a halo of the
// other colour so it stays visible on a panel that keeps its own colour.

#include <gtest/gtest.h>

#include "platform/appkit/Application.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/display/StatusNotifierItem.h"

using namespace appkit;
using appkit::display::StatusNotifierItem;

namespace {

struct Pixel {
    int a, r, g, b;
};

Pixel at(const StatusNotifierItem::Pixmap &p, int x, int y) {
    const std::uint8_t *v = &p.argb[(size_t(y) * p.width + x) * 4];
    return {v[0], v[1], v[2], v[3]};
}

TEST(StatusItemIconTest, TemplateMarksFollowTheDesktopsStyleWithAHaloOfTheOtherColour) {
    auto item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
    // A template image: an opaque 12 x 12 square in the middle of 22 x 22.
    auto image = Image::withSize({22, 22}, false, [](const Rect &) {
        GraphicsContext *ctx = GraphicsContext::current();
        if (!ctx) return false;
        ctx->setFillColor(Color::black());
        ctx->fillRect({5, 5, 12, 12});
        return true;
    });
    image->setTemplate(true);
    item->button()->setImage(image);
    auto &app = Application::shared();
    app.setAppearance(Appearance::aqua());  // the application's own "Light"

    for (bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark desktop" : "light desktop");
        app.setSystemAppearance(dark ? Appearance::darkAqua() : Appearance::aqua());
        auto pixmap = StatusNotifierItem::iconPixmap(*item, 22);
        const Pixel mark = at(pixmap, 11, 11);
        EXPECT_EQ(mark.a, 255);
        if (dark) EXPECT_GT(mark.r, 200) << "light marks on a dark panel";
        else EXPECT_LT(mark.r, 60) << "dark marks on a light panel";
        const Pixel halo = at(pixmap, 4, 11);  // just outside the square
        EXPECT_GT(halo.a, 60) << "a halo around the marks";
        if (dark) EXPECT_LT(halo.r, 100);
        else EXPECT_GT(halo.r, 150);
        EXPECT_EQ(at(pixmap, 1, 1).a, 0) << "nothing far from the marks";
    }
    app.setSystemAppearance(Appearance::aqua());
    app.setAppearance(std::nullopt);
    StatusBar::system().removeStatusItem(item);
}

}  // namespace
