// Share passwords: what counts as one, what is hard enough for a new share, random drawing and
// the formatters of the password and validity fields.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "sharing/QMSShareCodeFormatter.h"
#include "sharing/QMSShareHoursFormatter.h"
#include "sharing/QMSSharePassword.h"
#include "support/AppKitDriver.h"

using foundation::Value;

TEST(SharePasswordTest, PasswordRules) {
    // The four flags belong to four checks: ASCII digits alone, six digits, four or six digits,
    // and six digits that are hard enough.
    struct Case {
        std::string code;
        bool digits, newCode, code4or6, nontrivial;
        std::string why;
    };
    const std::string arabic = "\xD9\xA1\xD9\xA2\xD9\xA3";  // three Arabic-Indic digits
    // Four digits in a row that climb or fall by one are refused, with 9 and 0 as neighbours:
    // 890126 holds 8, 9, 0, 1, 2 and 210976 holds 2, 1, 0, 9. A digit may not come three times,
    // and three pairs leave too few different digits. The empty text counts as digits because no
    // character breaks the rule, but it is no password.
    const std::vector<Case> cases = {
        {"271828", true, true, true, true, "four different digits, no run"},
        {"123945", true, true, true, true, "a climbing run of three is allowed"},
        {"654193", true, true, true, true, "a falling run of three is allowed"},
        {"123456", true, true, true, false, "climbing run"},
        {"981234", true, true, true, false, "climbing run after the start"},
        {"890126", true, true, true, false, "climbing from 9 to 0"},
        {"765438", true, true, true, false, "falling run"},
        {"210976", true, true, true, false, "falling from 0 to 9"},
        {"121314", true, true, true, false, "a digit three times"},
        {"112233", true, true, true, false, "three pairs: three different digits"},
        {"115599", true, true, true, false, "three pairs"},
        {"117799", true, true, true, false, "three pairs"},
        {"113355", true, true, true, false, "three pairs"},
        {"113579", true, true, true, true, "one pair and four others"},
        {"000000", true, true, true, false, "one digit"},
        {"1357", true, false, true, false, "four digits: an older share's password"},
        {"13579", true, false, false, false, "five digits"},
        {"1357924", true, false, false, false, "seven digits"},
        {"13579a", false, false, false, false, "a letter"},
        {"135 79", false, false, false, false, "a space"},
        {arabic + "123", false, false, false, false, "Arabic-Indic digits"},
        {"", true, false, false, false, "empty"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QMSShareASCIIDigits(c.code), c.digits) << c.why;
        EXPECT_EQ(QMSShareValidNewCode(c.code), c.newCode) << c.why;
        EXPECT_EQ(QMSShareValidCode(c.code), c.code4or6) << c.why;
        EXPECT_EQ(QMSShareNontrivialCode(c.code), c.nontrivial) << c.why;
    }
}

TEST(SharePasswordTest, RandomCodesAreNontrivialSixDigitsAndNeverThePreviousOne) {
    std::optional<std::string> previous;
    std::set<std::string> seen;
    bool sawLeadingZero = false;
    // Feeding each code back as the previous one tests the exclusion on all draws but the first,
    // where the optional is still empty and cannot equal a code.
    for (int i = 0; i < 10000; ++i) {
        auto code = QMSShareRandomCode(previous);
        ASSERT_TRUE(code);
        ASSERT_EQ(code->size(), 6u);
        ASSERT_TRUE(QMSShareNontrivialCode(*code)) << *code;
        ASSERT_NE(code, previous);
        sawLeadingZero = sawLeadingZero || (*code)[0] == '0';
        seen.insert(*code);
        previous = code;
    }
    EXPECT_TRUE(sawLeadingZero) << "values below 100000 keep their leading zeros";
    // Among 10000 draws from nearly a million codes about 50 repeats are expected by chance, so
    // 9000 distinct ones leave a wide margin and still expose a poor generator.
    EXPECT_GT(seen.size(), 9000u);
}

TEST(SharePasswordTest, RandomCodeGivesUpAfter128RefusedCandidates) {
    int draws = 0;
    // Makes a random source that returns the same value each time, checks the bound it is asked
    // for and counts its calls. The limit of attempts can then be read from the counter.
    auto always = [&](std::uint32_t value) {
        return [&draws, value](std::uint32_t bound) {
            EXPECT_EQ(bound, 1000000u);
            ++draws;
            return value;
        };
    };
    // 123456 is a climbing run, so all candidates are refused. Without the limit of 128 the search
    // would not end with such a source.
    EXPECT_FALSE(QMSShareRandomCode(std::nullopt, always(123456)));
    EXPECT_EQ(draws, 128);
    draws = 0;
    EXPECT_FALSE(QMSShareRandomCode(std::string("271828"), always(271828))) << "only the previous password comes up";
    EXPECT_EQ(draws, 128);
    EXPECT_EQ(QMSShareRandomCode(std::nullopt, always(271828)), "271828");
    // The number 71828 is padded to six digits before it is judged and returned, so small values
    // give usable codes too.
    EXPECT_EQ(QMSShareRandomCode(std::nullopt, always(71828)), "071828");
}

TEST(ShareFormatterTest, CodeFormatterTypingAndCommit) {
    QMSShareCodeFormatter formatter;
    EXPECT_FALSE(formatter.allowsLegacyCodes());
    struct Typing {
        std::string text;
        bool allowed;
    };
    // Typing is checked for ASCII digits and a length of at most six. Shorter texts must pass, or
    // the user could never reach the sixth digit.
    for (const Typing &t : std::vector<Typing>{{"", true}, {"0", true}, {"12345", true}, {"123456", true},
                                               {"1234567", false}, {"12a", false}, {"12 ", false},
                                               {"\xD9\xA1", false}}) {
        std::string replacement = "untouched";
        EXPECT_EQ(formatter.isPartialStringValid(t.text, &replacement, nullptr), t.allowed) << t.text;
        EXPECT_EQ(replacement, "untouched") << "no replacement is offered";
    }
    struct Commit {
        std::string text;
        bool modern, legacy;
    };
    // The formatter judges the form alone, which is why 123456 can be committed although it is too
    // easy for a new share. Four digits pass in legacy mode, so passwords of older shares can
    // still be entered.
    for (const Commit &c : std::vector<Commit>{{"271828", true, true}, {"123456", true, true}, {"2718", false, true},
                                               {"", false, false}, {"27182", false, false}, {"27182a", false, false},
                                               {"2718281", false, false}}) {
        // The formatter is shared by all rows and the previous one left legacy mode on, so it is
        // switched off again first.
        formatter.setAllowsLegacyCodes(false);
        std::string error;
        auto modern = formatter.objectValueForString(c.text, &error);
        EXPECT_EQ(modern.has_value(), c.modern) << c.text;
        if (modern) {
            EXPECT_EQ(*modern, Value(c.text)) << "the value is the text, leading zeros and all";
        }
        formatter.setAllowsLegacyCodes(true);
        EXPECT_EQ(formatter.objectValueForString(c.text, &error).has_value(), c.legacy) << c.text;
        EXPECT_EQ(error, "") << "no error description";
    }
    EXPECT_EQ(formatter.stringForObjectValue(Value("012345")), "012345");
    // A number is shown as it is, without padding to six digits, so a code has to be kept as text
    // to save its leading zeros.
    EXPECT_EQ(formatter.stringForObjectValue(Value(42)), "42");
    EXPECT_EQ(formatter.stringForObjectValue(Value()), "");
}

TEST(ShareFormatterTest, HoursFormatterTypingAndCommit) {
    QMSShareHoursFormatter formatter;
    struct Case {
        std::string text;
        bool typing;
        std::optional<int> committed;
    };
    // A zero is refused while typing although 01 would be valid, so 01 can be pasted but not typed
    // digit by digit from 0. The text 01 commits as the number 1, and three digits are refused
    // whatever their value.
    for (const Case &c : std::vector<Case>{{"", true, std::nullopt},
                                           {"0", false, std::nullopt},
                                           {"00", false, std::nullopt},
                                           {"1", true, 1},
                                           {"01", true, 1},
                                           {"24", true, 24},
                                           {"99", true, 99},
                                           {"100", false, std::nullopt},
                                           {"240", false, std::nullopt},
                                           {"2a", false, std::nullopt},
                                           {"-1", false, std::nullopt},
                                           {" 9", false, std::nullopt}}) {
        std::string replacement = "untouched";
        EXPECT_EQ(formatter.isPartialStringValid(c.text, &replacement, nullptr), c.typing) << c.text;
        EXPECT_EQ(replacement, "untouched");
        auto value = formatter.objectValueForString(c.text, nullptr);
        EXPECT_EQ(value.has_value(), c.committed.has_value()) << c.text;
        if (value && c.committed) {
            EXPECT_EQ(*value, Value(*c.committed)) << "an integer number";
        }
    }
    EXPECT_EQ(formatter.stringForObjectValue(Value(24)), "24");
}

TEST(ShareFormatterTest, FieldsRefuseWhatTheFormattersRefuse) {
    appkit_test::AppKitScope scope;
    auto window = appkit::Window::make({0, 0, 300, 100});
    auto content = appkit::View::make({0, 0, 300, 100});
    window->setContentView(content);
    auto code = appkit::TextField::make({10, 60, 100, 22});
    auto hours = appkit::TextField::make({10, 20, 100, 22});
    content->addSubview(code);
    content->addSubview(hours);
    code->setFormatter(std::make_shared<QMSShareCodeFormatter>());
    hours->setFormatter(std::make_shared<QMSShareHoursFormatter>());
    hours->setObjectValue(Value(24));
    window->makeKeyAndOrderFront();

    // After 0123 the x is refused, then 4 and 5 fill the field. The 6 and the 7 would both make a
    // seventh digit and are dropped.
    appkit_test::typeText(*code, "0123x4567");
    EXPECT_EQ(code->stringValue(), "012345") << "the letter and the seventh digit are refused";
    // Leaving the field commits its text through the formatter, and the object value must still be
    // a string with its leading zero.
    appkit_test::pressTab(*code);
    EXPECT_EQ(code->objectValue(), Value("012345"));

    // The new text arrives as keystrokes: 1 and 10 are accepted, 100 is refused, and the field
    // keeps the last accepted state.
    appkit_test::replaceText(*hours, "100");
    EXPECT_EQ(hours->stringValue(), "10") << "a third digit is refused";
    appkit_test::pressTab(*hours);
    EXPECT_EQ(hours->objectValue(), Value(10));
}
