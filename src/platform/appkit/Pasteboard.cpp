/*
 * Holds typed data for copy, paste and drags in process memory, and converts between file paths
 * and file URLs. String and data setters wrap their argument as a property list value and go
 * through setPropertyList, so refusal and replacement are decided in one place; readers unwrap the
 * value again. A pasteboard's single-value calls work on its first item, while its type list and
 * file paths are gathered from all items. Pasteboards fetched by name are shared through one
 * static map, so equal names give the same object.
 */
#include "platform/appkit/Pasteboard.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string_view>

#include <glib.h>

namespace appkit {

namespace {
// An empty string here refuses nothing extra, as empty types are turned away before the comparison
// matters.
std::string &refusedType() {
    static std::string type;
    return type;
}
}  // namespace

// GLib's file-URI codec, the one the portal file chooser and the workspace use, so a URL from
// any of them reads back here.
std::string fileURLForPath(const std::string &path) {
    // GLib returns null for a path it can't convert, such as a relative one, which becomes the
    // empty string; g_free accepts null.
    gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

std::optional<std::string> pathForFileURL(const std::string &url) {
    gchar *host = nullptr;
    gchar *path = g_filename_from_uri(url.c_str(), &host, nullptr);
    std::optional<std::string> out;
    if (path && (!host || std::string_view(host) == "localhost")) out = path;
    g_free(path);
    g_free(host);
    return out;
}

void PasteboardItem::refuseTypeForTesting(const std::string &type) { refusedType() = type; }

bool PasteboardItem::setString(const std::string &string, const std::string &type) { return setPropertyList(string, type); }

bool PasteboardItem::setData(foundation::Data data, const std::string &type) {
    return setPropertyList(foundation::Value(std::move(data)), type);
}

// Keeps at most one entry per type: a repeated type has its value replaced in place and keeps its
// position in types(). The refusal test comes first, so a refused call changes nothing.
bool PasteboardItem::setPropertyList(const foundation::Value &plist, const std::string &type) {
    if (type.empty() || type == refusedType()) return false;
    for (auto &e : entries_)
        if (e.first == type) {
            e.second = plist;
            return true;
        }
    entries_.push_back({type, plist});
    return true;
}

std::optional<foundation::Value> PasteboardItem::propertyListForType(const std::string &type) const {
    for (auto &e : entries_)
        if (e.first == type) return e.second;
    return std::nullopt;
}

// Text stored as data reads back as a string with the same bytes, with no check of the encoding;
// dataForType does the reverse. Any other kind of value gives nullopt.
std::optional<std::string> PasteboardItem::stringForType(const std::string &type) const {
    auto v = propertyListForType(type);
    if (!v) return std::nullopt;
    if (v->isString()) return *v->asString();
    if (v->isData()) return std::string(v->asData()->begin(), v->asData()->end());
    return std::nullopt;
}

std::optional<foundation::Data> PasteboardItem::dataForType(const std::string &type) const {
    auto v = propertyListForType(type);
    if (!v) return std::nullopt;
    if (v->isData()) return *v->asData();
    if (v->isString()) return foundation::Data(v->asString()->begin(), v->asString()->end());
    return std::nullopt;
}

// Data types come before object types, whatever order the calls were made in. A type set both as
// data and as an object is listed twice.
std::vector<std::string> PasteboardItem::types() const {
    std::vector<std::string> out;
    for (auto &e : entries_) out.push_back(e.first);
    for (auto &o : objects_) out.push_back(o.first);
    return out;
}

// The caller's order decides, not the item's: asked for {PNG, string}, an item that stored the
// string first still answers PNG.
std::optional<std::string> PasteboardItem::availableTypeFrom(const std::vector<std::string> &types) const {
    for (auto &t : types)
        if (propertyListForType(t) || objectForType(t)) return t;
    return std::nullopt;
}

// Objects live in their own list, so the refused type isn't consulted and a data entry of the same
// type stays beside the object.
void PasteboardItem::setObject(std::shared_ptr<Object> object, const std::string &type) {
    for (auto &o : objects_)
        if (o.first == type) {
            o.second = std::move(object);
            return;
        }
    objects_.push_back({type, std::move(object)});
}

std::shared_ptr<Object> PasteboardItem::objectForType(const std::string &type) const {
    for (auto &o : objects_)
        if (o.first == type) return o.second;
    return nullptr;
}

namespace {
std::map<std::string, std::shared_ptr<Pasteboard>> &named() {
    static std::map<std::string, std::shared_ptr<Pasteboard>> m;
    return m;
}
}  // namespace

std::shared_ptr<Pasteboard> Pasteboard::general() { return withName(kPasteboardNameGeneral); }
std::shared_ptr<Pasteboard> Pasteboard::selection() { return withName(kPasteboardNameSelection); }

std::shared_ptr<Pasteboard> Pasteboard::withName(const std::string &name) {
    // operator[] inserts a null pointer for a new name, which the next line fills. The map holds a
    // reference, so a named pasteboard outlives its callers.
    auto &p = named()[name];
    if (!p) p = std::make_shared<Pasteboard>(name);
    return p;
}

// The result isn't entered in the named map: it lives as long as its holders, resetAll doesn't
// reach it, and withName with its name gives a different pasteboard.
std::shared_ptr<Pasteboard> Pasteboard::withUniqueName() {
    static std::atomic<int> counter{0};
    return std::make_shared<Pasteboard>("pasteboard-" + std::to_string(++counter));
}

long Pasteboard::clearContents() {
    items_.clear();
    // The count is raised before the notice goes out, so an observer reads the new value. Writing
    // items or values leaves the count alone.
    ++changeCount_;
    propertyDidChange("changeCount");
    return changeCount_;
}

bool Pasteboard::writeObjects(const std::vector<PasteboardItem> &items) {
    if (items.empty()) return false;
    items_.insert(items_.end(), items.begin(), items.end());
    return true;
}

bool Pasteboard::setString(const std::string &string, const std::string &type) { return setPropertyList(string, type); }
bool Pasteboard::setData(const foundation::Data &data, const std::string &type) { return setPropertyList(foundation::Value(data), type); }

bool Pasteboard::setPropertyList(const foundation::Value &plist, const std::string &type) {
    // Works on a copy and stores it after the value is accepted, so a refusal on an empty
    // pasteboard doesn't leave an empty item behind.
    PasteboardItem item = items_.empty() ? PasteboardItem() : items_.front();
    if (!item.setPropertyList(plist, type)) return false;
    if (items_.empty())
        items_.push_back(std::move(item));
    else
        items_.front() = std::move(item);
    return true;
}

// Looks at the first item alone, so a type that types() reports from a later item can still give
// nullopt here.
std::optional<std::string> Pasteboard::stringForType(const std::string &type) const {
    return items_.empty() ? std::nullopt : items_.front().stringForType(type);
}

std::optional<foundation::Data> Pasteboard::dataForType(const std::string &type) const {
    return items_.empty() ? std::nullopt : items_.front().dataForType(type);
}

std::optional<foundation::Value> Pasteboard::propertyListForType(const std::string &type) const {
    return items_.empty() ? std::nullopt : items_.front().propertyListForType(type);
}

std::vector<std::string> Pasteboard::types() const {
    std::vector<std::string> out;
    for (auto &i : items_)
        for (auto &t : i.types())
            if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    return out;
}

std::optional<std::string> Pasteboard::availableTypeFrom(const std::vector<std::string> &types) const {
    auto have = this->types();
    for (auto &t : types)
        if (std::find(have.begin(), have.end(), t) != have.end()) return t;
    return std::nullopt;
}

std::vector<std::string> Pasteboard::filePaths() const {
    std::vector<std::string> out;
    for (auto &item : items_)
        if (auto url = item.stringForType(kPasteboardTypeFileURL))
            if (auto path = pathForFileURL(*url)) out.push_back(*path);
    return out;
}

// Raises each count without a "changeCount" notice, unlike clearContents. The pasteboards stay in
// the map, so pointers already held remain the ones withName returns.
void Pasteboard::resetAll() {
    for (auto &[n, p] : named()) {
        p->items_.clear();
        ++p->changeCount_;
    }
}

}  // namespace appkit
