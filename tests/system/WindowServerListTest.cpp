// The window server's list of on-screen windows: empty unless a presenter installs a source,
// which is then what every caller gets, until it is taken away again.

#include <gtest/gtest.h>

#include "platform/system/WindowServerList.h"

namespace {

// A presenter's list: two windows, the second a desktop element left out when asked.
class PresenterList : public sys::WindowServerList {
public:
    std::vector<sys::WindowServerEntry> onScreenWindows(bool excludeDesktopElements) const override {
        ++calls;
        std::vector<sys::WindowServerEntry> list{{4242, 101, 10, 20, 200, 300}};
        if (!excludeDesktopElements) list.push_back({1, -2147483624, 0, 0, 1440, 900});
        return list;
    }
    mutable int calls = 0;
};

class WindowServerListTest : public ::testing::Test {
protected:
    void TearDown() override { sys::WindowServerList::setShared(nullptr); }
};

TEST_F(WindowServerListTest, EmptyUntilAPresenterInstallsAList) {
    auto presenter = std::make_shared<PresenterList>();
    struct Case {
        const char *name;
        std::shared_ptr<sys::WindowServerList> installed;
        bool exclude;
        std::size_t count;
    };
    const Case cases[] = {
        {"default, desktop elements left out", nullptr, true, 0},
        {"default, everything", nullptr, false, 0},
        {"presenter, desktop elements left out", presenter, true, 1},
        {"presenter, everything", presenter, false, 2},
        {"taken away again", nullptr, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sys::WindowServerList::setShared(c.installed);
        auto shared = sys::WindowServerList::shared();
        ASSERT_TRUE(shared);
        if (c.installed) { EXPECT_EQ(shared, c.installed); }
        EXPECT_EQ(shared->onScreenWindows(c.exclude).size(), c.count);
    }
    EXPECT_EQ(presenter->calls, 2);

    // What the presenter reports reaches the caller unchanged.
    sys::WindowServerList::setShared(presenter);
    auto entry = sys::WindowServerList::shared()->onScreenWindows(true).at(0);
    EXPECT_EQ(entry.ownerPID, 4242);
    EXPECT_EQ(entry.layer, 101);
    EXPECT_EQ(entry.x, 10);
    EXPECT_EQ(entry.y, 20);
    EXPECT_EQ(entry.width, 200);
    EXPECT_EQ(entry.height, 300);
}

// The default source is made once and kept: every caller shares it.
TEST_F(WindowServerListTest, DefaultSourceIsShared) {
    auto first = sys::WindowServerList::shared();
    EXPECT_EQ(sys::WindowServerList::shared(), first);
}

}  // namespace
