/*
 * Feeds a table of machine-info texts to the parser and compares the names it returns, then checks
 * that values set for testing stand in for the system's until nullopt removes them. Those values
 * belong to no object, so the second test has to remove them before it ends.
 */
#include <gtest/gtest.h>

#include "platform/system/ComputerName.h"

namespace {

TEST(ComputerNameTest, PrettyHostNameIsReadInTheEnvironmentFileSyntax) {
    struct Case {
        const char *contents;
        const char *expected;
    } cases[] = {
        {"PRETTY_HOSTNAME=Plain\n", "Plain"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's Laptop\"\nLOCATION=home\n", "Anna's Laptop"},
        {"PRETTY_HOSTNAME='My \"Box\"'", "My \"Box\""},
        {"PRETTY_HOSTNAME=\"Back\\\\slash \\\"quoted\\\"\"\n", "Back\\slash \"quoted\""},
        {"PRETTY_HOSTNAME=Two\\ words  \r\n", "Two words"},
        {"  PRETTY_HOSTNAME=\"Indented\"\n", "Indented"},
        {"# PRETTY_HOSTNAME=Commented\n", ""},
        {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
        {"HOSTNAME=not-pretty\n", ""},
        {"PRETTY_HOSTNAME=\"Mein Rechner – Büro\"\n", "Mein Rechner – Büro"},
        {"", ""},
    };
    // An empty result covers a commented line, a different key and empty text alike; of two
    // assignments the later wins, so First then Second gives "Second".
    for (const Case &c : cases)
        EXPECT_EQ(sys::ComputerName::prettyHostNameFromMachineInfo(c.contents), c.expected) << c.contents;
}

TEST(ComputerNameTest, TestValuesReplaceTheSystemsAndCanBeRemoved) {
    std::string systemHost = sys::ComputerName::hostName();
    EXPECT_FALSE(systemHost.empty());
    sys::ComputerName::setForTesting("My Mac/Pro: Test", "");
    EXPECT_EQ(sys::ComputerName::current(), "My Mac/Pro: Test");
    // An empty test value is a value: it hides the system's name, and nullopt alone brings that
    // back.
    EXPECT_EQ(sys::ComputerName::hostName(), "");
    sys::ComputerName::setForTesting(std::nullopt, std::nullopt);
    EXPECT_EQ(sys::ComputerName::hostName(), systemHost);
}

}  // namespace
