#pragma once
// The geometry of the standard controls, shared by their intrinsic sizes (layout) and the
// renderer, so a control is drawn in the space layout gave it.

namespace appkit::ControlMetrics {

// Push buttons: bezel height and the room on each side of the title.
inline constexpr double PushButtonHeight = 22, PushButtonPadding = 14, PushButtonMinWidth = 60;
// Check boxes and radio buttons: the box, the gap to the title, and the control's height.
inline constexpr double CheckBoxSize = 14, CheckBoxGap = 6, CheckBoxHeight = 18;
// Labels: room on each side of the text.
inline constexpr double LabelPadding = 2;
// Bezeled text fields: text inset from the bezel horizontally and vertically.
inline constexpr double FieldInsetX = 4, FieldInsetY = 3;
// Pop-up buttons: the arrows' room at the trailing end.
inline constexpr double PopUpArrowWidth = 20;
// Sliders and bar progress indicators: thickness.
inline constexpr double SliderHeight = 21, ProgressBarHeight = 20, SpinnerSize = 32;
// Table headers.
inline constexpr double TableHeaderHeight = 24;

}  // namespace appkit::ControlMetrics
