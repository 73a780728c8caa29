/*
 * Adapts the system layer's portal client to the toolkit's file chooser interface, copying each
 * request into the client's own type and translating its result back before handing it to the
 * toolkit's callback.
 */
#include "shell/QMSPortalFileChooser.h"

#include <memory>

#include "platform/appkit/SavePanel.h"
#include "platform/system/PortalFileChooser.h"

namespace {

class PortalFileChooser : public appkit::FileChooser {
public:
    void choose(const appkit::FileChooserRequest &request, std::function<void(appkit::FileChooserResult)> done) override {
        sys::PortalFileChooser::Request r;
        r.save = request.save;
        r.title = request.title;
        r.acceptLabel = request.acceptLabel;
        r.currentFolder = request.currentFolder;
        r.currentName = request.currentName;
        r.multiple = request.multiple;
        r.directories = request.directories;
        for (auto &f : request.filters) r.filters.push_back({f.name, f.patterns});
        // The callback owns done and captures neither this nor the request, so it does not depend
        // on the request still existing when the result arrives.
        portal_.choose(r, [done = std::move(done)](sys::PortalFileChooser::Result result) {
            appkit::FileChooserResult out;
            using In = sys::PortalFileChooser::Result::Outcome;
            using Out = appkit::FileChooserResult::Outcome;
            // Whatever is neither Chosen nor Cancelled becomes Unavailable, with the client's
            // reason passed along.
            out.outcome = result.outcome == In::Chosen ? Out::Chosen : result.outcome == In::Cancelled ? Out::Cancelled : Out::Unavailable;
            out.paths = std::move(result.paths);
            out.reason = std::move(result.reason);
            done(std::move(out));
        });
    }

private:
    sys::PortalFileChooser portal_;
};

}  // namespace

void QMSInstallPortalFileChooser() { appkit::installFileChooser(std::make_shared<PortalFileChooser>()); }
