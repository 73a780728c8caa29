#pragma once
// The application's self-update: it fetches the update feed (HTTPS, Appcast.h) with URLSession,
// compares the feed's versions with the running one in dpkg's order, and on request downloads the newest
// version's package, checks its length and Ed25519 signature, and hands it to the installer
// command (by default "pkexec apt-get install --yes FILE"). Checks run on request ("Check Now")
// or on schedule, at the interval of the settings, while automatic checks are on.
//
// It has no interface of its own: a delegate is told what happens, and a user driver (a window
// of the application) presents a found update and answers with the user's choice.
//
// Nothing downloaded runs unchecked: the package goes to a 0600 file in the cache folder, a
// body longer than the declared length (or than 200 MiB) is cut off and rejected, and a length
// or signature mismatch deletes the file before anything else sees it.
//
// Main thread only; network work runs on the session's queue and reports back on the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "platform/system/Appcast.h"
#include "platform/system/URLSession.h"

namespace sys {

// Whether a check was asked for by the user or started by the schedule.
enum class UpdateCheck { UserInitiated, Scheduled };

// What the updater tells its delegate; every call on the main thread.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    // The feed address to use; none: the address stored in the settings.
    virtual std::optional<std::string> feedURLString() { return std::nullopt; }
    virtual void didFindValidUpdate(const AppcastItem &item) {}
    virtual void didNotFindUpdate(const foundation::Error &error) {}
    virtual void willDownloadUpdate(const AppcastItem &item) {}
    virtual void didDownloadUpdate(const AppcastItem &item) {}
    virtual void failedToDownloadUpdate(const AppcastItem &item, const foundation::Error &error) {}
    virtual void willInstallUpdate(const AppcastItem &item) {}
    // Whether the delegate takes over announcing updates found by scheduled checks.
    virtual bool supportsGentleScheduledUpdateReminders() { return false; }
    // For a scheduled find (with gentle reminders): whether the window opens now.
    virtual bool shouldHandleShowingScheduledUpdate(const AppcastItem &item) { return true; }
    // Whether the window will show item now (for check); false leaves it waiting.
    virtual void willHandleShowingUpdate(bool handleShowingUpdate, const AppcastItem &item, UpdateCheck check) {}
    // The user turned to a waiting update (it is shown now).
    virtual void didReceiveUserAttention(const AppcastItem &item) {}
    // The session with its window ends (installed, postponed, closed or failed).
    virtual void willFinishUpdateSession() {}
    virtual void didAbortWithError(const foundation::Error &error) {}
    // A check ended; error when it did not find an update.
    virtual void didFinishUpdateCycle(UpdateCheck check, const std::optional<foundation::Error> &error) {}
};

// The user's answer to a shown update.
enum class UpdateChoice { Install, Later };

// The window that presents updates. Main thread only.
class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;
    // Shows item (or brings its window to the front again); reply is called once with the
    // user's choice.
    virtual void showUpdateFound(const AppcastItem &item, std::function<void(UpdateChoice)> reply) = 0;
    // The chosen update is being downloaded, checked and installed.
    virtual void showInstalling(const AppcastItem &item) {}
    // The session ended: the window goes away.
    virtual void dismissUpdate() = 0;
};

struct UpdaterConfiguration {
    // The running version, compared with the feed's versions.
    std::string currentVersion;
    // The Ed25519 public key (PEM) that signs packages.
    std::string publicKeyFile;
    // The installer (run as root); five arguments are appended: the package's path, its
    // signature, publicKeyFile, the feed's version and currentVersion, so that the privileged
    // step checks its own copy of the package again (share/tallowgate/tallowgate-install-update).
    std::vector<std::string> installerCommand;
    // Where downloads are kept (created 0700); empty: the cache folder's "updates".
    std::string downloadFolder;
    std::uint64_t maximumDownloadBytes = 200ull * 1024 * 1024;
    std::size_t maximumFeedBytes = 4 * 1024 * 1024;
    // Seconds a feed or package request may stay idle.
    double requestTimeout = 60;

    // The installed application's: its version, share/tallowgate/update_signing_key.pem.
    static UpdaterConfiguration standard();
};

class Updater : public std::enable_shared_from_this<Updater> {
public:
    // The settings in the standard user defaults.
    static constexpr const char *kEnableAutomaticChecksKey = "SUEnableAutomaticChecks";
    static constexpr const char *kAutomaticallyUpdateKey = "SUAutomaticallyUpdate";
    static constexpr const char *kScheduledCheckIntervalKey = "SUScheduledCheckInterval";
    static constexpr const char *kLastCheckTimeKey = "SULastCheckTime";
    static constexpr const char *kFeedURLKey = "SUFeedURL";
    static constexpr double kDefaultCheckInterval = 3600, kMinimumCheckInterval = 60;

    static std::shared_ptr<Updater> make(UpdaterConfiguration configuration);
    explicit Updater(UpdaterConfiguration configuration);
    ~Updater();

    // The process's updater (none until the application installs one).
    static std::shared_ptr<Updater> shared();
    static void setShared(std::shared_ptr<Updater> updater);

    void setDelegate(std::weak_ptr<UpdaterDelegate> delegate) { delegate_ = std::move(delegate); }
    void setUserDriver(std::shared_ptr<UpdateUserDriver> driver) { userDriver_ = std::move(driver); }
    const std::shared_ptr<UpdateUserDriver> &userDriver() const { return userDriver_; }
    const UpdaterConfiguration &configuration() const { return configuration_; }

    // Starts the schedule (once); later calls only re-read the settings.
    void startUpdater();
    // Re-reads the interval and the automatic-checks setting and plans the next scheduled check.
    void resetUpdateCycle();
    // A check the user asked for: a waiting update is shown at once; while a session runs its
    // window comes to the front; otherwise the feed is fetched.
    void checkForUpdates();
    // A check as the schedule runs it.
    void checkForUpdatesInBackground();
    // Removes the feed address stored in the settings.
    void resetFeedURL();

    bool sessionInProgress() const { return session_.has_value(); }
    // The time of the last check whose feed was read, if any (a failed one does not count).
    std::optional<foundation::Date> lastUpdateCheckDate() const;
    bool automaticallyChecksForUpdates() const;
    double updateCheckInterval() const;

private:
    struct Session {
        UpdateCheck check = UpdateCheck::UserInitiated;
        std::optional<AppcastItem> item;
        bool shown = false;
        bool installing = false;
    };
    void fetchFeed(UpdateCheck check);
    void feedArrived(UpdateCheck check, std::optional<std::string> data, std::optional<HTTPURLResponse> response,
                     std::optional<foundation::Error> error);
    // A check ended with failure (notFound: the feed holds nothing newer); the schedule goes on.
    void endCheckWithoutUpdate(const foundation::Error &failure, UpdateCheck check, bool notFound);
    void showFoundUpdate(UpdateCheck check);
    void choiceMade(std::uint64_t generation, UpdateChoice choice);
    void download();
    // Ends the session after a failed or refused download; package (if any) is deleted.
    void downloadFailed(const foundation::Error &failure, const std::optional<std::string> &package);
    void downloadArrived(std::optional<std::string> location, std::optional<HTTPURLResponse> response,
                         std::optional<foundation::Error> error);
    void install(const std::string &package);
    void installerEnded(const std::string &package, int status);
    void abort(const foundation::Error &error, UpdateCheck check, bool endCycle);
    void finishSession();
    void recordCheckTime();
    std::shared_ptr<UpdaterDelegate> delegate() const { return delegate_.lock(); }
    std::shared_ptr<URLSession> urlSession();

    UpdaterConfiguration configuration_;
    std::weak_ptr<UpdaterDelegate> delegate_;
    std::shared_ptr<UpdateUserDriver> userDriver_;
    std::shared_ptr<URLSession> urlSession_;
    std::shared_ptr<foundation::Timer> scheduleTimer_;
    std::optional<Session> session_;
    bool checking_ = false;
    bool started_ = false;
    // When the last check failed (its feed not read): the schedule waits an interval from then,
    // without that check counting as the last one.
    std::optional<double> failedCheckTime_;
    // Grows with every session, so replies of an earlier window are ignored.
    std::uint64_t generation_ = 0;
};

// Checks that the file at path has exactly length bytes and carries signature (base64 Ed25519)
// under the public key in publicKeyFile; the error says which check failed.
foundation::Expected<void> verifyUpdatePackage(const std::string &path, std::uint64_t length, const std::string &signature,
                                               const std::string &publicKeyFile);
// The Version field of the Debian package at path (dpkg-deb), or nothing when it is not one.
std::optional<std::string> debianPackageVersion(const std::string &path);
// Whether version is a Debian package version dpkg accepts: [epoch:]upstream[-revision], the
// upstream version starting with a digit.
bool isDebianVersion(std::string_view version);
// Orders two Debian package versions as dpkg --compare-versions does (epoch, upstream version,
// revision; "~" sorts before anything): negative, 0 or positive.
int debianVersionCompare(std::string_view a, std::string_view b);
// Checks a package's own version against the feed's (the same text, up to an epoch and a Debian
// revision: "2.1.0" is not "2.1") and the installed one (newer in dpkg's order), as the install
// step checks them; the error says which failed.
foundation::Expected<void> checkUpdatePackageVersion(const std::string &packageVersion, const std::string &feedVersion,
                                                     const std::string &installedVersion);

}  // namespace sys
