#pragma once
// An update server for the updater's tests: a local HTTPS server (HTTPFixtureServer with a
// throw-away CA that SSL_CERT_FILE trusts for the fixture's lifetime) serving an update feed and
// packages signed by an Ed25519 key made with `openssl genpkey -algorithm ed25519`, and an
// installer double (a shell script) that records what it was given.
//
//   testsupport::UpdateFeedFixture feed;
//   ASSERT_TRUE(feed.start());
//   feed.publish({{"2.1.0", "2.1", feed.debianPackage("2.1.0")}});   // signed, served under /packages/
//   ... an updater with feed.configuration() and feed.feedURL() ...
//   feed.installerCalls()        // the package paths the installer was run with

#include <optional>
#include <string>
#include <vector>

#include "platform/system/Updater.h"
#include "support/HTTPFixtureServer.h"
#include "support/PeerProcess.h"
#include "support/StunnelFixture.h"

namespace testsupport {

class UpdateFeedFixture {
public:
    struct Release {
        Release(std::string version, std::string displayVersion, std::string contents,
                std::optional<std::string> signedContents = std::nullopt, std::optional<std::uint64_t> declaredLength = std::nullopt)
            : version(std::move(version)), displayVersion(std::move(displayVersion)), contents(std::move(contents)),
              signedContents(std::move(signedContents)), declaredLength(declaredLength) {}
        std::string version;
        std::string displayVersion;
        // The package's bytes (text).
        std::string contents;
        // Overrides for a broken release: the signature of other bytes, another declared length.
        std::optional<std::string> signedContents;
        std::optional<std::uint64_t> declaredLength;
    };

    UpdateFeedFixture();
    ~UpdateFeedFixture();

    // Makes the key, the CA and the installer double and starts the server; false (test
    // failed) otherwise.
    bool start();
    std::string feedURL() const { return server_.baseURL() + "/api/v1/updates/appcast.xml"; }
    // Serves a feed announcing releases (and their packages).
    void publish(const std::vector<Release> &releases);
    // Serves body as the feed.
    void publishFeed(const std::string &body);
    // An updater configuration: running version currentVersion, the fixture's public key, the
    // installer double, downloads into a folder of the fixture.
    sys::UpdaterConfiguration configuration(const std::string &currentVersion = "2.0.0") const;
    // The installer double ends with status from now on (0 by default).
    void setInstallerStatus(int status);
    // One line per run: "<path> <mode> <SHA-256 of the contents> <feed version> <installed version>".
    std::vector<std::string> installerCalls() const;
    // The installer line a package with contents, given as version to replace installed, leaves.
    std::string installerCall(const std::string &contents, const std::string &version = "2.1.0",
                              const std::string &installed = "2.0.0") const;
    // The bytes of a Debian package "tallowgate" of version (dpkg-deb), carrying note as a file.
    std::string debianPackage(const std::string &version, const std::string &note = "") const;
    // The lower-case hexadecimal SHA-256 of bytes.
    std::string digest(const std::string &bytes) const;
    std::string downloadFolder() const { return folder_.file("downloads"); }
    // Requests the server received for path (e.g. the feed).
    size_t requestCount(const std::string &path) const;
    const std::string &publicKeyFile() const { return publicKey_; }

    // The base64 Ed25519 signature of contents under the fixture's key.
    std::string signature(const std::string &contents) const;

private:
    TempFolder folder_{"tallowgate-updates"};
    std::optional<TestCertificateAuthority> ca_;
    std::optional<CAFileScope> trust_;
    HTTPFixtureServer server_;
    std::string openssl_, privateKey_, publicKey_, installer_;
};

}  // namespace testsupport
