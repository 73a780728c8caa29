#pragma once
// The app lock in place of the shell's stand-in: its host wraps the application delegate, the
// status-menu controller and the main window.

#include <memory>

#include "shell/QMSAppDelegate.h"

// Sets the real lock on delegate (before set-up), adds the lock's images to the catalogue and the
// Security section to every General tab.
void QMSInstallAppLock(const std::shared_ptr<QMSAppDelegate> &delegate);
