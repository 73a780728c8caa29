#pragma once
// The workspace's own notification centre (apart from the default centre), with the system's
// sleep and wake notifications. Wake is detected without a session manager: the time the
// machine spent suspended (CLOCK_BOOTTIME minus CLOCK_MONOTONIC) is checked when the kernel
// reports a change of the real-time clock (a resume is one) and every minute, and a growth of
// more than 2 s since the previous check posts the wake notification on the main queue.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"

namespace sys {

inline constexpr const char *kWorkspaceWillSleepNotification = "NSWorkspaceWillSleepNotification";
inline constexpr const char *kWorkspaceDidWakeNotification = "NSWorkspaceDidWakeNotification";
// Content types of the file requests.
inline constexpr const char *kContentTypeDirectory = "inode/directory";
inline constexpr const char *kContentTypeOctetStream = "application/octet-stream";

class Workspace {
public:
    // The workspace notification centre; the first call starts the wake detector.
    static foundation::NotificationCenter &notificationCenter();

    // Compares the suspended time with the previous check and posts the wake notification when
    // it grew by more than 2 s (the detector's timer calls it; tests call it directly).
    static void checkForWake();
    // Replaces the suspended-time reading (seconds); nullptr restores the clocks (tests). The
    // next check only records the new reading.
    static void setSuspendedTimeSourceForTesting(std::function<double()> source);
    // While off, the detector does not run and posts nothing: another wake source (logind) is
    // watched, and one wake must post once. Turned on again, it takes a new reading. On by
    // default.
    static void setWakeDetectorEnabled(bool enabled);

    // ---- Applications: XDG desktop entries and mimeapps.list, read through GIO ----------------
    // An application is named by its desktop ID ("chromium.desktop"), which stands where a
    // bundle identifier would. URLs are handed to an application as one argument each by GIO's
    // own launcher (no shell).

    // One URL scheme an application declares (x-scheme-handler/<scheme>): name and the one
    // scheme are the same text.
    struct ApplicationURLType {
        std::string name;
        std::vector<std::string> schemes;
    };
    struct ApplicationInfo {
        std::string bundleIdentifier;  // the desktop ID
        std::string path;              // the desktop file
        std::string name;
        // TryExec, else the first word of Exec, found on PATH; empty when neither is found.
        std::string executablePath;
        std::vector<ApplicationURLType> urlTypes;
        // The entry's icon as a PNG file (an Icon path, or the icon theme's file of an Icon
        // name); empty when none is found.
        std::string iconPath;
    };
    // An application an open started (the launcher leaves the process alone).
    struct RunningApplication {
        std::string bundleIdentifier;
        // The process started (0: unknown) and the window classes that name its windows (its
        // desktop entry's StartupWMClass, its program's and its desktop ID's names), by which
        // its windows are found when it hands the request to an instance already running.
        pid_t processIdentifier = 0;
        std::vector<std::string> windowClasses;
        // The startup-notification ID the launch carried (DESKTOP_STARTUP_ID), empty without one.
        std::string startupID;
    };
    using OpenCompletion =
        std::function<void(const std::optional<RunningApplication> &, const std::optional<foundation::Error> &)>;

    // The installed application with that desktop ID, or nullopt.
    static std::optional<ApplicationInfo> applicationForBundleIdentifier(const std::string &bundleIdentifier);
    // The application described by a desktop file, or nullopt when GIO rejects it.
    static std::optional<ApplicationInfo> applicationAtPath(const std::string &desktopFilePath);
    // The handlers of url's scheme (x-scheme-handler/<scheme>) in GIO's order (the added
    // associations of mimeapps.list, then those of mimeinfo.cache), led by the default handler
    // when that is not among them.
    static std::vector<ApplicationInfo> applicationsToOpenURL(const foundation::URL &url);
    // The default handler of url's scheme, or nullopt.
    static std::optional<ApplicationInfo> applicationToOpenURL(const foundation::URL &url);
    // Starts application on url. The completion is called once, before this returns, with the
    // started application or the launch error; with activates the application's activation is
    // recorded (see activateApplication).
    static void openURL(const foundation::URL &url, const ApplicationInfo &application, bool activates,
                        const OpenCompletion &completion);
    // Opens url with the default handler of its scheme; false when nothing could open it.
    static bool openURL(const foundation::URL &url);

    // A bookmark of an application: the Base64 of its desktop file's path.
    static std::string bookmarkForApplication(const ApplicationInfo &application);
    // The application a bookmark names while its desktop file exists; nullopt for text that is
    // no bookmark or names a file GIO cannot read. Such a bookmark is never stale.
    static std::optional<ApplicationInfo> applicationForBookmark(const std::string &bookmark, bool *isStale = nullptr);

    // ---- Files: GIO for opening, the Trash and content types; the file manager over D-Bus -------

    // What a file request asked for, as recorded for tests.
    struct FileRequest {
        std::string action;  // "open", "trash" or "reveal"
        std::vector<std::string> paths;
        bool operator==(const FileRequest &) const = default;
    };
    // Opens path with the default application of its content type: GIO's launcher is handed the
    // file's URI as one argument (no shell). False when nothing could open it.
    static bool openFile(const std::string &path);
    // Moves path to the user's Trash (g_file_trash); the error when it stayed.
    static std::optional<foundation::Error> moveToTrash(const std::string &path);
    // Shows paths selected in a file-manager window: org.freedesktop.FileManager1.ShowItems on
    // the session bus, asked on the bus thread; without a bus or an answer, the folder of the
    // first path is opened instead. Returns at once.
    static void revealFiles(const std::vector<std::string> &paths);
    // The content type a file name suggests by its extension (shared-mime-info through
    // g_content_type_guess), as a MIME type; "application/octet-stream" when it suggests none.
    static std::string contentTypeForFileName(const std::string &name);
    // The icon names of the desktop's icon theme for a content type, most specific first.
    static std::vector<std::string> iconNamesForContentType(const std::string &contentType);
    // Tests: once a test cleared the record or set performing, every file request is recorded
    // (oldest first; the program itself records none); while performing is off they are only
    // recorded: opening and revealing succeed, the Trash reports success (tests of callers).
    static std::vector<FileRequest> fileRequestsForTesting();
    static void clearFileRequestsForTesting();
    static void setPerformsFileRequestsForTesting(bool performs);

    // Brings the application forward with all its windows: on an X11 desktop the window manager
    // is asked to activate each of them (_NET_ACTIVE_WINDOW), on a worker, for a few seconds until
    // a window of it shows. Without a display nothing is done. Once a test cleared the record,
    // every request is recorded (the program itself records none).
    static void activateApplication(const RunningApplication &application);
    // The desktop IDs activated since the last clear, oldest first (tests).
    static std::vector<std::string> activatedApplicationsForTesting();
    static void clearActivatedApplicationsForTesting();
};

}  // namespace sys
