/*
 * Builds image objects and keeps the catalogue that finds them by name. An image is a description:
 * a name or symbol name, a size, flags, and possibly encoded data or a drawing handler; only the
 * handler is run here. Lookups try the catalogue first and then ask the icon theme whether it can
 * supply the name. Images are copied on their way into the catalogue and again when Image::named
 * hands them out, so changing one does not alter the stored original.
 */
#include "platform/appkit/Image.h"

#include <cstdio>

#include "platform/appkit/IconTheme.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriting.h"

namespace appkit {

namespace {
// The length check comes first because the subtraction is unsigned and would wrap around for a
// shorter string.
bool endsWith(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

std::shared_ptr<Image> Image::named(const std::string &name) {
    if (auto found = ImageCatalog::shared().lookup(name)) return found->copy();
    // A standard name the catalogue does not hold but the desktop's icon theme draws.
    const std::string icon = icon_theme::iconNameFor(name);
    // The table behind iconNameFor also holds symbol names, so "trash" can be found here as well;
    // the result then has a name but is not a symbol image.
    if (icon.empty() || !icon_theme::hasIcon(icon)) return nullptr;
    auto img = std::make_shared<Image>();
    img->name_ = name;
    img->size_ = {16, 16};
    // Either suffix is enough: "NSUser" lacks "Template" but maps to "avatar-default-symbolic", so
    // it becomes a template.
    img->template_ = endsWith(name, "Template") || endsWith(icon, "-symbolic");
    return img;
}

std::shared_ptr<Image> Image::systemSymbol(const std::string &symbolName, const std::string &accessibilityDescription) {
    if (symbolName.empty() || !ImageCatalog::shared().hasSymbol(symbolName)) return nullptr;
    auto img = std::make_shared<Image>();
    img->symbolName_ = symbolName;
    img->accessibilityDescription_ = accessibilityDescription;
    img->size_ = {16, 16};
    img->template_ = true;
    return img;
}

std::shared_ptr<Image> Image::withSize(Size size, bool flipped, DrawingHandler handler) {
    auto img = std::make_shared<Image>();
    img->size_ = size;
    img->flipped_ = flipped;
    img->handler_ = std::move(handler);
    return img;
}

// Stores the bytes undecoded; the size is what the caller says and is not checked against the
// data.
std::shared_ptr<Image> Image::withData(std::vector<unsigned char> data, Size size) {
    auto img = std::make_shared<Image>();
    img->data_ = std::move(data);
    img->size_ = size;
    return img;
}

std::shared_ptr<Image> Image::blank(Size size) {
    auto img = std::make_shared<Image>();
    img->size_ = size;
    return img;
}

// The copy starts its own draw count, so draws of the original are not attributed to it. The
// handler is copied as a std::function, and state it captured by pointer or reference stays
// shared.
std::shared_ptr<Image> Image::copy() const {
    auto img = std::make_shared<Image>(*this);
    img->drawCount_ = 0;
    return img;
}

std::shared_ptr<Image> Image::withSymbolConfiguration(const SymbolConfiguration &configuration) const {
    auto img = copy();
    img->config_ = configuration;
    // A point size of 15 gives a side of 18. With a point size of 0, or on an image that is not a
    // symbol, the configuration is stored but the size stays as it was.
    if (isSymbol() && configuration.pointSize > 0) {
        double side = configuration.pointSize * 1.2;
        img->size_ = {side, side};
    }
    return img;
}

std::shared_ptr<Image> Image::tinted(const Color &color) const {
    auto img = copy();
    img->tint_ = color;
    // An image with its own colour must stop being a template, or its container would tint it
    // again.
    img->template_ = false;
    return img;
}

bool Image::draw(const Rect &rect) const {
    if (!handler_) return false;
    // Counted before the handler runs, so a handler that returns false is counted too. The counter
    // is mutable because draw is const.
    ++drawCount_;
    return handler_(rect.isEmpty() ? Rect{{0, 0}, size_} : rect);
}

std::string Image::description() const {
    std::string s;
    char buf[96];
    // A symbol name takes precedence over a name, and the content kind and size appear only when
    // both are missing. A trash symbol set to 15 points reads "symbol:trash 15pt template".
    if (isSymbol()) {
        s = "symbol:" + symbolName_;
        if (config_.pointSize > 0) {
            std::snprintf(buf, sizeof buf, " %gpt", config_.pointSize);
            s += buf;
        }
    } else if (!name_.empty()) {
        s = name_;
    } else {
        std::snprintf(buf, sizeof buf, "%s %gx%g", handler_ ? "drawn" : data_.empty() ? "blank" : "data",
                      size_.width, size_.height);
        s = buf;
    }
    if (template_) s += " template";
    if (tint_) s += " tint(" + tint_->description() + ")";
    return s;
}

// Created on first use. The catalogue does no locking, so threads that share it must coordinate
// their access.
ImageCatalog &ImageCatalog::shared() {
    static ImageCatalog catalog;
    return catalog;
}

ImageCatalog::ImageCatalog() { reset(); }

// Also runs from the constructor, so nothing called from here may use shared(): the static object
// would still be under construction.
void ImageCatalog::reset() {
    images_.clear();
    symbols_.clear();
    restrictSymbols_ = false;
    // These start as blank images that reserve a name and a size. The application icon's blank is
    // replaced afterwards if the bundle has one, so that call must come after this loop.
    for (const char *n : {kImageNameActionTemplate, kImageNameAddTemplate, kImageNameRemoveTemplate,
                          kImageNameRefreshTemplate, kImageNameStopProgressTemplate, kImageNameGoRightTemplate,
                          kImageNameGoLeftTemplate, kImageNameFolder, kImageNameCaution, kImageNameInfo,
                          kImageNameApplicationIcon, kImageNameMenuOnStateTemplate,
                          kImageNameTouchBarSearchTemplate, kImageNameFollowLinkFreestandingTemplate,
                          kImageNamePreferencesGeneral, kImageNameAdvanced, kImageNameNetwork,
                          kImageNameLockLockedTemplate, kImageNameLockUnlockedTemplate,
                          kImageNameInvalidDataFreestandingTemplate, kImageNameQuickLookTemplate,
                          kImageNameGoForwardTemplate, kImageNameGoBackTemplate, kImageNameTouchBarGoDownTemplate})
        add(n, std::string(n) == kImageNameApplicationIcon ? Size{128, 128} : Size{16, 16});
    addApplicationIcon();
    addDrawnTemplates();
    addStatusLights();
}

void ImageCatalog::addApplicationIcon() {
    // The bundle's icon; without one the standard image stays blank (drawn as nothing).
    static const std::string png =
        foundation::readFile(foundation::Bundle::main().resourcePath() + "/images/AppIcon.png").valueOr("");
    if (!png.empty()) add(kImageNameApplicationIcon, Image::withData(std::vector<unsigned char>(png.begin(), png.end()), {128, 128}));
}

void ImageCatalog::add(const std::string &name, Size size) {
    auto img = Image::blank(size);
    img->setTemplate(endsWith(name, "Template"));
    add(name, img);
}

// A null image is ignored and leaves an existing entry of that name alone. Storing a copy means
// later changes to the caller's image do not reach the catalogue.
void ImageCatalog::add(const std::string &name, std::shared_ptr<Image> image) {
    if (!image) return;
    auto copy = image->copy();
    // The catalogue's copy carries the name it is found by.
    copy->name_ = name;
    images_[name] = copy;
}

// Image::named may still return an image for a removed name if the icon theme can draw it.
void ImageCatalog::remove(const std::string &name) { images_.erase(name); }
bool ImageCatalog::contains(const std::string &name) const { return images_.count(name) > 0; }
bool ImageCatalog::hasSymbol(const std::string &symbolName) const {
    // When restricted, the icon theme is not consulted at all, so the answer does not depend on
    // the desktop's installed icons.
    if (restrictSymbols_) return symbols_.count(symbolName) > 0;
    // A symbol exists when the icon theme draws it (or a test added it).
    if (symbols_.count(symbolName)) return true;
    const std::string icon = icon_theme::iconNameFor(symbolName);
    return !icon.empty() && icon_theme::hasIcon(icon);
}

// Returns the stored object itself, not a copy, so changes made through it affect later lookups;
// Image::named copies it for that reason.
std::shared_ptr<Image> ImageCatalog::lookup(const std::string &name) const {
    auto it = images_.find(name);
    return it == images_.end() ? nullptr : it->second;
}

}  // namespace appkit
