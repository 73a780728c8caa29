#pragma once
// A script-message handler that forwards every message to a target it holds weakly. A web view's
// content controller owns its handlers: registering the target itself would keep it alive as
// long as the web view, which the target owns. Nothing happens once the target is gone.

#include <memory>

#include "platform/appkit/Object.h"
#include "platform/appkit/WebView.h"

class QMSWeakScriptMessageHandler : public appkit::Object, public appkit::ScriptMessageHandler {
public:
    explicit QMSWeakScriptMessageHandler(std::weak_ptr<appkit::ScriptMessageHandler> target = {}) : target_(std::move(target)) {}

    std::shared_ptr<appkit::ScriptMessageHandler> target() const { return target_.lock(); }
    void setTarget(std::weak_ptr<appkit::ScriptMessageHandler> target) { target_ = std::move(target); }

    // Hands message unchanged to the target's handler.
    void didReceiveScriptMessage(appkit::UserContentController &controller, const appkit::ScriptMessage &message) override {
        if (auto target = target_.lock()) target->didReceiveScriptMessage(controller, message);
    }

private:
    std::weak_ptr<appkit::ScriptMessageHandler> target_;
};
