/*
 * Plays the publisher of an update for tests: it makes an Ed25519 key, serves an appcast and the
 * packages it names over HTTPS, and supplies a shell script to run in place of a real installer.
 * start() has to come first, because it sets the openssl path, the key files and the script that
 * later calls use. publish() signs and routes each release, then hands the finished XML to
 * publishFeed(). The script appends to installer.log, which installerCalls() reads back, and takes
 * its exit status from the file setInstallerStatus() writes. These files share one temp folder, so
 * the methods meet through fixed names in it.
 */
#include "support/UpdateFeedFixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/foundation/Process.h"
#include "support/TempHome.h"

namespace testsupport {

namespace {

// A launch error and a non-zero exit both record a non-fatal test failure and give an empty
// string, so the caller carries on while the test still ends as failed.
std::string run(const std::string &program, const std::vector<std::string> &arguments) {
    auto result = foundation::runProcess(program, arguments, std::nullopt, 60);
    if (!result || result->exitStatus != 0) {
        ADD_FAILURE() << program << " failed: " << (result ? result->standardError : result.error().localizedDescription());
        return {};
    }
    return result->standardOutput;
}

// Going character by character keeps the ampersand of an entity just written from being escaped
// again. Apostrophes pass through, so the result fits element text and double-quoted attributes
// but not single-quoted ones.
std::string escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

}  // namespace

UpdateFeedFixture::UpdateFeedFixture() = default;
// The body runs before any member is destroyed, so the server stops while the CA, the trust scope
// and the temp folder still exist.
UpdateFeedFixture::~UpdateFeedFixture() { server_.stop(); }

bool UpdateFeedFixture::start() {
    openssl_ = requireProgram("openssl", "openssl");
    const std::string &openssl = openssl_;
    if (openssl.empty() || folder_.path().empty()) return false;
    privateKey_ = folder_.file("signing.key");
    publicKey_ = folder_.file("signing.pub.pem");
    run(openssl, {"genpkey", "-algorithm", "ed25519", "-out", privateKey_});
    run(openssl, {"pkey", "-in", privateKey_, "-pubout", "-out", publicKey_});
    // The log and status paths are fixed in the script's text; $1, $4 and $5 come from the
    // updater's call. Each run appends a line, so repeated installs can be counted. Without a
    // status file cat fails and the fallback echo makes the script exit with 0.
    installer_ = folder_.write("installer.sh",
                               "#!/bin/sh\n"
                               "# Records the package it was given: path, mode, digest and the versions.\n"
                               "printf '%s %s %s %s %s\\n' \"$1\" \"$(stat -c %a \"$1\")\" \"$(sha256sum < \"$1\" | cut -c1-64)\" \"$4\" \"$5\" >> \"" +
                                   folder_.file("installer.log") +
                                   "\"\n"
                                   "exit \"$(cat \"" +
                                   folder_.file("installer.status") + "\" 2>/dev/null || echo 0)\"\n",
                               0755);
    ca_.emplace();
    auto certificate = ca_->valid() ? ca_->issue("localhost", {"localhost"}, {"127.0.0.1"}) : std::nullopt;
    if (!certificate) return false;
    // Kept in a member, not a local, so that the trust outlasts start() and covers the test's own
    // requests.
    trust_.emplace(ca_->caFile());
    return server_.start(*certificate);
}

std::string UpdateFeedFixture::signature(const std::string &contents) const {
    // Ed25519 signs the message itself, not a digest made beforehand, hence -rawin over a file
    // with the exact bytes. Both file names are reused, so each call replaces the previous input
    // and signature.
    const std::string input = folder_.write("to-sign", contents);
    const std::string output = folder_.file("signature");
    run(openssl_, {"pkeyutl", "-sign", "-rawin", "-inkey", privateKey_, "-in", input, "-out", output});
    // -A keeps the output on one line: a 64-byte signature takes 88 base64 characters, which
    // openssl would otherwise wrap, putting a line break inside the feed's attribute.
    std::string encoded = run(openssl_, {"base64", "-A", "-in", output});
    while (!encoded.empty() && (encoded.back() == '\n' || encoded.back() == '\r')) encoded.pop_back();
    return encoded;
}

void UpdateFeedFixture::publish(const std::vector<Release> &releases) {
    std::string items;
    for (const auto &release : releases) {
        const std::string path = "/packages/tallowgate_" + release.version + "_amd64.deb";
        server_.setRoute("GET " + path, foundation::Dictionary{{"body", foundation::Value(release.contents)}});
        // Length and signature follow the served bytes unless overridden, each on its own. With 10
        // bytes of contents and a declaredLength of 99, the feed says 99 while the route still
        // holds 10 bytes.
        items += "    <item>\n"
                 "      <title>Tallowgate " + escaped(release.displayVersion) + "</title>\n"
                 "      <tg:version>" + escaped(release.version) + "</tg:version>\n"
                 "      <tg:shortVersionString>" + escaped(release.displayVersion) + "</tg:shortVersionString>\n"
                 "      <description>Changes in " + escaped(release.version) + ".</description>\n"
                 "      <enclosure url=\"" + server_.baseURL() + path + "\" length=\"" +
                 std::to_string(release.declaredLength.value_or(release.contents.size())) +
                 "\" type=\"application/vnd.debian.binary-package\" tg:edSignature=\"" +
                 signature(release.signedContents.value_or(release.contents)) + "\"/>\n"
                 "    </item>\n";
    }
    // The feed goes out after every package has its route, so it names no package that is still
    // unserved. An empty list gives a valid channel without items.
    publishFeed("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                "<rss version=\"2.0\" xmlns:tg=\"" + std::string(sys::kAppcastNamespace) + "\">\n"
                "  <channel>\n    <title>Tallowgate</title>\n" + items + "  </channel>\n</rss>\n");
}

void UpdateFeedFixture::publishFeed(const std::string &body) {
    // The path must stay equal to the one in feedURL(). body is used as given, so a test can serve
    // malformed XML.
    server_.setRoute("GET /api/v1/updates/appcast.xml", foundation::Dictionary{{"body", foundation::Value(body)}});
}

sys::UpdaterConfiguration UpdateFeedFixture::configuration(const std::string &currentVersion) const {
    sys::UpdaterConfiguration configuration;
    configuration.currentVersion = currentVersion;
    configuration.publicKeyFile = publicKey_;
    configuration.installerCommand = {installer_};
    configuration.downloadFolder = downloadFolder();
    return configuration;
}

std::string UpdateFeedFixture::debianPackage(const std::string &version, const std::string &note) const {
    const std::string root = folder_.file("package-" + version);
    std::filesystem::create_directories(root + "/DEBIAN");
    std::filesystem::create_directories(root + "/usr/share/doc/tallowgate");
    folder_.write("package-" + version + "/DEBIAN/control",
                  "Package: tallowgate\nVersion: " + version +
                      "\nArchitecture: all\nMaintainer: Tallowgate tests <tests@example.invalid>\nDescription: update test package\n");
    // A different note gives two packages of the same version different bytes, and so different
    // digests.
    folder_.write("package-" + version + "/usr/share/doc/tallowgate/note", note + "\n");
    const std::string deb = folder_.file("tallowgate_" + version + ".deb");
    // Uncompressed, the package is all ASCII bytes and NULs, which the server's text routes carry.
    run(requireProgram("dpkg-deb", "dpkg"), {"--root-owner-group", "-Znone", "--build", root, deb});
    std::ifstream in(deb, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string UpdateFeedFixture::digest(const std::string &bytes) const {
    const std::string input = folder_.write("to-digest", bytes);
    std::string out = run(openssl_, {"dgst", "-sha256", "-r", input});
    // With -r the digest comes first, followed by a space and the file name, so the cut leaves 64
    // hex digits. If run() failed, out is empty and so is the result.
    return out.substr(0, out.find(' '));
}

std::string UpdateFeedFixture::installerCall(const std::string &contents, const std::string &version,
                                             const std::string &installed) const {
    // Has to match the script's printf field for field. 600 is the expected file mode, so a
    // download left at 644 makes the comparison fail.
    return downloadFolder() + "/tallowgate_" + version + "_amd64.deb 600 " + digest(contents) + " " + version + " " + installed;
}

void UpdateFeedFixture::setInstallerStatus(int status) { folder_.write("installer.status", std::to_string(status) + "\n"); }

std::vector<std::string> UpdateFeedFixture::installerCalls() const {
    // Before the first run there is no log; the stream then fails to open and the list is empty.
    std::ifstream in(folder_.file("installer.log"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

size_t UpdateFeedFixture::requestCount(const std::string &path) const {
    size_t count = 0;
    for (const auto &request : server_.requests())
        if (request.string("path") == path) ++count;
    return count;
}

}  // namespace testsupport
