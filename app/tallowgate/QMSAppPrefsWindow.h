#pragma once
// The main window of the application: the preferences window controller, handed the connection
// tree, the settings and the management client of the status-menu controller, with the pages
// other libraries build installed as its page factories.

#include <memory>

#include "shell/QMSAppDelegate.h"

// Installs the main window's page factories and the delegate's maker of the main window.
void QMSInstallPrefsWindow(const std::shared_ptr<QMSAppDelegate> &delegate);
