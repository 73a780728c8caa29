// The registration sheet over the window of the General pane on a real X display: a click on the
// drawn Register button opens it, the account is typed with xdotool, a click on the drawn OK
// button registers with the fixture server, and the status light turns to available.

#include <gtest/gtest.h>

#include "ManagementSectionFixture.h"
#include "support/ToolkitOnXvfb.h"

using namespace managedtest;

namespace {

class QMSManagementSectionDisplayPeerTest : public ManagementSectionTest {};

TEST_F(QMSManagementSectionDisplayPeerTest, TypedAccountAndOKClickRegisterOnTheDisplay) {
    appkit_test::AppKitScope scope;
    scope.responder->deferKind(appkit::ModalKind::Sheet);
    testsupport::ToolkitOnXvfb x;
    ASSERT_TRUE(x.start());
    auto &backend = x.backend();
    auto pump = [&](const std::function<bool()> &pred) { return x.pump(pred, 60); };

    config->setConfigForKey("enableManagedConnections", true);
    // A click by xdotool on the middle of button as drawn in the window with X id windowID.
    auto clickOnDisplay = [&](appkit::Button &button, appkit::Window &in, std::uint32_t windowID) {
        in.contentView()->layoutSubtreeIfNeeded();
        backend.paintPending();
        const appkit::Rect r = button.convertRectTo(button.bounds(), nullptr);
        const int px = int(r.midX()), py = int(in.contentView()->frame().height() - r.midY());
        return x.xdotool("mousemove --window " + std::to_string(windowID) + " " + std::to_string(px) + " " + std::to_string(py) +
                         " click 1");
    };

    openPane();
    const std::uint32_t paneID = x.show(window);
    ASSERT_NE(paneID, 0u);
    ASSERT_TRUE(pump([&] { return section->registerButton->isEnabled(); })) << server.output();
    ASSERT_TRUE(clickOnDisplay(*section->registerButton, *window, paneID));

    auto sheet = section->registrationSheet;
    auto sheetWindow = sheet->window();
    std::uint32_t id = 0;
    ASSERT_TRUE(pump([&] { return (id = backend.nativeWindow(*sheetWindow)) != 0; }));
    backend.paintPending();
    struct Entry {
        appkit::TextField *field;
        const char *text;
    } entries[] = {{sheet->userNameField.get(), kUser}, {sheet->passwordField.get(), kPassword}, {sheet->verifyField.get(), kPassword}};
    for (const auto &entry : entries) {
        ASSERT_TRUE(appkit_test::focus(*entry.field));
        ASSERT_TRUE(testsupport::runCommandPumping(std::string("timeout 30 xdotool sleep 0.2 type --delay 40 '") + entry.text + "'"));
        ASSERT_TRUE(pump([&] { return QMSManagedRegistrationSheet::currentText(*entry.field) == entry.text; }))
            << QMSManagedRegistrationSheet::currentText(*entry.field);
    }
    ASSERT_TRUE(pump([&] { return sheet->okayButton->isEnabled(); }));

    ASSERT_TRUE(clickOnDisplay(*sheet->okayButton, *sheetWindow, id));
    ASSERT_TRUE(pump([&] { return client->isRegistered(); })) << server.output();
    ASSERT_TRUE(pump([&] { return lightShows(appkit::kImageNameStatusAvailable); }));
    EXPECT_EQ(server.events("register").front()["data"].asDictionary()->string("username"), kUser);
    EXPECT_EQ(server.store().dictionary("clients")->size(), 1u);
    EXPECT_FALSE(sheetWindow->isVisible());
}

}  // namespace
