#pragma once
// The layout pass: turns the active constraints of a view tree, the views' intrinsic content
// sizes (with hugging and compression resistance), stack views' arrangements and the
// autoresizing masks of views that translate them into solver constraints, solves them
// incrementally (ConstraintSolver) and sets the views' frames.
//
// Positions are solved in the root's coordinates with the origin top-left, so "a.top ==
// b.bottom + 8" puts a 8 points below b whether or not views are flipped. Frames are rounded
// to whole points. The root of a window is its content view; its size is an edit variable held
// at the window's content size with the priority WindowSizeStayPut, so only stronger constraints
// resize the window. A view held by fewer than two constraints on an axis keeps, on that axis,
// the frame it had when the engine first saw it (a weak stay).
//
// A required constraint that cannot hold is left out and reported through appkit::log
// ("Unable to simultaneously satisfy constraints ...") with the views involved; layout goes on.

#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/Geometry.h"

namespace appkit {

class SplitView;
class View;
class Window;

// How pane, a subview of split, follows a change of the split view's size, as an autoresizing
// mask (the split view's own resizing and a layout pass keep to the same): the panes' own masks
// when one of them is flexible along the split (they share the change as their masks say, so
// they give the flexibility across it too); else the first pane takes the change, the others
// keep their length and move, and all fill the split view across.
unsigned splitViewPaneAutoresizing(const SplitView &split, const View &pane);

class LayoutEngine {
public:
    LayoutEngine();
    ~LayoutEngine();
    LayoutEngine(const LayoutEngine &) = delete;
    LayoutEngine &operator=(const LayoutEngine &) = delete;

    // Solves the constraints of window's content view tree and applies the frames. A window
    // that is not on screen yet, or that the user cannot resize, takes the content size that
    // required constraints (or ones above WindowSizeStayPut) demand. A resizable window on screen
    // keeps the frame the user or the last launch gave it: its content is laid out at the
    // window's size, compressed as far as it gives way, and what required constraints still
    // need beyond that is clipped by the window (said once through appkit::log).
    void layoutWindow(Window &window);
    // Solves the constraints under root with root's size as free as they allow (pulled to zero
    // at FittingSizeCompression) and returns that size; no frame is changed.
    static Size fittingSize(const View &root);

    // The reports of the constraints left out because they cannot hold (empty when all hold).
    const std::vector<std::string> &unsatisfiableReports() const { return reports_; }
    // How many solver constraints the last pass had (user, intrinsic, stack, autoresizing, stays).
    size_t solverConstraintCount() const;
    // How many views took part in the last pass.
    size_t viewCount() const { return viewCount_; }

private:
    struct State;
    enum class Mode { Window, Fitting };
    // Runs a pass over root; fills solved with the rounded root-relative rects (top-left origin).
    // keepSize: the root's size gives way only to required constraints (a window that keeps
    // its frame).
    void solve(const View &root, Mode mode, Size rootSize, bool keepSize = false);
    void apply(Window *window, View &root, bool keepSize);

    std::unique_ptr<State> state_;
    std::vector<std::string> reports_;
    size_t viewCount_ = 0;
    bool clipLogged_ = false;
};

}  // namespace appkit
