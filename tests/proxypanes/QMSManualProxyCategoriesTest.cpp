// Proxy categories: the New and Edit Category prompt, deleting a category and moving proxy
// servers between categories (presentation-only saves).

#include <gtest/gtest.h>

#include "ManualProxySectionFixture.h"
#include "platform/appkit/ValueControls.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Text.h"
#include "shell/QMSFolderColor.h"

using namespace panetest;
using appkit::ModalAnswer;
using appkit::ModalRequest;
using appkit::ModalResponse;
namespace Response = appkit::Response;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Drives the category prompts without a user. A test queues its answers with answerPrompts, calls
// a method of the section and then drain(), during which the prompt is met by the responder's
// handler. The handler notes in shown what the prompt opened with, fills in the answer and presses
// the button. The test then compares shown, the toast and the stored organization.
class ManualProxyCategoriesTest : public ManualProxySectionTest {
protected:
    // One prompt's answer: the name typed, the Custom Color box, the colour chosen, the button.
    struct Answer {
        std::string name;
        // Without a value the box keeps the state the prompt gave it and its action doesn't run.
        std::optional<bool> customColor = std::nullopt;
        std::optional<appkit::Color> color = std::nullopt;
        // The first button accepts the prompt. A test that cancels passes the second one.
        ModalResponse button = Response::AlertFirstButton;
    };
    // Answers the next prompts in order; what each prompt showed is kept in shown.
    void answerPrompts(std::vector<Answer> answers) {
        // Replaces whatever answers are still waiting, while shown keeps growing over the whole
        // test.
        pending_ = std::move(answers);
        scope.responder->onRequest = [this](const ModalRequest &r) -> std::optional<ModalAnswer> {
            // Requests that aren't alerts, alerts without an accessory view and prompts beyond the
            // queued answers get no answer here and leave no entry in shown.
            if (!r.alert || !r.alert->accessoryView() || pending_.empty()) return std::nullopt;
            Answer answer = pending_.front();
            pending_.erase(pending_.begin());
            auto accessory = r.alert->accessoryView();
            // The flag is true only for a sheet on the test's own window, not for a free-standing
            // alert.
            Shown seen{r.messageText, r.asSheet && r.parent == window.get(), {}, false, {}};
            for (auto &v : accessory->subviews()) {
                if (auto box = std::dynamic_pointer_cast<appkit::Button>(v)) {
                    // The state is read before the answer is applied, so shown holds what the user
                    // would have seen on opening. The name and the colour are read in the same
                    // order.
                    seen.customColor = box->state() == appkit::ControlStateValue::On;
                    if (answer.customColor) {
                        box->setOn(*answer.customColor);
                        // Setting the box from code doesn't run its action, so the handler is
                        // called by hand, after the new state is in place for it to read.
                        box->action().handler(box.get());
                    }
                } else if (auto field = std::dynamic_pointer_cast<appkit::TextField>(v)) {
                    seen.name = field->stringValue();
                    field->setStringValue(answer.name);
                }
            }
            // The colour well is found by its tag and handled after the loop, when the box's
            // action has already run. Without a well the recorded colour stays empty.
            if (auto well = std::dynamic_pointer_cast<appkit::ColorWell>(accessory->viewWithTag(QMSManualProxySection::kColorWellTag))) {
                seen.color = QMSFolderColorString(well->color());
                if (answer.color) well->setColor(*answer.color);
            }
            shown.push_back(seen);
            return ModalAnswer{answer.button, {}, {}};
        };
    }
    struct Shown {
        std::string message;
        bool sheetOnWindow;
        std::string name;
        bool customColor;
        std::optional<std::string> color;
    };
    std::vector<Shown> shown;

    // The stored categories as "id:name:color".
    static std::vector<std::string> storedCategories() {
        std::vector<std::string> out;
        // array() gives a pointer into this dictionary, so the dictionary is held in a local that
        // outlives the loop.
        Dictionary organization = storedOrganization();
        if (const Array *categories = organization.array("categories"))
            for (const auto &value : *categories) {
                const Dictionary &c = *value.asDictionary();
                // A category without a colour is written with a dash, as in "Category A:-", which
                // tells a missing key from a stored colour.
                out.push_back(c.string("name") + ":" + (c.contains("color") ? c.string("color") : "-"));
            }
        return out;
    }

private:
    std::vector<Answer> pending_;
};

// --- The prompt

TEST_F(ManualProxyCategoriesTest, ANewCategoryIsStoredTrimmedAndListedExpanded) {
    // A starts out collapsed. In the rows expected below it has no plus sign and its member p1
    // isn't listed, so the expanded state of the new category is its own and not that of the whole
    // list.
    foundation::UserDefaults::standard().set(QMSManualProxySection::kCollapsedCategoriesKey, Array{Value("A")});
    store({manual("p1")}, organization({category("A")}, {{"p1", "A"}}));
    section->reloadManualProxySection();
    // The colour is built from the bytes 1A, 2B and 3C, each divided by 255, and must come back as
    // exactly "#1A2B3C" without a rounding step lost.
    answerPrompts({{"  Work \n", true, appkit::Color::sRGB(0x1A / 255.0, 0x2B / 255.0, 0x3C / 255.0)}});
    section->addManualProxyCategory(nullptr);
    drain();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "New Category");
    EXPECT_TRUE(shown[0].sheetOnWindow);
    EXPECT_FALSE(shown[0].customColor);
    // Ticking the box has to reach the host's handler exactly once.
    EXPECT_EQ(host->count("folderColorOptionChanged"), 1u);

    EXPECT_EQ(storedCategories(), (std::vector<std::string>{"Category A:-", "Work:#1A2B3C"}));
    Dictionary stored = storedOrganization();
    const Array &categories = *stored.array("categories");
    // The id is made up at the save, so it can't be written into the test. It is read back,
    // checked for its form and used in the expected rows.
    std::string id = categories[1].asDictionary()->string("id");
    EXPECT_TRUE(foundation::isUUID(id));
    EXPECT_EQ(id, foundation::text::uppercase(id));
    // The configuration notification rebuilt the list; the new category shows expanded.
    EXPECT_EQ(host->visibleRows(), (std::vector<std::string>{"A", id + "+"}));
    EXPECT_EQ(stored.dictionary("assignments")->string("p1"), "A");
}

TEST_F(ManualProxyCategoriesTest, EditingKeepsOtherKeysAndCustomColorOffRemovesTheColour) {
    // The colour is stored in lower case and shown in the prompt as "#00FF7F". The note is a key
    // the prompt has no field for and stands for anything an edit must carry over.
    Dictionary withColor{{"id", "A"}, {"name", "Old"}, {"color", "#00ff7f"}, {"note", "kept"}};
    store({manual("p1")}, organization({withColor}));
    section->reloadManualProxySection();
    answerPrompts({{"New", false}});
    section->renameManualProxyCategory(menuItem("A").get());
    drain();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Edit Category");
    EXPECT_EQ(shown[0].name, "Old");
    EXPECT_TRUE(shown[0].customColor);
    EXPECT_EQ(shown[0].color, "#00FF7F");
    Dictionary organization = storedOrganization();
    // Comparing the whole entry shows both halves at once: the color key is gone rather than
    // empty, and the note is still there.
    EXPECT_EQ(organization.array("categories")->at(0), Value(Dictionary{{"id", "A"}, {"name", "New"}, {"note", "kept"}}));

    // An unknown id opens nothing; nothing opens while an editor is active.
    section->promptForManualProxyCategoryWithID("missing");
    drain();
    host->editorActive = true;
    section->addManualProxyCategory(nullptr);
    drain();
    section->renameManualProxyCategory(menuItem("A").get());
    drain();
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(ManualProxyCategoriesTest, ABlankNameToastsAndAsksAgainFromTheStoredCategory) {
    store({manual("p1")}, organization({category("A")}));
    section->reloadManualProxySection();
    // One call uses both answers: the blank name is turned down after trimming and the prompt
    // opens again by itself.
    answerPrompts({{" \t\n "}, {"Fine"}});
    section->renameManualProxyCategory(menuItem("A").get());
    drain();
    ASSERT_EQ(shown.size(), 2u);
    // The second prompt starts from the stored name, not from the blanks typed into the first.
    EXPECT_EQ(shown[1].name, "Category A");
    EXPECT_EQ(toastText(), "Category name cannot be empty.");
    EXPECT_EQ(storedCategories(), (std::vector<std::string>{"Fine:-"}));
}

TEST_F(ManualProxyCategoriesTest, ATooLongNameFailsAtTheSaveAndCancelSavesNothing) {
    store({manual("p1")}, organization({category("A")}));
    section->reloadManualProxySection();
    // The two answers serve two separate calls. The first name is one unit over the limit of 128
    // and passes the prompt, so it is the save that refuses it, without asking again; the second
    // prompt is cancelled.
    answerPrompts({{std::string(129, 'n')}, {"Other", std::nullopt, std::nullopt, Response::AlertSecondButton}});
    section->addManualProxyCategory(nullptr);
    drain();
    EXPECT_EQ(toastText(), "Invalid proxy configuration.");
    section->addManualProxyCategory(nullptr);
    drain();
    EXPECT_EQ(storedCategories(), (std::vector<std::string>{"Category A:-"}));

    // 128 UTF-16 units are allowed.
    answerPrompts({{std::string(128, 'n')}});
    section->addManualProxyCategory(nullptr);
    drain();
    EXPECT_EQ(storedCategories().size(), 2u);
}

// --- Deleting

TEST_F(ManualProxyCategoriesTest, ADeletedCategorysProxiesMoveToTheTopLevel) {
    // B is remembered as collapsed, so the test can check that deleting it also clears this entry.
    foundation::UserDefaults::standard().set(QMSManualProxySection::kCollapsedCategoriesKey, Array{Value("B")});
    store({manual("p1"), manual("p2"), manual("p3"), manual("p4")},
          organization({category("A"), category("B")}, {{"p1", "B"}, {"p2", "B"}, {"p3", "B"}, {"p4", "A"}}));
    section->reloadManualProxySection();

    // The confirmation is cancelled first, which must leave both categories in place.
    scope.responder->clickButton("Delete Category", "Cancel");
    section->deleteManualProxyCategory(menuItem("B").get());
    drain();
    EXPECT_EQ(storedCategories().size(), 2u);

    scope.responder->clickButton("Delete Category", "Delete Category");
    section->deleteManualProxyCategory(menuItem("B").get());
    drain();
    EXPECT_EQ(storedCategories(), (std::vector<std::string>{"Category A:-"}));
    // Only the assignments to the deleted category are dropped. Those of p1, p2 and p3 go, while
    // p4 stays in A.
    EXPECT_EQ(*storedOrganization().dictionary("assignments"), (Dictionary{{"p4", "A"}}));
    // The freed proxies appear below the remaining category in their stored order.
    EXPECT_EQ(host->visibleRows(), (std::vector<std::string>{"A+", "  p4", "p1", "p2", "p3"}));
    EXPECT_FALSE(host->collapsed.count("B"));
    // Deleting a category never deletes its proxies: all four are still stored.
    EXPECT_EQ(QMSProxyConfiguration::load()->array("proxies")->size(), 4u);

    // Gone meanwhile: nothing is saved or shown.
    section->deleteManualProxyCategory(menuItem("B").get());
    drain();
    EXPECT_EQ(toastText(), "");
}

// --- Moving

TEST_F(ManualProxyCategoriesTest, MovesPlaceTheProxyInItsGroup) {
    struct Case {
        const char *what;
        std::string proxy;
        // No category means the top level, and no before means the end of the target group.
        std::optional<std::string> category, before;
        std::vector<std::string> order;
        std::map<std::string, std::string> assignments;
    };
    // C holds q1 and q2; E is empty; u1 and u2 are uncategorised; s is SSH-linked at index 1.
    const std::map<std::string, std::string> start = {{"q1", "C"}, {"q2", "C"}};
    // The start order is q1, s, u1, q2, p, u2. The linked s keeps index 1 while the manual proxies
    // move around it. When q1 goes to the top level, the others are u1, q2, p, u2 and q1 follows
    // u2, the last uncategorised one; with s back at index 1 this gives u1, s, q2, p, u2, q1. A
    // proxy put before itself has no such place once it is taken out, so q1 lands after q2 at the
    // end of C.
    const std::vector<Case> cases = {
        {"into C after its last member", "u2", "C", std::nullopt, {"q1", "s", "u1", "q2", "u2", "p"}, {{"q1", "C"}, {"q2", "C"}, {"u2", "C"}}},
        {"into an empty category: the end", "u1", "E", std::nullopt, {"q1", "s", "q2", "p", "u2", "u1"}, {{"q1", "C"}, {"q2", "C"}, {"u1", "E"}}},
        {"to the top level after the last uncategorised", "q1", std::nullopt, std::nullopt, {"u1", "s", "q2", "p", "u2", "q1"}, {{"q2", "C"}}},
        {"before another proxy", "u2", "C", "q2", {"q1", "s", "u1", "u2", "q2", "p"}, {{"q1", "C"}, {"q2", "C"}, {"u2", "C"}}},
        {"before itself: the end of its group", "q1", "C", "q1", {"u1", "s", "q2", "q1", "p", "u2"}, {{"q1", "C"}, {"q2", "C"}}},
    };
    for (const auto &c : cases) {
        Dictionary assignments;
        for (const auto &[proxy, category] : start) assignments.set(proxy, category);
        // Every case starts from the same stored document, so no row depends on the move made
        // before it.
        store({manual("q1"), linked("s", "U1"), manual("u1"), manual("q2"), manual("p"), manual("u2")},
              organization({category("C"), category("E")}, assignments));
        section->reloadManualProxySection();
        // Where another proxy than u1 is moved, this selection must give way to the moved one.
        host->selected = "u1";
        ASSERT_TRUE(section->moveManualProxyWithID(c.proxy, c.category, c.before)) << c.what;
        EXPECT_EQ(storedIDs(), c.order) << c.what;
        Dictionary expected;
        for (const auto &[proxy, category] : c.assignments) expected.set(proxy, category);
        EXPECT_EQ(*storedOrganization().dictionary("assignments"), expected) << c.what;
        // A move changes assignments and order only. Both categories remain, even if one of them
        // has no members.
        EXPECT_EQ(storedOrganization().array("categories")->size(), 2u) << c.what;
        // The rebuilt list selects the moved row.
        EXPECT_EQ(host->selected, c.proxy) << c.what;
        EXPECT_EQ(host->table->selectedRow(), host->rowOf(c.proxy)) << c.what;
    }
    // A linked proxy can't be moved by hand, and an unknown id is turned down too; both report
    // false.
    EXPECT_FALSE(section->moveManualProxyWithID("s", std::nullopt, std::nullopt));
    EXPECT_FALSE(section->moveManualProxyWithID("missing", "C", std::nullopt));
}

TEST_F(ManualProxyCategoriesTest, AFailedMoveRestoresTheSelection) {
    // A category the validator refuses: the presentation save fails.
    storeUnchecked({manual("p1"), manual("p2")}, organization({Dictionary{{"id", "C"}, {"name", ""}}}));
    section->reloadManualProxySection();
    // The selected proxy isn't the one being moved, so a selection left on p1 by the failed move
    // would show.
    host->selected = "p2";
    EXPECT_FALSE(section->moveManualProxyWithID("p1", "C", std::nullopt));
    EXPECT_EQ(host->selected, "p2");
    EXPECT_EQ(toastText(), "Invalid proxy configuration.");
    // C has no members, so a move that went through would have put p1 at the end, after p2. The
    // unchanged order shows that nothing was stored.
    EXPECT_EQ(storedIDs(), (std::vector<std::string>{"p1", "p2"}));
}

}  // namespace
