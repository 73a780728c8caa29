// The workspace's file requests. Opening hands the file's URI to GIO's default-handler
// launcher, which starts the application with the URI as one argument; the Trash is GIO's
// (the freedesktop.org Trash in XDG_DATA_HOME, or the volume's own); revealing asks the file
// manager over the session bus and falls back to opening the folder.

#include <mutex>

#include <gio/gio.h>

#include "platform/foundation/Dispatch.h"
#include "platform/system/DBusThread.h"
#include "platform/system/Workspace.h"

namespace sys {

namespace {

// Guards the request list and both switches below. It is held for the bookkeeping alone, so a slow
// launch or a bus call does not block another thread's request.
std::mutex gRequestLock;
std::vector<Workspace::FileRequest> gRequests;
// While false, openFile and moveToTrash report success and revealFiles returns, all without
// touching the desktop.
bool gPerforms = true;
// Only a test records (from its first clear or switch of performing on): the program itself
// never asks, and its requests are not kept.
bool gRecords = false;

// Records the request while a test asked for that; true when it is to be carried out.
bool record(const char *action, std::vector<std::string> paths) {
    std::lock_guard lock(gRequestLock);
    if (gRecords) gRequests.push_back({action, std::move(paths)});
    return gPerforms;
}

std::string uriOf(const std::string &path) {
    gchar *uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string out = uri ? uri : "";
    g_free(uri);
    return out;
}

// True means that GIO accepted the launch, not that the application managed to show the file.
bool launch(const std::string &path) {
    const std::string uri = uriOf(path);
    if (uri.empty()) return false;
    GError *error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

// "/home/a/b.txt" gives "/home/a"; a bare "b.txt" gives ".", which uriOf turns into an empty
// string, so launch refuses it.
std::string folderOf(const std::string &path) {
    gchar *dir = g_path_get_dirname(path.c_str());
    std::string out = dir ? dir : "/";
    g_free(dir);
    return out;
}

}  // namespace

bool Workspace::openFile(const std::string &path) {
    if (!record("open", {path})) return true;
    return launch(path);
}

std::optional<foundation::Error> Workspace::moveToTrash(const std::string &path) {
    if (!record("trash", {path})) return std::nullopt;
    GFile *file = g_file_new_for_path(path.c_str());
    GError *error = nullptr;
    const bool ok = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (ok) return std::nullopt;
    // GIO error codes are unique only within their domain, so the domain is compared first. A
    // missing file becomes ENOENT; other failures, such as a denied permission, become EIO and
    // differ only in their message.
    const int code = error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_NOT_FOUND ? ENOENT : EIO;
    auto result = foundation::Error::posix(code, error ? std::string(error->message) : std::string());
    if (error) g_error_free(error);
    return result;
}

// Returns without reporting an outcome: a failure on the bus shows only as the folder opening
// instead.
void Workspace::revealFiles(const std::vector<std::string> &paths) {
    if (paths.empty() || !record("reveal", paths)) return;
    // Taken from the first path alone, so files in other folders are not covered by the fallback.
    const std::string fallback = folderOf(paths.front());
    const std::string address = DBusThread::sessionBusAddress();
    if (address.empty()) {
        launch(fallback);
        return;
    }
    std::vector<std::string> uris;
    for (const auto &p : paths) uris.push_back(uriOf(p));
    DBusThread::shared().post([address, uris, fallback] {
        GError *error = nullptr;
        // A private connection, opened synchronously on the posted task's thread; the message-bus
        // flag makes GIO register it with the bus before the call.
        GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection) {
            if (error) g_error_free(error);
            foundation::DispatchQueue::global().async([fallback] { launch(fallback); });
            return;
        }
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto &u : uris) g_variant_builder_add(&builder, "s", u.c_str());
        // Keeps the connection and the fallback alive until the reply; the callback takes
        // ownership and frees both.
        auto *state = new std::pair<GDBusConnection *, std::string>(connection, fallback);
        // GIO delivers the callback in the thread-default main context of the calling thread. No
        // answer within 5000 ms arrives as an error and so opens the folder.
        g_dbus_connection_call(
            connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &builder, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                std::unique_ptr<std::pair<GDBusConnection *, std::string>> state(
                    static_cast<std::pair<GDBusConnection *, std::string> *>(data));
                GError *e = nullptr;
                GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
                if (reply) g_variant_unref(reply);
                if (e) {
                    g_error_free(e);
                    // Copied because state is freed when this callback returns, possibly before
                    // the queued launch runs.
                    std::string folder = state->second;
                    foundation::DispatchQueue::global().async([folder] { launch(folder); });
                }
                // The asynchronous close holds its own reference, so the unref below only gives up
                // the one held by state.
                g_dbus_connection_close(state->first, nullptr, nullptr, nullptr);
                g_object_unref(state->first);
            },
            state);
    });
}

// Judges by the name alone, without reading the file, and accepts GIO's guess even when it is
// marked uncertain.
std::string Workspace::contentTypeForFileName(const std::string &name) {
    gboolean uncertain = FALSE;
    gchar *type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    gchar *mime = type ? g_content_type_get_mime_type(type) : nullptr;
    std::string out = mime ? mime : "";
    g_free(mime);
    g_free(type);
    if (out.empty()) return kContentTypeOctetStream;
    return out;
}

// Keeps GIO's order of names, so a caller can try them in turn; the result is empty when the icon
// is not a themed one.
std::vector<std::string> Workspace::iconNamesForContentType(const std::string &contentType) {
    std::vector<std::string> names;
    gchar *type = g_content_type_from_mime_type(contentType.c_str());
    GIcon *icon = g_content_type_get_icon(type ? type : contentType.c_str());
    g_free(type);
    if (icon && G_IS_THEMED_ICON(icon))
        for (const gchar *const *n = g_themed_icon_get_names(G_THEMED_ICON(icon)); n && *n; ++n) names.emplace_back(*n);
    if (icon) g_object_unref(icon);
    return names;
}

std::vector<Workspace::FileRequest> Workspace::fileRequestsForTesting() {
    std::lock_guard lock(gRequestLock);
    return gRequests;
}

// Leaves the performing switch as it was: a test that turned it off has to turn it on again
// itself.
void Workspace::clearFileRequestsForTesting() {
    std::lock_guard lock(gRequestLock);
    gRequests.clear();
    gRecords = true;
}

// Recording stays on even when performing is restored.
void Workspace::setPerformsFileRequestsForTesting(bool performs) {
    std::lock_guard lock(gRequestLock);
    gPerforms = performs;
    gRecords = true;
}

}  // namespace sys
