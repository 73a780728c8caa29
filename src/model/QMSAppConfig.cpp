/*
 * Keeps the application's settings in one in-memory dictionary backed by a property list file.
 * Construction loads the file, creating it from the defaults when it is missing and falling back
 * to the defaults when it cannot be read, and then fills in absent keys. Single changes stay in
 * memory until saveConfig writes the whole dictionary. The appearance and Dock operations are
 * static and act on a process-wide presentation object, which has to be installed before they have
 * an effect.
 */
#include "model/QMSAppConfig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "model/QMSLog.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/PropertyList.h"

using foundation::Dictionary;
using foundation::Value;

namespace {

// The ticket server managed connections use when they name none of their own.
constexpr const char *kDefaultTicketServer = "https://tickets.quillmoor.net/ticket";

// A function-local static is built on first use, so installing a presentation does not depend on
// the order in which global objects are initialized.
std::shared_ptr<QMSApplicationPresentation> &presentation() {
    static std::shared_ptr<QMSApplicationPresentation> p;
    return p;
}

std::function<void()> &fatalErrorHandler() {
    static std::function<void()> h;
    return h;
}

// Returns when a handler is installed and the handler returns, so callers must still take their
// own failure path afterwards.
void terminateForFatalError() {
    if (fatalErrorHandler()) {
        fatalErrorHandler()();
        return;
    }
    std::exit(EXIT_FAILURE);
}

bool fileExists(const std::string &path) {
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // existing, and loadConfig does not write defaults through it.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Moves an unreadable settings file out of the way so that a later save cannot destroy what the
// user had; answers the name it now has, or empty when it could not be moved.
std::string keepUnreadableFile(const std::string &path) {
    // Tries ".corrupt", then ".corrupt-1" up to ".corrupt-999". Taken names are skipped because
    // rename replaces an existing target, which would destroy a copy kept earlier. A failed rename
    // ends the search at once.
    for (int n = 0; n < 1000; ++n) {
        std::string aside = path + ".corrupt" + (n == 0 ? std::string() : "-" + std::to_string(n));
        if (fileExists(aside)) continue;
        if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
        return {};
    }
    return {};
}

}  // namespace

QMSAppConfig::QMSAppConfig() { loadConfig(); }

const Dictionary &QMSAppConfig::defaultConfig() {
    static const Dictionary defaults{
        {"allowSavePassword", true},
        {"appAppearance", "auto"},
        {"appLanguage", "auto"},
        {"consoleAppearance", "auto"},
        {"defaultManagedConnectionServer", kDefaultTicketServer},
        {"enableManagedConnections", false},
        {"keepPreferencesWindowOnTop", false},
        {"managedConnectionKeyChainName", "Tallowgate Management Server"},
        {"managedConnectionUpdateInterval", 300.0},
        {"relaunchOnWake", false},
        {"securityDefaultUnlockMethod", "auto"},
        {"securityLockTimeoutSeconds", 300},
        {"securityRequireConsoleAuthentication", true},
        {"showInDock", true},
        {"showPasswordDialog", true},
        {"showPreferencesOnLaunch", true},
        {"singleInstanceOnly", false},
        {"useNotificationCenter", true},
    };
    return defaults;
}

std::string QMSAppConfig::configFilePath() {
    return foundation::paths::join(foundation::paths::preferences(), QMSAppConfigFileName);
}

bool QMSAppConfig::initConfig() {
    const std::string path = configFilePath();
    auto folder = foundation::paths::createDirectories(foundation::paths::preferences());
    bool ok = folder.ok() && foundation::writePropertyListFile(path, Value(defaultConfig())).ok();
    if (!ok) {
        QMS_LOG_DEBUG("Tallowgate: ERROR:Cannot create preferences folder/file.");
        terminateForFatalError();
        return false;
    }
    return true;
}

bool QMSAppConfig::loadConfig() {
    const std::string path = configFilePath();
    // The result is not needed: if the file could not be created and the fatal-error handler
    // returned, the read below fails and the defaults are used.
    if (!fileExists(path)) initConfig();

    auto read = foundation::readPropertyListFile(path);
    if (read.ok() && read->isDictionary()) {
        config_ = *read->asDictionary();
    } else {
        // Without this a corrupt file would be replaced by defaults at the next save and the
        // user's settings would be gone for good.
        const std::string reason =
            read.ok() ? std::string("not a dictionary") : read.error().localizedDescription();
        // The file can be absent here, when initConfig failed, and then there is nothing to move
        // aside.
        const std::string aside = fileExists(path) ? keepUnreadableFile(path) : std::string();
        if (!aside.empty()) {
            // Named inside the preferences folder: a full path would be redacted from the log.
            QMS_LOG_WARN("Tallowgate: settings file unreadable (%@); kept as \"%@\" in the preferences folder, using "
                         "defaults",
                         reason, foundation::paths::relativeName(aside, foundation::paths::preferences()));
        } else {
            QMS_LOG_WARN("Tallowgate: settings file unreadable (%@); using defaults", reason);
        }
        config_ = defaultConfig();
    }

    bool added = false;
    // Only absent keys are filled in; a stored value stays as it is, whatever its type.
    for (const auto &[key, value] : defaultConfig()) {
        if (!config_.contains(key)) {
            config_.set(key, value);
            added = true;
        }
    }
    // A complete file is not rewritten at launch. After the fallback to defaults nothing is added
    // either, so no new file is written until the next save.
    if (added) saveConfig();
    return true;
}

Value QMSAppConfig::configForKey(std::string_view key) const {
    if (const Value *v = config_.find(key)) return *v;
    // Reached when a key was erased from the live dictionary after loading, since loadConfig
    // completes it with the defaults.
    if (const Value *d = defaultConfig().find(key)) return *d;
    return Value();
}

void QMSAppConfig::setConfigForKey(std::string_view key, Value value) { config_.set(key, std::move(value)); }

bool QMSAppConfig::saveConfig() {
    const std::string path = configFilePath();
    auto folder = foundation::paths::createDirectories(foundation::paths::preferences());
    if (!folder.ok()) {
        QMS_LOG_ERROR("Tallowgate: cannot create preferences folder (error=%ld)", folder.error().code);
        return false;
    }
    auto written = foundation::writePropertyListFile(path, Value(config_));
    if (!written.ok()) {
        QMS_LOG_ERROR("Tallowgate: cannot save settings (error=%ld)", written.error().code);
        return false;
    }
    return true;
}

bool QMSAppConfig::replaceConfigWithDictionary(const Value &value) {
    const Dictionary *given = value.asDictionary();
    if (!given) return false;
    // Starting from the defaults rather than from config_ is what drops earlier values: a key that
    // value omits goes back to its default.
    Dictionary next = defaultConfig();
    next.merge(*given);
    // Memory is replaced before the write, so when saving fails the new settings are still in
    // force for this run.
    config_ = std::move(next);
    return saveConfig();
}

QMSAppAppearance QMSAppConfig::appearanceForPreference(const Value &preference) {
    // asString gives null for a value that is not text, which ends as System, as does a different
    // spelling such as "Dark".
    const std::string *text = preference.asString();
    if (text && *text == "light") return QMSAppAppearance::Light;
    if (text && *text == "dark") return QMSAppAppearance::Dark;
    return QMSAppAppearance::System;
}

void QMSAppConfig::applyAppearancePreference(const Value &preference) {
    auto p = presentation();
    if (!p) {
        QMS_LOG_DEBUG("Tallowgate: no application presentation installed; appearance not applied");
        return;
    }
    p->setAppearance(appearanceForPreference(preference));
}

bool QMSAppConfig::applyDockVisibilityPreference(bool show) {
    auto p = presentation();
    if (!p) {
        QMS_LOG_DEBUG("Tallowgate: no application presentation installed; Dock visibility not applied");
        return false;
    }
    if (p->showsDockIcon() == show) return true;
    return p->setShowsDockIcon(show);
}

void QMSAppConfig::setApplicationPresentation(std::shared_ptr<QMSApplicationPresentation> p) {
    presentation() = std::move(p);
}

void QMSAppConfig::setFatalErrorHandler(std::function<void()> handler) { fatalErrorHandler() = std::move(handler); }
