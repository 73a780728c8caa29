#pragma once
// A real WebDAV server on a free 127.0.0.1 port over a folder of a temp folder of its own:
// rclone ("rclone serve webdav", Basic authentication) or lighttpd with mod_webdav and mod_auth
// (Digest authentication over an htdigest file the fixture writes, realm "tallowgate").
//
//     testsupport::WebDAVServerFixture server({.kind = WebDAVServerKind::Rclone, .user = "u", .password = "p"});
//     ASSERT_TRUE(server.start());
//     ... PUT server.folderURL() + "/name" ...;  server.fileContents("name")
//
// A missing program fails the test naming its package. The server stops when the object goes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace testsupport {

enum class WebDAVServerKind { Rclone, LighttpdDigest };

struct WebDAVServerOptions {
    WebDAVServerKind kind = WebDAVServerKind::Rclone;
    std::string user = "backup";
    std::string password = "dav-secret";
};

class WebDAVServerFixture {
public:
    explicit WebDAVServerFixture(WebDAVServerOptions options = {});
    ~WebDAVServerFixture();

    // Starts the server and waits until it accepts connections; false (test failed) otherwise.
    bool start();
    void stop();
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT/backups" (the served folder holds "backups", made by start()).
    std::string folderURL() const;
    // The served "backups" folder on disk.
    std::string folderPath() const { return folder_.file("root/backups"); }
    // Names of the files in the served folder, sorted.
    std::vector<std::string> fileNames() const;
    // A served file's bytes (nothing when absent).
    std::optional<std::string> fileContents(const std::string &name) const;
    // Puts a file into the served folder directly.
    void writeFile(const std::string &name, const std::string &contents) const;
    std::string log() const { return process_.output(); }

private:
    WebDAVServerOptions options_;
    TempFolder folder_{"tallowgate-webdav"};
    PeerProcess process_;
    std::uint16_t port_ = 0;
};

}  // namespace testsupport
