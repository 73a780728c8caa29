#pragma once
// "Configure system proxy automatically" of SOCKS proxies: while such a connection is connected
// the desktop's proxy settings (sys::DesktopProxySettings) name its listener as the SOCKS proxy.
// What the user had is saved in a file of the application's data folder before the first change
// and put back when the last such connection disconnects, at quit, and, after a program that
// ended without that, at the next launch. No administrator rights are needed on Linux.
//
// Called on the main thread; the work itself runs in order on a queue of its own, since a desktop
// settings write can wait on the session bus for ever (dconf writes through it). The saved
// settings stay on disk until they were really put back. Each connection in the file names the
// instance that set it (pid and start time): a launch puts back only what instances that have
// ended left, never the proxy of another instance that still runs.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "model/QMSConnection.h"

class QMSSystemProxyConfigurator {
public:
    QMSSystemProxyConfigurator() = delete;

    // True when connection sets the desktop's proxy while connected (a SOCKS proxy with
    // "autoConfigProxy").
    static bool appliesTo(const QMSConnection &connection);
    // The connection is connected: its listener becomes the desktop's SOCKS proxy.
    static void connectionDidConnect(const QMSConnection &connection);
    // The connection is no longer connected: the proxy of another connected one takes its place,
    // or, when none is left, the user's own settings come back.
    static void connectionDidDisconnect(const QMSConnection &connection);
    // At launch: forgets the connections of instances that have ended and, when no running
    // instance has one left, puts the user's settings back. Does not wait.
    static void restoreAfterEndedInstances();
    // At quit: forgets this instance's connections and, when no other running instance has one,
    // puts the user's settings back; waits waitSeconds at most. False when that did not finish in
    // time or failed (the saved settings then stay for the next launch).
    static bool restoreUserSettings(double waitSeconds = kQuitWaitSeconds);
    // Waits until the work asked so far is done (waitSeconds at most); false on time-out.
    static bool waitUntilIdle(double waitSeconds);

    // The SOCKS server a connection's listener is reached at: its bind address ("127.0.0.1" for
    // an empty one or "*"), and its port.
    static std::pair<std::string, int> proxyEndpoint(const QMSConnection &connection);
    // The file that holds the saved settings and the connections that changed them.
    static std::string stateFilePath();

    // The instance a connection in the file belongs to.
    struct Instance {
        pid_t pid = 0;
        std::uint64_t started = 0;  // clock ticks after boot (/proc/PID/stat)
        bool operator==(const Instance &) const = default;
    };
    // This process (or the one tests set).
    static Instance currentInstance();
    // Tests: acts as instance (nullopt: this process).
    static void setCurrentInstanceForTesting(std::optional<Instance> instance);

    static constexpr double kQuitWaitSeconds = 3;
};
