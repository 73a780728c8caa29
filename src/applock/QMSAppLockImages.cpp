/*
 * Registers the app lock's pictures in the shared image catalogue and supplies the icon, buttons
 * and glyphs its panels are built from. QMSLoadAppLockImages has to run first for the icon lookup
 * to find its own "AppIcon"; until then the lookup falls through to the application's icon. A
 * glyph button is created empty, and its caller gives it a glyph image sized for the layout in
 * use.
 */
#include "applock/QMSAppLockImages.h"

#include <vector>

#include "platform/appkit/Application.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriting.h"
#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSStatusImages.h"

namespace {

// The recommended authenticator's badge beside the security section's "Recommended" link: the
// app's name on a dark rounded plate, drawn at any size.
std::shared_ptr<appkit::Image> authenticatorLogo() {
    return appkit::Image::withSize({118, 33}, false, [](const appkit::Rect &rect) {
        auto *g = appkit::GraphicsContext::current();
        // Without a current graphics context there is nothing to draw into, so the handler reports
        // failure.
        if (!g) return false;
        g->setFillColor(appkit::Color::sRGB(0.11, 0.11, 0.13));
        g->fillRoundedRect(rect, 7);
        appkit::TextStyle style{appkit::Font::boldSystemFont(15), appkit::Color::sRGB(1, 1, 1), appkit::TextAlignment::Center};
        g->drawText("2FAS Auth", {rect.minX(), rect.minY() + 7, rect.width(), 19}, style);
        return true;
    });
}

}  // namespace

int QMSLoadAppLockImages(const std::string &folder) {
    int loaded = QMSLoadTemplateImages({"ui_number_square"}, 18, 18, folder);
    appkit::ImageCatalog::shared().add("2fas_auth_logo", authenticatorLogo());
    ++loaded;
    const std::string dir = folder.empty() ? foundation::Bundle::main().resourcePath() + "/images" : folder;
    // An unreadable file becomes an empty string, so a missing icon only lowers the returned count
    // and the other images stay loaded.
    const std::string png = foundation::readFile(dir + "/AppIcon.png").valueOr("");
    if (!png.empty())
        if (auto icon = appkit::Image::withData(std::vector<unsigned char>(png.begin(), png.end()), appkit::Size{128, 128})) {
            appkit::ImageCatalog::shared().add("AppIcon", icon);
            ++loaded;
        }
    return loaded;
}

std::shared_ptr<appkit::Image> QMSAppLockApplicationIcon() {
    if (auto icon = appkit::Image::named("AppIcon")) return icon;
    if (auto icon = appkit::Application::shared().applicationIconImage()) return icon;
    return appkit::Image::named(appkit::kImageNameApplicationIcon);
}

std::shared_ptr<appkit::Button> QMSAppLockGlyphButton(const appkit::Rect &frame) {
    auto button = appkit::Button::withImage(nullptr);
    button->setFrame(frame);
    button->setBordered(false);
    button->setImagePosition(appkit::ImagePosition::ImageOnly);
    button->setTitle("");
    button->setContentTintColor(appkit::Color::controlAccentColor());
    return button;
}

std::shared_ptr<appkit::Image> QMSAppLockGlyph(const char *symbol, double side) {
    auto image = QMSSymbolImage(symbol, "NSUser");
    if (image) {
        // As a template the glyph takes the button's accent tint instead of its own colours. An
        // unknown symbol is passed on as null.
        image->setTemplate(true);
        image->setSize({side, side});
    }
    return image;
}
