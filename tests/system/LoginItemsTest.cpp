// The login item as an XDG autostart entry: what the entry says (checked by desktop-file-validate
// and read back), how hand-disabled entries read, and which other entries count as ours.

#include <gtest/gtest.h>

#include <sys/stat.h>


#include "platform/foundation/Process.h"
#include "platform/system/LoginItems.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

using sys::LoginItems;

namespace {

using testsupport::readFile;

// Works on the autostart folder of a temporary home, so entries written by hand with entry() and
// those made by registerExecutable lie side by side, as they would in a user's configuration.
class LoginItemsTest : public testsupport::TempHomeTest {
protected:
    // The identifier gives the entry its file name, with .desktop added; a hand-written entry of
    // that name is therefore read as the registered one.
    LoginItems items{"net.quillmoor.tallowgate"};
    std::string autostart() { return tempHome().configHome() + "/autostart"; }
    // Writes the file whole, replacing one of the same name, and returns its path for the
    // comparisons below.
    std::string entry(const std::string &name, const std::string &text) {
        return tempHome().writeFile("config/autostart/" + name, text);
    }
};

TEST_F(LoginItemsTest, EntryForAnOddPrefixValidatesAndNamesTheProgramExactly) {
    REQUIRE_PROGRAM(validate, "desktop-file-validate", "desktop-file-utils");
    // Space, apostrophe, double quote, dollar, percent and backslash each mean something in an
    // Exec line, so a path holding them all shows whether the quoting keeps it exact.
    const std::string program = tempHome().root() + "/Tallow gate's \"test\" $HOME 100% \\ build/bin/tallowgate";
    EXPECT_EQ(items.status(), LoginItems::kStatusNotRegistered);
    ASSERT_TRUE(items.registerExecutable(program, "Tallowgate", "tallowgate"));
    EXPECT_EQ(items.entryPath(), autostart() + "/net.quillmoor.tallowgate.desktop");
    EXPECT_EQ(items.status(), LoginItems::kStatusEnabled);

    auto checked = foundation::runProcess(validate, {items.entryPath()}, std::nullopt, 60);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->exitStatus, 0) << checked->standardOutput << checked->standardError << readFile(items.entryPath());

    const std::string text = readFile(items.entryPath());
    // Two layers are undone in turn: desktopEntryValue takes off the escapes of the file's
    // strings, then desktopEntryExecArguments the quoting of Exec. A single argument equal to
    // program means the spaces did not split it.
    const auto exec = sys::desktopEntryValue(text, "Exec");
    ASSERT_TRUE(exec);
    EXPECT_EQ(sys::desktopEntryExecArguments(*exec), std::vector<std::string>{program});
    EXPECT_EQ(sys::desktopEntryValue(text, "Icon"), "tallowgate") << "the installed icon theme's application icon";

    ASSERT_TRUE(items.unregister());
    EXPECT_EQ(items.status(), LoginItems::kStatusNotRegistered);
    EXPECT_TRUE(items.unregister()) << "removing an entry that is gone succeeds";
}

TEST_F(LoginItemsTest, HandDisabledEntriesReadOff) {
    // Either key can switch the entry off, and spaces around the equals sign do not matter. With
    // neither key present the entry counts as enabled.
    const struct {
        const char *lines;
        long status;
    } cases[] = {
        {"Hidden=true\n", LoginItems::kStatusNotRegistered},
        {"X-GNOME-Autostart-enabled=false\n", LoginItems::kStatusNotRegistered},
        {"Hidden = true\n", LoginItems::kStatusNotRegistered},
        {"Hidden=false\nX-GNOME-Autostart-enabled=true\n", LoginItems::kStatusEnabled},
        {"", LoginItems::kStatusEnabled},
    };
    for (const auto &c : cases) {
        // The case's lines end the main group. The Hidden=true after them belongs to another group
        // and must not count, or the two enabled cases would read as off.
        entry("net.quillmoor.tallowgate.desktop",
              std::string("[Desktop Entry]\nType=Application\nName=Tallowgate\nExec=/opt/tg/bin/tallowgate\n") + c.lines +
                  "[Other Group]\nHidden=true\n");
        EXPECT_EQ(items.status(), c.status) << c.lines;
    }
}

// Sets two entries that run the application's paths among others that only resemble them, and
// checks that just those two are listed and removed.
TEST_F(LoginItemsTest, LegacyItemsAreEntriesRunningTheApplicationsOwnPaths) {
    const std::string prefix = tempHome().root() + "/prefix";
    ::mkdir(prefix.c_str(), 0755);
    ::mkdir((prefix + "/bin").c_str(), 0755);
    tempHome().writeFile("prefix/bin/tallowgate", "#!/bin/sh\n", 0755);
    const std::string older = entry("tallowgate.desktop", "[Desktop Entry]\nType=Application\nName=T\nExec=\"" + prefix +
                                                              "/bin/tallowgate\" --hidden\n");
    // An unrelated program; its text is compared after the removal, to show that the file was left
    // unchanged.
    const std::string foreign = entry("editor.desktop", "[Desktop Entry]\nType=Application\nName=E\nExec=/usr/bin/editor %F\n");
    // The path starts with the same characters as the prefix but lies in another folder,
    // prefix-other, so comparing bare string beginnings against the prefix would wrongly take it.
    const std::string sibling = entry("sibling.desktop", "[Desktop Entry]\nType=Application\nName=S\nExec=" + prefix + "-other/bin/x\n");
    // Another program of the same prefix (a prefix such as /usr is shared).
    const std::string neighbour = entry("neighbour.desktop", "[Desktop Entry]\nType=Application\nName=N\nExec=" + prefix + "/bin/editor\n");
    // Matches through the folder in own, not through the program: x lies below libexec/tallowgate.
    // It is never created, so a match does not need the file to exist.
    const std::string helper = entry("helper.desktop", "[Desktop Entry]\nType=Application\nName=H\nExec=" + prefix + "/libexec/tallowgate/x\n");
    // A bare name is looked up in PATH at login and may be some other program, so it does not
    // match the absolute paths.
    const std::string relative = entry("relative.desktop", "[Desktop Entry]\nType=Application\nName=R\nExec=tallowgate\n");
    // The Exec line would match, but the file has no .desktop ending and no group header.
    const std::string notEntry = entry("notes.txt", "Exec=" + prefix + "/bin/tallowgate\n");
    const std::string foreignText = readFile(foreign);

    // Registered so that the folder also holds the current entry, whose Exec matches own too; it
    // has to be left out of the list by its file name.
    ASSERT_TRUE(items.registerExecutable(prefix + "/bin/tallowgate", "Tallowgate"));
    const std::vector<std::string> own = {prefix + "/bin/tallowgate", prefix + "/libexec/tallowgate"};
    // The helper comes first although it was written later: the expected order is that of the
    // paths, helper.desktop before tallowgate.desktop.
    EXPECT_EQ(items.legacyItems(own), (std::vector<std::string>{helper, older})) << "our own entry is not a legacy item";
    items.removeLegacyItems(own);
    EXPECT_TRUE(items.legacyItems(own).empty());
    EXPECT_EQ(readFile(foreign), foreignText);
    struct stat st {};
    for (const auto &kept : {foreign, sibling, neighbour, relative, notEntry, items.entryPath()})
        EXPECT_EQ(::stat(kept.c_str(), &st), 0) << kept;
}

// A disabled older entry starts nothing at login: it is still ours to remove, but it does not
// count as starting the application.
TEST_F(LoginItemsTest, DisabledLegacyItemsDoNotStartTheApplication) {
    // Nothing is created at this path; the entries are matched by what their Exec says.
    const std::string program = tempHome().root() + "/prefix/bin/tallowgate";
    const std::vector<std::string> own = {program};
    const std::string head = "[Desktop Entry]\nType=Application\nName=T\nExec=" + program + "\n";
    const std::string hidden = entry("a-hidden.desktop", head + "Hidden=true\n");
    const std::string off = entry("b-off.desktop", head + "X-GNOME-Autostart-enabled=false\n");
    // Both disabled entries are listed here, so removal would reach them, while
    // startingLegacyItems leaves them out.
    EXPECT_EQ(items.legacyItems(own), (std::vector<std::string>{hidden, off}));
    EXPECT_TRUE(items.startingLegacyItems(own).empty());
    const std::string on = entry("c-on.desktop", head + "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(items.startingLegacyItems(own), std::vector<std::string>{on});
}

// Quotes each argument, joins them with spaces and splits the result again, which must give back
// the same list.
TEST(DesktopEntryTextTest, ExecArgumentsRoundTrip) {
    // Each element after the first brings one difficulty. The empty string at the end needs
    // written quotes, or it would vanish between the spaces and the list would come back one
    // shorter.
    const std::vector<std::string> arguments = {"/usr/bin/plain", "with space", "it's", "a\"b", "back\\slash", "100%", "$x`y`", ""};
    std::string value;
    for (const auto &a : arguments) value += (value.empty() ? "" : " ") + sys::desktopEntryExecArgument(a);
    EXPECT_EQ(sys::desktopEntryExecArguments(value), arguments) << value;
    // Through the value's own escapes too, as the file holds it.
    const std::string line = "[Desktop Entry]\nExec=" + sys::desktopEntryEscapeString(value) + "\n";
    EXPECT_EQ(sys::desktopEntryExecArguments(*sys::desktopEntryValue(line, "Exec")), arguments);
    // An unclosed quote gives an empty list, not the part read so far.
    EXPECT_TRUE(sys::desktopEntryExecArguments("\"unterminated").empty());
}

}  // namespace
