/*
 * Keeps the values of these controls inside their ranges and turns user input into actions. The
 * setters clamp, and for a slider may snap to a tick mark, before storing. The user methods first
 * check that the control is enabled, then go through the same setter and send the action last, so
 * a handler reads the corrected value. Their bool result tells whether the input was accepted, not
 * whether the value changed. The progress indicator reports its changes through propertyDidChange
 * instead.
 */
#include "platform/appkit/ValueControls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/appkit/AnimationClock.h"

namespace appkit {

namespace {
std::string number(double d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", d);
    return buf;
}
}  // namespace

// ---- Stepper

void Stepper::setObjectValue(const foundation::Value &value) {
    double v = value.doubleValue();
    // std::clamp needs a low bound that is not above the high one, so an inverted range leaves the
    // number as it is.
    if (maxValue() >= minValue()) v = std::clamp(v, minValue(), maxValue());
    Control::setObjectValue(foundation::Value(v));
}

bool Stepper::step(int direction) {
    if (!isEnabled() || isHiddenOrHasHiddenAncestor()) return false;
    double v = doubleValue() + direction * increment();
    // Wrapping lands on the opposite end and drops the excess: in the default range 0 to 59, 58
    // stepped up by 5 gives 63 and becomes 0.
    if (v > maxValue()) v = valueWraps() ? minValue() : maxValue();
    if (v < minValue()) v = valueWraps() ? maxValue() : minValue();
    setObjectValue(foundation::Value(v));
    sendAction();
    return true;
}

std::string Stepper::dumpAttributes() const {
    return "value=" + number(doubleValue()) + " range=" + number(minValue()) + "..." + number(maxValue());
}

// ---- Slider

std::shared_ptr<Slider> Slider::make(double value, double minValue, double maxValue, Action action) {
    auto s = std::make_shared<Slider>();
    // The range goes in first, because the value is clamped on the way in: 50 set against the
    // default 0 to 1 would be cut to 1.
    s->setMinValue(minValue);
    s->setMaxValue(maxValue);
    s->setDoubleValue(value);
    s->setAction(std::move(action));
    return s;
}

double Slider::tickMarkValueAtIndex(long index) const {
    long n = numberOfTickMarks();
    if (n <= 1) return minValue();
    index = std::clamp(index, 0L, n - 1);
    return minValue() + (maxValue() - minValue()) * double(index) / double(n - 1);
}

double Slider::closestTickMarkValueToValue(double value) const {
    long n = numberOfTickMarks();
    if (n <= 0) return value;
    if (n == 1) return minValue();
    double step = (maxValue() - minValue()) / double(n - 1);
    if (step <= 0) return minValue();
    // With 5 marks over 0 to 1 the step is 0.25, so 0.6 gives 2.4, then mark 2, then 0.5.
    // tickMarkValueAtIndex holds the index within the marks.
    long index = std::lround((value - minValue()) / step);
    return tickMarkValueAtIndex(index);
}

void Slider::setObjectValue(const foundation::Value &value) {
    double v = value.doubleValue();
    if (maxValue() >= minValue()) v = std::clamp(v, minValue(), maxValue());
    if (allowsTickMarkValuesOnly()) v = closestTickMarkValueToValue(v);
    Control::setObjectValue(foundation::Value(v));
}

bool Slider::moveTo(double value) {
    if (!isEnabled() || isHiddenOrHasHiddenAncestor()) return false;
    setDoubleValue(value);
    sendAction();
    return true;
}

std::string Slider::dumpAttributes() const {
    return "value=" + number(doubleValue()) + " range=" + number(minValue()) + "..." + number(maxValue());
}

// ---- ProgressIndicator

void ProgressIndicator::setDoubleValue(double value) {
    if (maxValue() >= minValue()) value = std::clamp(value, minValue(), maxValue());
    value_ = value;
    propertyDidChange("doubleValue");
}

void ProgressIndicator::startAnimation() {
    if (animating_) return;
    animating_ = true;
    // Reached once per start, since a view already animating has returned above.
    noteViewAnimates(*this);
    propertyDidChange("animating");
}

void ProgressIndicator::stopAnimation() {
    if (!animating_) return;
    animating_ = false;
    propertyDidChange("animating");
}

std::string ProgressIndicator::dumpAttributes() const {
    std::string s = style() == ProgressIndicatorStyle::Spinning ? "spinning" : "bar";
    if (isIndeterminate())
        s += " indeterminate";
    else
        s += " value=" + number(value_);
    if (animating_) s += " animating";
    return s;
}

// ---- ImageView

std::shared_ptr<ImageView> ImageView::withImage(std::shared_ptr<Image> image) {
    auto v = std::make_shared<ImageView>();
    v->setImage(std::move(image));
    return v;
}

Size ImageView::intrinsicContentSize() const {
    // Negative means no size of its own; View::fittingSize falls back to the frame for such a
    // dimension.
    if (!image()) return {-1, -1};
    return image()->size();
}

std::string ImageView::dumpAttributes() const { return image() ? "image=" + image()->description() : "image=none"; }

// ---- ColorWell


bool ColorWell::chooseColor(const Color &color) {
    if (!isEnabled()) return false;
    setColor(color);
    sendAction();
    return true;
}

// ---- DatePicker

void DatePicker::setDateValue(foundation::Date date) {
    // The upper limit is applied last, so it wins should the two cross.
    if (minDate() && date < *minDate()) date = *minDate();
    if (maxDate() && date > *maxDate()) date = *maxDate();
    date_ = date;
    value_ = foundation::Value(date_);
    propertyDidChange("dateValue");
}

void DatePicker::setObjectValue(const foundation::Value &value) {
    if (auto d = value.asDate()) setDateValue(*d);
}

bool DatePicker::chooseDate(foundation::Date date) {
    if (!isEnabled()) return false;
    setDateValue(date);
    sendAction();
    return true;
}

}  // namespace appkit
