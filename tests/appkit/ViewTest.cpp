/*
 * Drives views, buttons, layout constraints and windows through their public calls and checks the
 * outcome by return value, by recorded change notices or by a text dump. The first three tests
 * work on bare views; the last three declare an AppKitScope before making a window, because they
 * also use simulated clicks and keys or switch the system appearance. Views are held by
 * shared_ptr, so a test can still question a view after it has left its parent or window. Several
 * tests build on state left by their earlier steps, so statement order matters within a test.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/appkit/Button.h"
#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/Window.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {
// The object pointers serve only as identities to compare and are not dereferenced here. The
// property name arrives as a string_view, so it is copied into a string that stays valid after the
// callback returns.
struct ChangeRecorder : ChangeObserver {
    std::vector<std::pair<const Object *, std::string>> changes;
    void objectDidChange(Object &o, std::string_view p) override { changes.emplace_back(&o, std::string(p)); }
    // Collapses the log to a set: a property reported twice counts once, the order is lost, and an
    // object without changes gives an empty set.
    std::set<std::string> namesFor(const Object *o) const {
        std::set<std::string> s;
        for (auto &[obj, name] : changes)
            if (obj == o) s.insert(name);
        return s;
    }
};
}  // namespace

TEST(ViewTest, ChangeHookSeesEveryPropertySet) {
    ChangeRecorder rec;
    // Registered before the views exist, so that setup calls such as addSubview are recorded too.
    // The observer is passed as a pointer to a local, so it has to be removed before the test
    // returns; an ASSERT added in between could leave early and skip that.
    addChangeObserver(&rec);
    auto parent = View::make({0, 0, 100, 100});
    auto button = Button::withTitle("OK");
    parent->addSubview(button);
    button->setFrame({1, 2, 3, 4});
    button->setHidden(true);
    button->setAlphaValue(0.5);
    button->setTag(7);
    button->setIdentifier("ok");
    button->setToolTip("tip");
    button->setAccessibilityLabel("label");
    button->setAccessibilityHelp("help");
    button->layer().setCornerRadius(6);
    button->layer().setBorderColor(Color::separatorColor());
    button->setTitle("Done");
    button->setEnabled(false);
    button->setImage(Image::named(kImageNameAddTemplate));
    button->setContentTintColor(Color::systemRedColor());
    button->setState(ControlStateValue::On);
    button->setKeyEquivalent(Key::Return);
    auto c = button->widthAnchor().constraintEqualToConstant(80);
    // Activation is expected to show up as "constraints" on the button, while the later edits to
    // the constant and identifier are reported against the constraint object itself.
    c->setActive(true);
    c->setConstant(90);
    c->setIdentifier("w");
    removeChangeObserver(&rec);

    // This is a minimum, not an exact list: the loop below looks up each name, so extra reported
    // names do not fail the test. Layer properties are reported against the view, with a "layer."
    // prefix.
    std::set<std::string> expected{"frame", "hidden", "alphaValue", "tag", "identifier", "toolTip", "accessibilityLabel",
                                   "accessibilityHelp", "layer.cornerRadius", "layer.borderColor", "title", "enabled",
                                   "image", "contentTintColor", "state", "keyEquivalent", "constraints"};
    auto seen = rec.namesFor(button.get());
    for (auto &name : expected) EXPECT_TRUE(seen.count(name)) << "missing " << name;
    EXPECT_TRUE(rec.namesFor(parent.get()).count("subviews"));
    auto constraintChanges = rec.namesFor(c.get());
    EXPECT_TRUE(constraintChanges.count("constant"));
    EXPECT_TRUE(constraintChanges.count("identifier"));
    // After removal nothing more is reported.
    size_t before = rec.changes.size();
    button->setTitle("again");
    EXPECT_EQ(rec.changes.size(), before);
}

TEST(ViewTest, HierarchyOrderTagsAndHiddenAncestors) {
    auto root = View::make({0, 0, 100, 100});
    auto a = View::make(), b = View::make(), c = View::make();
    a->setTag(1);
    b->setTag(2);
    c->setTag(3);
    root->addSubview(a);
    root->addSubview(b);
    // Below places c directly before b in the list, so {a, b} becomes {a, c, b}; later entries are
    // nearer the front.
    root->addSubview(c, WindowOrderingMode::Below, b);
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<View>>{a, c, b}));
    // Sorts by descending tag, 3, 2, 1, which gives c, b, a and so puts c first.
    root->sortSubviews([](const View &x, const View &y) { return x.tag() > y.tag(); });
    EXPECT_EQ(root->subviews().front(), c);
    auto deep = View::make();
    deep->setTag(42);
    b->addSubview(deep);
    // The tagged view is a grandchild of root, so the lookup has to descend past the direct
    // subviews.
    EXPECT_EQ(root->viewWithTag(42), deep);
    b->setHidden(true);
    // Hiding b leaves the child's own flag alone; only the query that also looks at ancestors
    // reports it as hidden.
    EXPECT_FALSE(deep->isHidden());
    EXPECT_TRUE(deep->isHiddenOrHasHiddenAncestor());
    deep->removeFromSuperview();
    EXPECT_EQ(deep->superview(), nullptr);
    EXPECT_EQ(root->viewWithTag(42), nullptr);
}

TEST(ViewTest, ConstraintsAreFoundByItemAndAttribute) {
    auto root = View::make({0, 0, 300, 200});
    auto child = View::make();
    root->addSubview(child);
    auto lead = child->leadingAnchor().constraintEqualTo(root->leadingAnchor(), 20);
    auto height = child->heightAnchor().constraintEqualToConstant(30);
    height->setIdentifier("childHeight");
    LayoutConstraint::activate({lead, height});
    // The constraint relates child to root, so it is installed on root, which contains both items,
    // though it was built from the child's anchor.
    EXPECT_EQ(lead->installedOn(), root);
    EXPECT_EQ(child->constraintFor(LayoutAttribute::Height), height);
    // Passing a second item narrows the search to a constraint that ties the attribute to that
    // item.
    EXPECT_EQ(child->constraintFor(LayoutAttribute::Leading, root.get()), lead);
    EXPECT_EQ(child->constraintFor(LayoutAttribute::Top), nullptr);
    // The local pointer keeps the constraint alive, so the failed lookup that follows comes from
    // deactivation and not from destruction.
    height->setActive(false);
    EXPECT_EQ(child->constraintFor(LayoutAttribute::Height), nullptr);
    EXPECT_FALSE(height->isActive());
}

TEST(ViewTest, WindowLinksAppearanceCallbacksAndDump) {
    appkit_test::AppKitScope scope;
    // Appearance::current() is read inside the callback on purpose: it has to be the new
    // appearance already while the callback runs, as drawing code would expect. darkSeen holds the
    // answer from the latest call only.
    struct Watcher : View {
        int moves = 0, appearanceChanges = 0;
        bool darkSeen = false;
        void viewDidMoveToWindow() override { ++moves; }
        void viewDidChangeEffectiveAppearance() override {
            ++appearanceChanges;
            darkSeen = Appearance::current().isDark();
        }
    };
    auto window = Window::make({100, 100, 300, 200});
    window->setTitle("Main");
    auto content = View::make();
    window->setContentView(content);
    // The content view was made without a size; the window stretches it to its 300 by 200 content
    // area, with the origin at zero and not at the window's screen position.
    EXPECT_EQ(content->frame(), (Rect{0, 0, 300, 200}));
    auto watcher = std::make_shared<Watcher>();
    watcher->setFrame({10, 10, 50, 20});
    content->addSubview(watcher);
    EXPECT_EQ(watcher->window(), window);
    EXPECT_EQ(watcher->moves, 1);
    // Entering a window, a view takes its appearance afresh.
    EXPECT_EQ(watcher->appearanceChanges, 1);
    // Drops the call counted on entering the window, so that the next count covers the system
    // switch alone.
    watcher->appearanceChanges = 0;
    auto button = Button::withTitle("Go");
    button->setFrame({10, 40, 80, 30});
    button->setEnabled(false);
    content->addSubview(button);

    appkit_test::setDarkAppearance(true);
    EXPECT_EQ(watcher->appearanceChanges, 1);
    EXPECT_TRUE(watcher->darkSeen);
    EXPECT_TRUE(watcher->effectiveAppearance().isDark());
    // A view with its own appearance is not affected by the system switching back.
    watcher->setAppearance(Appearance::darkAqua());
    appkit_test::setDarkAppearance(false);
    // Still 1, so neither giving the view the dark appearance it already had nor the system switch
    // triggered a call.
    EXPECT_EQ(watcher->appearanceChanges, 1);
    // The system is light at this point, so full red in the label colour shows that it is resolved
    // against the appearance passed in.
    EXPECT_TRUE(Color::labelColor().resolved(watcher->effectiveAppearance()).red == 1);

    std::string text = appkit_test::dump(*window);
    EXPECT_NE(text.find("View {{0, 0}, {300, 200}}"), std::string::npos) << text;
    // The two leading spaces show the button nested below the content view in the dump.
    EXPECT_NE(text.find("  Button {{10, 40}, {80, 30}} title=\"Go\" disabled"), std::string::npos) << text;
    content->removeFromSuperview();
    window->setContentView(nullptr);
    // The watcher is still a subview of content; it loses its window because its ancestor was
    // detached.
    EXPECT_EQ(watcher->window(), nullptr);

    // The system turns dark while the view is out of every window: back in one, it is told.
    watcher->setAppearance(std::nullopt);
    watcher->removeFromSuperview();
    window->setContentView(content);
    // Reset after the override is cleared and the view removed, so that calls caused by those
    // steps are not counted.
    watcher->appearanceChanges = 0;
    appkit_test::setDarkAppearance(true);
    EXPECT_EQ(watcher->appearanceChanges, 0);
    content->addSubview(watcher);
    EXPECT_EQ(watcher->appearanceChanges, 1);
    EXPECT_TRUE(watcher->darkSeen);
}

TEST(ViewTest, RadioGroupsAndKeyEquivalents) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 200, 100});
    window->setContentView(View::make());
    int chosen = 0;
    auto r1 = Button::radio("One", Action("pick:", [&](Object *) { chosen = 1; }));
    auto r2 = Button::radio("Two", Action("pick:", [&](Object *) { chosen = 2; }));
    window->contentView()->addSubview(r1);
    window->contentView()->addSubview(r2);
    // No group object is set up: the two buttons share an action name and a superview, and
    // clicking the second has to switch the first off.
    appkit_test::click(*r1);
    appkit_test::click(*r2);
    EXPECT_EQ(chosen, 2);
    EXPECT_FALSE(r1->isOn());
    EXPECT_TRUE(r2->isOn());

    int ok = 0, cancel = 0;
    auto okButton = Button::withTitle("OK", Action("ok:", [&](Object *) { ++ok; }));
    okButton->setKeyEquivalent(Key::Return);
    auto cancelButton = Button::withTitle("Cancel", Action("cancel:", [&](Object *) { ++cancel; }));
    cancelButton->setKeyEquivalent(Key::Escape);
    window->contentView()->addSubview(okButton);
    window->contentView()->addSubview(cancelButton);
    // The key presses below name no window, so this one is made key first to receive them.
    window->makeKeyAndOrderFront();
    appkit_test::pressKey(Key::Return);
    appkit_test::pressKey(Key::Escape);
    okButton->setEnabled(false);
    appkit_test::pressKey(Key::Return);
    // Return was pressed twice, but the second press found the button disabled, so the count stays
    // at 1.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(cancel, 1);
}

TEST(ViewTest, NilTargetActionsTravelTheResponderChain) {
    appkit_test::AppKitScope scope;
    auto window = Window::make({0, 0, 200, 100});
    auto content = View::make();
    window->setContentView(content);
    window->makeKeyAndOrderFront();
    Object *sender = nullptr;
    // The button's action has a name but no handler, so it travels up from the button until the
    // window's registration answers it. The sender stays the button, not the responder that
    // handled it.
    window->registerAction("refresh:", [&](Object *s) { sender = s; });
    auto button = Button::withTitle("Refresh", Action("refresh:"));
    content->addSubview(button);
    EXPECT_TRUE(appkit_test::click(*button));
    EXPECT_EQ(sender, button.get());
    auto orphan = Button::withTitle("Nothing", Action("nobodyHandles:"));
    content->addSubview(orphan);
    // With no handler for the name anywhere along the chain, sendAction reports false.
    EXPECT_FALSE(orphan->sendAction());
}
