// Layout performance: a window of 500 views held by 2,000 constraints (a grid of 25 rows of 20
// views; each view: leading, top, a width proportional to the window's, a height) must lay out
// in under 10 ms. Measured: the first pass (solver built from nothing) and a pass after a resize
// (the solver kept, only the window size suggested anew).

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/appkit/Constraint.h"
#include "platform/appkit/LayoutEngine.h"
#include "platform/appkit/View.h"
#include "platform/appkit/Window.h"

using namespace appkit;

namespace {

constexpr int kRows = 25, kColumns = 20;

std::shared_ptr<Window> makeGridWindow() {
    auto window = Window::make({0, 0, 1000, 400});
    auto root = View::make();
    window->setContentView(root);
    std::vector<std::shared_ptr<LayoutConstraint>> constraints;
    std::vector<std::shared_ptr<View>> above(kColumns);
    for (int r = 0; r < kRows; ++r) {
        std::shared_ptr<View> previous;
        for (int c = 0; c < kColumns; ++c) {
            auto v = View::make();
            v->setTranslatesAutoresizingMaskIntoConstraints(false);
            root->addSubview(v);
            constraints.push_back(previous ? v->leadingAnchor().constraintEqualTo(previous->trailingAnchor(), 4)
                                           : v->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 4));
            constraints.push_back(above[size_t(c)] ? v->topAnchor().constraintEqualTo(above[size_t(c)]->bottomAnchor(), 4)
                                                   : v->topAnchor().constraintEqualTo(root->topAnchor(), 4));
            constraints.push_back(v->widthAnchor().constraintEqualTo(root->widthAnchor(), 0.04, 0));
            constraints.push_back(v->heightAnchor().constraintEqualToConstant(10));
            previous = v;
            above[size_t(c)] = v;
        }
    }
    LayoutConstraint::activate(constraints);
    return window;
}

void BM_LayoutFirstPass(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto window = makeGridWindow();
        state.ResumeTiming();
        window->layoutIfNeeded();
        benchmark::DoNotOptimize(window->contentView()->subviews().back()->frame());
        state.PauseTiming();
        window.reset();
        state.ResumeTiming();
    }
    state.counters["views"] = kRows * kColumns;
}
BENCHMARK(BM_LayoutFirstPass)->Unit(benchmark::kMillisecond);

void BM_LayoutAfterResize(benchmark::State &state) {
    auto window = makeGridWindow();
    window->layoutIfNeeded();
    state.counters["solver constraints"] = double(window->layoutEngine().solverConstraintCount());
    bool wide = false;
    for (auto _ : state) {
        wide = !wide;
        window->setContentSize({wide ? 1200.0 : 1000.0, 400});
        window->layoutIfNeeded();
        benchmark::DoNotOptimize(window->contentView()->subviews().back()->frame());
    }
}
BENCHMARK(BM_LayoutAfterResize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
