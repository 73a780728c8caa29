#pragma once
// Pasteboards: the general pasteboard and named ones (drags), holding items of typed data.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Object.h"
#include "platform/foundation/Value.h"

namespace appkit {

inline constexpr const char *kPasteboardTypeString = "public.utf8-plain-text";
inline constexpr const char *kPasteboardTypeURL = "public.url";
inline constexpr const char *kPasteboardTypeFileURL = "public.file-url";
inline constexpr const char *kPasteboardTypePNG = "public.png";
inline constexpr const char *kPasteboardTypeTIFF = "public.tiff";
inline constexpr const char *kPasteboardTypeHTML = "public.html";
inline constexpr const char *kPasteboardTypeRTF = "public.rtf";
inline constexpr const char *kPasteboardNameGeneral = "Apple CFPasteboard general";
// The text selected last in a text view or field (not a password): X11's PRIMARY selection,
// which a middle click pastes.
inline constexpr const char *kPasteboardNameSelection = "Tallowgate selection";
inline constexpr const char *kPasteboardNameDrag = "Apple CFPasteboard drag";

// The file URL of an absolute path ("file:///a%20b"), every byte a path may not hold as it is
// percent-escaped; empty for a relative path.
std::string fileURLForPath(const std::string &path);
// The absolute path of a file URL ("file:///..." or "file://localhost/..."), unescaped; nullopt
// for any other text, for another host, for a fragment and for an escaped NUL or "/".
std::optional<std::string> pathForFileURL(const std::string &url);

// One item: data per type.
class PasteboardItem {
public:
    PasteboardItem() = default;
    // Each setter reports whether the item took the value; a refused type leaves the item as it was.
    bool setString(const std::string &string, const std::string &type = kPasteboardTypeString);
    bool setData(foundation::Data data, const std::string &type);
    // A property list stored as its value (read back with propertyListForType).
    bool setPropertyList(const foundation::Value &plist, const std::string &type);
    // Tests: every item and pasteboard refuses values of type from now on (empty: none refused).
    static void refuseTypeForTesting(const std::string &type);
    std::optional<std::string> stringForType(const std::string &type) const;
    std::optional<foundation::Data> dataForType(const std::string &type) const;
    std::optional<foundation::Value> propertyListForType(const std::string &type) const;
    // Types in the order they were set.
    std::vector<std::string> types() const;
    // The first of types this item has, or nullopt.
    std::optional<std::string> availableTypeFrom(const std::vector<std::string> &types) const;
    // An object that only this process can read back (a file-promise provider): it travels with
    // drags inside the application; its type is listed like any other.
    void setObject(std::shared_ptr<Object> object, const std::string &type);
    std::shared_ptr<Object> objectForType(const std::string &type) const;

private:
    std::vector<std::pair<std::string, foundation::Value>> entries_;
    std::vector<std::pair<std::string, std::shared_ptr<Object>>> objects_;
};

class Pasteboard : public Object {
public:
    static std::shared_ptr<Pasteboard> general();
    // The selection pasteboard (kPasteboardNameSelection).
    static std::shared_ptr<Pasteboard> selection();
    // A named pasteboard (created on first use).
    static std::shared_ptr<Pasteboard> withName(const std::string &name);
    // A fresh pasteboard with a unique name.
    static std::shared_ptr<Pasteboard> withUniqueName();

    const std::string &name() const { return name_; }
    // Removes every item and bumps the change count (reported as "changeCount"); returns the new count.
    long clearContents();
    long changeCount() const { return changeCount_; }
    // Appends items; false when none was given.
    bool writeObjects(const std::vector<PasteboardItem> &items);
    // Sets type on the first item (created if needed).
    bool setString(const std::string &string, const std::string &type = kPasteboardTypeString);
    bool setData(const foundation::Data &data, const std::string &type);
    bool setPropertyList(const foundation::Value &plist, const std::string &type);
    // The first item's value for type.
    std::optional<std::string> stringForType(const std::string &type = kPasteboardTypeString) const;
    std::optional<foundation::Data> dataForType(const std::string &type) const;
    std::optional<foundation::Value> propertyListForType(const std::string &type) const;
    const std::vector<PasteboardItem> &pasteboardItems() const { return items_; }
    // The union of the items' types, first item first.
    std::vector<std::string> types() const;
    std::optional<std::string> availableTypeFrom(const std::vector<std::string> &types) const;
    // The local paths of the items' file URLs, in item order; items of other types and URLs
    // that are not file URLs (another scheme or another host) are left out.
    std::vector<std::string> filePaths() const;
    // Tests: empties every named pasteboard.
    static void resetAll();

    explicit Pasteboard(std::string name) : name_(std::move(name)) {}

private:
    std::string name_;
    long changeCount_ = 0;
    std::vector<PasteboardItem> items_;
};

}  // namespace appkit
