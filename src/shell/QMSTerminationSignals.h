#pragma once
// Stop and log-out on Linux: SIGTERM, SIGINT and SIGHUP are read on a signal source on the main
// queue and each becomes a termination request of the application (no confirmation, the full
// termination sequence). A signal while a modal run or a tracked menu is open cancels that first.
// A signal during a pending termination is a second request, which the termination answers.

#include <memory>

class QMSTerminationSignals {
public:
    // Installs handlers for the three signals that only write the signal's number to a pipe,
    // which the main queue reads. Nothing happens when already installed. Returns false when the
    // pipe could not be made (the signals then keep their default action).
    static bool install();
    // Restores the previous handlers and stops reading (tests).
    static void uninstall();
    // How many signals were turned into termination requests.
    static int requestCount();
};
