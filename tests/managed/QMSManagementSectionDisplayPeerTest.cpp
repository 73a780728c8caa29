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
    openPane();
    ASSERT_NE(x.show(window), 0u);
    ASSERT_TRUE(pump([&] { return section->registerButton->isEnabled(); })) << server.output();
    ASSERT_TRUE(x.clickView(*section->registerButton));

    auto sheet = section->registrationSheet;
    auto sheetWindow = sheet->window();
    ASSERT_TRUE(pump([&] { return backend.nativeWindow(*sheetWindow) != 0; }));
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

    ASSERT_TRUE(x.clickView(*sheet->okayButton));
    ASSERT_TRUE(pump([&] { return client->isRegistered(); })) << server.output();
    ASSERT_TRUE(pump([&] { return lightShows(appkit::kImageNameStatusAvailable); }));
    EXPECT_EQ(server.events("register").front()["data"].asDictionary()->string("username"), kUser);
    EXPECT_EQ(server.store().dictionary("clients")->size(), 1u);
    EXPECT_FALSE(sheetWindow->isVisible());
}

}  // namespace
