/*
 * Turns a view tree into linear rules, solves them and writes the frames back. solve() picks the
 * views that take part, lists the rules this pass wants as Spec values and changes only the
 * differences in the solver. apply() reads the solved variables, rounds them and sets frames from
 * the root down, so it needs a solve() of the same root first. Both work on State, which lives
 * from pass to pass and is replaced when the root changes. Solver coordinates are root-relative
 * with y down; frames of views in unflipped superviews are converted on the way in and out.
 */
#include "platform/appkit/LayoutEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/appkit/ConstraintSolver.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/GridView.h"
#include "platform/appkit/LabelSizing.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"

namespace appkit {

namespace {

using Var = ConstraintSolver::Variable;
using Expr = ConstraintSolver::Expression;
using ConstraintId = ConstraintSolver::ConstraintId;

// Below every layout priority: only decides what no constraint decides.
constexpr double kStayStrength = 0.01;
// Stack views hug their content just below FittingSizeCompression, so the arranged views' own
// hugging and compression resistance decide first.
constexpr float kStackHugPriority = 49;

// The family a rule belongs to. Families number their rules separately, so the kind keeps them
// apart: for one view, index 0 is the left edge under Autoresize but the lower bound of the width
// under Intrinsic.
enum Kind : uint32_t { RootOrigin, RootSize, Autoresize, User, Intrinsic, StackMain, StackCross, Grid, Stay };

// Names a rule from pass to pass, so that it can be matched with its earlier version. owner is the
// address of the view the rule is for, or of the constraint itself for User; it serves only as an
// identity and is not followed.
struct SpecKey {
    const void *owner;
    uint32_t kind;
    uint32_t index;
    bool operator==(const SpecKey &) const = default;
};
// Feeds the same three fields that operator== compares, so equal keys hash alike. A new field in
// SpecKey may be left out here at the price of collisions, but must not be hashed without being
// compared.
struct SpecKeyHash {
    size_t operator()(const SpecKey &k) const {
        return std::hash<const void *>()(k.owner) ^ (size_t(k.kind) * 0x9E3779B97F4A7C15ull) ^ (size_t(k.index) << 20);
    }
};

// One rule in the form "expr (relation) 0", with constants moved to the left: a width of at least
// 80 is width - 80 >= 0.
struct Spec {
    Expr expr;
    SolverRelation relation = SolverRelation::Equal;
    double strength = Strength::Required;
    // For reports: the user's constraint, or the generated rule and the views it concerns.
    std::weak_ptr<LayoutConstraint> user;
    // Held as a bare pointer, so it has to be a string literal or something else that outlives the
    // entry.
    const char *what = nullptr;
    // The number a report prints, such as a gap or a size. The solver does not see it; what counts
    // there is expr.constant.
    double value = 0;
    const View *a = nullptr, *b = nullptr;

    // Compares only what the solver acts on; names, views and value are left out. Terms are
    // compared position by position and numbers exactly, so both sides must have gone through
    // normalise(), or the same rule with its terms in another order would be taken for a changed
    // one.
    bool sameAs(const Spec &o) const {
        if (relation != o.relation || strength != o.strength || expr.constant != o.expr.constant ||
            expr.terms.size() != o.expr.terms.size())
            return false;
        for (size_t i = 0; i < expr.terms.size(); ++i)
            if (expr.terms[i].variable != o.expr.terms[i].variable || expr.terms[i].coefficient != o.expr.terms[i].coefficient)
                return false;
        return true;
    }
};

// A rule kept from pass to pass, whether the solver took it or not. A refused one stays here
// without an id, so while it is unchanged it is not logged afresh in each pass.
struct Installed {
    Spec spec;
    std::optional<ConstraintId> id;
    // The last pass that wanted this rule; an entry with an older number is removed.
    uint64_t pass = 0;
    bool refused = false;
    std::string report;  // why it was refused
};

// The solver variables that stand for one view, in root coordinates. The weak pointer tells a
// living view from a new one that happens to get the same address.
struct ViewRecord {
    std::weak_ptr<View> view;
    Var left = -1, top = -1, width = -1, height = -1;
    Rect stay;  // the root-relative frame when first seen
    // A grid view's column and row variables: for index i, 4i and 4i+1 are column i's left and
    // width, 4i+2 and 4i+3 row i's top and height.
    std::vector<Var> grid;
};

std::string viewName(const View *v) {
    if (!v) return "nil";
    if (!v->identifier().empty()) return v->identifier();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s:%p", v->className().c_str(), static_cast<const void *>(v));
    return buf;
}

const char *relationText(SolverRelation r) {
    return r == SolverRelation::Equal ? "==" : r == SolverRelation::LessOrEqual ? "<=" : ">=";
}

std::string describe(const Spec &s) {
    if (auto c = s.user.lock()) return c->description();
    char buf[160];
    // Strengths are printed on a scale of 0 to 1000 like priorities: a strength of 1000 has log10
    // = 3 and shows as @500, and a required rule shows as @1000. The floor of 1e-9 keeps the
    // logarithm finite for a strength of zero.
    std::snprintf(buf, sizeof buf, " %s %s %g @%g", s.what ? s.what : "?", relationText(s.relation), s.value,
                  s.strength >= Strength::Required ? 1000.0 : std::log10(std::max(s.strength, 1e-9)) * 1000.0 / 6.0);
    std::string out = viewName(s.a);
    if (s.b) out += "/" + viewName(s.b);
    return out + buf;
}

}  // namespace

// Everything that outlives a single pass, plus the per-pass lists that solve() clears and refills.
// Variables and constraint ids have meaning only for the solver beside them, so they are replaced
// together.
struct LayoutEngine::State {
    ConstraintSolver solver;
    const View *root = nullptr;
    std::unordered_map<const View *, ViewRecord> views;
    std::unordered_map<SpecKey, Installed, SpecKeyHash> installed;
    // Leads from a solver id back to the rule, which is how a refusal can name the rules it
    // conflicts with. It holds accepted rules only and must change together with installed.
    std::unordered_map<ConstraintId, SpecKey> byId;
    uint64_t pass = 0;
    // Wrapping labels laid out narrower than their line, with the width they wrap at.
    std::unordered_map<const View *, double> wrapWidths;
    // Per pass: the labels that wrap at their laid-out width, with the width of their line.
    std::vector<std::pair<const TextField *, double>> wrappingLabels;
    bool editsAdded = false;
    double editStrength = 0;  // the strength the root's size is held at

    // Per pass: the participating views top-down, with their root-relative frames before layout.
    struct Participant {
        const View *view;
        const View *parent;
        Rect absolute;
        ViewRecord *record;
    };
    // Superviews come before their subviews, which apply() relies on. The record pointers stay
    // good while views grows, since an unordered_map does not move its elements.
    std::vector<Participant> order;
    std::vector<std::pair<SpecKey, Spec>> desired;

    // Returns the view's record, making its four variables at the first meeting. A known view
    // keeps its variables and its first stay frame; absolute is then ignored.
    ViewRecord &record(const View &v, const Rect &absolute) {
        auto it = views.find(&v);
        if (it != views.end()) {
            auto alive = it->second.view.lock();
            if (alive.get() == &v) return it->second;
            views.erase(it);  // a new view at the address of a dead one
        }
        ViewRecord r;
        r.view = const_cast<View &>(v).sharedAs<View>();
        std::string base = viewName(&v);
        r.left = solver.newVariable(base + ".left");
        r.top = solver.newVariable(base + ".top");
        r.width = solver.newVariable(base + ".width");
        r.height = solver.newVariable(base + ".height");
        r.stay = absolute;
        return views.emplace(&v, std::move(r)).first->second;
    }
};

LayoutEngine::LayoutEngine() : state_(std::make_unique<State>()) {}
LayoutEngine::~LayoutEngine() = default;

size_t LayoutEngine::solverConstraintCount() const { return state_->solver.constraintCount(); }

namespace {

// The expression of attribute of a view (root coordinates, y down).
Expr attributeExpression(const View &v, const ViewRecord &r, LayoutAttribute a, double scale) {
    // scale multiplies the constant as well as the terms. The second item of a constraint is
    // passed with a negative scale and so ends up on the left side of the equation.
    Expr e;
    switch (a) {
    case LayoutAttribute::Left:
    case LayoutAttribute::Leading: e.add(r.left, scale); break;
    case LayoutAttribute::Right:
    case LayoutAttribute::Trailing: e.add(r.left, scale).add(r.width, scale); break;
    case LayoutAttribute::Top: e.add(r.top, scale); break;
    case LayoutAttribute::Bottom: e.add(r.top, scale).add(r.height, scale); break;
    case LayoutAttribute::Width: e.add(r.width, scale); break;
    case LayoutAttribute::Height: e.add(r.height, scale); break;
    case LayoutAttribute::CenterX: e.add(r.left, scale).add(r.width, scale * 0.5); break;
    case LayoutAttribute::CenterY: e.add(r.top, scale).add(r.height, scale * 0.5); break;
    case LayoutAttribute::FirstBaseline: {
        // A negative offset stands for a view without a first baseline, whose bottom edge is used
        // instead. With an offset of 12 the result is top + 12.
        double off = v.firstBaselineOffsetFromTop();
        if (off < 0)
            e.add(r.top, scale).add(r.height, scale);
        else
            e.add(r.top, scale).plus(off * scale);
        break;
    }
    case LayoutAttribute::LastBaseline: {
        // Measured up from the bottom edge: an offset of 4 gives top + height - 4. Zero or less
        // leaves the bottom edge itself.
        double off = v.lastBaselineOffsetFromBottom();
        e.add(r.top, scale).add(r.height, scale);
        if (off > 0) e.plus(-off * scale);
        break;
    }
    case LayoutAttribute::NotAnAttribute: break;
    }
    return e;
}

// A plain sum: any sign or factor must already be in from. Variables may now occur twice, which
// normalise() settles later.
void append(Expr &into, const Expr &from) {
    into.terms.insert(into.terms.end(), from.terms.begin(), from.terms.end());
    into.constant += from.constant;
}

// Merges repeated variables so equal specs compare equal.
void normalise(Expr &e) {
    // Sorting brings equal variables together for the merge and also gives the fixed order that
    // Spec::sameAs() needs.
    std::sort(e.terms.begin(), e.terms.end(), [](auto &x, auto &y) { return x.variable < y.variable; });
    std::vector<ConstraintSolver::Term> merged;
    for (auto &t : e.terms) {
        if (!merged.empty() && merged.back().variable == t.variable)
            merged.back().coefficient += t.coefficient;
        else
            merged.push_back(t);
    }
    // Terms that cancel are dropped. The rule for an empty stack, for example, holds the stack's
    // start once with +1 and once with -1, and only the size remains.
    std::erase_if(merged, [](auto &t) { return std::fabs(t.coefficient) < 1e-12; });
    e.terms = std::move(merged);
}

SolverRelation toSolver(LayoutRelation r) {
    switch (r) {
    case LayoutRelation::LessThanOrEqual: return SolverRelation::LessOrEqual;
    case LayoutRelation::GreaterThanOrEqual: return SolverRelation::GreaterOrEqual;
    default: return SolverRelation::Equal;
    }
}

// The bounds the layout places a view's subviews in: a clip view's scroll offset left out, so
// a document pinned to its clip view stays pinned to the document's origin while it scrolls.
Rect layoutBounds(const View &parent) {
    Rect b = parent.bounds();
    if (dynamic_cast<const ClipView *>(&parent)) b.origin = {0, 0};
    return b;
}

// The root-relative frame of child given its parent's.
Rect absoluteFrame(const View &child, const View &parent, const Rect &parentAbsolute) {
    // In an unflipped superview the frame's y counts from the bottom: with a superview 100 high, a
    // view at y = 70 and 20 high has its top at 100 - 70 - 20 = 10. apply() does the reverse, so
    // the two must change together.
    Rect f = child.frame();
    Rect b = layoutBounds(parent);
    double x = parentAbsolute.minX() + f.minX() - b.minX();
    double y = parent.isFlipped() ? parentAbsolute.minY() + f.minY() - b.minY()
                                  : parentAbsolute.minY() + b.height() - (f.minY() - b.minY()) - f.height();
    return {x, y, f.width(), f.height()};
}

// The priority a window that keeps its frame holds its content size at.
constexpr float kKeptWindowSize = LayoutPriority::Required - 1;

}  // namespace

// Brings the solver in line with the tree but sets no frames. Window mode holds the root at
// rootSize through edit variables and adds stays; Fitting mode pulls the root towards zero
// instead, so that only its content keeps it open. keepSize raises the strength with which the
// window's size is held.
void LayoutEngine::solve(const View &root, Mode mode, Size rootSize, bool keepSize) {
    // Another root means other variables and other edit variables, so nothing of the old state can
    // be used again.
    if (state_->root != &root) {
        state_ = std::make_unique<State>();
        state_->root = &root;
    }
    State &s = *state_;
    ++s.pass;
    s.order.clear();
    s.desired.clear();
    reports_.clear();

    // --- Which views take part: views that opt out of autoresizing, items of constraints,
    // stack views and their arranged views, and every ancestor of those up to the root.
    struct Node {
        const View *view;
        const View *parent;
        Rect absolute;
    };
    std::vector<Node> all;
    std::unordered_map<const View *, size_t> index;
    // Visits a view before its subviews, so a superview has the lower index. The marking of
    // ancestors below and the order of s.order both build on that.
    std::function<void(const View &, const View *, const Rect &)> walk = [&](const View &v, const View *parent, const Rect &abs) {
        index[&v] = all.size();
        all.push_back({&v, parent, abs});
        for (auto &sub : v.subviews()) walk(*sub, &v, absoluteFrame(*sub, v, abs));
    };
    walk(root, nullptr, {0, 0, rootSize.width, rootSize.height});

    std::vector<char> needed(all.size(), 0);
    needed[0] = 1;
    std::vector<std::shared_ptr<LayoutConstraint>> userConstraints;
    for (size_t i = 0; i < all.size(); ++i) {
        const View &v = *all[i].view;
        // The root is left out of this test because it takes part in any case.
        if (i > 0 && !v.translatesAutoresizingMaskIntoConstraints()) needed[i] = 1;
        if (auto stack = dynamic_cast<const StackView *>(&v)) {
            needed[i] = 1;
            for (auto &a : stack->arrangedSubviews())
                if (auto it = index.find(a.get()); it != index.end()) needed[it->second] = 1;
        }
        if (auto grid = dynamic_cast<const GridView *>(&v)) {
            needed[i] = 1;
            for (auto &cell : grid->subviews())
                if (auto it = index.find(cell.get()); it != index.end()) needed[it->second] = 1;
        }
        for (auto &c : v.constraints()) {
            if (!c->isActive()) continue;
            auto a = c->firstItem(), b = c->secondItem();
            auto ia = a ? index.find(a.get()) : index.end();
            auto ib = b ? index.find(b.get()) : index.end();
            // Both items need variables, and only views in this tree get them. Without this check,
            // rec() would throw further down for a view it does not know.
            if (!a || ia == index.end() || (b && ib == index.end())) {
                log("layout: constraint " + c->description() + " refers to a view outside the tree it is laid out with; ignored");
                continue;
            }
            needed[ia->second] = 1;
            if (b) needed[ib->second] = 1;
            userConstraints.push_back(c);
        }
    }
    // Marks the ancestors of each marked view, from the last index to the first. Stopping at an
    // ancestor that is already marked is enough: it has a lower index, so its own turn is still to
    // come and carries the marking on to the root.
    for (size_t i = all.size(); i-- > 1;)
        if (needed[i])
            for (const View *p = all[i].parent; p; p = all[index[p]].parent) {
                if (needed[index[p]]) break;
                needed[index[p]] = 1;
            }

    for (size_t i = 0; i < all.size(); ++i)
        if (needed[i]) s.order.push_back({all[i].view, all[i].parent, all[i].absolute, &s.record(*all[i].view, all[i].absolute)});
    viewCount_ = s.order.size();
    // Throws for a view without a record, so it may be called only for views marked as needed
    // above.
    auto rec = [&](const View *v) -> ViewRecord & { return s.views.at(v); };

    // The way into the wanted list for each rule. Normalising here is what makes the later
    // comparison with the installed version work.
    auto want = [&](SpecKey key, Spec spec) {
        normalise(spec.expr);
        s.desired.emplace_back(key, std::move(spec));
    };

    // --- The root
    ViewRecord &rootRec = rec(&root);
    {
        Spec x;
        x.expr.add(rootRec.left, 1);
        x.what = "root.left";
        x.a = &root;
        // The root's corner is required to be at 0,0, which makes all other positions
        // root-relative.
        want({&root, RootOrigin, 0}, x);
        Spec y;
        y.expr.add(rootRec.top, 1);
        y.what = "root.top";
        y.a = &root;
        want({&root, RootOrigin, 1}, y);
        if (mode == Mode::Fitting) {
            // Two weak rules, width = 0 and height = 0. They cannot be met when there is content,
            // but they pull the root down to the smallest size the stronger rules allow.
            double strength = Strength::fromPriority(LayoutPriority::FittingSizeCompression);
            Spec w;
            w.expr.add(rootRec.width, 1);
            w.strength = strength;
            w.what = "fitting width";
            w.a = &root;
            want({&root, RootSize, 0}, w);
            Spec h = w;
            h.expr = {};
            h.expr.add(rootRec.height, 1);
            h.what = "fitting height";
            want({&root, RootSize, 1}, h);
        }
    }

    // --- Views that translate their autoresizing mask: fixed margins and sizes relative to the
    // superview, the flexible parts sharing a change of the superview's size equally.
    for (auto &p : s.order) {
        // The root has no superview to follow, and views that opted out are placed by constraints
        // instead.
        if (!p.parent || !p.view->translatesAutoresizingMaskIntoConstraints()) continue;
        const View &v = *p.view;
        const View &parent = *p.parent;
        ViewRecord &r = *p.record;
        ViewRecord &pr = rec(&parent);
        const Rect &pa = all[index[&parent]].absolute;
        auto *split = dynamic_cast<const SplitView *>(&parent);
        // A split view sizes its panes itself: the pass keeps to its rule, not to masks it ignores.
        unsigned m = split ? splitViewPaneAutoresizing(*split, v) : v.autoresizingMask();
        double pw0 = pa.width(), ph0 = pa.height();
        // Horizontal
        bool minX = m & Autoresizing::MinXMargin, wFlex = m & Autoresizing::WidthSizable, maxX = m & Autoresizing::MaxXMargin;
        // Counts the flexible parts among left margin, width and right margin. With none, the
        // share is 0 and both offset and width stay as they are.
        int hParts = int(minX) + int(wFlex) + int(maxX);
        double hShare = hParts ? 1.0 / hParts : 0;
        double l0 = p.absolute.minX() - pa.minX();
        // One autoresizing spec: expr == 0 with the frame's current value, between v and parent.
        auto autoresize = [&](uint32_t slot, const char *what, Expr expr, double value) {
            Spec spec;
            spec.expr = std::move(expr);
            spec.what = what;
            spec.value = value;
            spec.a = &v;
            spec.b = &parent;
            want({&v, Autoresize, slot}, spec);
        };
        // Says left = superview's left + l0 + share * (new width - old width). Take a superview
        // growing from 200 to 300, with left margin and width both flexible: the share is 0.5, so
        // an offset of 20 becomes 70 and a width of 100 becomes 150. A flexible right margin needs
        // no rule, as it is what the other two leave over.
        autoresize(0, "autoresizing left",
                   Expr().add(r.left, 1).add(pr.left, -1).add(pr.width, minX ? -hShare : 0).plus(-(l0 - (minX ? hShare * pw0 : 0))),
                   l0);
        autoresize(1, "autoresizing width",
                   Expr().add(r.width, 1).add(pr.width, wFlex ? -hShare : 0).plus(-(p.absolute.width() - (wFlex ? hShare * pw0 : 0))),
                   p.absolute.width());
        // Vertical, top down: which margin is the top one depends on the superview's flipping.
        bool topFlex = parent.isFlipped() ? (m & Autoresizing::MinYMargin) : (m & Autoresizing::MaxYMargin);
        // The mirror of topFlex: MinY is the top margin in a flipped superview and the bottom one
        // otherwise, while the solver counts down from the top in both cases.
        bool bottomFlex = parent.isFlipped() ? (m & Autoresizing::MaxYMargin) : (m & Autoresizing::MinYMargin);
        bool hFlex = m & Autoresizing::HeightSizable;
        int vParts = int(topFlex) + int(hFlex) + int(bottomFlex);
        double vShare = vParts ? 1.0 / vParts : 0;
        double t0 = p.absolute.minY() - pa.minY();
        autoresize(2, "autoresizing top",
                   Expr().add(r.top, 1).add(pr.top, -1).add(pr.height, topFlex ? -vShare : 0).plus(-(t0 - (topFlex ? vShare * ph0 : 0))),
                   t0);
        autoresize(3, "autoresizing height",
                   Expr().add(r.height, 1).add(pr.height, hFlex ? -vShare : 0).plus(-(p.absolute.height() - (hFlex ? vShare * ph0 : 0))),
                   p.absolute.height());
    }

    // --- The views' own constraints
    for (auto &c : userConstraints) {
        auto a = c->firstItem(), b = c->secondItem();
        Spec spec;
        // Builds first - multiplier * second - constant. "Width equals twice the other's width
        // plus 10" becomes w1 - 2 * w2 - 10 = 0. Without a second attribute only first - constant
        // is left.
        spec.expr = attributeExpression(*a, rec(a.get()), c->firstAttribute(), 1);
        if (b && c->secondAttribute() != LayoutAttribute::NotAnAttribute)
            append(spec.expr, attributeExpression(*b, rec(b.get()), c->secondAttribute(), -c->multiplier()));
        spec.expr.plus(-c->constant());
        spec.relation = toSolver(c->relation());
        spec.strength = Strength::fromPriority(c->priority());
        spec.user = c;
        spec.a = a.get();
        spec.b = b.get();
        want({c.get(), User, 0}, std::move(spec));
    }

    // --- Intrinsic content sizes: compression resistance (>=) and hugging (<=)
    s.wrappingLabels.clear();
    for (auto &p : s.order) {
        const View &v = *p.view;
        // A view that follows its mask already has its size fixed by required rules, and the
        // root's size is settled by the mode.
        if (!p.parent || v.translatesAutoresizingMaskIntoConstraints()) continue;
        Size intrinsic = v.intrinsicContentSize();
        if (auto label = dynamic_cast<const TextField *>(&v); label && wrapsAtLayoutWidth(*label)) {
            // Kept for layoutWindow(), which compares this one-line width with the width the label
            // is given and decides whether another round is needed.
            s.wrappingLabels.emplace_back(label, intrinsic.width);
            // Wrapped, it asks for the height of its lines at the width it got; its width stays
            // that of its one line, so that given room again (a wider window) it widens and goes
            // back to fewer lines rather than hugging the width it wrapped at.
            if (auto w = s.wrapWidths.find(&v); w != s.wrapWidths.end()) intrinsic.height = labelSizeWrappedAt(*label, w->second).height;
        }
        ViewRecord &r = *p.record;
        auto add = [&](Var var, double size, LayoutOrientation o, uint32_t base, const char *name) {
            // A negative size means the view has no content size on this axis, so there is nothing
            // to resist or hug.
            if (size < 0) return;
            Spec resist;
            resist.expr.add(var, 1).plus(-size);
            resist.relation = SolverRelation::GreaterOrEqual;
            resist.strength = Strength::fromPriority(v.contentCompressionResistancePriority(o));
            resist.what = name;
            resist.value = size;
            resist.a = &v;
            // Copied before resist is moved into the list. Both rules share the same expression; a
            // width of 80 gives width >= 80 at one priority and width <= 80 at the other, and
            // between them the view can stretch or shrink at different costs.
            Spec hug = resist;
            hug.relation = SolverRelation::LessOrEqual;
            hug.strength = Strength::fromPriority(v.contentHuggingPriority(o));
            want({&v, Intrinsic, base}, std::move(resist));
            want({&v, Intrinsic, base + 1}, std::move(hug));
        };
        add(r.width, intrinsic.width, LayoutOrientation::Horizontal, 0, "intrinsic width");
        add(r.height, intrinsic.height, LayoutOrientation::Vertical, 2, "intrinsic height");
    }

    // --- Stack views
    for (auto &p : s.order) {
        auto stack = dynamic_cast<const StackView *>(p.view);
        if (!stack) continue;
        ViewRecord &sr = *p.record;
        // From here on "main" is the direction the views follow each other in and "cross" the
        // other one, so the rules below are written once for both orientations.
        bool horizontal = stack->orientation() == UserInterfaceLayoutOrientation::Horizontal;
        EdgeInsets in = stack->edgeInsets();
        double mainStartInset = horizontal ? in.left : in.top, mainEndInset = horizontal ? in.right : in.bottom;
        double crossStartInset = horizontal ? in.top : in.left, crossEndInset = horizontal ? in.bottom : in.right;
        auto mainStart = [&](const ViewRecord &r) { return horizontal ? r.left : r.top; };
        auto mainSize = [&](const ViewRecord &r) { return horizontal ? r.width : r.height; };
        auto crossStart = [&](const ViewRecord &r) { return horizontal ? r.top : r.left; };
        auto crossSize = [&](const ViewRecord &r) { return horizontal ? r.height : r.width; };

        std::vector<std::shared_ptr<View>> visible;
        // An arranged view that is not a subview of this stack is passed over. The rest lie inside
        // the tree and were marked as needed, so rec() finds them. Hidden views drop out, with
        // their spacing, if the stack detaches them.
        for (auto &a : stack->arrangedSubviews())
            if (a->superview().get() == stack && (!a->isHidden() || !stack->detachesHiddenViews())) visible.push_back(a);
        // Numbers the rules of this stack across both axes in the order they are made. When a view
        // is inserted, later rules shift to other numbers and are replaced where they differ; the
        // result is the same, at the cost of more solver work.
        uint32_t n = 0;
        auto stackSpec = [&](Kind kind, Spec spec) { want({stack, kind, n++}, std::move(spec)); };
        double hug = Strength::fromPriority(kStackHugPriority);

        // Main axis: "next.start - prev.end - gap (relation) 0"
        auto gapSpec = [&](const ViewRecord *prev, const ViewRecord *next, double gap, SolverRelation rel, double strength,
                           const char *what, const View *a, const View *b) {
            // A null next stands for the stack's inner end and a null prev for its inner start,
            // insets taken off. With insets of 8 on both sides and both pointers null, a gap of 0
            // reads size - 16 = 0.
            Spec g;
            if (next)
                g.expr.add(mainStart(*next), 1);
            else
                g.expr.add(mainStart(sr), 1).add(mainSize(sr), 1).plus(-mainEndInset);
            if (prev)
                g.expr.add(mainStart(*prev), -1).add(mainSize(*prev), -1);
            else
                g.expr.add(mainStart(sr), -1).plus(-mainStartInset);
            g.expr.plus(-gap);
            g.relation = rel;
            g.strength = strength;
            g.what = what;
            g.value = gap;
            g.a = a;
            g.b = b;
            stackSpec(StackMain, std::move(g));
        };
        auto spacingAfter = [&](size_t i) { return stack->customSpacingAfter(visible[i]); };
        auto dist = stack->distribution();
        if (visible.empty()) {
            // An empty stack is as small as its insets.
            gapSpec(nullptr, nullptr, 0, SolverRelation::GreaterOrEqual, Strength::Required, "stack empty", stack, nullptr);
            gapSpec(nullptr, nullptr, 0, SolverRelation::Equal, hug, "stack hugs", stack, nullptr);
        } else if (dist == StackViewDistribution::GravityAreas) {
            // Leading, centre and trailing groups; views within a group sit at the spacing, the
            // space between groups grows.
            std::vector<size_t> groups[3];
            for (size_t i = 0; i < visible.size(); ++i) {
                // Turns gravity values into group numbers: 1 and below go to the leading group, 2
                // to the centre, 3 and above to the trailing one. The clamp keeps the index inside
                // the array.
                int g = int(stack->gravityOf(*visible[i])) - 1;
                groups[std::clamp(g, 0, 2)].push_back(i);
            }
            const ViewRecord *prev = nullptr;
            const View *prevView = stack;
            double prevGap = 0;
            for (int g = 0; g < 3; ++g) {
                if (groups[g].empty()) continue;
                for (size_t k = 0; k < groups[g].size(); ++k) {
                    size_t i = groups[g][k];
                    const ViewRecord *cur = &rec(visible[i].get());
                    bool first = k == 0;
                    // Only the very first view of the leading group is tied to the stack's start.
                    // The first view of a later group gets a minimum distance and a weak wish to
                    // be close, so spare room collects between the groups.
                    if (first && !(g == 0 && prev == nullptr)) {
                        gapSpec(prev, cur, prevGap, SolverRelation::GreaterOrEqual, Strength::Required, "stack spacing", prevView, visible[i].get());
                        gapSpec(prev, cur, prevGap, SolverRelation::Equal, hug, "stack hugs", prevView, visible[i].get());
                    } else {
                        gapSpec(prev, cur, prevGap, SolverRelation::Equal, Strength::Required, "stack spacing", prevView, visible[i].get());
                    }
                    prev = cur;
                    prevView = visible[i].get();
                    // The spacing after this view is carried over to the next one, also across a
                    // group boundary.
                    prevGap = spacingAfter(i);
                }
                if (g == 1) {
                    // The centre group is centred in the stack when the other groups leave room.
                    const ViewRecord &a = rec(visible[groups[1].front()].get());
                    const ViewRecord &b = rec(visible[groups[1].back()].get());
                    Spec c;
                    // The middle of the group, from the start of its first view to the end of its
                    // last, equals the middle of the space inside the insets. For a stack 200 wide
                    // with insets 10 and 30 that is 100 + (10 - 30) / 2 = 90. If the group has one
                    // view, a and b are the same and their terms merge.
                    c.expr.add(mainStart(a), 0.5).add(mainStart(b), 0.5).add(mainSize(b), 0.5);
                    c.expr.add(mainStart(sr), -1).add(mainSize(sr), -0.5).plus(-(mainStartInset - mainEndInset) / 2);
                    // Just below required, so the group moves off centre rather than breaking the
                    // required distances to its neighbours.
                    c.strength = Strength::fromPriority(999);
                    c.what = "stack centre group";
                    c.a = stack;
                    stackSpec(StackMain, std::move(c));
                }
            }
            // Without a trailing group, the last view may stand away from the end and only the hug
            // pulls the stack in. With one, the last view is tied to the end.
            if (groups[2].empty()) {
                gapSpec(prev, nullptr, 0, SolverRelation::GreaterOrEqual, Strength::Required, "stack end", prevView, stack);
                gapSpec(prev, nullptr, 0, SolverRelation::Equal, hug, "stack hugs", prevView, stack);
            } else {
                gapSpec(prev, nullptr, 0, SolverRelation::Equal, Strength::Required, "stack end", prevView, stack);
            }
        } else {
            bool equalGaps = dist == StackViewDistribution::EqualSpacing || dist == StackViewDistribution::EqualCentering;
            // In these distributions the first view is tied to the start and the last to the end,
            // so spare room has to go into the views or, with equal gaps, between them.
            gapSpec(nullptr, &rec(visible.front().get()), 0, SolverRelation::Equal, Strength::Required, "stack start", stack, visible.front().get());
            for (size_t i = 0; i + 1 < visible.size(); ++i) {
                const ViewRecord &a = rec(visible[i].get()), &b = rec(visible[i + 1].get());
                if (!equalGaps) {
                    gapSpec(&a, &b, spacingAfter(i), SolverRelation::Equal, Strength::Required, "stack spacing", visible[i].get(), visible[i + 1].get());
                    continue;
                }
                // The spacing is a minimum here. Three views of 40 in a stack 200 wide without
                // insets leave 80, so each of the two gaps becomes 40; the weak equality draws the
                // stack in when nothing holds it wider.
                gapSpec(&a, &b, spacingAfter(i), SolverRelation::GreaterOrEqual, Strength::Required, "stack spacing", visible[i].get(), visible[i + 1].get());
                gapSpec(&a, &b, spacingAfter(i), SolverRelation::Equal, hug, "stack hugs", visible[i].get(), visible[i + 1].get());
                if (i > 0) {
                    // This gap equals the first one.
                    const ViewRecord &f0 = rec(visible[0].get()), &f1 = rec(visible[1].get());
                    Spec eq;
                    // Written as (b.start - a.end) - (second.start - first.end) = 0. For i = 1, a
                    // is the second view itself, so its start occurs twice and normalise() merges
                    // it into one term.
                    eq.expr.add(mainStart(b), 1).add(mainStart(a), -1).add(mainSize(a), -1);
                    eq.expr.add(mainStart(f1), -1).add(mainStart(f0), 1).add(mainSize(f0), 1);
                    eq.what = "stack equal spacing";
                    eq.a = stack;
                    stackSpec(StackMain, std::move(eq));
                }
            }
            gapSpec(&rec(visible.back().get()), nullptr, 0, SolverRelation::Equal, Strength::Required, "stack end", visible.back().get(), stack);
            // Tying each size to the first is enough to make all of them equal. Two views in a
            // stack 210 wide with a spacing of 10 and no insets get 100 each.
            if (dist == StackViewDistribution::FillEqually)
                for (size_t i = 1; i < visible.size(); ++i) {
                    Spec eq;
                    eq.expr.add(mainSize(rec(visible[i].get())), 1).add(mainSize(rec(visible[0].get())), -1);
                    eq.what = "stack equal sizes";
                    eq.a = visible[i].get();
                    eq.b = visible[0].get();
                    stackSpec(StackMain, std::move(eq));
                }
        }

        // Cross axis: inside the insets, aligned as the stack says, the stack hugging the
        // tallest (widest) view.
        LayoutAttribute align = stack->alignment();
        enum class Cross { Start, Centre, End, Fill, Baseline, LastBaseline } cross = Cross::Centre;
        switch (align) {
        case LayoutAttribute::Top:
        case LayoutAttribute::Leading:
        case LayoutAttribute::Left: cross = Cross::Start; break;
        case LayoutAttribute::Bottom:
        case LayoutAttribute::Trailing:
        case LayoutAttribute::Right: cross = Cross::End; break;
        case LayoutAttribute::Width:
        case LayoutAttribute::Height: cross = Cross::Fill; break;
        // Baselines run across a row of views, so a vertical stack has no use for them and aligns
        // at the start.
        case LayoutAttribute::FirstBaseline: cross = horizontal ? Cross::Baseline : Cross::Start; break;
        case LayoutAttribute::LastBaseline: cross = horizontal ? Cross::LastBaseline : Cross::Start; break;
        default: cross = Cross::Centre; break;
        }
        for (size_t i = 0; i < visible.size(); ++i) {
            const View *v = visible[i].get();
            const ViewRecord &r = rec(v);
            Spec startIn;  // v.crossStart >= stack.crossStart + inset
            // The two inequalities hold for every alignment: no view may reach into the insets,
            // which also makes the stack at least as large as its largest view plus insets.
            startIn.expr.add(crossStart(r), 1).add(crossStart(sr), -1).plus(-crossStartInset);
            startIn.relation = SolverRelation::GreaterOrEqual;
            startIn.what = "stack cross start";
            startIn.a = v;
            startIn.b = stack;
            Spec endIn;  // stack.crossEnd - inset - v.crossEnd >= 0
            endIn.expr.add(crossStart(sr), 1).add(crossSize(sr), 1).plus(-crossEndInset).add(crossStart(r), -1).add(crossSize(r), -1);
            endIn.relation = SolverRelation::GreaterOrEqual;
            endIn.what = "stack cross end";
            endIn.a = v;
            endIn.b = stack;
            // Taken before the relations are tightened below, and weak: each view pulls both edges
            // of the stack towards itself, so the stack ends up no larger than needed.
            Spec startHug = startIn, endHug = endIn;
            startHug.relation = endHug.relation = SolverRelation::Equal;
            startHug.strength = endHug.strength = hug;
            if (cross == Cross::Start || cross == Cross::Fill) startIn.relation = SolverRelation::Equal;
            if (cross == Cross::End || cross == Cross::Fill) endIn.relation = SolverRelation::Equal;
            stackSpec(StackCross, startIn);
            stackSpec(StackCross, endIn);
            stackSpec(StackCross, startHug);
            stackSpec(StackCross, endHug);
            if (cross == Cross::Centre) {
                Spec c;
                // Centres the view between the insets, not between the stack's edges: with 10 at
                // the start and 20 at the end, the middle moves by -5.
                c.expr.add(crossStart(r), 1).add(crossSize(r), 0.5).add(crossStart(sr), -1).add(crossSize(sr), -0.5);
                c.expr.plus(-(crossStartInset - crossEndInset) / 2);
                c.what = "stack centre";
                c.a = v;
                c.b = stack;
                stackSpec(StackCross, std::move(c));
            } else if ((cross == Cross::Baseline || cross == Cross::LastBaseline) && i > 0) {
                // The first visible view serves as the reference, so it gets no rule of its own
                // and the others line up with it.
                LayoutAttribute attr = cross == Cross::Baseline ? LayoutAttribute::FirstBaseline : LayoutAttribute::LastBaseline;
                Spec b;
                b.expr = attributeExpression(*v, r, attr, 1);
                append(b.expr, attributeExpression(*visible[0], rec(visible[0].get()), attr, -1));
                b.what = "stack baseline";
                b.a = v;
                b.b = visible[0].get();
                stackSpec(StackCross, std::move(b));
            }
        }
    }

    // --- Grid views: columns from the leading edge and rows from the top, each separated by the
    // spacing, filling the grid exactly; a column or row hugs its cells unless its width is set.
    auto gridSpecs = [&](const GridView &grid, ViewRecord &gr) {
        const int rows = grid.numberOfRows(), columns = grid.numberOfColumns();
        // A column and a row of the same index share a block of four variables, so the larger
        // count decides. Three rows and two columns need 12; column 1 uses 4 and 5, row 2 uses 10
        // and 11. The list only grows, so existing variables keep their meaning when the grid
        // does.
        const size_t needVars = size_t(4 * std::max(rows, columns));
        while (gr.grid.size() < needVars) gr.grid.push_back(s.solver.newVariable(viewName(&grid) + ".grid" + std::to_string(gr.grid.size())));
        auto colLeft = [&](int c) { return gr.grid[size_t(4 * c)]; };
        auto colWidth = [&](int c) { return gr.grid[size_t(4 * c + 1)]; };
        auto rowTop = [&](int r) { return gr.grid[size_t(4 * r + 2)]; };
        auto rowHeight = [&](int r) { return gr.grid[size_t(4 * r + 3)]; };
        const double hug = Strength::fromPriority(kStackHugPriority);
        uint32_t n = 0;
        // Rules are numbered in the order they are made, as for stack views, so a new row or
        // column shifts the numbers of the rules after it.
        auto add = [&](Expr expr, SolverRelation relation, double strength, const char *what, const View *a) {
            Spec spec;
            spec.expr = std::move(expr);
            spec.relation = relation;
            spec.strength = strength;
            spec.what = what;
            spec.a = a;
            spec.b = &grid;
            want({&grid, Grid, n++}, std::move(spec));
        };
        const auto eq = SolverRelation::Equal, ge = SolverRelation::GreaterOrEqual;
        const double required = Strength::Required;
        // Columns.
        for (int c = 0; c < columns; ++c) {
            // Each column starts where the one before ends, plus the spacing. Widths of 50 and 70
            // with a spacing of 8 put the second column at 58 and, by the trailing rule below,
            // make the grid 128 wide.
            if (c == 0)
                add(Expr().add(colLeft(0), 1).add(gr.left, -1), eq, required, "grid leading", &grid);
            else
                add(Expr().add(colLeft(c), 1).add(colLeft(c - 1), -1).add(colWidth(c - 1), -1).plus(-grid.columnSpacing()), eq, required,
                    "grid column spacing", &grid);
            add(Expr().add(colWidth(c), 1), ge, required, "grid column width", &grid);
            // A width above zero is fixed. Otherwise the column is drawn weakly towards zero, and
            // the cells inside it, whose edges must fit, hold it open.
            if (double width = grid.columnWidth(c); width > 0)
                add(Expr().add(colWidth(c), 1).plus(-width), eq, required, "grid column fixed width", &grid);
            else
                add(Expr().add(colWidth(c), 1), eq, hug, "grid column hugs", &grid);
        }
        if (columns > 0)
            add(Expr().add(gr.left, 1).add(gr.width, 1).add(colLeft(columns - 1), -1).add(colWidth(columns - 1), -1), eq, required,
                "grid trailing", &grid);
        else
            add(Expr().add(gr.width, 1), eq, hug, "grid empty width", &grid);
        // Rows that show.
        int previous = -1;
        for (int r = 0; r < rows; ++r) {
            // previous stays on the last row that shows, so the next one follows it directly and a
            // hidden row leaves neither height nor a second spacing.
            if (grid.isRowHidden(r)) continue;
            if (previous < 0)
                add(Expr().add(rowTop(r), 1).add(gr.top, -1), eq, required, "grid top", &grid);
            else
                add(Expr().add(rowTop(r), 1).add(rowTop(previous), -1).add(rowHeight(previous), -1).plus(-grid.rowSpacing()), eq, required,
                    "grid row spacing", &grid);
            add(Expr().add(rowHeight(r), 1), ge, required, "grid row height", &grid);
            add(Expr().add(rowHeight(r), 1), eq, hug, "grid row hugs", &grid);
            previous = r;
        }
        // The last shown row closes the grid at the bottom. If no row shows, the height is
        // required to be zero.
        if (previous >= 0)
            add(Expr().add(gr.top, 1).add(gr.height, 1).add(rowTop(previous), -1).add(rowHeight(previous), -1), eq, required, "grid bottom",
                &grid);
        else
            add(Expr().add(gr.height, 1), eq, required, "grid empty height", &grid);
        // Cells of the rows that show.
        const double placementStrength = Strength::fromPriority(LayoutPriority::DefaultHigh);
        for (int r = 0; r < rows; ++r) {
            if (grid.isRowHidden(r)) continue;
            const bool baseline = grid.effectiveRowAlignment(r) == GridRowAlignment::FirstBaseline;
            const View *firstCell = nullptr;
            for (int c = 0; c < columns; ++c) {
                auto cell = grid.cellView(r, c);
                // Leaves out empty places, views that no longer belong to this grid and views
                // without a record, for which rec() would throw.
                if (!cell || cell->superview().get() != &grid || !s.views.count(cell.get())) continue;
                const ViewRecord &cr = rec(cell.get());
                // Inside the cell's column and row.
                add(Expr().add(cr.left, 1).add(colLeft(c), -1), ge, required, "grid cell leading", cell.get());
                add(Expr().add(colLeft(c), 1).add(colWidth(c), 1).add(cr.left, -1).add(cr.width, -1), ge, required, "grid cell trailing",
                    cell.get());
                add(Expr().add(cr.top, 1).add(rowTop(r), -1), ge, required, "grid cell top", cell.get());
                add(Expr().add(rowTop(r), 1).add(rowHeight(r), 1).add(cr.top, -1).add(cr.height, -1), ge, required, "grid cell bottom",
                    cell.get());
                switch (grid.effectiveXPlacement(c)) {
                case GridCellPlacement::Fill:
                    // Filling is equal width plus equal left edge; the second half comes from the
                    // case it falls into.
                    add(Expr().add(cr.width, 1).add(colWidth(c), -1), eq, required, "grid cell fill x", cell.get());
                    [[fallthrough]];
                case GridCellPlacement::Leading:
                case GridCellPlacement::None:
                case GridCellPlacement::Inherited:
                    add(Expr().add(cr.left, 1).add(colLeft(c), -1), eq, required, "grid cell x", cell.get());
                    break;
                case GridCellPlacement::Trailing:
                    add(Expr().add(cr.left, 1).add(cr.width, 1).add(colLeft(c), -1).add(colWidth(c), -1), eq, required, "grid cell x", cell.get());
                    break;
                case GridCellPlacement::Center:
                    add(Expr().add(cr.left, 1).add(cr.width, 0.5).add(colLeft(c), -1).add(colWidth(c), -0.5), eq, required, "grid cell x",
                        cell.get());
                    break;
                }
                // Baseline alignment decides a row's vertical places; its placement then only
                // as far as the baselines allow.
                const double yStrength = baseline ? placementStrength : required;
                switch (grid.effectiveYPlacement(r)) {
                case GridCellPlacement::Fill:
                    add(Expr().add(cr.height, 1).add(rowHeight(r), -1), eq, yStrength, "grid cell fill y", cell.get());
                    [[fallthrough]];
                case GridCellPlacement::Top:
                case GridCellPlacement::None:
                case GridCellPlacement::Inherited:
                    add(Expr().add(cr.top, 1).add(rowTop(r), -1), eq, yStrength, "grid cell y", cell.get());
                    break;
                case GridCellPlacement::Bottom:
                    add(Expr().add(cr.top, 1).add(cr.height, 1).add(rowTop(r), -1).add(rowHeight(r), -1), eq, yStrength, "grid cell y", cell.get());
                    break;
                case GridCellPlacement::Center:
                    add(Expr().add(cr.top, 1).add(cr.height, 0.5).add(rowTop(r), -1).add(rowHeight(r), -0.5), eq, yStrength, "grid cell y",
                        cell.get());
                    break;
                }
                // Ties the baseline of each later cell to that of the first cell in the row. These
                // ties are required while the placements of such a row are not, so a cell with a
                // smaller offset moves down instead of causing a conflict.
                if (baseline && firstCell) {
                    Expr b = attributeExpression(*cell, cr, LayoutAttribute::FirstBaseline, 1);
                    append(b, attributeExpression(*firstCell, rec(firstCell), LayoutAttribute::FirstBaseline, -1));
                    add(std::move(b), eq, required, "grid baseline", cell.get());
                }
                // The first cell that is really there becomes the reference, which need not be in
                // column 0.
                if (!firstCell) firstCell = cell.get();
            }
        }
    };
    for (auto &p : s.order)
        if (auto grid = dynamic_cast<const GridView *>(p.view)) gridSpecs(*grid, *p.record);

    // --- Stays: a view held by fewer than two constraints on an axis keeps, on that axis, the
    // frame it was first seen with. (Two or more usually fix position and size; a stay for
    // every variable would double the solver's work.)
    if (mode == Mode::Window) {
        // Counts, per axis, what already holds a view. It is an estimate from the number of rules
        // and does not check whether they really fix both position and size.
        std::unordered_map<const View *, int> holds[2];  // horizontal, vertical
        auto axisOf = [](LayoutAttribute a) {
            switch (a) {
            case LayoutAttribute::Left:
            case LayoutAttribute::Right:
            case LayoutAttribute::Leading:
            case LayoutAttribute::Trailing:
            case LayoutAttribute::Width:
            case LayoutAttribute::CenterX: return 0;
            // A constraint without a second attribute holds nothing on the second item, so it is
            // not counted there.
            case LayoutAttribute::NotAnAttribute: return -1;
            default: return 1;
            }
        };
        for (auto &c : userConstraints) {
            // Each item is credited separately, because the two attributes may belong to different
            // views.
            if (int ax = axisOf(c->firstAttribute()); ax >= 0) ++holds[ax][c->firstItem().get()];
            if (auto b = c->secondItem())
                if (int ax = axisOf(c->secondAttribute()); ax >= 0) ++holds[ax][b.get()];
        }
        for (auto &p : s.order) {
            Size intrinsic = p.view->intrinsicContentSize();
            // A content size counts once. A label with a content width and a leading constraint
            // has two on the horizontal axis and gets no stay there.
            if (intrinsic.width >= 0) ++holds[0][p.view];
            if (intrinsic.height >= 0) ++holds[1][p.view];
            if (auto stack = dynamic_cast<const StackView *>(p.view))
                for (auto &a : stack->arrangedSubviews()) {
                    // The container's rules settle both position and size, so its views reach the
                    // limit of two at once.
                    holds[0][a.get()] += 2;
                    holds[1][a.get()] += 2;
                }
            if (auto grid = dynamic_cast<const GridView *>(p.view))
                for (auto &cell : grid->subviews()) {
                    holds[0][cell.get()] += 2;
                    holds[1][cell.get()] += 2;
                }
        }
        for (auto &p : s.order) {
            if (!p.parent || p.view->translatesAutoresizingMaskIntoConstraints()) continue;
            ViewRecord &r = *p.record;
            Var vars[4] = {r.left, r.top, r.width, r.height};
            double values[4] = {r.stay.minX(), r.stay.minY(), r.stay.width(), r.stay.height()};
            bool held[2] = {holds[0][p.view] >= 2, holds[1][p.view] >= 2};
            for (uint32_t k = 0; k < 4; ++k) {
                // The variables alternate between the axes: 0 and 2 are left and width, 1 and 3
                // are top and height, so k % 2 picks the axis.
                if (held[k % 2]) continue;
                Spec stay;
                stay.expr.add(vars[k], 1).plus(-values[k]);
                stay.strength = kStayStrength;
                stay.what = "stays";
                stay.value = values[k];
                stay.a = p.view;
                want({p.view, Stay, k}, std::move(stay));
            }
        }
    }

    // --- Bring the solver up to date: remove what went or changed, then add what is new.
    // The window's size is an edit variable from the start, so views added later are solved
    // against a known size rather than pulling it around.
    // A window that keeps its frame holds it just below required: only required constraints
    // can still pull the root away from it.
    const double editStrength = Strength::fromPriority(keepSize ? kKeptWindowSize : LayoutPriority::WindowSizeStayPut);
    // The strength is handed over when an edit variable is added, so a change of keepSize means
    // removing both variables and adding them again. They then need their values suggested anew.
    if (mode == Mode::Window && (!s.editsAdded || s.editStrength != editStrength)) {
        if (s.editsAdded) {
            s.solver.removeEditVariable(rootRec.width);
            s.solver.removeEditVariable(rootRec.height);
        }
        s.solver.addEditVariable(rootRec.width, editStrength);
        s.solver.addEditVariable(rootRec.height, editStrength);
        s.solver.suggestValue(rootRec.width, rootSize.width);
        s.solver.suggestValue(rootRec.height, rootSize.height);
        s.editsAdded = true;
        s.editStrength = editStrength;
    }
    s.solver.beginUpdate();
    // Points into s.desired, which must not grow from here on.
    std::vector<std::pair<SpecKey, Spec> *> toAdd;
    bool removedRequired = false;
    for (auto &entry : s.desired) {
        auto it = s.installed.find(entry.first);
        // An unchanged rule is only stamped with this pass. A changed one is not stamped, so the
        // next loop removes the old version before the new one goes in.
        if (it != s.installed.end() && it->second.spec.sameAs(entry.second)) {
            it->second.pass = s.pass;
            // The comparison leaves these out, so they are renewed by hand: a new constraint may
            // sit at the address of an old one, and a later report needs views that still exist.
            it->second.spec.user = entry.second.user;
            it->second.spec.a = entry.second.a;
            it->second.spec.b = entry.second.b;
            continue;
        }
        toAdd.push_back(&entry);
    }
    // Removal has to come before adding. If a required width of 100 changes to 120, adding the new
    // rule first would set it against the old one.
    for (auto it = s.installed.begin(); it != s.installed.end();) {
        if (it->second.pass == s.pass) {
            ++it;
            continue;
        }
        if (it->second.id) {
            // Only the loss of a required rule makes it worth trying the refused ones again.
            if (it->second.spec.strength >= Strength::Required) removedRequired = true;
            s.solver.removeConstraint(*it->second.id);
            s.byId.erase(*it->second.id);
        }
        it = s.installed.erase(it);
    }
    // Hands the rule to the solver and records the outcome. On success the id is entered in byId;
    // on refusal the entry gets a report that names the rule, the rules it conflicts with and the
    // views concerned, each view once.
    auto install = [&](const SpecKey &key, Installed &entry) {
        std::vector<ConstraintId> conflicts;
        entry.id = s.solver.addConstraint(entry.spec.expr, entry.spec.relation, entry.spec.strength, &conflicts);
        entry.refused = !entry.id;
        if (entry.id) {
            s.byId[*entry.id] = key;
            return;
        }
        std::string report = "Unable to simultaneously satisfy constraints; breaking " + describe(entry.spec) + ".";
        std::vector<const View *> involved = {entry.spec.a, entry.spec.b};
        if (!conflicts.empty()) {
            report += " It conflicts with:";
            for (auto id : conflicts) {
                auto k = s.byId.find(id);
                // An id without a known rule is skipped; the window's edit variables, for one, are
                // not entered in byId.
                if (k == s.byId.end()) continue;
                auto other = s.installed.find(k->second);
                if (other == s.installed.end()) continue;
                report += " " + describe(other->second.spec) + ";";
                involved.push_back(other->second.spec.a);
                involved.push_back(other->second.spec.b);
            }
        }
        report += " Views involved:";
        std::vector<const View *> seen;
        for (auto *v : involved)
            if (v && std::find(seen.begin(), seen.end(), v) == seen.end()) {
                seen.push_back(v);
                report += " " + viewName(v);
            }
        log(report);
        entry.report = std::move(report);
    };
    for (auto *entry : toAdd) {
        Installed fresh;
        fresh.spec = std::move(entry->second);
        fresh.pass = s.pass;
        // The entry is stored before it is installed, so that id, refusal and report are written
        // to the copy that stays in the map.
        auto &slot = s.installed[entry->first] = std::move(fresh);
        install(entry->first, slot);
    }
    // A rule refused earlier may fit now that another is gone. If it does, refused is cleared and
    // its report no longer appears.
    if (removedRequired)
        for (auto &[key, entry] : s.installed)
            if (entry.refused) install(key, entry);
    for (auto &[key, entry] : s.installed)
        if (entry.refused) reports_.push_back(entry.report);
    // The map has no fixed order, so sorting keeps the list of reports the same from run to run.
    std::sort(reports_.begin(), reports_.end());
    s.solver.endUpdate();
    if (mode == Mode::Window) {
        // Suggested in every pass, as the window may have been resized since the edit variables
        // were added.
        s.solver.suggestValue(rootRec.width, rootSize.width);
        s.solver.suggestValue(rootRec.height, rootSize.height);
    }
}

// Writes the solution into the views: first the window and root, then the participating views from
// the top down. Without keepSize the window takes the size the content needs. window may be null,
// and then only the views are changed.
void LayoutEngine::apply(Window *window, View &root, bool keepSize) {
    State &s = *state_;
    const ViewRecord &rr = s.views.at(&root);
    auto edge = [&](Var v) { return std::round(s.solver.value(v)); };
    Size solved{std::max(0.0, std::round(s.solver.value(rr.width))), std::max(0.0, std::round(s.solver.value(rr.height)))};
    Size rootSize = solved;
    if (window) {
        // The tolerance of half a point keeps mere rounding from resizing the window: a content
        // width of 400.4 against a solved 400 is left alone.
        Size content = window->contentRectForFrameRect(window->frame()).size;
        if (std::fabs(solved.width - content.width) > 0.5 || std::fabs(solved.height - content.height) > 0.5) {
            if (!keepSize) {
                window->setContentSize(solved);
            } else {
                // Required constraints need more than the window: it keeps its frame and clips
                // what lies beyond (the views keep the places the constraints give them).
                rootSize = content;
                // Logged once per engine, as the same window would otherwise repeat it at each
                // layout.
                if (!clipLogged_) {
                    clipLogged_ = true;
                    log("window \"" + window->title() + "\": its content needs " + std::to_string(int(solved.width)) + "x" +
                        std::to_string(int(solved.height)) + " points by required constraints; the window keeps its " +
                        std::to_string(int(content.width)) + "x" + std::to_string(int(content.height)) + " and clips the rest");
                }
            }
        }
    }
    // Has to happen before the loop, because subviews of an unflipped root are placed from the
    // height of its bounds.
    if (root.frame().size != rootSize) root.setFrameSize(rootSize);

    std::unordered_map<const View *, Rect> absolute;
    absolute[&root] = {0, 0, solved.width, solved.height};
    for (auto &p : s.order) {
        if (!p.parent) continue;
        const ViewRecord &r = *p.record;
        double l = edge(r.left), t = edge(r.top);
        // Edges are rounded, not widths, so that neighbours still meet. A view from 0.4 with a
        // width of 10.3 ends at 10.7, which becomes 11, the same point where a view starting at
        // 10.7 begins. Rounding the width alone would give 10 and leave a gap.
        double rgt = std::round(s.solver.value(r.left) + s.solver.value(r.width));
        double btm = std::round(s.solver.value(r.top) + s.solver.value(r.height));
        Rect abs{l, t, std::max(0.0, rgt - l), std::max(0.0, btm - t)};
        absolute[p.view] = abs;
        // Present because superviews come first in s.order and each ancestor of a participating
        // view takes part as well. For the same reason the superview already has its new frame
        // when its bounds are read here.
        const Rect &pa = absolute.at(p.parent);
        Rect pb = layoutBounds(*p.parent);
        // From root coordinates back to the superview's. In an unflipped superview 100 high, a
        // view with its top at 10 and a height of 20 gets y = 100 - 10 - 20 = 70.
        double x = abs.minX() - pa.minX() + pb.minX();
        double y = p.parent->isFlipped() ? abs.minY() - pa.minY() + pb.minY()
                                         : pb.height() - (abs.minY() - pa.minY()) - abs.height() + pb.minY();
        Rect frame{x, y, abs.width(), abs.height()};
        View &v = const_cast<View &>(*p.view);
        // Views that did not move are left alone, so setFrame() runs only for a real change.
        if (v.frame() != frame) v.setFrame(frame);
    }
}

// Lays out the window's content in up to three rounds of solve(), apply() and rewrap(). Does
// nothing for a window without a content view.
void LayoutEngine::layoutWindow(Window &window) {
    auto root = window.contentView();
    if (!root) return;
    Size content = window.contentRectForFrameRect(window.frame()).size;
    // Only a visible, resizable window keeps its frame. One that is hidden or has a fixed size may
    // still be resized to fit its content.
    const bool keepSize = window.isVisible() && (window.styleMask() & WindowStyle::Resizable);
    // A wrapping label that the constraints make narrower than its line wraps at the width it got
    // and asks for the height of its lines: that takes another pass (two suffice unless the new
    // heights change widths in turn, so the passes are bounded).
    auto rewrap = [&] {
        State &s = *state_;
        // Collected afresh each time, so a label that has room again drops out and returns to its
        // one-line height. With a line of 200 and a given width of 120, the next solve() asks for
        // the height at 120.
        std::unordered_map<const View *, double> widths;
        for (auto [label, natural] : s.wrappingLabels)
            if (const double given = label->frame().width(); given > 0 && given + 0.5 < natural) widths[label] = given;
        // Only a change in the set of labels or in their widths can alter the next solution; if
        // there is none, the rounds end.
        const bool changed = widths != s.wrapWidths;
        s.wrapWidths = std::move(widths);
        return changed;
    };
    for (int round = 0; round < 3; ++round) {
        solve(*root, Mode::Window, content, keepSize);
        apply(&window, *root, keepSize);
        if (!rewrap()) break;
        // apply() may have resized the window, and the next round must start from the size it has
        // now.
        content = window.contentRectForFrameRect(window.frame()).size;
    }
}

// The smallest size the content allows, found without touching any frame. A separate engine is
// used, so the variables and edit strengths of a window's own engine are not disturbed.
Size LayoutEngine::fittingSize(const View &root) {
    LayoutEngine engine;
    // The new engine knows no wrap widths yet and solves just once, so labels that wrap at their
    // layout width count with their intrinsic size. The root's current frame is the starting point
    // for the views that follow their masks.
    engine.solve(root, Mode::Fitting, root.frame().size);
    const ViewRecord &r = engine.state_->views.at(&root);
    return {std::max(0.0, std::round(engine.state_->solver.value(r.width))),
            std::max(0.0, std::round(engine.state_->solver.value(r.height)))};
}

}  // namespace appkit
