/*
 * Keeps a manual SOCKS proxy in two places at once: the GSettings proxy schema and the "[Proxy
 * Settings]" group of kioslaverc. The usual path is snapshot(), then setSOCKSProxy(), then
 * restore() with the saved dictionary, where a KDE key missing from the snapshot means "remove
 * this line again". GSettings goes through ProxySettings, which is opened for one call and flushed
 * when it goes out of scope. The KDE side reads the whole file into lines, edits the group in
 * place, writes everything back and then signals running programs. Apart from the test override,
 * nothing is remembered between calls.
 */
#include "platform/system/DesktopProxySettings.h"

#include <gio/gio.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Paths.h"
#include "platform/system/DBusThread.h"
#include "platform/system/DesktopSettingsBackend.h"

namespace sys {

namespace {

constexpr const char *kProxySchema = "org.gnome.system.proxy";
constexpr const char *kSOCKSSchema = "org.gnome.system.proxy.socks";
constexpr const char *kKDEGroup = "[Proxy Settings]";

// Guards gAvailableForTesting, which isAvailable() reads and setAvailableForTesting() writes.
std::mutex gTestingMutex;
std::optional<bool> gAvailableForTesting;

// An unset variable and an empty one both come back as "", so callers need a single test.
std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// Running KDE programs read kioslaverc again when told so. The signal goes out from the bus thread
// on a connection of its own: nothing here waits for the session bus (never started for it).
void tellKDEProgramsToReread() {
    // Without a bus address there is nobody to signal, and the file has already been written by
    // then, so returning here loses nothing.
    const std::string address = environment("DBUS_SESSION_BUS_ADDRESS");
    if (address.empty()) return;
    DBusThread::shared().openConnectionLater(address, [](GDBusConnection *bus, const std::string &) {
        if (!bus) return;
        // The null destination makes this a broadcast. The floating variant is taken over by the
        // call, so it needs no unref. The connection is closed through flushAndCloseLater()
        // because emitting only queues the message.
        g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                      "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
        DBusThread::flushAndCloseLater(bus);
    });
}

// The proxy settings and their SOCKS child on one backend (each keyfile backend writes the whole
// file from what it read). Empty without the schemas.
struct ProxySettings {
    // Both pointers are set or both are null: the constructor drops proxy when the socks child
    // cannot be opened, so testing the object once covers both.
    GSettings *proxy = nullptr;
    GSettings *socks = nullptr;

    ProxySettings() {
        GSettingsBackend *backend = newDesktopSettingsBackend();
        proxy = newDesktopSettings(kProxySchema, backend);
        socks = proxy ? newDesktopSettings(kSOCKSSchema, backend) : nullptr;
        // Each GSettings holds its own reference to the backend, so the one made here is given up
        // once both exist. A null backend stands for GLib's default and has nothing to release.
        if (backend) g_object_unref(backend);
        if (proxy && !socks) {
            g_object_unref(proxy);
            proxy = nullptr;
        }
    }
    // Writes are asynchronous on dconf: they reach the store before this returns.
    ~ProxySettings() {
        if (!proxy) return;
        g_settings_sync();
        g_object_unref(socks);
        g_object_unref(proxy);
    }
    // A copy would unref the same two objects a second time in its destructor.
    ProxySettings(const ProxySettings &) = delete;
    ProxySettings &operator=(const ProxySettings &) = delete;
    explicit operator bool() const { return proxy != nullptr; }
};

// ---- kioslaverc: the [Proxy Settings] group of an INI file ----

std::vector<std::string> readLines(const std::string &path) {
    // A file that cannot be read gives no lines, the same as an empty one. Line ends are stripped
    // here and added again by setKDEValues().
    std::vector<std::string> lines;
    auto text = foundation::readFile(path);
    if (!text) return lines;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The group's range [begin, end) of lines after its header; begin == npos when absent.
std::pair<size_t, size_t> groupRange(const std::vector<std::string> &lines) {
    size_t begin = std::string::npos;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The header must equal the whole line, and the next line starting with "[" ends the
        // group. For "[A]", "x=1", "[Proxy Settings]", "ProxyType=0", "[B]" the result is {3, 4}.
        if (begin == std::string::npos) {
            if (lines[i] == kKDEGroup) begin = i + 1;
        } else if (!lines[i].empty() && lines[i].front() == '[') {
            return {begin, i};
        }
    }
    // Reached when the group is the last one in the file, or when it is absent and begin is still
    // npos.
    return {begin, lines.size()};
}

std::optional<std::string> kdeValue(const std::vector<std::string> &lines, const std::string &key) {
    auto [begin, end] = groupRange(lines);
    if (begin == std::string::npos) return std::nullopt;
    // The "=" is part of the prefix, so a longer key that merely starts with the same letters does
    // not match. Searching backwards from position 0 tests only the start of the line.
    for (size_t i = begin; i < end; ++i)
        if (lines[i].rfind(key + "=", 0) == 0) return lines[i].substr(key.size() + 1);
    return std::nullopt;
}

// Sets (or, with nullopt, removes) keys of the group and writes the file.
bool setKDEValues(const std::vector<std::pair<std::string, std::optional<std::string>>> &values) {
    const std::string path = sys::DesktopProxySettings::kioslavercPath();
    std::vector<std::string> lines = readLines(path);
    auto [begin, end] = groupRange(lines);
    // A missing group is added at the end, after a blank line if the last line has text. Its range
    // starts out empty, so the loop below finds no key and inserts the values right after the
    // header.
    if (begin == std::string::npos) {
        if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
        lines.emplace_back(kKDEGroup);
        begin = end = lines.size();
    }
    for (const auto &[key, value] : values) {
        size_t found = std::string::npos;
        for (size_t i = begin; i < end; ++i)
            if (lines[i].rfind(key + "=", 0) == 0) found = i;
        if (value && found != std::string::npos) {
            lines[found] = key + "=" + *value;
        } else if (value) {
            // New keys go to the end of the group, before the next header. Moving end along keeps
            // the range right for the next key: with the range {3, 4}, two new keys land at 4 and
            // 5. The erase below shrinks it for the same reason.
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), key + "=" + *value);
            ++end;
        } else if (found != std::string::npos) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(found));
            --end;
        }
    }
    std::string text;
    for (const auto &line : lines) text += line + "\n";
    // The configuration folder may not exist yet in a fresh home, and the write needs it. Programs
    // are told to reread only after the file has been written.
    if (!foundation::paths::createDirectories(desktopConfigHome(), 0700)) return false;
    if (!foundation::writeFileAtomically(path, text, 0600)) return false;
    tellKDEProgramsToReread();
    return true;
}

}  // namespace

std::string DesktopProxySettings::kioslavercPath() { return desktopConfigHome() + "/kioslaverc"; }

bool DesktopProxySettings::hasGSettings() {
    if (!desktopSettingsReachable()) return false;
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    // TRUE searches the parent sources too, so a schema installed system-wide is found. After the
    // unref the pointer is only compared with null, not followed.
    GSettingsSchema *found = source ? g_settings_schema_source_lookup(source, kProxySchema, TRUE) : nullptr;
    if (found) g_settings_schema_unref(found);
    return found != nullptr;
}

bool DesktopProxySettings::usesKDE() {
    std::string desktops = environment("XDG_CURRENT_DESKTOP");
    // toupper is undefined for negative values, hence the cast to unsigned char. The search is for
    // a substring, so a list such as "x:kde" counts as well.
    for (char &c : desktops) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (desktops.find("KDE") != std::string::npos) return true;
    return foundation::readFile(kioslavercPath()).ok();
}

bool DesktopProxySettings::isAvailable() {
    {
        std::lock_guard lock(gTestingMutex);
        // The override wins over both probes. The lock is released before they run, since they
        // read files and the environment.
        if (gAvailableForTesting) return *gAvailableForTesting;
    }
    return hasGSettings() || usesKDE();
}

void DesktopProxySettings::setAvailableForTesting(std::optional<bool> available) {
    std::lock_guard lock(gTestingMutex);
    gAvailableForTesting = available;
}

foundation::Dictionary DesktopProxySettings::snapshot() {
    foundation::Dictionary out;
    // The settings live only as long as this if statement, so they are released before the KDE
    // file is read.
    if (ProxySettings settings; settings) {
        foundation::Dictionary g;
        gchar *mode = g_settings_get_string(settings.proxy, "mode");
        g.set("mode", foundation::Value(std::string(mode ? mode : "none")));
        g_free(mode);
        gchar *host = g_settings_get_string(settings.socks, "host");
        g.set("socksHost", foundation::Value(std::string(host ? host : "")));
        g_free(host);
        g.set("socksPort", foundation::Value(static_cast<std::int64_t>(g_settings_get_int(settings.socks, "port"))));
        out.set("gsettings", foundation::Value(std::move(g)));
    }
    if (usesKDE()) {
        foundation::Dictionary k;
        const std::vector<std::string> lines = readLines(kioslavercPath());
        // A key missing from the file is left out, not stored as empty: restore() turns the
        // absence into a removal, while an empty string would be written back as "key=".
        for (const char *key : {"ProxyType", "socksProxy"})
            if (auto value = kdeValue(lines, key)) k.set(key, foundation::Value(*value));
        out.set("kde", foundation::Value(std::move(k)));
    }
    return out;
}

// KDE's file goes first in both: GSettings' write can wait on the session bus for long.

bool DesktopProxySettings::setSOCKSProxy(const std::string &host, int port) {
    // One store taking the proxy is enough for true: a failed GSettings write does not undo a
    // successful KDE one.
    bool done = false;
    if (usesKDE()) {
        // ProxyType 1 is a manual proxy; KDE writes "scheme://host port".
        done = setKDEValues({{"ProxyType", "1"}, {"socksProxy", "socks://" + host + " " + std::to_string(port)}});
    }
    if (ProxySettings settings; settings) {
        // Host and port come before the mode, so the proxy is switched to manual only once its
        // server is in place. A failed write short-circuits the rest, leaving the mode as it was.
        done = (g_settings_set_string(settings.socks, "host", host.c_str()) && g_settings_set_int(settings.socks, "port", port) &&
                g_settings_set_string(settings.proxy, "mode", "manual")) ||
               done;
    }
    return done;
}

// Starts from true and turns false on a failure, so a snapshot naming neither store succeeds
// without touching anything.
bool DesktopProxySettings::restore(const foundation::Dictionary &snapshot) {
    bool done = true;
    if (const foundation::Value *k = snapshot.find("kde"); k && k->isDictionary()) {
        const foundation::Dictionary &d = *k->asDictionary();
        std::vector<std::pair<std::string, std::optional<std::string>>> values;
        for (const char *key : {"ProxyType", "socksProxy"}) {
            const foundation::Value *v = d.find(key);
            // A missing or non-string value becomes nullopt, which makes setKDEValues() delete the
            // line that setSOCKSProxy() added.
            values.emplace_back(key, v && v->isString() ? std::optional<std::string>(*v->asString()) : std::nullopt);
        }
        done = setKDEValues(values);
    }
    if (const foundation::Value *g = snapshot.find("gsettings"); g && g->isDictionary()) {
        const foundation::Dictionary &d = *g->asDictionary();
        ProxySettings settings;
        if (!settings) {
            done = false;  // saved from GSettings, which cannot be reached now: not put back
        } else {
            const std::string mode = d.string("mode");
            // done stands on the right of each &&, so every write is attempted even after an
            // earlier one failed. An empty mode is written as "none", the same fallback snapshot()
            // uses.
            done = g_settings_set_string(settings.socks, "host", d.string("socksHost").c_str()) && done;
            done = g_settings_set_int(settings.socks, "port", static_cast<int>(d.integer("socksPort"))) && done;
            done = g_settings_set_string(settings.proxy, "mode", mode.empty() ? "none" : mode.c_str()) && done;
        }
    }
    return done;
}

}  // namespace sys
