/*
 * Drives the status-bar icon through connection states on a hand-moved clock, then loads the glyph
 * folders from disk. The icon tests build a connection tree, pass it to the controller, move time
 * one frame interval at a time and read back the name of the image on the status button. Image
 * names are the whole evidence, so the pictures registered for these tests need no content. The
 * image catalogue, status bar, main run loop and reduced-motion setting are shared by the process,
 * so what a test changes there has to be put back for the next one.
 */
#include "shell/QMSMenuIconController.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/QMSConnections.h"
#include "platform/appkit/Accessibility.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/Clock.h"
#include "support/AppKitDriver.h"

using namespace appkit;

namespace {

// Each test gets a fresh controller attached to a real status item, with placeholder images
// standing in the catalogue under the names the assertions expect.
class MenuIconControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<std::string> names{"menu_disconnected", "menu_connected", "menu_connected_multiple"};
        // Three still images and five frames make eight names; each is also registered with
        // "_inverse", which the tests expect as the button's alternate image.
        for (int i = 1; i <= 5; ++i) names.push_back("menu_connecting" + std::to_string(i));
        for (const auto &n : names) {
            ImageCatalog::shared().add(n, Size{20, 19});
            ImageCatalog::shared().add(n + "_inverse", Size{20, 19});
        }
        item = StatusBar::system().statusItemWithLength(StatusItemLength::Square);
        icon.setStatusBarItem(item);
    }
    void TearDown() override {
        // The controller is a member and outlives this method, so its timer is stopped before the
        // status bar and catalogue it works with are emptied.
        icon.stopAnimation();
        StatusBar::system().reset();
        ImageCatalog::shared().reset();
    }
    // An absent image reads as an empty string, so a missing icon shows up as a failed comparison
    // and not as a null dereference.
    std::string shown() const {
        auto image = item->button()->image();
        return image ? image->name() : "";
    }
    std::string alternate() const {
        auto image = item->button()->alternateImage();
        return image ? image->name() : "";
    }
    // Advances the clock by one frame interval and runs what fell due; the frame shown.
    std::string step() {
        (*clock).advance(QMSMenuIconController::kFrameInterval);
        appkit_test::pumpOnce();
        return shown();
    }
    // A tree with one local forward per status.
    QMSConnections::Pointer treeWith(const std::vector<ConnectionStatus> &statuses) {
        auto tree = QMSConnections::init();
        tree->addContainerForConnectionType(ConnectionTypeLocalForward);
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            auto record = QMSConnection::initWithName("c" + std::to_string(i), ConnectionTypeLocalForward);
            EXPECT_TRUE(tree->addRootConnection(record).has_value());
            record->setStatus(statuses[i]);
            // Kept so that a test can change a status later and pass the same tree again. Records
            // are appended, so a test that builds several trees clears the list first.
            records.push_back(record);
        }
        return tree;
    }

    // Declared before the controller: members are built in this order and destroyed in reverse, so
    // the manual clock is in force for the controller's whole life.
    foundation::ManualClockScope clock;
    std::shared_ptr<StatusItem> item;
    QMSMenuIconController icon;
    std::vector<QMSConnection::Pointer> records;
};

TEST_F(MenuIconControllerTest, ConnectingAnimatesThenConnectedShowsStaticImage) {
    auto tree = treeWith({ConnectionStatusConnecting, ConnectionStatusConnecting});
    icon.setMenuForConnections(*tree);
    EXPECT_TRUE(icon.isAnimating());
    std::vector<std::string> frames;
    // The frames run up and back without repeating either end: 1 2 3 4 5 4 3 2, then 1 again. Ten
    // steps cover that cycle of eight and the first two frames of the next.
    for (int i = 0; i < 10; ++i) frames.push_back(step());
    EXPECT_EQ(frames, (std::vector<std::string>{"menu_connecting1", "menu_connecting2", "menu_connecting3",
                                                "menu_connecting4", "menu_connecting5", "menu_connecting4",
                                                "menu_connecting3", "menu_connecting2", "menu_connecting1",
                                                "menu_connecting2"}));
    EXPECT_EQ(alternate(), "menu_connecting2_inverse");

    // One connected and one failed record count as a single connection, hence the plain connected
    // image and not the "multiple" one.
    records[0]->setStatus(ConnectionStatusConnected);
    records[1]->setStatus(ConnectionStatusError);
    icon.setMenuForConnections(*tree);
    EXPECT_FALSE(icon.isAnimating());
    EXPECT_EQ(shown(), "menu_connected");
    EXPECT_EQ(alternate(), "menu_connected_inverse");
    step();
    step();
    EXPECT_EQ(shown(), "menu_connected");  // the timer is gone
}

TEST_F(MenuIconControllerTest, StaticImageFollowsConnectedCount) {
    struct Case {
        std::vector<ConnectionStatus> statuses;
        const char *image;
    } cases[] = {
        {{}, "menu_disconnected"},
        {{ConnectionStatusIdle, ConnectionStatusError}, "menu_disconnected"},
        {{ConnectionStatusConnected, ConnectionStatusIdle}, "menu_connected"},
        {{ConnectionStatusConnected, ConnectionStatusConnected, ConnectionStatusIdle}, "menu_connected_multiple"},
    };
    // One controller serves all the cases in turn, so each call must also replace whatever image
    // the case before it left.
    for (const auto &c : cases) {
        records.clear();
        auto tree = treeWith(c.statuses);
        icon.setMenuForConnections(*tree);
        EXPECT_EQ(shown(), c.image) << c.statuses.size();
        EXPECT_EQ(alternate(), std::string(c.image) + "_inverse");
    }
}

TEST_F(MenuIconControllerTest, RepeatedCallsWhileConnectingStartOneAnimation) {
    auto tree = treeWith({ConnectionStatusConnecting});
    icon.setMenuForConnections(*tree);
    EXPECT_EQ(step(), "menu_connecting1");
    EXPECT_EQ(step(), "menu_connecting2");
    // A restart would bring back frame 1 at the next step, and an additional timer would move more
    // than one frame per interval; the steps that follow rule out both.
    for (int i = 0; i < 5; ++i) icon.setMenuForConnections(*tree);
    // Not restarted: the sequence goes on, one frame per interval.
    EXPECT_EQ(step(), "menu_connecting3");
    EXPECT_EQ(step(), "menu_connecting4");
    EXPECT_EQ(icon.currentFrame(), 4);
}

TEST_F(MenuIconControllerTest, AnimationWaitsWhileAMenuTracks) {
    auto tree = treeWith({ConnectionStatusConnecting});
    icon.setMenuForConnections(*tree);
    EXPECT_EQ(step(), "menu_connecting1");
    // A menu's tracking loop runs in the event-tracking mode: the default-mode timer waits.
    int passes = 0;
    // The second call of the predicate makes the timer due, and the loop ends on the fourth, when
    // passes reaches 4. The loop therefore keeps turning in the tracking mode with a due timer
    // that must not fire.
    foundation::RunLoop::main().runInMode(foundation::RunLoopMode::EventTracking, [&] {
        if (passes++ == 1) (*clock).advance(QMSMenuIconController::kFrameInterval);
        return passes > 3;
    }, 1.0);
    EXPECT_EQ(shown(), "menu_connecting1");
    // The overdue tick is delayed, not lost: the first ordinary pass delivers it and the icon
    // moves on by exactly one frame.
    appkit_test::pumpOnce();
    EXPECT_EQ(shown(), "menu_connecting2");
}

TEST_F(MenuIconControllerTest, ReducedMotionHoldsTheConnectingIconStillAndFollowsTheSetting) {
    // The setting is process-wide, so a destructor restores it even if the test is left early.
    struct RestoreMotion {
        ~RestoreMotion() { Accessibility::setShouldReduceMotion(false); }
    } restore;
    Accessibility::setShouldReduceMotion(true);
    auto tree = treeWith({ConnectionStatusConnecting});
    icon.setMenuForConnections(*tree);
    // The middle one of the five frames is the still picture, and it appears at once, before the
    // clock has moved.
    EXPECT_EQ(shown(), "menu_connecting3");
    EXPECT_EQ(alternate(), "menu_connecting3_inverse");
    EXPECT_EQ(step(), "menu_connecting3");
    EXPECT_EQ(step(), "menu_connecting3");

    // Turned off while connecting: the frames run again; turned on: they stop where they stand
    // still.
    Accessibility::setShouldReduceMotion(false);
    // Only movement is checked, not which frame the animation resumes from. Braced initialisers
    // are evaluated left to right, so frames[0] is the earlier step.
    std::vector<std::string> frames{step(), step()};
    EXPECT_NE(frames[0], frames[1]);
    Accessibility::setShouldReduceMotion(true);
    // No step comes between the change and this check: the controller must react to the setting
    // itself, not at its next tick.
    EXPECT_EQ(shown(), "menu_connecting3");
    EXPECT_EQ(step(), "menu_connecting3");

    // Connected: the still frame gives way to the connected icon, and a later change of the
    // setting leaves it alone.
    records[0]->setStatus(ConnectionStatusConnected);
    icon.setMenuForConnections(*tree);
    Accessibility::setShouldReduceMotion(false);
    // With motion allowed again, a controller that restarted its frames without regard to the
    // connection state would show a connecting image here.
    EXPECT_EQ(step(), "menu_connected");
}

}  // namespace

#include "shell/QMSStatusImages.h"

namespace {

// The loader returns how many images it loaded, so a glyph missing from the folder fails the count
// before the lookups by name begin. A folder that does not exist gives 0.
TEST(StatusImagesTest, ShippedGlyphsLoadAsTemplates) {
    EXPECT_EQ(QMSLoadStatusImages(SHELL_IMAGES_DIR), 16);
    for (const auto &name : QMSStatusImageNames()) {
        auto image = appkit::Image::named(name);
        ASSERT_TRUE(image) << name;
        // A template image is drawn from its alpha channel alone, which lets the system tint it
        // for a light or dark menu bar.
        EXPECT_TRUE(image->isTemplate()) << name;
        EXPECT_EQ(image->size().width, 20);
        EXPECT_EQ(image->size().height, 19);
    }
    appkit::ImageCatalog::shared().reset();
    EXPECT_EQ(QMSLoadStatusImages("/nonexistent-folder"), 0);
}

}  // namespace

#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSToolbarImages.h"

namespace {

TEST(ToolbarImagesTest, ShippedGlyphsLoadAsTemplatesAndStandForTheirSymbols) {
    // Emptied first, so that the lookups below can find only what this load put there and not
    // images left by an earlier test.
    appkit::ImageCatalog::shared().reset();
    EXPECT_EQ(QMSLoadToolbarImages(SHELL_IMAGES_DIR), 15);
    for (const auto &name : QMSToolbarImageNames()) {
        auto image = appkit::Image::named(name);
        ASSERT_TRUE(image) << name;
        EXPECT_TRUE(image->isTemplate()) << name;
        EXPECT_EQ(image->size().width, 18);
    }
    // A mapped symbol finds its glyph; an unknown one falls back to the system symbol, then to
    // the named image once symbols are restricted.
    EXPECT_EQ(QMSBundledSymbolIcon("server.rack", appkit::kImageNameActionTemplate)->name(), "toolbar_host");
    EXPECT_EQ(QMSBundledSymbolIcon("gearshape", appkit::kImageNameActionTemplate)->name(), "toolbar_gearshape");
    // With symbols restricted, "sidebar.left" resolves neither to a bundled glyph nor to a system
    // symbol, which leaves the image named by the second argument.
    appkit::ImageCatalog::shared().setSymbolsRestricted(true);
    auto fallback = QMSBundledSymbolIcon("sidebar.left", appkit::kImageNameGoForwardTemplate);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->name(), appkit::kImageNameGoForwardTemplate);
    appkit::ImageCatalog::shared().reset();
    EXPECT_EQ(QMSLoadToolbarImages("/nonexistent-folder"), 0);
}

}  // namespace
