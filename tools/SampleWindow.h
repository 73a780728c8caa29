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

// A second sample with the editing controls: a text view with styled paragraphs (indents,
// spacing, a tab stop, colours) and a selection, an attributed label, a number field with its
// stepper, a combo box, colour wells and the catalogue's drawn template images.
SampleWindow makeControlsSampleWindow(const appkit::Appearance &appearance = appkit::Appearance::aqua());

}  // namespace sample
