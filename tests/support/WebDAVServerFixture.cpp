/*
 * Runs a real WebDAV server as a child process and lets a test reach the served files on disk as
 * well as over HTTP. start() chooses the program by kind, makes the folder, sets up the account
 * and returns true only once the port accepts connections. The file helpers go straight to the
 * folder, bypassing the server and its authentication. The port is picked anew on each attempt, so
 * folderURL() is useful only after start() has succeeded.
 */
#include "support/WebDAVServerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/foundation/FileWriting.h"
#include "support/TempHome.h"

namespace testsupport {

namespace {

// The MD5 of text in hex, by coreutils' md5sum (the htdigest line needs it).
std::string md5Hex(const std::string &text, const TempFolder &folder) {
    // The text holds the password, so it goes through a file with mode 0600, not the command line,
    // and is removed afterwards. This also keeps quotes in it away from the shell.
    const std::string input = folder.write("md5-input", text, 0600);
    std::string hex;
    if (FILE *pipe = ::popen(("md5sum < '" + input + "'").c_str(), "r")) {
        char buffer[64] = {};
        // md5sum prints 32 hex digits, then spaces and a dash for standard input; only the digits
        // are kept.
        if (std::fgets(buffer, sizeof buffer, pipe)) hex.assign(buffer, std::min<std::size_t>(32, std::strlen(buffer)));
        ::pclose(pipe);
    }
    std::filesystem::remove(input);
    return hex;
}

}  // namespace

WebDAVServerFixture::WebDAVServerFixture(WebDAVServerOptions options) : options_(std::move(options)) {}

WebDAVServerFixture::~WebDAVServerFixture() { stop(); }

bool WebDAVServerFixture::start() {
    const bool rclone = options_.kind == WebDAVServerKind::Rclone;
    const std::string program =
        rclone ? requireProgram("rclone", "rclone") : requireProgram("lighttpd", "lighttpd lighttpd-mod-webdav");
    if (program.empty() || folder_.path().empty()) return false;
    std::filesystem::create_directories(folderPath());
    const std::string root = folder_.file("root");
    std::string htdigest;
    if (!rclone) {
        // The module comes in a package of its own, so finding the lighttpd binary does not prove
        // it is there.
        if (!std::filesystem::exists("/usr/lib/lighttpd/mod_webdav.so")) {
            ADD_FAILURE() << "mod_webdav is missing: install the Debian package lighttpd-mod-webdav";
            return false;
        }
        // The realm is part of the hash, so it must equal the one in auth.require below. User u
        // with password p gives u:tallowgate: followed by the MD5 of u:tallowgate:p.
        const std::string realm = "tallowgate";
        htdigest = folder_.write("htdigest",
                                 options_.user + ":" + realm + ":" +
                                     md5Hex(options_.user + ":" + realm + ":" + options_.password, folder_) + "\n",
                                 0600);
    }
    // A port can be taken between the probe and the server's bind; try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freeTCPPort();
        bool launched = false;
        if (rclone) {
            // Naming a config file in the temp folder keeps rclone away from the user's own
            // configuration.
            launched = process_.launch(program, {"serve", "webdav", root, "--addr", "127.0.0.1:" + std::to_string(port_),
                                                 "--user", options_.user, "--pass", options_.password, "--config",
                                                 folder_.file("rclone.conf")});
        } else {
            // Built inside the loop because it contains the port. The empty prefix in auth.require
            // makes every path ask for Digest authentication.
            const std::string config = "server.document-root = \"" + root + "\"\nserver.port = " + std::to_string(port_) +
                                       "\nserver.bind = \"127.0.0.1\"\n"
                                       "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_webdav\")\n"
                                       "server.errorlog = \"/dev/stderr\"\n"
                                       "webdav.activate = \"enable\"\nwebdav.is-readonly = \"disable\"\n"
                                       "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" +
                                       htdigest +
                                       "\"\nauth.require = (\"\" => (\"method\" => \"digest\", \"realm\" => "
                                       "\"tallowgate\", \"require\" => \"valid-user\"))\n";
            // -D keeps lighttpd in the foreground, so the launched process is the server itself
            // and process_ can watch and stop it.
            launched = process_.launch(program, {"-D", "-f", folder_.write("lighttpd.conf", config, 0600)});
        }
        if (!launched) return false;
        // Both checks are needed: if another program took the port first, the wait succeeds
        // against that one while our server has already exited.
        if (waitForTCPPort(port_, 20) && process_.isRunning()) return true;
        process_.stop();
    }
    ADD_FAILURE() << "the WebDAV server did not start listening:\n" << process_.output();
    port_ = 0;
    return false;
}

void WebDAVServerFixture::stop() { process_.stop(); }

std::string WebDAVServerFixture::folderURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/backups"; }

std::vector<std::string> WebDAVServerFixture::fileNames() const {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overload a missing folder gives an empty list instead of an exception.
    for (const auto &entry : std::filesystem::directory_iterator(folderPath(), error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> WebDAVServerFixture::fileContents(const std::string &name) const {
    auto bytes = foundation::readFile(folderPath() + "/" + name);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

void WebDAVServerFixture::writeFile(const std::string &name, const std::string &contents) const {
    // The temporary stream closes at the end of the statement, so the contents are written out
    // before the method returns. An existing file is replaced.
    std::ofstream(folderPath() + "/" + name, std::ios::binary) << contents;
}

}  // namespace testsupport
