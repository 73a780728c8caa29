#pragma once
// "Configure system proxy automatically" of SOCKS proxies: while such a connection is connected
// the desktop's proxy settings (sys::DesktopProxySettings) name its listener as the SOCKS proxy.
// What the user had is saved in a file of the application's data folder before the first change
// and put back when the last such connection disconnects, at quit, and, after a program that
// ended without that, at the next launch. No administrator rights are needed on Linux. Main thread.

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
    // Puts the user's settings back (quit, and at launch after an unexpected end); nothing when
    // nothing was changed.
    static void restoreUserSettings();

    // The SOCKS server a connection's listener is reached at: its bind address ("127.0.0.1" for
    // an empty one or "*"), and its port.
    static std::pair<std::string, int> proxyEndpoint(const QMSConnection &connection);
    // The file that holds the saved settings and the connections that changed them.
    static std::string stateFilePath();
};
