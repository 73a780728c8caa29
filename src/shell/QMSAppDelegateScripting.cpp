// The application delegate's side of the scripting commands: the endpoint that receives them and
// what the commands may do to the application.
#include <memory>

#include "model/QMSLog.h"
#include "platform/appkit/Application.h"
#include "platform/system/ScriptCommandServer.h"
#include "shell/QMSAppDelegate.h"
#include "shell/QMSAppleScriptCommand.h"

namespace {

// Holds the delegate as a raw pointer and checks alive_ before each use of it: once the flag has
// expired, the controller lookup gives null and the window requests do nothing.
class QMSDelegateScriptingApplication : public QMSScriptingApplicationInterface {
public:
    QMSDelegateScriptingApplication(QMSAppDelegate *delegate, std::weak_ptr<bool> alive)
        : delegate_(delegate), alive_(std::move(alive)) {}

    // Null covers three cases: the delegate is gone, it has no controller yet, or its controller
    // lacks the scripting interface. Commands treat all three alike and keep asking until their
    // time limit.
    std::shared_ptr<QMSScriptingControllerInterface> scriptingController() const override {
        if (!alive_.lock()) return nullptr;
        // Only a controller that offers the scripting operations can run commands.
        return std::dynamic_pointer_cast<QMSScriptingControllerInterface>(delegate_->controller());
    }
    void showPrefsWindow() override {
        if (alive_.lock()) delegate_->showPrefsWindow();
    }
    // Hiding and terminating go to the shared application object and not to the delegate, so they
    // need no check of alive_.
    void hideApplication() override { appkit::Application::shared().hide(); }
    void terminateApplication() override { appkit::Application::shared().terminate(); }
    void prepareForSilentStartup() override {
        if (alive_.lock()) delegate_->prepareForSilentStartup();
    }

private:
    QMSAppDelegate *delegate_;
    std::weak_ptr<bool> alive_;
};

}  // namespace

void QMSAppDelegate::startScriptingEndpoint() {
    // The member is set only at the end, after start() succeeded. A repeated call therefore keeps
    // the running endpoint, while a call after a failure tries again from the beginning.
    if (scriptingEndpoint_) return;
    auto definition = sys::ScriptingDefinition::loadDefault();
    if (!definition) {
        QMS_LOG_ERROR("Tallowgate event=scripting_unavailable error=\"%@\"", definition.error().localizedDescription());
        return;
    }
    auto application = std::make_shared<QMSDelegateScriptingApplication>(this, alive_);
    auto endpoint = std::make_shared<sys::ScriptCommandServer>(*definition, QMSScriptCommandHandler(application));
    if (auto started = endpoint->start(); !started) {
        QMS_LOG_ERROR("Tallowgate event=scripting_unavailable error=\"%@\"", started.error().localizedDescription());
        return;
    }
    scriptingEndpoint_ = std::move(endpoint);
}
