#pragma once
// Layout constraints as stored objects. They are kept and found here; solving them is the job
// of the layout engine, which reads them from the views.

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Object.h"

namespace appkit {

class View;

enum class LayoutAttribute { NotAnAttribute, Left, Right, Top, Bottom, Leading, Trailing, Width, Height, CenterX, CenterY, FirstBaseline, LastBaseline };
enum class LayoutRelation { LessThanOrEqual, Equal, GreaterThanOrEqual };

namespace LayoutPriority {
inline constexpr float Required = 1000, DefaultHigh = 750, DragThatCanResizeWindow = 510, WindowSizeStayPut = 500,
                       DragThatCannotResizeWindow = 490, DefaultLow = 250, FittingSizeCompression = 50;
}

enum class LayoutOrientation { Horizontal, Vertical };

const char *toString(LayoutAttribute attribute);

class LayoutConstraint : public Object {
public:
    LayoutConstraint(std::shared_ptr<View> firstItem, LayoutAttribute firstAttribute, LayoutRelation relation,
                     std::shared_ptr<View> secondItem, LayoutAttribute secondAttribute, double multiplier, double constant);
    static std::shared_ptr<LayoutConstraint> make(std::shared_ptr<View> firstItem, LayoutAttribute firstAttribute,
                                                  LayoutRelation relation, std::shared_ptr<View> secondItem,
                                                  LayoutAttribute secondAttribute, double multiplier = 1, double constant = 0);
    // Activates (installs on the nearest common ancestor of the items) or deactivates each.
    static void activate(const std::vector<std::shared_ptr<LayoutConstraint>> &constraints);
    static void deactivate(const std::vector<std::shared_ptr<LayoutConstraint>> &constraints);

    std::shared_ptr<View> firstItem() const { return first_.lock(); }
    std::shared_ptr<View> secondItem() const { return second_.lock(); }
    LayoutAttribute firstAttribute() const { return firstAttr_; }
    LayoutAttribute secondAttribute() const { return secondAttr_; }
    LayoutRelation relation() const { return relation_; }
    double multiplier() const { return multiplier_; }
    APPKIT_PROPERTY(double, constant, setConstant, 0)
    APPKIT_PROPERTY(float, priority, setPriority, LayoutPriority::Required)
    APPKIT_PROPERTY(std::string, identifier, setIdentifier)
    APPKIT_PROPERTY(bool, shouldBeArchived, setShouldBeArchived, false)
public:
    bool isActive() const { return active_; }
    void setActive(bool active);
    // The view the constraint is installed on while active.
    std::shared_ptr<View> installedOn() const { return owner_.lock(); }
    // "first.attr = second.attr * m + c @p" for dumps.
    std::string description() const;

private:
    friend class View;
    std::weak_ptr<View> first_, second_, owner_;
    LayoutAttribute firstAttr_, secondAttr_;
    LayoutRelation relation_;
    double multiplier_;
    bool active_ = false;
};

// One attribute of one view, from which constraints are made.
class LayoutAnchor {
public:
    LayoutAnchor(std::weak_ptr<View> item, LayoutAttribute attribute) : item_(std::move(item)), attr_(attribute) {}
    std::shared_ptr<View> item() const { return item_.lock(); }
    LayoutAttribute attribute() const { return attr_; }

    std::shared_ptr<LayoutConstraint> constraintEqualTo(const LayoutAnchor &other, double constant = 0) const;
    std::shared_ptr<LayoutConstraint> constraintGreaterThanOrEqualTo(const LayoutAnchor &other, double constant = 0) const;
    std::shared_ptr<LayoutConstraint> constraintLessThanOrEqualTo(const LayoutAnchor &other, double constant = 0) const;
    // Dimension anchors: a multiple of another dimension plus a constant.
    std::shared_ptr<LayoutConstraint> constraintEqualTo(const LayoutAnchor &other, double multiplier, double constant) const;
    // Dimension anchors: a fixed size.
    std::shared_ptr<LayoutConstraint> constraintEqualToConstant(double constant) const;
    std::shared_ptr<LayoutConstraint> constraintGreaterThanOrEqualToConstant(double constant) const;
    std::shared_ptr<LayoutConstraint> constraintLessThanOrEqualToConstant(double constant) const;

private:
    std::shared_ptr<LayoutConstraint> make(LayoutRelation r, const LayoutAnchor *other, double m, double c) const;
    std::weak_ptr<View> item_;
    LayoutAttribute attr_;
};

}  // namespace appkit
