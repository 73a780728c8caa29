/*
 * Implements a row of segments with per-segment properties, selection, and mouse and keyboard
 * handling. Mouse and keyboard both end in clickSegment, which applies the tracking mode through
 * setSelected and then sends the action; the setters change state without sending it. Each segment
 * carries its own selected flag, and selected_ names one selected segment or is -1, so code that
 * changes the flags must keep the two in step. Setters ignore an index out of range, and getters
 * answer it with an empty or zero value.
 */
#include "platform/appkit/SegmentedControl.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/Menu.h"
#include "platform/appkit/TextMetrics.h"

namespace appkit {

std::shared_ptr<SegmentedControl> SegmentedControl::withLabels(const std::vector<std::string> &labels, SegmentSwitchTracking mode, Action action) {
    auto s = make();
    // The count comes first, since setLabel ignores segments that do not exist yet.
    s->setSegmentCount(int(labels.size()));
    for (size_t i = 0; i < labels.size(); ++i) s->setLabel(labels[i], int(i));
    s->setTrackingMode(mode);
    s->setAction(std::move(action));
    return s;
}

void SegmentedControl::setSegmentCount(int count) {
    segments_.resize(size_t(std::max(0, count)));
    // The segment selected_ named is gone, so the last one still selected takes its place: with 0,
    // 1 and 3 selected, shrinking to three segments gives 1.
    if (selected_ >= int(segments_.size())) {
        selected_ = -1;
        for (int i = 0; i < int(segments_.size()); ++i)
            if (segments_[size_t(i)].selected) selected_ = i;
    }
    propertyDidChange("segmentCount");
}

std::string SegmentedControl::labelForSegment(int s) const { return valid(s) ? segments_[size_t(s)].label : std::string(); }
void SegmentedControl::setLabel(const std::string &label, int s) {
    if (!valid(s)) return;
    segments_[size_t(s)].label = label;
    propertyDidChange("label");
}
std::shared_ptr<Image> SegmentedControl::imageForSegment(int s) const { return valid(s) ? segments_[size_t(s)].image : nullptr; }
void SegmentedControl::setImage(std::shared_ptr<Image> image, int s) {
    if (!valid(s)) return;
    segments_[size_t(s)].image = std::move(image);
    propertyDidChange("image");
}
double SegmentedControl::widthForSegment(int s) const { return valid(s) ? segments_[size_t(s)].width : 0; }

// Returns n + 1 edges, from 0 to the right end. Segments share the width equally if every label
// fits its share or if the labels together need more than the width; otherwise each gets what it
// needs plus an equal part of the rest. For a width of 300 and needs of 60, 60 and 150, the share
// is 100 and the spare 10, which gives 0, 70, 140, 300. Widths stored by setWidth play no part.
std::vector<double> SegmentedControl::segmentOffsets(double width, double inset) const {
    const size_t n = segments_.size();
    std::vector<double> offsets(n + 1, 0);
    if (n == 0) return offsets;
    const double share = width / double(n);
    std::vector<double> needed(n);
    double total = 0;
    bool allFit = true;
    for (size_t i = 0; i < n; ++i) {
        needed[i] = std::ceil(TextMetrics::shared().lineWidth(segments_[i].label, font())) + 2 * inset;
        total += needed[i];
        allFit = allFit && needed[i] <= share;
    }
    const double spare = (width - total) / double(n);
    for (size_t i = 0; i < n; ++i)
        offsets[i + 1] = offsets[i] + (allFit || spare < 0 ? share : needed[i] + spare);
    return offsets;
}
void SegmentedControl::setWidth(double width, int s) {
    if (!valid(s)) return;
    segments_[size_t(s)].width = width;
    propertyDidChange("width");
}
bool SegmentedControl::isEnabledForSegment(int s) const { return valid(s) && segments_[size_t(s)].enabled; }
void SegmentedControl::setEnabled(bool enabled, int s) {
    if (!valid(s)) return;
    segments_[size_t(s)].enabled = enabled;
    propertyDidChange("enabledForSegment");
}
std::string SegmentedControl::toolTipForSegment(int s) const { return valid(s) ? segments_[size_t(s)].toolTip : std::string(); }
void SegmentedControl::setToolTip(const std::string &toolTip, int s) {
    if (!valid(s)) return;
    segments_[size_t(s)].toolTip = toolTip;
    propertyDidChange("toolTipForSegment");
}
long SegmentedControl::tagForSegment(int s) const { return valid(s) ? segments_[size_t(s)].tag : 0; }
void SegmentedControl::setTag(long tag, int s) {
    if (!valid(s)) return;
    segments_[size_t(s)].tag = tag;
    propertyDidChange("tagForSegment");
}
std::shared_ptr<Menu> SegmentedControl::menuForSegment(int s) const { return valid(s) ? segments_[size_t(s)].menu : nullptr; }
void SegmentedControl::setMenu(std::shared_ptr<Menu> menu, int s) {
    if (!valid(s)) return;
    segments_[size_t(s)].menu = std::move(menu);
    propertyDidChange("menuForSegment");
}

bool SegmentedControl::isSelectedForSegment(int s) const { return valid(s) && segments_[size_t(s)].selected; }

void SegmentedControl::setSelectedSegment(int segment) {
    if (segment == -1) {
        for (auto &s : segments_) s.selected = false;
        selected_ = -1;
        propertyDidChange("selectedSegment");
        return;
    }
    setSelected(true, segment);
}

void SegmentedControl::setSelected(bool selected, int segment) {
    if (!valid(segment)) return;
    // Outside SelectAny at most one segment is selected, so the others are cleared first; this
    // includes the momentary modes.
    if (selected && trackingMode() != SegmentSwitchTracking::SelectAny)
        for (auto &s : segments_) s.selected = false;
    segments_[size_t(segment)].selected = selected;
    if (selected) {
        selected_ = segment;
    } else if (selected_ == segment) {
        // In SelectAny others may still be selected, and the one with the highest index becomes
        // selected_.
        selected_ = -1;
        for (int i = int(segments_.size()) - 1; i >= 0; --i)
            if (segments_[size_t(i)].selected) {
                selected_ = i;
                break;
            }
    }
    propertyDidChange("selectedSegment");
}

// Takes the first segment with the tag and sends no action.
bool SegmentedControl::selectSegmentWithTag(long tag) {
    for (int i = 0; i < int(segments_.size()); ++i)
        if (segments_[size_t(i)].tag == tag) {
            setSelected(true, i);
            return true;
        }
    return false;
}

bool SegmentedControl::clickSegment(int segment) {
    if (!isEnabled() || isHiddenOrHasHiddenAncestor() || !isEnabledForSegment(segment)) return false;
    // The action may release the last outside reference to the control, which the momentary modes
    // still use afterwards.
    auto keep = sharedAs<SegmentedControl>();
    switch (trackingMode()) {
    case SegmentSwitchTracking::SelectOne: setSelected(true, segment); break;
    case SegmentSwitchTracking::SelectAny: setSelected(!isSelectedForSegment(segment), segment); break;
    case SegmentSwitchTracking::Momentary:
    case SegmentSwitchTracking::MomentaryAccelerator:
        // The segment stays selected while the action runs, so the action can read which one was
        // clicked, and is cleared afterwards.
        setSelected(true, segment);
        sendAction();
        setSelected(false, segment);
        return true;
    }
    sendAction();
    return true;
}

int SegmentedControl::segmentAtPoint(Point point) const {
    const Rect b = bounds();
    if (segments_.empty() || b.width() <= 0 || !b.contains(point)) return -1;
    const auto offsets = segmentOffsets(b.width(), kSegmentLabelInset);
    // A point on an edge belongs to the segment to its right: with edges 0, 70, 140, 300, x = 140
    // is segment 2. The return after the loop catches a point that rounding leaves just beyond the
    // last edge.
    for (size_t i = 0; i + 1 < offsets.size(); ++i)
        if (point.x - b.minX() < offsets[i + 1]) return int(i);
    return int(segments_.size()) - 1;
}

void SegmentedControl::mouseDown(const Event &e) {
    const int segment = segmentAtPoint(convertPointFrom(e.locationInWindow, nullptr));
    if (segment < 0) return;
    setHighlighted(true);
    clickSegment(segment);
    setHighlighted(false);
}

// In SelectOne the keyboard follows the selection. The other modes keep a position of their own,
// which is checked again here because the segment count may have shrunk; without a usable one it
// starts at segment 0.
int SegmentedControl::keyboardSegment() const {
    if (trackingMode() == SegmentSwitchTracking::SelectOne && valid(selected_)) return selected_;
    if (valid(keyboardSegment_)) return keyboardSegment_;
    return segments_.empty() ? -1 : 0;
}

void SegmentedControl::keyDown(const Event &e) {
    const bool left = e.characters == Key::LeftArrow || e.keyCode == KeyCode::LeftArrow;
    const bool right = e.characters == Key::RightArrow || e.keyCode == KeyCode::RightArrow;
    const bool space = e.characters == " " || e.keyCode == KeyCode::Space;
    const unsigned chorded = Modifier::Command | Modifier::Option | Modifier::Control;
    // Shift is not among the chorded modifiers, so it does not stop the keys from working here.
    if (!isEnabled() || segments_.empty() || (e.modifiers() & chorded) || !(left || right || space)) return Control::keyDown(e);
    const int at = keyboardSegment();
    if (space) {
        clickSegment(at);
        return;
    }
    int next = at;
    // Moves at least one step and skips disabled segments: from 0 with 1 disabled, right lands on
    // 2. There is no wrapping; running off either end changes nothing.
    do next += left ? -1 : 1;
    while (valid(next) && !isEnabledForSegment(next));
    if (!valid(next)) return;
    keyboardSegment_ = next;
    // In SelectOne an arrow selects and sends the action at once; in the other modes it only moves
    // the position that space then clicks.
    if (trackingMode() == SegmentSwitchTracking::SelectOne) clickSegment(next);
    setNeedsDisplay();
}

// Two segments with the second selected, in a disabled control, give segments=["A","B"*] disabled.
std::string SegmentedControl::dumpAttributes() const {
    std::string s = "segments=[";
    for (size_t i = 0; i < segments_.size(); ++i) {
        if (i) s += ",";
        s += "\"" + segments_[i].label + "\"";
        if (segments_[i].selected) s += "*";
    }
    s += "]";
    if (!isEnabled()) s += " disabled";
    return s;
}

}  // namespace appkit
