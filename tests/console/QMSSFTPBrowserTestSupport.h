#pragma once
// The fixture of the SFTP browser's tests: a real sshd whose SFTP sessions start in a fixed
// remote tree of a temp folder (internal-sftp -d), a local tree in the temp home, the toolkit
// with a scripted responder, and a browser for a connection of the runner tree.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "console/QMSSFTPWindowController.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/RunLoop.h"
#include "platform/system/Workspace.h"
#include "support/AppKitDriver.h"
#include "support/FileContents.h"
#include "support/PeerProcess.h"
#include "support/SSHServerFixture.h"
#include "tunnel/QMSLibSSH2AuthTestSupport.h"

namespace sftptest {

using testsupport::readFile;

inline void writeFile(const std::string &path, const std::string &contents, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    { std::ofstream(path, std::ios::binary) << contents; }
    ::chmod(path.c_str(), mode);
}

inline mode_t modeOf(const std::string &path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The names a table shows in its "Name" column, top to bottom.
inline std::vector<std::string> namesIn(QMSSFTPWindowController &browser, appkit::TableView &table) {
    std::vector<std::string> names;
    for (int row = 0; row < browser.numberOfRows(table); ++row) names.push_back(browser.objectValueFor(table, "Name", row));
    return names;
}

// sshd options whose SFTP sessions start in folder.
inline testsupport::SSHServerOptions serverStartingIn(const std::string &folder) {
    testsupport::SSHServerOptions options;
    options.extraConfigLines = {"ForceCommand internal-sftp -d " + folder};
    return options;
}

class SFTPBrowserTest : public tunneltest::TransportSignInTest {
protected:
    void SetUp() override {
        TransportSignInTest::SetUp();
        server = std::make_unique<testsupport::SSHServerFixture>(serverStartingIn(remote.path()));
        ASSERT_TRUE(server->start());
        sys::Workspace::setPerformsFileRequestsForTesting(false);
        sys::Workspace::clearFileRequestsForTesting();
        // The remote tree: folders first, dot files shown, names in Finder order.
        writeFile(remote.file("zeta.txt"), "zeta");
        writeFile(remote.file("Alpha.bin"), std::string(1500, 'a'));
        writeFile(remote.file(".profile"), "p");
        std::filesystem::create_directories(remote.file("beta/inner"));
        writeFile(remote.file("beta/inner/deep.txt"), "deep");
        writeFile(remote.file("beta/b.txt"), "b");
        std::filesystem::create_directories(remote.file("Docs"));
        // The local tree: the temp home.
        local = std::string(std::getenv("HOME"));
        writeFile(local + "/file10.txt", "10");
        writeFile(local + "/file9.txt", "9");
        writeFile(local + "/A.txt", "A");
        writeFile(local + "/b.txt", "b");
        writeFile(local + "/.hidden", "h");
        std::filesystem::create_directories(local + "/Downloads");
        record = addRecord(ConnectionTypeLocalForward, endpoint(*server, server->userName(), true));
    }
    void TearDown() override {
        if (browser) {
            browser->closeEmbedded();
            auto transport = browser->client->transport();
            foundation::RunLoop::main().runUntil([&] { return !transport || !transport->isRunning(); }, 20);
            browser.reset();
        }
        sys::Workspace::setPerformsFileRequestsForTesting(true);
        sys::Workspace::clearFileRequestsForTesting();
        server.reset();
        TransportSignInTest::TearDown();
    }

    // A browser whose remote side lists the remote tree.
    void openBrowser(bool embedded = false) {
        size_t entries = 0;
        for (auto it = std::filesystem::directory_iterator(remote.path()); it != std::filesystem::directory_iterator(); ++it)
            ++entries;
        browser = QMSSFTPWindowController::initWithConnection(record, embedded);
        ASSERT_TRUE(waitFor([&] { return browser->remoteFiles.size() == entries; }))
            << browser->statusField->stringValue();
    }
    bool waitFor(const std::function<bool()> &pred, double seconds = 60) {
        return foundation::RunLoop::main().runUntil(pred, seconds);
    }
    // Runs one of the browser's actions as its menu item or button would.
    using Method = void (QMSSFTPWindowController::*)(appkit::Object *);
    void run(Method method) { ((*browser).*method)(nullptr); }
    int rowOf(appkit::TableView &table, const std::string &name) {
        auto names = namesIn(*browser, table);
        auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -1 : int(it - names.begin());
    }
    void selectRemote(const std::string &name) { browser->remoteTable->selectRowIndexes({rowOf(*browser->remoteTable, name)}); }
    void selectLocal(const std::string &name) { browser->localTable->selectRowIndexes({rowOf(*browser->localTable, name)}); }
    // The next text question is answered with text ("Save"); nullopt cancels it.
    void answerText(std::optional<std::string> text) {
        scope.responder->onRequest = [text](const appkit::ModalRequest &r) -> std::optional<appkit::ModalAnswer> {
            auto field = r.alert ? std::dynamic_pointer_cast<appkit::TextField>(r.alert->accessoryView()) : nullptr;
            if (!field) return std::nullopt;
            if (!text) return appkit::ModalAnswer{appkit::Response::AlertSecondButton, {}, {}};
            field->setStringValue(*text);
            return appkit::ModalAnswer{appkit::Response::AlertFirstButton, {}, {}};
        };
    }

    appkit_test::AppKitScope scope;
    testsupport::TempFolder remote{"tallowgate-sftp-remote"};
    std::string local;
    std::unique_ptr<testsupport::SSHServerFixture> server;
    QMSConnection::Pointer record;
    QMSSFTPWindowController::Pointer browser;
};

}  // namespace sftptest
