#pragma once
// A section of the General tab that another library builds (backup, command-line tool, updates,
// security, management server). The General pane makes its own Appearance and Behavior sections
// and calls each section at the same steps: when its interface wakes, when it builds and places
// its controls, when texts are re-applied, and for the operations that belong to one section.
// Every hook is optional. Main thread only.

#include <functional>
#include <string>

#include "platform/appkit/View.h"

class QMSGeneralPaneSection {
public:
    virtual ~QMSGeneralPaneSection() = default;
    // The pane's interface was loaded (before its view is built).
    virtual void awakeFromNib() {}
    // Makes the section's controls in pane (the General tab's view).
    virtual void buildInPane(appkit::View &pane) {}
    // Places the controls; rows are measured down from the pane's top edge.
    virtual void layoutInPane(appkit::View &pane) {}
    // Re-applies every text and the state of every control from the settings.
    virtual void refreshLocalizedContent() {}
    virtual void viewDidAppear() {}
    // The security section's state of its controls.
    virtual void refreshSecurityControls() {}
    // Asks for the user's identity (reason says why) before a change another section makes to
    // what the app lock protects; completion gets the answer. False when the section does not do
    // that (completion is then never called).
    virtual bool authorizeProtectedAction(const std::string &reason, std::function<void(bool authorized)> &completion) { return false; }
    // Starts setting up a master password; false when the section does not do that.
    virtual bool beginMasterPasswordSetup() { return false; }
    // True when sender is one of the section's boxes and was handled.
    virtual bool checkAction(appkit::Object &sender) { return false; }
    // A scheduled update waits: true when the section started presenting it.
    virtual bool presentPendingUpdateFromStatusMenu() { return false; }
    // Brings the management client in line with the settings; false when the section does not do that.
    virtual bool synchronizeConnectionManagerWithConfig() { return false; }
};
