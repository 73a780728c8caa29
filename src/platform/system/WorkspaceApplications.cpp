// The workspace's applications over GIO: desktop entries are found and parsed by
// GDesktopAppInfo (XDG_DATA_HOME and XDG_DATA_DIRS; GIO leaves out an entry whose TryExec or
// Exec program is not found), scheme handlers come from GIO's content types
// x-scheme-handler/<scheme> (mimeapps.list and the mimeinfo.cache index of the entries'
// MimeType lines), and URLs are started through GIO's launcher, which passes each URL as one
// argument without a shell, with a startup-notification ID on an X11 desktop.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string_view>
#include <sys/stat.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Identifiers.h"
#include "platform/system/Workspace.h"
#include "platform/system/X11WindowActivation.h"

namespace sys {

namespace {

constexpr std::string_view kSchemeHandlerPrefix = "x-scheme-handler/";

std::mutex gActivationLock;
std::vector<std::string> gActivations;
// Only a test records activations (from its first clear): the program's are not kept.
bool gRecordsActivations = false;
// How often and how far apart the windows of an application asked to come forward are looked for.
constexpr int kActivationAttempts = 30;
constexpr std::chrono::milliseconds kActivationRetry{200};

// Owns one GObject reference.
template <typename T>
struct GRef {
    T *p = nullptr;
    explicit GRef(T *object) : p(object) {}
    ~GRef() {
        if (p) g_object_unref(p);
    }
    GRef(const GRef &) = delete;
    GRef &operator=(const GRef &) = delete;
    explicit operator bool() const { return p != nullptr; }
};

std::string takeString(gchar *text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

std::string findOnPath(const std::string &program) {
    if (program.empty()) return {};
    return takeString(g_find_program_in_path(program.c_str()));
}

bool isPNGFile(const std::string &path) {
    std::error_code ec;
    return path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0 && std::filesystem::is_regular_file(path, ec);
}

// The PNG of an icon name: the hicolor theme's application icons in the XDG data folders,
// smallest size at least 16 first, then the legacy pixmaps folder.
std::string themedIconPNG(const char *name) {
    if (!name || !*name || std::string_view(name).find('/') != std::string_view::npos) return {};
    std::vector<std::string> roots{g_get_user_data_dir()};
    for (const gchar *const *dir = g_get_system_data_dirs(); dir && *dir; ++dir) roots.emplace_back(*dir);
    const std::string file = std::string(name) + ".png";
    for (const auto &root : roots)
        for (const char *size : {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"}) {
            std::string path = root + "/icons/hicolor/" + size + "/apps/" + file;
            if (isPNGFile(path)) return path;
        }
    for (const auto &root : roots)
        if (std::string path = root + "/pixmaps/" + file; isPNGFile(path)) return path;
    return {};
}

// The PNG file of an application's icon, or empty.
std::string iconPNGPath(GAppInfo *app) {
    GIcon *icon = g_app_info_get_icon(app);
    if (!icon) return {};
    if (G_IS_FILE_ICON(icon)) {
        std::string path = takeString(g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon))));
        return isPNGFile(path) ? path : std::string();
    }
    if (G_IS_THEMED_ICON(icon))
        for (const gchar *const *names = g_themed_icon_get_names(G_THEMED_ICON(icon)); names && *names; ++names)
            if (std::string path = themedIconPNG(*names); !path.empty()) return path;
    return {};
}

Workspace::ApplicationInfo infoFromDesktopAppInfo(GDesktopAppInfo *desktop) {
    Workspace::ApplicationInfo info;
    GAppInfo *app = G_APP_INFO(desktop);
    if (const char *id = g_app_info_get_id(app)) info.bundleIdentifier = id;
    if (const char *file = g_desktop_app_info_get_filename(desktop)) info.path = file;
    if (info.bundleIdentifier.empty() && !info.path.empty())
        info.bundleIdentifier = takeString(g_path_get_basename(info.path.c_str()));
    if (const char *name = g_app_info_get_name(app)) info.name = name;
    std::string tryExec = takeString(g_desktop_app_info_get_string(desktop, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC));
    if (!tryExec.empty()) {
        info.executablePath = findOnPath(tryExec);
    } else if (const char *binary = g_app_info_get_executable(app)) {
        info.executablePath = findOnPath(binary);
    }
    if (const char *const *types = g_app_info_get_supported_types(app)) {
        for (; *types; ++types) {
            std::string_view type(*types);
            if (type.substr(0, kSchemeHandlerPrefix.size()) != kSchemeHandlerPrefix) continue;
            std::string scheme(type.substr(kSchemeHandlerPrefix.size()));
            if (scheme.empty()) continue;
            info.urlTypes.push_back({scheme, {scheme}});
        }
    }
    info.iconPath = iconPNGPath(app);
    return info;
}

std::optional<Workspace::ApplicationInfo> infoFromAppInfo(GAppInfo *app) {
    if (!app || !G_IS_DESKTOP_APP_INFO(app)) return std::nullopt;
    return infoFromDesktopAppInfo(G_DESKTOP_APP_INFO(app));
}

// The names an application's windows are known by (WM_CLASS): what its desktop entry says
// (StartupWMClass), its program's name and its desktop ID without ".desktop".
std::vector<std::string> windowClassesOf(GDesktopAppInfo *desktop, const Workspace::ApplicationInfo &application) {
    std::vector<std::string> classes;
    if (std::string wmClass = desktop ? takeString(g_desktop_app_info_get_string(desktop, "StartupWMClass")) : ""; !wmClass.empty())
        classes.push_back(wmClass);
    if (const char *binary = desktop ? g_app_info_get_executable(G_APP_INFO(desktop)) : nullptr; binary && *binary)
        classes.push_back(std::filesystem::path(binary).filename().string());
    std::string id = application.bundleIdentifier;
    if (id.size() > 8 && id.compare(id.size() - 8, 8, ".desktop") == 0) id.resize(id.size() - 8);
    if (!id.empty()) classes.push_back(id);
    return classes;
}

std::string schemeContentType(const foundation::URL &url) {
    return std::string(kSchemeHandlerPrefix) + url.scheme();
}

}  // namespace

std::optional<Workspace::ApplicationInfo> Workspace::applicationForBundleIdentifier(const std::string &bundleIdentifier) {
    if (bundleIdentifier.empty()) return std::nullopt;
    GRef<GDesktopAppInfo> desktop(g_desktop_app_info_new(bundleIdentifier.c_str()));
    if (!desktop) return std::nullopt;
    return infoFromDesktopAppInfo(desktop.p);
}

std::optional<Workspace::ApplicationInfo> Workspace::applicationAtPath(const std::string &desktopFilePath) {
    if (desktopFilePath.empty()) return std::nullopt;
    GRef<GDesktopAppInfo> desktop(g_desktop_app_info_new_from_filename(desktopFilePath.c_str()));
    if (!desktop) return std::nullopt;
    return infoFromDesktopAppInfo(desktop.p);
}

std::vector<Workspace::ApplicationInfo> Workspace::applicationsToOpenURL(const foundation::URL &url) {
    std::vector<ApplicationInfo> out;
    GList *apps = g_app_info_get_all_for_type(schemeContentType(url).c_str());
    for (GList *item = apps; item; item = item->next)
        if (auto info = infoFromAppInfo(G_APP_INFO(item->data))) out.push_back(std::move(*info));
    g_list_free_full(apps, g_object_unref);
    // mimeapps.list may name a default that no association lists; it opens the URL all the same.
    if (auto fallback = applicationToOpenURL(url)) {
        bool listed = false;
        for (const auto &app : out) listed = listed || app.bundleIdentifier == fallback->bundleIdentifier;
        if (!listed) out.insert(out.begin(), std::move(*fallback));
    }
    return out;
}

std::optional<Workspace::ApplicationInfo> Workspace::applicationToOpenURL(const foundation::URL &url) {
    GRef<GAppInfo> app(g_app_info_get_default_for_uri_scheme(url.scheme().c_str()));
    if (!app) return std::nullopt;
    return infoFromAppInfo(app.p);
}

void Workspace::openURL(const foundation::URL &url, const ApplicationInfo &application, bool activates,
                        const OpenCompletion &completion) {
    auto fail = [&](int code, const std::string &reason) {
        if (completion) completion(std::nullopt, foundation::Error::posix(code, reason));
    };
    // The desktop file stands for the application; one that went away opens nothing.
    if (application.path.empty() && application.bundleIdentifier.empty())
        return fail(ENOENT, "The application is no longer available.");
    GRef<GDesktopAppInfo> desktop(application.path.empty()
                                      ? g_desktop_app_info_new(application.bundleIdentifier.c_str())
                                      : g_desktop_app_info_new_from_filename(application.path.c_str()));
    if (!desktop) return fail(ENOENT, "The application is no longer available.");
    GList uris{};
    uris.data = const_cast<char *>(url.string().c_str());
    RunningApplication running;
    running.bundleIdentifier = application.bundleIdentifier;
    running.windowClasses = windowClassesOf(desktop.p, application);
    // On an X11 desktop the launch carries a startup-notification ID with the server's time, as
    // desktop launchers give: the window manager then lets the application (or the instance it
    // hands the URL to) take the focus.
    GRef<GAppLaunchContext> context(g_app_launch_context_new());
    if (const char *display = std::getenv("DISPLAY"); display && *display) {
        g_app_launch_context_setenv(context.p, "DISPLAY", display);
        if (g_desktop_app_info_get_boolean(desktop.p, G_KEY_FILE_DESKTOP_KEY_STARTUP_NOTIFY))
            if (const std::uint32_t time = x11::serverTime(display)) {
                running.startupID = x11::startupNotificationID(application.bundleIdentifier, time);
                g_app_launch_context_setenv(context.p, "DESKTOP_STARTUP_ID", running.startupID.c_str());
            }
    }
    GError *error = nullptr;
    // An entry that D-Bus activates is left to GIO's own launch; others are spawned here, so the
    // started process is known.
    const bool launched =
        g_desktop_app_info_get_boolean(desktop.p, "DBusActivatable")
            ? g_app_info_launch_uris(G_APP_INFO(desktop.p), &uris, context.p, &error)
            : g_desktop_app_info_launch_uris_as_manager(
                  desktop.p, &uris, context.p, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                  [](GDesktopAppInfo *, GPid pid, gpointer data) { static_cast<RunningApplication *>(data)->processIdentifier = pid; },
                  &running, &error);
    if (!launched) {
        std::string reason = error && error->message ? error->message : "The application could not be started.";
        g_clear_error(&error);
        return fail(ENOEXEC, reason);
    }
    if (activates) activateApplication(running);
    if (completion) completion(running, std::nullopt);
}

bool Workspace::openURL(const foundation::URL &url) {
    auto application = applicationToOpenURL(url);
    if (!application) return false;
    bool opened = false;
    openURL(url, *application, true, [&](const std::optional<RunningApplication> &running, const auto &) {
        opened = running.has_value();
    });
    return opened;
}

std::string Workspace::bookmarkForApplication(const ApplicationInfo &application) {
    return foundation::base64Encode(std::string_view(application.path));
}

std::optional<Workspace::ApplicationInfo> Workspace::applicationForBookmark(const std::string &bookmark, bool *isStale) {
    if (isStale) *isStale = false;
    auto data = foundation::base64Decode(bookmark);
    if (!data || data->empty()) return std::nullopt;
    std::string path(data->begin(), data->end());
    if (path.find('\0') != std::string::npos || path.front() != '/') return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return applicationAtPath(path);
}

void Workspace::activateApplication(const RunningApplication &application) {
    {
        std::lock_guard guard(gActivationLock);
        if (gRecordsActivations) gActivations.push_back(application.bundleIdentifier);
    }
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) return;
    // A started application's windows take a moment to show; one that handed the request to its
    // running instance has them already. The first that show are activated, or none after a while.
    x11::WindowMatch match{application.processIdentifier, application.windowClasses};
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated).async([match, name = std::string(display)] {
        for (int attempt = 0; attempt < kActivationAttempts; ++attempt) {
            if (x11::activateWindows(match, name) > 0) return;
            std::this_thread::sleep_for(kActivationRetry);
        }
    });
}

std::vector<std::string> Workspace::activatedApplicationsForTesting() {
    std::lock_guard guard(gActivationLock);
    return gActivations;
}

void Workspace::clearActivatedApplicationsForTesting() {
    std::lock_guard guard(gActivationLock);
    gActivations.clear();
    gRecordsActivations = true;
}

}  // namespace sys
