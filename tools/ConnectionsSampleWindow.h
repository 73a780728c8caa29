#pragma once
// A sampler window of the connections pane's own views, for reviewers and the connections
// suite's golden snapshots: a list section (header, folder rows with tint and guide lines, a
// selected row, the thin scroller and the rounded border), the tag-group header, a host-editor
// row, two tunnel path diagrams, the console tab strip and the related-logs panel.

#include <memory>

#include "platform/appkit/Appearance.h"
#include "platform/appkit/Window.h"

namespace sample {

struct ConnectionsSampleWindow {
    std::shared_ptr<appkit::Window> window;
    // Data sources, delegates and records the views hold weakly.
    std::shared_ptr<void> keepAlive;
};

ConnectionsSampleWindow makeConnectionsSampleWindow(const appkit::Appearance &appearance = appkit::Appearance::aqua());

}  // namespace sample
