#pragma once
// The six-box entry of a one-time code. The view never changes its own code: every key press,
// delete and paste is proposed to the owner through codeChanged, and the owner filters it (ASCII
// digits, at most six) and hands the result back with setCode.

#include <functional>
#include <memory>
#include <string>

#include "platform/appkit/View.h"

class QMSOTPCodeSlotsView : public appkit::View {
public:
    using CodeChanged = std::function<void(const std::string &code)>;

    QMSOTPCodeSlotsView() = default;
    explicit QMSOTPCodeSlotsView(appkit::Rect frame) : View(frame) {}

    // The digits shown (normally 0 to 6); setting it redraws the view.
    void setCode(const std::string &code);
    // Whether the view has keyboard focus; setting it redraws the view.
    void setInputFocused(bool focused);
    void viewDidChangeEffectiveAppearance() override;
    bool acceptsFirstResponder() const override { return inputEnabled_; }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;
    void mouseDown(const appkit::Event &e) override;
    void keyDown(const appkit::Event &e) override;
    bool performKeyEquivalent(const appkit::Event &e) override;
    // Proposes the general pasteboard's plain text, unfiltered, when there is any.
    void paste();
    void drawRect(const appkit::Rect &dirtyRect) override;

    const std::string &code() const { return code_; }
    bool inputFocused() const { return inputFocused_; }
    bool inputEnabled() const { return inputEnabled_; }
    // NO makes the view display-only: no focus, clicks, keys or pastes.
    void setInputEnabled(bool enabled) { inputEnabled_ = enabled; }
    const CodeChanged &codeChanged() const { return codeChanged_; }
    void setCodeChanged(CodeChanged callback) { codeChanged_ = std::move(callback); }
    // The owners' filter of a proposed code: its ASCII digits, the first six of them.
    static std::string digitsOfCode(const std::string &proposed);

    // Geometry of the six boxes.
    static constexpr int kSlotCount = 6;
    static constexpr double kBoxWidth = 44, kBoxHeight = 40, kBoxSpacing = 10;
    static constexpr double kTotalWidth = kSlotCount * kBoxWidth + (kSlotCount - 1) * kBoxSpacing;  // 314

private:
    void propose(const std::string &code);
    bool isPasteKey(const appkit::Event &e) const;

    std::string code_;
    bool inputFocused_ = false;
    bool inputEnabled_ = true;
    CodeChanged codeChanged_;
};
