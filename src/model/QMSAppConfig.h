#pragma once
// The application-wide settings: one flat dictionary stored as the property list
// "net.quillmoor-config.plist" in the preferences folder, completed from a fixed table of
// defaults. Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// Name of the settings file in the preferences folder.
inline constexpr const char *QMSAppConfigFileName = "net.quillmoor-config.plist";

// How the application is to look, as chosen by the "appAppearance" setting.
enum class QMSAppAppearance { System, Light, Dark };

// What the class-level apply operations change in the running application. The application
// shell installs one over the UI toolkit at launch; tests install a recorder.
class QMSApplicationPresentation {
public:
    virtual ~QMSApplicationPresentation() = default;
    // Light or Dark for the whole application; System clears the application's own appearance.
    virtual void setAppearance(QMSAppAppearance appearance) = 0;
    // Whether the application currently is a regular application with a Dock icon.
    virtual bool showsDockIcon() const = 0;
    // Makes it a regular (true) or accessory (false) application; answers whether that was accepted.
    virtual bool setShowsDockIcon(bool show) = 0;
};

class QMSAppConfig {
public:
    // Loads the settings (loadConfig).
    QMSAppConfig();

    // The defaults table: every key a settings dictionary is completed with.
    static const foundation::Dictionary &defaultConfig();
    // Full path of the settings file (in the preferences folder at the time of the call).
    static std::string configFilePath();

    // Writes the defaults table to the settings file. On failure logs and calls the fatal-error
    // handler (which terminates the application unless a test replaced it); answers false then.
    bool initConfig();
    // Creates the file with the defaults when it is missing, reads it, adds every missing default
    // key and saves when any was added. A file that cannot be read as a dictionary is moved aside
    // (kept next to it with a ".corrupt" name), logged, and the defaults are used. Answers true.
    bool loadConfig();

    // The stored value of key, else its default, else a null Value.
    foundation::Value configForKey(std::string_view key) const;
    // Stores value in memory only; call saveConfig() to write it.
    void setConfigForKey(std::string_view key, foundation::Value value);
    // Writes the dictionary atomically to the settings file; answers whether that succeeded.
    bool saveConfig();
    // When value is a dictionary: the settings become the defaults overlaid with its entries
    // (earlier values are dropped) and are saved; answers the save result. Anything else answers
    // false and changes nothing.
    bool replaceConfigWithDictionary(const foundation::Value &value);

    // The live settings dictionary.
    foundation::Dictionary &configDictionary() { return config_; }
    const foundation::Dictionary &configDictionary() const { return config_; }

    // The appearance a value of "appAppearance" stands for: "light", "dark" (exactly), else System.
    static QMSAppAppearance appearanceForPreference(const foundation::Value &preference);
    // Applies an "appAppearance" value to the whole application.
    static void applyAppearancePreference(const foundation::Value &preference);
    // Shows (true) or hides (false) the Dock icon, changing the application only when it differs.
    // Answers true when it already matched, else whether the change was accepted; false when no
    // presentation is installed.
    static bool applyDockVisibilityPreference(bool show);
    // Installs what the apply operations act on (nullptr removes it).
    static void setApplicationPresentation(std::shared_ptr<QMSApplicationPresentation> presentation);

    // Replaces what happens when the settings file cannot be created (default: the process exits
    // with status 1). Tests use it; nullptr restores the default.
    static void setFatalErrorHandler(std::function<void()> handler);

private:
    foundation::Dictionary config_;
};
