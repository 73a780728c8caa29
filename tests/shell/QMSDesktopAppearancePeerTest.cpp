// The desktop's style and reduced motion reach the application from a Settings portal of the
// test's own on a private session bus: windows in "Automatic" appearance, the status-menu
// controller's icon and the animations follow each change.

#include "support/QMSControllerTestSupport.h"

#include "platform/appkit/Accessibility.h"
#include "platform/appkit/Window.h"
#include "shell/QMSDesktopAppearance.h"
#include "shell/QMSMenuIconController.h"
#include "support/FakeSettingsPortal.h"
#include "support/PrivateBusFixture.h"
#include "support/TempHome.h"

using namespace controller_test;
using testsupport::FakeSettingsPortal;

namespace {

class DesktopAppearancePeerTest : public ControllerTest {
protected:
    void SetUp() override {
        home.emplace();
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);  // the test home's, never the user's dconf
        ASSERT_TRUE(bus.start());
        ControllerTest::SetUp();
    }
    void TearDown() override {
        QMSDesktopAppearance::uninstall();
        appkit::Application::shared().setSystemAppearance(appkit::Appearance::aqua());
        appkit::Accessibility::setShouldReduceMotion(false);
        ControllerTest::TearDown();
        bus.stop();
        ::unsetenv("GSETTINGS_BACKEND");
        home.reset();
    }
    std::optional<testsupport::TempHome> home;
    testsupport::PrivateBusFixture bus;
};

TEST_F(DesktopAppearancePeerTest, WindowsTheStatusIconAndAnimationsFollowTheDesktop) {
    auto &app = appkit::Application::shared();
    app.setAppearance(std::nullopt);  // "Automatic"
    auto window = appkit::Window::make({0, 0, 300, 200});
    FakeSettingsPortal portal(bus.address());
    portal.set("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(1));
    portal.set("org.gnome.desktop.interface", "enable-animations", g_variant_new_boolean(TRUE));

    QMSDesktopAppearance::install(bus.address());
    ASSERT_TRUE(pump([&] { return window->effectiveAppearance().isDark(); }, 10)) << "the first reading is applied";
    EXPECT_TRUE(controller->iconController()->darkMode());
    EXPECT_FALSE(appkit::Accessibility::shouldReduceMotion());

    portal.change("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
    ASSERT_TRUE(pump([&] { return !window->effectiveAppearance().isDark(); }, 10));
    EXPECT_FALSE(controller->iconController()->darkMode());

    portal.change("org.gnome.desktop.interface", "enable-animations", g_variant_new_boolean(FALSE));
    ASSERT_TRUE(pump([] { return appkit::Accessibility::shouldReduceMotion(); }, 10));

    // The application's own "Light" keeps its windows light; the icon still follows the panel.
    app.setAppearance(appkit::Appearance::aqua());
    portal.change("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(1));
    ASSERT_TRUE(pump([&] { return controller->iconController()->darkMode(); }, 10));
    EXPECT_FALSE(window->effectiveAppearance().isDark());
    app.setAppearance(std::nullopt);
}

}  // namespace
