#pragma once
// Controls that hold one value: stepper, slider, colour well, date picker and image view, and
// the progress indicator (a view). Values set in code are kept within the control's range and
// send nothing; the user methods (increment, moveTo, chooseColor, chooseDate) send the action.

#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/Button.h"
#include "platform/appkit/Control.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/RunLoop.h"

namespace appkit {

class Stepper : public Control {
public:
    using Control::Control;
    static std::shared_ptr<Stepper> make(Rect frame = {}) { return std::make_shared<Stepper>(frame); }
    APPKIT_PROPERTY(double, minValue, setMinValue, 0)
    APPKIT_PROPERTY(double, maxValue, setMaxValue, 59)
    APPKIT_PROPERTY(double, increment, setIncrement, 1)
    // Stepping past one end continues at the other.
    APPKIT_PROPERTY(bool, valueWraps, setValueWraps, true)
    APPKIT_PROPERTY(bool, autorepeat, setAutorepeat, true)
public:
    // Stores the number kept within min and max.
    void setObjectValue(const foundation::Value &value) override;
    // A click on the up (down) arrow: steps by increment (wrapping or stopping at the end) and
    // sends the action. Nothing when disabled.
    bool stepUp() { return step(+1); }
    bool stepDown() { return step(-1); }
    std::string dumpAttributes() const override;
    // The bezel of the control size: 19 by 27 regular, 15 by 22 small, 13 by 15 mini.
    Size intrinsicContentSize() const override;

    // Drawn as two arrows, the upper half up; a press steps once, and held (with autorepeat) it
    // keeps stepping until the button goes up. Up and down arrow keys step when it has focus.
    bool isFlipped() const override { return true; }
    void drawRect(const Rect &dirtyRect) override;
    void mouseDown(const Event &event) override;
    void mouseUp(const Event &event) override;
    void keyDown(const Event &event) override;
    bool acceptsFirstResponder() const override { return isEnabled(); }
    // The arrow being held: +1 up, -1 down, 0 none.
    int pressedArrow() const { return pressed_; }
    // Seconds before a held arrow repeats, and between repeats.
    static constexpr double kRepeatDelay = 0.4, kRepeatInterval = 0.08;

private:
    bool step(int direction);
    int pressed_ = 0;
    std::shared_ptr<foundation::Timer> repeat_;
};

enum class TickMarkPosition { Below, Above, Leading = Above, Trailing = Below };
enum class SliderType { Linear, Circular };

class Slider : public Control {
public:
    using Control::Control;
    static std::shared_ptr<Slider> make(double value, double minValue, double maxValue, Action action = {});
    APPKIT_PROPERTY(double, minValue, setMinValue, 0)
    APPKIT_PROPERTY(double, maxValue, setMaxValue, 1)
    APPKIT_PROPERTY(double, altIncrementValue, setAltIncrementValue, 0)
    APPKIT_PROPERTY(long, numberOfTickMarks, setNumberOfTickMarks, 0)
    APPKIT_PROPERTY(TickMarkPosition, tickMarkPosition, setTickMarkPosition, TickMarkPosition::Below)
    APPKIT_PROPERTY(bool, allowsTickMarkValuesOnly, setAllowsTickMarkValuesOnly, false)
    APPKIT_PROPERTY(SliderType, sliderType, setSliderType, SliderType::Linear)
    APPKIT_PROPERTY_EX(bool, vertical_, isVertical, setVertical, "vertical", false)
    APPKIT_PROPERTY(std::optional<Color>, trackFillColor, setTrackFillColor)
public:
    // Stores the number kept within min and max (snapped to a tick mark when only those are allowed).
    void setObjectValue(const foundation::Value &value) override;
    // The value of tick mark index (evenly spread from min to max).
    double tickMarkValueAtIndex(long index) const;
    double closestTickMarkValueToValue(double value) const;
    // The user drags the knob to value: stored as above, then the action is sent.
    bool moveTo(double value);
    std::string dumpAttributes() const override;
    // A slider's thickness across its track (no length of its own).
    Size intrinsicContentSize() const override;
};

enum class ProgressIndicatorStyle { Bar, Spinning };

// A view, not a control: it has no action.
class ProgressIndicator : public View {
public:
    using View::View;
    static std::shared_ptr<ProgressIndicator> make(Rect frame = {}) { return std::make_shared<ProgressIndicator>(frame); }
    APPKIT_PROPERTY(ProgressIndicatorStyle, style, setStyle, ProgressIndicatorStyle::Bar)
    APPKIT_PROPERTY_EX(bool, indeterminate_, isIndeterminate, setIndeterminate, "indeterminate", true)
    APPKIT_PROPERTY(double, minValue, setMinValue, 0)
    APPKIT_PROPERTY(double, maxValue, setMaxValue, 100)
    APPKIT_PROPERTY_EX(bool, displayedWhenStopped_, isDisplayedWhenStopped, setDisplayedWhenStopped, "displayedWhenStopped", true)
    APPKIT_PROPERTY(bool, usesThreadedAnimation, setUsesThreadedAnimation, true)
    APPKIT_PROPERTY(ControlSize, controlSize, setControlSize, ControlSize::Regular)
public:
    double doubleValue() const { return value_; }
    // Stores value kept within min and max.
    void setDoubleValue(double value);
    void incrementBy(double delta) { setDoubleValue(value_ + delta); }
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return animating_; }
    // Whether it would be drawn: not hidden, and animating or shown when stopped.
    bool isDisplayed() const { return !isHiddenOrHasHiddenAncestor() && (animating_ || isDisplayedWhenStopped()); }
    std::string dumpAttributes() const override;
    // A bar's thickness, or a spinner's square.
    Size intrinsicContentSize() const override;

private:
    double value_ = 0;
    bool animating_ = false;
};

enum class ImageAlignment { Center, Top, TopLeft, TopRight, Left, Bottom, BottomLeft, BottomRight, Right };
enum class ImageFrameStyle { None, Photo, GrayBezel, Groove, Button };

class ImageView : public Control {
public:
    using Control::Control;
    static std::shared_ptr<ImageView> withImage(std::shared_ptr<Image> image);
    APPKIT_PROPERTY(std::shared_ptr<Image>, image, setImage)
    APPKIT_PROPERTY(ImageScaling, imageScaling, setImageScaling, ImageScaling::ProportionallyDown)
    APPKIT_PROPERTY(ImageAlignment, imageAlignment, setImageAlignment, ImageAlignment::Center)
    APPKIT_PROPERTY(ImageFrameStyle, imageFrameStyle, setImageFrameStyle, ImageFrameStyle::None)
    APPKIT_PROPERTY(std::optional<Color>, contentTintColor, setContentTintColor)
    APPKIT_PROPERTY_EX(bool, editable_, isEditable, setEditable, "editable", false)
    APPKIT_PROPERTY(bool, animates, setAnimates, true)
public:
    // The image's size (none without an image).
    Size intrinsicContentSize() const override;
    bool acceptsFirstResponder() const override { return false; }
    std::string dumpAttributes() const override;
};

enum class ColorWellStyle { Default, Minimal, Expanded };

class ColorWell : public Control {
public:
    using Control::Control;
    static std::shared_ptr<ColorWell> make(Rect frame = {}) { return std::make_shared<ColorWell>(frame); }
    APPKIT_PROPERTY(Color, color, setColor, Color::whiteColor())
    APPKIT_PROPERTY(ColorWellStyle, colorWellStyle, setColorWellStyle, ColorWellStyle::Default)
public:
    bool isActive() const { return active_; }
    // Opens the shared colour panel for this well (other wells let go of it), or lets go.
    void activate(bool exclusive = true);
    void deactivate();
    // The user picks color in the colour panel: stored, then the action is sent.
    bool chooseColor(const Color &color);
    // Drawn as a swatch of its colour in a bezel; a click opens the colour panel.
    void drawRect(const Rect &dirtyRect) override;
    void mouseDown(const Event &event) override;

private:
    bool active_ = false;
};

// Bits of DatePicker::datePickerElements.
namespace DatePickerElement {
inline constexpr unsigned HourMinute = 0x000c, HourMinuteSecond = 0x000e, TimeZone = 0x0010, YearMonth = 0x00c0,
                          YearMonthDay = 0x00e0, Era = 0x0100;
}
enum class DatePickerStyle { TextFieldAndStepper, ClockAndCalendar, TextField };
enum class DatePickerMode { Single, Range };

class DatePicker : public Control {
public:
    using Control::Control;
    static std::shared_ptr<DatePicker> make(Rect frame = {}) { return std::make_shared<DatePicker>(frame); }
    APPKIT_PROPERTY(unsigned, datePickerElements, setDatePickerElements, DatePickerElement::YearMonthDay | DatePickerElement::HourMinuteSecond)
    APPKIT_PROPERTY(DatePickerStyle, datePickerStyle, setDatePickerStyle, DatePickerStyle::TextFieldAndStepper)
    APPKIT_PROPERTY(DatePickerMode, datePickerMode, setDatePickerMode, DatePickerMode::Single)
    APPKIT_PROPERTY(std::optional<foundation::Date>, minDate, setMinDate)
    APPKIT_PROPERTY(std::optional<foundation::Date>, maxDate, setMaxDate)
    // Seconds of the selected range (range mode).
    APPKIT_PROPERTY(double, timeInterval, setTimeInterval, 0)
    APPKIT_PROPERTY(std::string, timeZone, setTimeZone)
public:
    foundation::Date dateValue() const { return date_; }
    // Stores date kept within min and max.
    void setDateValue(foundation::Date date);
    foundation::Value objectValue() const override { return foundation::Value(date_); }
    void setObjectValue(const foundation::Value &value) override;
    // The user picks date: stored as above, then the action is sent.
    bool chooseDate(foundation::Date date);

private:
    foundation::Date date_ = foundation::Date::now();
};

}  // namespace appkit
