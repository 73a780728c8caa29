#pragma once
// The connections pane with its editors, and ways to reach the inline host editor's controls.

#include <string>
#include <vector>

#include "PaneFixture.h"
#include "editing/QMSHostTestSettings.h"

namespace editortest {

class HostEditorFixture : public PaneFixture {
public:
    template <class T>
    static std::shared_ptr<T> field(const std::weak_ptr<T> &weak) {
        auto control = weak.lock();
        EXPECT_TRUE(control);
        return control;
    }
    // The button titled title in the editor's footer, else elsewhere in the detail pane, or nullptr.
    std::shared_ptr<appkit::Button> button(const std::string &title) const {
        auto titled = [&](appkit::Button &b) { return b.title() == title; };
        if (auto footer = findView<appkit::View>(*pane->detailContainer, [](appkit::View &v) { return v.identifier() == "hostEditorFooter"; }))
            if (auto found = findView<appkit::Button>(*footer, titled)) return found;
        return findView<appkit::Button>(*pane->detailContainer, titled);
    }
    std::string titleText() const {
        auto label = findView<appkit::TextField>(*pane->detailContainer, [](appkit::TextField &t) { return t.identifier() == "hostEditorTitle"; });
        return label ? label->stringValue() : std::string();
    }
    // The view holding the keyboard focus (a text field's editor counts as the field).
    std::shared_ptr<appkit::View> focused() const {
        if (auto field = appkit_test::focusedField(window)) return field;
        return std::dynamic_pointer_cast<appkit::View>(window->firstResponder());
    }
    // Types name, address, port and user into the form.
    void fill(const std::vector<std::string> &values) {
        field(pane->hostNameField)->setStringValue(values.at(0));
        field(pane->hostAddressField)->setStringValue(values.at(1));
        field(pane->hostPortField)->setStringValue(values.at(2));
        field(pane->hostUserField)->setStringValue(values.at(3));
    }

    template <class T, class Test>
    static std::shared_ptr<T> findView(appkit::View &view, Test test) {
        for (auto &sub : view.subviews()) {
            if (auto typed = std::dynamic_pointer_cast<T>(sub); typed && test(*typed)) return typed;
            if (auto found = findView<T>(*sub, test)) return found;
        }
        return nullptr;
    }
};

}  // namespace editortest
