/*
 * Checks how a user record decides on administrator rights from a list of group names, and that
 * the shared record of the process applies the same rule to its real groups. The first test
 * injects the list through a callback, so it needs no particular account. The other two read the
 * machine's own user data, so they compare results with each other or with the group database, not
 * with fixed names.
 */
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "model/QMSUser.h"

namespace {

using Names = std::optional<std::vector<std::string>>;

TEST(UserTest, AdministratorIsMemberOfSudoOrAdminByEffectiveOrSupplementaryGroup) {
    struct Case {
        const char *name;
        Names groups;
        bool admin;
    };
    const std::vector<Case> cases{
        {"effective group sudo", std::vector<std::string>{"sudo", "users"}, true},
        {"effective group admin", std::vector<std::string>{"admin"}, true},
        {"supplementary sudo only", std::vector<std::string>{"alice", "audio", "sudo"}, true},
        {"supplementary admin only", std::vector<std::string>{"alice", "admin", "video"}, true},
        {"ordinary user", std::vector<std::string>{"alice", "users", "plugdev"}, false},
        {"similar names do not count", std::vector<std::string>{"sudoers", "Admin", "SUDO", "wheel", "adm"}, false},
        {"no groups at all", std::vector<std::string>{}, false},
        {"group list unreadable", std::nullopt, false},
    };
    for (const auto &c : cases) {
        // The callback hands over the case's list. A nullopt stands for a failed read and must
        // give false, as an empty list does.
        QMSUser user([&] { return c.groups; });
        EXPECT_EQ(user.isMemberOfAdminGroup(), c.admin) << c.name;
    }
}

TEST(UserTest, ProcessGroupNamesStartWithTheEffectiveGroup) {
    auto names = QMSUser::processGroupNames();
    ASSERT_TRUE(names.has_value());
    struct group *g = ::getgrgid(::getegid());
    // A group id without an entry in the group database has no name to compare, so this part is
    // skipped then.
    if (g && g->gr_name) {
        ASSERT_FALSE(names->empty());
        EXPECT_EQ(names->front(), g->gr_name);
    }
    // The shared record answers by the same rule as the list it reads.
    EXPECT_EQ(QMSUser::currentUser()->isMemberOfAdminGroup(), QMSUser::isAdminGroupList(*names));
}

TEST(UserTest, CurrentUserIsOneSharedInstance) {
    EXPECT_EQ(QMSUser::currentUser().get(), QMSUser::currentUser().get());
    EXPECT_FALSE(QMSUser::currentUser()->fullName().empty());
}

}  // namespace
