/*
 * Turns a symbol or image name into pixels in three stages: a fixed table gives the freedesktop
 * icon name, a theme search gives a file path, and librsvg or Cairo renders that file to a
 * surface. The search reads index.theme files under the XDG base directories, walks the user's
 * theme and its ancestors, and picks the directory whose size fits best. Results of the theme,
 * file and render stages are kept in one process-wide cache behind a single mutex. That mutex is
 * not recursive, so a public function must not call another one that locks while it holds the
 * lock. Cached answers, including misses in the lookups, stay until resetCaches, so changes on
 * disk are not noticed before then.
 */
#include "platform/appkit/IconTheme.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

namespace appkit::icon_theme {

namespace {

namespace fs = std::filesystem;

// What the code asks for (symbol names and standard image names) and the freedesktop icon that
// draws it. Symbols map to the "-symbolic" icons, which are single-colour shapes a tint paints.
const std::map<std::string, std::string> &iconNames() {
    // Built on first use and deliberately never freed, so the reference stays valid even for code
    // that runs during static destruction.
    static const auto *table = new std::map<std::string, std::string>{
        // Symbols.
        {"apple.terminal.on.rectangle", "utilities-terminal-symbolic"},
        {"arrow.clockwise", "view-refresh-symbolic"},
        {"arrow.down", "go-down-symbolic"},
        {"arrow.left.arrow.right", "network-transmit-receive-symbolic"},
        {"arrow.left.to.line", "go-first-symbolic"},
        {"arrow.right.to.line", "go-last-symbolic"},
        {"arrow.up", "go-up-symbolic"},
        {"checkmark", "object-select-symbolic"},
        {"checkmark.circle.fill", "emblem-ok-symbolic"},
        {"chevron.backward", "go-previous-symbolic"},
        {"chevron.down", "go-down-symbolic"},
        {"chevron.forward", "go-next-symbolic"},
        {"chevron.left.forwardslash.chevron.right", "application-x-executable-symbolic"},
        {"chevron.left", "go-previous-symbolic"},
        {"chevron.right", "go-next-symbolic"},
        {"chevron.up", "go-up-symbolic"},
        {"desktopcomputer", "computer-symbolic"},
        {"doc", "text-x-generic-symbolic"},
        {"doc.on.doc", "edit-copy-symbolic"},
        {"doc.text.magnifyingglass", "edit-find-symbolic"},
        {"ellipsis", "view-more-horizontal-symbolic"},
        {"ellipsis.circle", "view-more-horizontal-symbolic"},
        {"exclamationmark.triangle", "dialog-warning-symbolic"},
        {"exclamationmark.triangle.fill", "dialog-warning-symbolic"},
        {"eye", "view-reveal-symbolic"},
        {"eye.slash", "view-conceal-symbolic"},
        {"externaldrive", "drive-harddisk-symbolic"},
        {"folder", "folder-symbolic"},
        {"folder.badge.plus", "folder-new-symbolic"},
        {"gearshape", "emblem-system-symbolic"},
        {"info.circle", "dialog-information-symbolic"},
        {"info.circle.fill", "dialog-information-symbolic"},
        {"line.3.horizontal", "open-menu-symbolic"},
        {"link", "insert-link-symbolic"},
        {"list.bullet.rectangle", "view-list-bullet-symbolic"},
        {"lock", "changes-prevent-symbolic"},
        {"lock.fill", "changes-prevent-symbolic"},
        {"lock.open", "changes-allow-symbolic"},
        {"lock.shield", "channel-secure-symbolic"},
        {"magnifyingglass", "edit-find-symbolic"},
        {"minus", "list-remove-symbolic"},
        {"network", "network-workgroup-symbolic"},
        {"network.badge.shield.half.filled", "network-vpn-symbolic"},
        {"nosign", "action-unavailable-symbolic"},
        {"number.square", "input-dialpad-symbolic"},
        {"pause.fill", "media-playback-pause-symbolic"},
        {"pencil", "document-edit-symbolic"},
        {"pin", "view-pin-symbolic"},
        {"pin.fill", "view-pin-symbolic"},
        {"play.fill", "media-playback-start-symbolic"},
        {"plus", "list-add-symbolic"},
        {"power", "system-shutdown-symbolic"},
        {"questionmark.circle", "help-about-symbolic"},
        {"server.rack", "network-server-symbolic"},
        {"sidebar.left", "sidebar-show-symbolic"},
        {"square.and.arrow.down", "document-save-symbolic"},
        {"square.and.arrow.up", "document-send-symbolic"},
        {"stop.fill", "media-playback-stop-symbolic"},
        {"tag", "bookmark-new-symbolic"},
        {"terminal", "utilities-terminal-symbolic"},
        {"ticket", "dialog-password-symbolic"},
        {"trash", "user-trash-symbolic"},
        {"xmark", "window-close-symbolic"},
        {"xmark.circle.fill", "dialog-error-symbolic"},
        {"xmark.octagon", "dialog-error-symbolic"},
        // Standard images.
        {"NSActionTemplate", "emblem-system-symbolic"},
        {"NSAddTemplate", "list-add-symbolic"},
        {"NSAdvanced", "preferences-other-symbolic"},
        {"NSCaution", "dialog-warning"},
        {"NSEveryone", "system-users-symbolic"},
        {"NSFolder", "folder"},
        {"NSFollowLinkFreestandingTemplate", "go-jump-symbolic"},
        {"NSGoBackTemplate", "go-previous-symbolic"},
        {"NSGoForwardTemplate", "go-next-symbolic"},
        {"NSGoLeftTemplate", "go-previous-symbolic"},
        {"NSGoRightTemplate", "go-next-symbolic"},
        {"NSInfo", "dialog-information"},
        {"NSInvalidDataFreestandingTemplate", "dialog-error-symbolic"},
        {"NSLockLockedTemplate", "changes-prevent-symbolic"},
        {"NSLockUnlockedTemplate", "changes-allow-symbolic"},
        {"NSMenuOnStateTemplate", "object-select-symbolic"},
        {"NSNetwork", "network-workgroup-symbolic"},
        {"NSPreferencesGeneral", "preferences-system-symbolic"},
        {"NSQuickLookTemplate", "view-reveal-symbolic"},
        {"NSRefreshTemplate", "view-refresh-symbolic"},
        {"NSRemoveTemplate", "list-remove-symbolic"},
        {"NSShareTemplate", "document-send-symbolic"},
        {"NSSmartBadgeTemplate", "folder-saved-search-symbolic"},
        {"NSFolderSmart", "folder-saved-search-symbolic"},
        {"NSStopProgressTemplate", "process-stop-symbolic"},
        {"NSTouchBarGoDownTemplate", "go-down-symbolic"},
        {"NSTouchBarSearchTemplate", "edit-find-symbolic"},
        {"NSUser", "avatar-default-symbolic"},
        {"NSUserGroup", "system-users-symbolic"},
    };
    return *table;
}

// One subdirectory of a theme, as its index.theme describes it.
struct Directory {
    // Relative to the theme's own folder, for example "16x16/actions"; it is also the name of the
    // group in index.theme that describes the directory.
    std::string path;
    // Sizes are in pixels before scaling. The scale and threshold defaults apply when index.theme
    // leaves the key out, while minSize and maxSize then take the value of size.
    int size = 0, scale = 1, minSize = 0, maxSize = 0, threshold = 2;
    std::string type = "Threshold";
};

// The parts of an index.theme the lookup needs. Both lists keep the order of the file, which
// decides ties between directories and the order in which parents are searched.
struct Theme {
    std::vector<Directory> directories;
    std::vector<std::string> parents;
};

// A variable that is set but empty counts as unset, as the XDG base directory rules ask.
std::string envOr(const char *name, const std::string &fallback) {
    const char *value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::string home() { return envOr("HOME", "/"); }

// Where themes live, in lookup order: ~/.icons, $XDG_DATA_HOME/icons, $XDG_DATA_DIRS/icons.
std::vector<std::string> baseDirectories() {
    std::vector<std::string> dirs{home() + "/.icons", envOr("XDG_DATA_HOME", home() + "/.local/share") + "/icons"};
    std::stringstream data(envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share"));
    // Empty parts are skipped: "/a::/b" gives /a/icons and /b/icons. Without that, an empty part
    // would add "/icons" at the file system root.
    for (std::string dir; std::getline(data, dir, ':');)
        if (!dir.empty()) dirs.push_back(dir + "/icons");
    return dirs;
}

// Removes the carriage return too, so files with Windows line ends parse the same. A string of
// blanks only becomes empty: the first erase removes everything, and the second then gets npos +
// 1, which is 0, on an empty string.
std::string trim(std::string s) {
    s.erase(0, s.find_first_not_of(" \t\r"));
    s.erase(s.find_last_not_of(" \t\r") + 1);
    return s;
}

// Splits at commas, trims each item and drops empty ones, so "a, b,," gives "a" and "b". An empty
// list gives no items.
std::vector<std::string> splitList(const std::string &list) {
    std::vector<std::string> items;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!trim(item).empty()) items.push_back(trim(item));
    return items;
}

// Reads the first index.theme of theme among the base directories (an ini file of groups).
std::optional<Theme> readTheme(const std::string &name) {
    // The first base directory with a readable index.theme decides the whole description; later
    // ones are not merged in. Icon files are still searched under each base directory, so ~/.icons
    // can add files to a system theme without an index of its own.
    for (const std::string &base : baseDirectories()) {
        std::ifstream in(base + "/" + name + "/index.theme");
        if (!in) continue;
        std::map<std::string, std::map<std::string, std::string>> groups;
        std::string group, line;
        // Collects the whole file before interpreting it, because the directory groups can only be
        // picked out once the "Icon Theme" header has named them.
        while (std::getline(in, line)) {
            line = trim(line);
            if (line.empty() || line[0] == '#') continue;
            if (line.front() == '[' && line.back() == ']') {
                group = line.substr(1, line.size() - 2);
                continue;
            }
            auto eq = line.find('=');
            // Splits at the first "=", so a value may contain more of them. A repeated key keeps
            // its last value, and lines without "=" are ignored.
            if (eq != std::string::npos) groups[group][trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
        }
        Theme theme;
        // Indexing creates a missing group or key as empty, so an incomplete file gives empty
        // lists instead of an error. References into a std::map survive later insertions, so
        // header stays valid while other groups are added.
        auto &header = groups["Icon Theme"];
        theme.parents = splitList(header["Inherits"]);
        auto listed = splitList(header["Directories"]);
        for (const auto &extra : splitList(header["ScaledDirectories"])) listed.push_back(extra);
        for (const std::string &path : listed) {
            auto &keys = groups[path];
            // The fallback applies only when the key is absent; a value that does not start with a
            // number becomes 0 through atoi.
            auto number = [&](const char *key, int fallback) {
                auto it = keys.find(key);
                return it == keys.end() ? fallback : std::atoi(it->second.c_str());
            };
            Directory dir;
            dir.path = path;
            dir.size = number("Size", 0);
            dir.scale = number("Scale", 1);
            // Must follow the line that reads Size, since the limits default to it: with Size=24
            // and no limits, both become 24.
            dir.minSize = number("MinSize", dir.size);
            dir.maxSize = number("MaxSize", dir.size);
            dir.threshold = number("Threshold", 2);
            if (keys.count("Type")) dir.type = keys["Type"];
            // A directory that is listed but has no group, or no positive Size, is left out, as no
            // size could be compared with it.
            if (dir.size > 0) theme.directories.push_back(dir);
        }
        return theme;
    }
    return std::nullopt;
}

// Whether a directory serves the size exactly. Scaled directories are refused here and can only
// win as the closest one. A type other than "Fixed" or "Scalable" is treated as a threshold:
// Size=24 with Threshold=2 accepts 22 to 26.
bool matchesSize(const Directory &dir, int size) {
    if (dir.scale != 1) return false;
    if (dir.type == "Fixed") return dir.size == size;
    if (dir.type == "Scalable") return dir.minSize <= size && size <= dir.maxSize;
    return dir.size - dir.threshold <= size && size <= dir.size + dir.threshold;
}

// How far a directory is from the size, in pixels, used only to rank directories that do not match
// exactly. A Fixed directory of size 16 and scale 2 counts as 32, so a request for 48 gives 16.
int sizeDistance(const Directory &dir, int size) {
    if (dir.type == "Fixed") return std::abs(dir.size * dir.scale - size);
    if (dir.type == "Scalable") {
        if (size < dir.minSize) return dir.minSize - size;
        if (size > dir.maxSize) return size - dir.maxSize;
        return 0;
    }
    // The threshold decides whether there is a distance, but the distance is measured from the
    // limits. With Size=24, Threshold=2 and default limits, a request for 16 is below 22 and gives
    // 24 - 16 = 8.
    if (size < dir.size - dir.threshold) return dir.minSize - size;
    if (size > dir.size + dir.threshold) return size - dir.maxSize;
    return 0;
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as no
// file.
bool isFile(const std::string &path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Everything the lookups remember. The mutex guards all the fields, so they are read and changed
// only while it is held.
struct Caches {
    std::mutex mutex;
    // An empty optional records that no index.theme was found, so the search is not repeated.
    std::map<std::string, std::optional<Theme>> themes;
    // Keyed by icon name and pixel size; an empty path records that nothing was found.
    std::map<std::pair<std::string, int>, std::string> files;
    std::map<std::string, bool> known;
    std::optional<std::string> userTheme;
    // Rendered icons by file and pixel size; each holds one reference.
    std::map<std::tuple<std::string, int, int>, cairo_surface_t *> rendered;
};

Caches &caches() {
    // Never freed, so lookups made while static objects are destroyed still find a live mutex and
    // maps.
    static auto *c = new Caches;
    return *c;
}

// The caller must hold the mutex. The returned reference points into a map node, so loading
// further themes leaves it valid; only clearing the map ends it.
const std::optional<Theme> &themeNamed(Caches &c, const std::string &name) {
    auto it = c.themes.find(name);
    if (it == c.themes.end()) it = c.themes.emplace(name, readTheme(name)).first;
    return it->second;
}

// The icon in one theme: an exact size match first, else the closest directory (SVG before PNG).
std::string lookupInTheme(const Theme &theme, const std::string &themeName, const std::string &icon, int size) {
    std::string closest;
    int closestDistance = INT_MAX;
    for (const std::string &base : baseDirectories()) {
        for (const Directory &dir : theme.directories) {
            // Within a directory the SVG is tried first, and the strict comparison below keeps the
            // earlier file on equal distance. For a request of 16, files in Fixed directories of
            // 24 and 48 have distances 8 and 32, so the 24 one is returned.
            for (const char *ext : {".svg", ".png"}) {
                std::string file = base + "/" + themeName + "/" + dir.path + "/" + icon + ext;
                if (!isFile(file)) continue;
                if (matchesSize(dir, size)) return file;
                int distance = sizeDistance(dir, size);
                if (distance < closestDistance) {
                    closest = file;
                    closestDistance = distance;
                }
            }
        }
    }
    return closest;
}

// Takes the first non-empty gtk-icon-theme-name, with the GTK 4 settings before the GTK 3 ones.
// Group headers are not checked, and an empty value lets the search go on.
std::string readUserTheme() {
    const std::string config = envOr("XDG_CONFIG_HOME", home() + "/.config");
    for (const char *settings : {"/gtk-4.0/settings.ini", "/gtk-3.0/settings.ini"}) {
        std::ifstream in(config + settings);
        for (std::string line; std::getline(in, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos && trim(line.substr(0, eq)) == "gtk-icon-theme-name") {
                std::string value = trim(line.substr(eq + 1));
                // The length check keeps a single quote character from being taken as both the
                // opening and the closing quote.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
                if (!value.empty()) return value;
            }
        }
    }
    return "Adwaita";
}

}  // namespace

std::string iconNameFor(const std::string &symbolOrImageName) {
    auto it = iconNames().find(symbolOrImageName);
    return it == iconNames().end() ? std::string() : it->second;
}

// Returns a copy made under the lock, so the caller's string is unaffected when resetCaches clears
// the stored one.
std::string userThemeName() {
    auto &c = caches();
    std::lock_guard lock(c.mutex);
    if (!c.userTheme) c.userTheme = readUserTheme();
    return *c.userTheme;
}

std::string lookupIcon(const std::string &iconName, int size) {
    if (iconName.empty()) return {};
    // Must come before the lock below: userThemeName takes the same mutex, and locking it twice on
    // one thread would deadlock.
    const std::string user = userThemeName();
    auto &c = caches();
    std::lock_guard lock(c.mutex);
    auto key = std::make_pair(iconName, size);
    if (auto it = c.files.find(key); it != c.files.end()) return it->second;
    // The user's theme and the themes it inherits from (breadth first), then hicolor and Adwaita.
    std::vector<std::string> order{user};
    // Walks by index because push_back may reallocate the vector and would invalidate iterators.
    // Adding only names not yet in the list makes the walk end even when themes inherit from each
    // other in a circle.
    for (size_t i = 0; i < order.size(); ++i) {
        const auto &theme = themeNamed(c, order[i]);
        if (!theme) continue;
        for (const auto &parent : theme->parents)
            if (std::find(order.begin(), order.end(), parent) == order.end()) order.push_back(parent);
    }
    for (const char *fallback : {"hicolor", "Adwaita"})
        if (std::find(order.begin(), order.end(), fallback) == order.end()) order.push_back(fallback);
    std::string found;
    for (const std::string &name : order) {
        const auto &theme = themeNamed(c, name);
        // Stops at the first theme with any file for the icon, even at another size. A nearby size
        // in the user's theme therefore beats an exact size in a parent.
        if (theme && !(found = lookupInTheme(*theme, name, iconName, size)).empty()) break;
    }
    // Icons outside any theme.
    if (found.empty())
        for (const char *ext : {".svg", ".png"})
            if (isFile("/usr/share/pixmaps/" + iconName + ext)) {
                found = "/usr/share/pixmaps/" + iconName + ext;
                break;
            }
    // Misses are stored too, so an icon that does not exist costs the directory search only once
    // per size.
    c.files[key] = found;
    return found;
}

// Since lookupIcon falls back to the closest directory, an icon that a theme holds only at 48
// pixels also counts as present.
bool hasIcon(const std::string &iconName) {
    {
        auto &c = caches();
        std::lock_guard lock(c.mutex);
        if (auto it = c.known.find(iconName); it != c.known.end()) return it->second;
    }
    // Runs with the mutex released, because lookupIcon locks it itself. Two threads may both get
    // here for one name; the second then just overwrites the entry.
    bool known = !lookupIcon(iconName, 16).empty();
    auto &c = caches();
    std::lock_guard lock(c.mutex);
    c.known[iconName] = known;
    return known;
}

namespace {

// Draws the file into a fresh surface, which the caller owns. Returns nullptr when the file could
// not be loaded or drawn. Takes no lock and does not touch the caches.
cairo_surface_t *render(const std::string &file, int width, int height) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t *cr = cairo_create(surface);
    bool drawn = false;
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".svg") == 0) {
        GError *error = nullptr;
        if (RsvgHandle *handle = rsvg_handle_new_from_file(file.c_str(), &error)) {
            // The viewport makes librsvg scale the document to fit the requested size, keeping its
            // proportions.
            RsvgRectangle viewport{0, 0, double(width), double(height)};
            drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
            g_object_unref(handle);
        }
        if (error) g_error_free(error);
    } else {
        cairo_surface_t *png = cairo_image_surface_create_from_png(file.c_str());
        // Cairo reports a failed load through the status of the returned surface, not through a
        // null pointer, so the surface is destroyed below in either case.
        if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
            // Has to come before the source is set, since Cairo fixes the source to the
            // transformation in force at that moment. Each axis is scaled on its own: a 48 x 48
            // file drawn at 16 x 24 uses 1/3 and 1/2, so it is stretched to fill.
            cairo_scale(cr, double(width) / cairo_image_surface_get_width(png),
                        double(height) / cairo_image_surface_get_height(png));
            cairo_set_source_surface(cr, png, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
            cairo_paint(cr);
            drawn = true;
        }
        cairo_surface_destroy(png);
    }
    cairo_destroy(cr);
    if (!drawn) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    // Finishes pending drawing, so that code reading the pixel data directly sees the complete
    // picture.
    cairo_surface_flush(surface);
    return surface;
}

}  // namespace

// Repeated calls with the same file and size return the same cached surface with one more
// reference, so drawing onto it would change it for every holder. A failed render is not cached
// and is tried again on the next call.
void *renderIcon(const std::string &file, int width, int height) {
    if (file.empty() || width <= 0 || height <= 0) return nullptr;
    auto &c = caches();
    auto key = std::make_tuple(file, width, height);
    {
        std::lock_guard lock(c.mutex);
        if (auto it = c.rendered.find(key); it != c.rendered.end()) return cairo_surface_reference(it->second);
    }
    // Rendering happens without the lock, so a slow file does not hold up other lookups.
    cairo_surface_t *surface = render(file, width, height);
    if (!surface) return nullptr;
    std::lock_guard lock(c.mutex);
    // A window redraws the same few icons at the same sizes; a bound keeps odd sizes from piling up.
    if (c.rendered.size() >= 512) {
        // Drops only the cache's own references; surfaces that callers still hold live on until
        // they are destroyed there. With 512 entries stored, the next new one empties the map and
        // becomes its only entry.
        for (auto &[unused, cached] : c.rendered) cairo_surface_destroy(cached);
        c.rendered.clear();
    }
    // The extra reference belongs to the cache, while the one from render passes to the caller.
    c.rendered.emplace(key, cairo_surface_reference(surface));
    return surface;
}

// Clears all the caches together because they build on each other: a kept file path or known flag
// would still reflect the old theme. Surfaces are keyed by path, so a file changed in place also
// needs this.
void resetCaches() {
    auto &c = caches();
    std::lock_guard lock(c.mutex);
    c.themes.clear();
    c.files.clear();
    c.known.clear();
    c.userTheme.reset();
    for (auto &[unused, cached] : c.rendered) cairo_surface_destroy(cached);
    c.rendered.clear();
}

}  // namespace appkit::icon_theme
