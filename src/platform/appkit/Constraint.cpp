/*
 * Makes constraints between view attributes and installs them on, or removes them from, the view
 * that should hold them. The anchor methods all go through LayoutAnchor::make to
 * LayoutConstraint::make, which returns an inactive constraint; setActive then picks the owning
 * view and hands the constraint to it. Items and owner are held weakly, so the views must be kept
 * alive elsewhere and each use has to cope with one that has gone.
 */
#include "platform/appkit/Constraint.h"

#include <cstdio>

#include "platform/appkit/View.h"

namespace appkit {

const char *toString(LayoutAttribute a) {
    switch (a) {
    case LayoutAttribute::NotAnAttribute: return "none";
    case LayoutAttribute::Left: return "left";
    case LayoutAttribute::Right: return "right";
    case LayoutAttribute::Top: return "top";
    case LayoutAttribute::Bottom: return "bottom";
    case LayoutAttribute::Leading: return "leading";
    case LayoutAttribute::Trailing: return "trailing";
    case LayoutAttribute::Width: return "width";
    case LayoutAttribute::Height: return "height";
    case LayoutAttribute::CenterX: return "centerX";
    case LayoutAttribute::CenterY: return "centerY";
    case LayoutAttribute::FirstBaseline: return "firstBaseline";
    case LayoutAttribute::LastBaseline: return "lastBaseline";
    }
    // Reached only by a value outside the enumerators; leaving out a default case lets compilers
    // warn when a new one is not handled.
    return "?";
}

// Without a second item its attribute is dropped, so a constant constraint always reports
// NotAnAttribute there.
LayoutConstraint::LayoutConstraint(std::shared_ptr<View> firstItem, LayoutAttribute firstAttribute,
                                   LayoutRelation relation, std::shared_ptr<View> secondItem,
                                   LayoutAttribute secondAttribute, double multiplier, double constant)
    : constant_(constant), first_(firstItem), second_(secondItem), firstAttr_(firstAttribute),
      secondAttr_(secondItem ? secondAttribute : LayoutAttribute::NotAnAttribute), relation_(relation),
      multiplier_(multiplier) {}

std::shared_ptr<LayoutConstraint> LayoutConstraint::make(std::shared_ptr<View> firstItem, LayoutAttribute firstAttribute,
                                                         LayoutRelation relation, std::shared_ptr<View> secondItem,
                                                         LayoutAttribute secondAttribute, double multiplier, double constant) {
    return std::make_shared<LayoutConstraint>(std::move(firstItem), firstAttribute, relation, std::move(secondItem),
                                              secondAttribute, multiplier, constant);
}

// Null entries are skipped, and the rest are activated one at a time in list order.
void LayoutConstraint::activate(const std::vector<std::shared_ptr<LayoutConstraint>> &cs) {
    for (auto &c : cs)
        if (c) c->setActive(true);
}

void LayoutConstraint::deactivate(const std::vector<std::shared_ptr<LayoutConstraint>> &cs) {
    for (auto &c : cs)
        if (c) c->setActive(false);
}

void LayoutConstraint::setActive(bool active) {
    // Repeating the current state does nothing, so a constraint is not added or removed twice.
    if (active == active_) return;
    if (!active) {
        // If the owner has already been destroyed there is nothing to remove it from, and only the
        // flag and the notification remain. shared_from_this requires that a shared_ptr owns the
        // constraint, as make ensures.
        if (auto owner = owner_.lock()) owner->removeConstraint(std::static_pointer_cast<LayoutConstraint>(shared_from_this()));
        active_ = false;
        propertyDidChange("active");
        return;
    }
    auto a = firstItem();
    auto b = secondItem();
    // With a single live item, that view is the owner: a fixed width is installed on the view it
    // sizes.
    std::shared_ptr<View> owner = a;
    if (a && b) {
        owner = a->ancestorSharedWith(*b);
        if (!owner) {
            // Items in different trees cannot be related; the framework raises here.
            log("constraint " + description() + " relates views without a common ancestor; installed on its first item");
            owner = a;
        }
    } else if (!a) {
        owner = b;
    }
    // Both items are gone, so the constraint stays inactive and no change is announced.
    if (!owner) return;
    // This method does not set active_ or owner_ when activating; View is a friend class and has
    // access to both.
    owner->addConstraint(std::static_pointer_cast<LayoutConstraint>(shared_from_this()));
    propertyDidChange("active");
}

// Views appear by identifier, else by class name, and as "nil" once gone. A typical result is
// "a.left == b.right * 1 + 8 @1000".
std::string LayoutConstraint::description() const {
    auto name = [](const std::shared_ptr<View> &v) {
        if (!v) return std::string("nil");
        return v->identifier().empty() ? v->className() : v->identifier();
    };
    const char *rel = relation_ == LayoutRelation::Equal ? "==" : relation_ == LayoutRelation::LessThanOrEqual ? "<=" : ">=";
    // snprintf cuts longer text to 255 characters and a terminator. The constraint's own
    // identifier is appended afterwards and is not cut.
    char buf[256];
    // Tests the live view, so a constraint whose second view has been destroyed prints in the
    // constant form.
    if (secondItem())
        std::snprintf(buf, sizeof buf, "%s.%s %s %s.%s * %g + %g @%g", name(firstItem()).c_str(), toString(firstAttr_), rel,
                      name(secondItem()).c_str(), toString(secondAttr_), multiplier_, constant(), double(priority()));
    else
        std::snprintf(buf, sizeof buf, "%s.%s %s %g @%g", name(firstItem()).c_str(), toString(firstAttr_), rel, constant(),
                      double(priority()));
    std::string s = buf;
    if (!identifier().empty()) s += " id=" + identifier();
    return s;
}

// A null other means a constant constraint. The pointer is read only during the call, so passing
// the address of a reference parameter is fine.
std::shared_ptr<LayoutConstraint> LayoutAnchor::make(LayoutRelation r, const LayoutAnchor *other, double m, double c) const {
    return LayoutConstraint::make(item(), attr_, r, other ? other->item() : nullptr,
                                  other ? other->attr_ : LayoutAttribute::NotAnAttribute, m, c);
}

std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualTo(const LayoutAnchor &o, double c) const {
    return make(LayoutRelation::Equal, &o, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintGreaterThanOrEqualTo(const LayoutAnchor &o, double c) const {
    return make(LayoutRelation::GreaterThanOrEqual, &o, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintLessThanOrEqualTo(const LayoutAnchor &o, double c) const {
    return make(LayoutRelation::LessThanOrEqual, &o, 1, c);
}
// Two numbers select this overload, one selects the constant form: (b, 2) means b plus 2, while
// (b, 2, 0) means twice b.
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualTo(const LayoutAnchor &o, double m, double c) const {
    return make(LayoutRelation::Equal, &o, m, c);
}
// The three constant forms pass no second anchor, so the value stands alone on the right: 44 here
// means exactly 44, below at least or at most 44.
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintEqualToConstant(double c) const {
    return make(LayoutRelation::Equal, nullptr, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintGreaterThanOrEqualToConstant(double c) const {
    return make(LayoutRelation::GreaterThanOrEqual, nullptr, 1, c);
}
std::shared_ptr<LayoutConstraint> LayoutAnchor::constraintLessThanOrEqualToConstant(double c) const {
    return make(LayoutRelation::LessThanOrEqual, nullptr, 1, c);
}

}  // namespace appkit
