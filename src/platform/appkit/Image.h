#pragma once
// Images: named application images from a catalogue, symbol images with a configuration,
// images drawn by a handler, and raw image data. Images are shared, mutable objects.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/Color.h"
#include "platform/appkit/Geometry.h"

namespace appkit {

// Standard image names that always exist.
inline constexpr const char *kImageNameActionTemplate = "NSActionTemplate";
inline constexpr const char *kImageNameAddTemplate = "NSAddTemplate";
inline constexpr const char *kImageNameRemoveTemplate = "NSRemoveTemplate";
inline constexpr const char *kImageNameRefreshTemplate = "NSRefreshTemplate";
inline constexpr const char *kImageNameStopProgressTemplate = "NSStopProgressTemplate";
inline constexpr const char *kImageNameGoRightTemplate = "NSGoRightTemplate";
inline constexpr const char *kImageNameGoLeftTemplate = "NSGoLeftTemplate";
inline constexpr const char *kImageNameFolder = "NSFolder";
inline constexpr const char *kImageNameCaution = "NSCaution";
inline constexpr const char *kImageNameInfo = "NSInfo";
inline constexpr const char *kImageNameInvalidDataFreestandingTemplate = "NSInvalidDataFreestandingTemplate";
inline constexpr const char *kImageNameQuickLookTemplate = "NSQuickLookTemplate";
inline constexpr const char *kImageNameApplicationIcon = "NSApplicationIcon";
inline constexpr const char *kImageNameStatusAvailable = "NSStatusAvailable";
inline constexpr const char *kImageNameStatusUnavailable = "NSStatusUnavailable";
inline constexpr const char *kImageNameStatusPartiallyAvailable = "NSStatusPartiallyAvailable";
inline constexpr const char *kImageNameStatusNone = "NSStatusNone";
inline constexpr const char *kImageNameMenuOnStateTemplate = "NSMenuOnStateTemplate";
inline constexpr const char *kImageNameTouchBarSearchTemplate = "NSTouchBarSearchTemplate";
inline constexpr const char *kImageNameFollowLinkFreestandingTemplate = "NSFollowLinkFreestandingTemplate";
inline constexpr const char *kImageNamePreferencesGeneral = "NSPreferencesGeneral";
inline constexpr const char *kImageNameAdvanced = "NSAdvanced";
inline constexpr const char *kImageNameNetwork = "NSNetwork";
inline constexpr const char *kImageNameLockLockedTemplate = "NSLockLockedTemplate";
inline constexpr const char *kImageNameLockUnlockedTemplate = "NSLockUnlockedTemplate";
inline constexpr const char *kImageNameGoForwardTemplate = "NSGoForwardTemplate";
inline constexpr const char *kImageNameGoBackTemplate = "NSGoBackTemplate";
inline constexpr const char *kImageNameTouchBarGoDownTemplate = "NSTouchBarGoDownTemplate";
// Drawn template images (16 x 16): rows of a list, an empty bin, a stack of pages.
inline constexpr const char *kImageNameListViewTemplate = "NSListViewTemplate";
inline constexpr const char *kImageNameTrashEmpty = "NSTrashEmpty";
inline constexpr const char *kImageNameMultipleDocuments = "NSMultipleDocuments";

enum class SymbolScale { Default, Small, Medium, Large };

struct SymbolConfiguration {
    double pointSize = 0;  // 0: the default size
    double weight = 0;     // FontWeight scale
    SymbolScale scale = SymbolScale::Default;
    std::optional<Color> hierarchicalColor;
    std::vector<Color> paletteColors;
    bool operator==(const SymbolConfiguration &) const = default;
};

class Image {
public:
    // Draws into rect (in the image's coordinate space); returns whether it drew.
    using DrawingHandler = std::function<bool(const Rect &)>;

    // An application or standard image from the catalogue, else a standard image the desktop's
    // icon theme draws; nullptr when unknown.
    static std::shared_ptr<Image> named(const std::string &name);
    // A symbol image drawn from the desktop's icon theme; nullptr when the theme has no icon for
    // the name (or the catalogue restricts symbols and does not know this one).
    static std::shared_ptr<Image> systemSymbol(const std::string &symbolName, const std::string &accessibilityDescription = {});
    // An image of size whose content the handler draws when the image is drawn.
    static std::shared_ptr<Image> withSize(Size size, bool flipped, DrawingHandler handler);
    // An image holding encoded (e.g. PNG) or raw pixel data.
    static std::shared_ptr<Image> withData(std::vector<unsigned char> data, Size size);
    // A blank image of size.
    static std::shared_ptr<Image> blank(Size size);

    // A copy (configuration, template flag, tint and handler included).
    std::shared_ptr<Image> copy() const;
    // A copy of a symbol image with the configuration applied (its size follows the point size).
    std::shared_ptr<Image> withSymbolConfiguration(const SymbolConfiguration &configuration) const;
    // A copy drawn in color (template images are tinted by their container instead).
    std::shared_ptr<Image> tinted(const Color &color) const;

    const std::string &name() const { return name_; }
    const std::string &symbolName() const { return symbolName_; }
    bool isSymbol() const { return !symbolName_.empty(); }
    const SymbolConfiguration &symbolConfiguration() const { return config_; }
    Size size() const { return size_; }
    void setSize(Size size) { size_ = size; }
    bool isTemplate() const { return template_; }
    void setTemplate(bool isTemplate) { template_ = isTemplate; }
    const std::optional<Color> &tintColor() const { return tint_; }
    const std::string &accessibilityDescription() const { return accessibilityDescription_; }
    void setAccessibilityDescription(std::string d) { accessibilityDescription_ = std::move(d); }
    bool isFlipped() const { return flipped_; }
    bool hasDrawingHandler() const { return static_cast<bool>(handler_); }
    const std::vector<unsigned char> &data() const { return data_; }
    // Runs the drawing handler for rect (the whole image when empty); false without a handler.
    bool draw(const Rect &rect = {}) const;
    // How often draw() ran the handler.
    int drawCount() const { return drawCount_; }
    // "name", "symbol:name 15pt", "drawn 16x16", plus " template" and " tint(...)".
    std::string description() const;

    Image() = default;

private:
    friend class ImageCatalog;
    std::string name_, symbolName_, accessibilityDescription_;
    SymbolConfiguration config_;
    Size size_;
    bool template_ = false, flipped_ = false;
    std::optional<Color> tint_;
    DrawingHandler handler_;
    std::vector<unsigned char> data_;
    mutable int drawCount_ = 0;
};

// The images Image::named finds. Tests add their application images here.
class ImageCatalog {
public:
    static ImageCatalog &shared();
    // Adds or replaces a named image (a name ending in "Template" is a template image).
    void add(const std::string &name, Size size = {16, 16});
    void add(const std::string &name, std::shared_ptr<Image> image);
    void remove(const std::string &name);
    bool contains(const std::string &name) const;
    // When restricted, only symbols added with addSymbol exist; otherwise those added and those
    // the icon theme draws.
    void setSymbolsRestricted(bool restricted) { restrictSymbols_ = restricted; }
    void addSymbol(const std::string &symbolName) { symbols_.insert(symbolName); }
    bool hasSymbol(const std::string &symbolName) const;
    // Back to the standard images only, every symbol allowed.
    void reset();
    std::shared_ptr<Image> lookup(const std::string &name) const;

private:
    // The images drawn with paths (list view, empty bin, several documents).
    void addDrawnTemplates();
    // The status lights: green, yellow and red dots and an empty ring, in colour.
    void addStatusLights();
    // The application's icon from the bundle's images (AppIcon.png).
    void addApplicationIcon();
    ImageCatalog();
    std::map<std::string, std::shared_ptr<Image>> images_;
    std::set<std::string> symbols_;
    bool restrictSymbols_ = false;
};

}  // namespace appkit
