#pragma once
// A sample window with the toolkit's main controls, laid out with constraints and stack views:
// a form (labels, text fields, a pop-up, check boxes, radio buttons), a table in a scroll view
// with headers and a selected row, a slider, a progress bar, a segmented control, images with
// and without tint, a custom-drawn view and a row of buttons. Shared by appkit-sample and the
// toolkit's golden snapshot test.

#include <memory>

#include "platform/appkit/Appearance.h"
#include "platform/appkit/Window.h"

namespace sample {

struct SampleWindow {
    std::shared_ptr<appkit::Window> window;
    // The table's data source and delegate (the table holds them weakly).
    std::shared_ptr<void> keepAlive;
};

// Builds the sample window in appearance.
SampleWindow makeSampleWindow(const appkit::Appearance &appearance = appkit::Appearance::aqua());

}  // namespace sample
