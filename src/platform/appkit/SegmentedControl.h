#pragma once
// Segmented controls: labelled or image segments with widths, per-segment enabling, tool tips,
// tags and menus, and the three tracking modes.

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Control.h"
#include "platform/appkit/Image.h"

namespace appkit {

class Menu;

enum class SegmentSwitchTracking { SelectOne, SelectAny, Momentary, MomentaryAccelerator };
enum class SegmentStyle { Automatic, Rounded, RoundRect, TexturedSquare, SmallSquare, Separated, TexturedRounded, Capsule };
enum class SegmentDistribution { Fit, Fill, FillEqually, FillProportionally };

class SegmentedControl : public Control {
public:
    using Control::Control;
    static std::shared_ptr<SegmentedControl> make(Rect frame = {}) { return std::make_shared<SegmentedControl>(frame); }
    // The room kept free on each side of a segment's label.
    static constexpr double kSegmentLabelInset = 4;
    // A control with one segment per label, tracking as given.
    static std::shared_ptr<SegmentedControl> withLabels(const std::vector<std::string> &labels, SegmentSwitchTracking mode, Action action = {});

    int segmentCount() const { return int(segments_.size()); }
    // Adds empty segments or drops the last ones.
    void setSegmentCount(int count);
    APPKIT_PROPERTY(SegmentSwitchTracking, trackingMode, setTrackingMode, SegmentSwitchTracking::SelectOne)
    APPKIT_PROPERTY(SegmentStyle, segmentStyle, setSegmentStyle, SegmentStyle::Automatic)
    APPKIT_PROPERTY(SegmentDistribution, segmentDistribution, setSegmentDistribution, SegmentDistribution::Fit)
public:
    // Per-segment properties; an index out of range is ignored (getters return empty values).
    std::string labelForSegment(int segment) const;
    void setLabel(const std::string &label, int segment);
    std::shared_ptr<Image> imageForSegment(int segment) const;
    void setImage(std::shared_ptr<Image> image, int segment);
    // 0: sized to fit.
    double widthForSegment(int segment) const;
    // Where each segment lies across width (from 0): equal shares while every label fits its
    // share (less inset on each side), else each label's width and an equal part of what is left.
    std::vector<double> segmentOffsets(double width, double inset) const;
    void setWidth(double width, int segment);
    bool isEnabledForSegment(int segment) const;
    void setEnabled(bool enabled, int segment);
    using Control::setEnabled;
    std::string toolTipForSegment(int segment) const;
    void setToolTip(const std::string &toolTip, int segment);
    using View::setToolTip;
    long tagForSegment(int segment) const;
    void setTag(long tag, int segment);
    using View::setTag;
    std::shared_ptr<Menu> menuForSegment(int segment) const;
    void setMenu(std::shared_ptr<Menu> menu, int segment);
    using View::setMenu;

    // --- Selection
    // The last segment selected (select-one: the selected one); -1 when none is.
    int selectedSegment() const { return selected_; }
    // Selects segment alone (select-one, momentary) or adds it (select-any); -1 deselects all.
    void setSelectedSegment(int segment);
    bool isSelectedForSegment(int segment) const;
    // The labels' baseline, as for a push button of the control's height.
    double firstBaselineOffsetFromTop() const override;
    // Every segment as wide as the widest label (or set width) with 12 points on each side.
    Size intrinsicContentSize() const override;
    // Selects or deselects one segment (select-one: selecting deselects the others).
    void setSelected(bool selected, int segment);
    // Selects the segment with tag; false when none has it.
    bool selectSegmentWithTag(long tag);
    // The value shown (the selected segment's index) as an integer.
    foundation::Value objectValue() const override { return foundation::Value(selected_); }

    // A user's click on segment: nothing for a disabled control or segment; select-one selects it,
    // select-any toggles it, momentary selects it while the action runs and deselects it after.
    // Sends the action. Returns whether it did.
    bool clickSegment(int segment);
    // The segment under point (view coordinates): the segments share the width equally, as they
    // are drawn; -1 outside the bounds or without segments.
    int segmentAtPoint(Point point) const;
    // A press clicks the segment under the pointer (clickSegment).
    void mouseDown(const Event &e) override;
    // With the keyboard: Left and Right move to the neighbouring enabled segment (select-one:
    // selecting it, as a click does), Space clicks the segment with the keyboard.
    void keyDown(const Event &e) override;
    // The segment the keyboard acts on: the selected one (select-one), else the last one moved to.
    int keyboardSegment() const;
    std::string dumpAttributes() const override;

private:
    struct Segment {
        std::string label, toolTip;
        std::shared_ptr<Image> image;
        std::shared_ptr<Menu> menu;
        double width = 0;
        long tag = 0;
        bool enabled = true, selected = false;
    };
    bool valid(int segment) const { return segment >= 0 && segment < int(segments_.size()); }
    std::vector<Segment> segments_;
    int selected_ = -1;
    int keyboardSegment_ = -1;
};

}  // namespace appkit
