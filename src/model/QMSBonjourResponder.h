#pragma once
// The responder that announces connections' Bonjour services: avahi-daemon, reached through its
// client library. Installed once at launch; its state is logged when it changes (one line when
// avahi-daemon is missing, not one per connect), and publications made while it is missing are
// announced once it starts.

class QMSBonjourResponder {
public:
    QMSBonjourResponder() = delete;

    // Makes the responder's client the backend of every connection's Bonjour service. False
    // (logged) when its client cannot be started at all.
    static bool install();
    // Withdraws every publication and ends the client (at quit).
    static void uninstall();
};
