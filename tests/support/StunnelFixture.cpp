/*
 * Creates certificates by running openssl and starts stunnel with them in front of a plain port.
 * The authority's constructor must have set valid_ before issue() does anything, because each
 * server certificate is signed with the CA key kept in the authority's folder. A TestCertificate
 * carries only file paths, which StunnelFixture writes into its configuration, so the files must
 * still exist when start() runs. CAFileScope is independent of both and changes the environment of
 * the whole process.
 */
#include "support/StunnelFixture.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/foundation/Process.h"
#include "support/TempHome.h"

namespace testsupport {

TestCertificateAuthority::TestCertificateAuthority() {
    program_ = requireProgram("openssl", "openssl");
    if (program_.empty() || folder_.path().empty()) return;
    caKey_ = folder_.file("ca.key");
    caFile_ = folder_.file("ca.pem");
    // -nodes leaves the CA key without a passphrase, so the later signing runs need no input.
    // CA:TRUE and keyCertSign are what let a verifying client accept this certificate as an
    // issuer.
    valid_ = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey_, "-out", caFile_, "-days",
                      "2", "-subj", "/CN=Tallowgate Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

bool TestCertificateAuthority::openssl(const std::vector<std::string> &arguments) {
    auto result = foundation::runProcess(program_, arguments, std::nullopt, 60);
    if (!result) {
        ADD_FAILURE() << "cannot run openssl: " << result.error().localizedDescription();
        return false;
    }
    // A run that timed out counts as failed whatever its exit status says.
    if (result->exitStatus != 0 || result->timedOut) {
        ADD_FAILURE() << "openssl failed:\n" << result->standardOutput << result->standardError;
        return false;
    }
    return true;
}

std::optional<TestCertificate> TestCertificateAuthority::issue(const std::string &commonName,
                                                               const std::vector<std::string> &dnsNames,
                                                               const std::vector<std::string> &ipAddresses) {
    if (!valid_) return std::nullopt;
    // The number goes up before use and also when openssl fails later, so names and serials don't
    // repeat within one authority: the first call gives server1 with serial 1001, the second
    // server2 with 1002.
    std::string base = "server" + std::to_string(++serial_);
    TestCertificate cert{folder_.file(base + ".pem"), folder_.file(base + ".key")};
    std::string csr = folder_.file(base + ".csr");
    std::string san;
    for (const auto &name : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + name;
    for (const auto &ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    // The extensions go to the signing step in a file because x509 -req does not take them over
    // from the request by default.
    std::string extensions = folder_.write(base + ".ext", "basicConstraints=CA:FALSE\n"
                                                          "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                                          "extendedKeyUsage=serverAuth\n" +
                                                              (san.empty() ? "" : "subjectAltName=" + san + "\n"));
    if (!openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", cert.keyFile, "-out", csr, "-subj",
                  "/CN=" + commonName}))
        return std::nullopt;
    if (!openssl({"x509", "-req", "-in", csr, "-CA", caFile_, "-CAkey", caKey_, "-set_serial",
                  std::to_string(1000 + serial_), "-days", "2", "-out", cert.certificateFile, "-extfile", extensions}))
        return std::nullopt;
    return cert;
}

StunnelFixture::StunnelFixture(TestCertificate certificate, std::uint16_t backendPort)
    : certificate_(std::move(certificate)), backendPort_(backendPort) {}

StunnelFixture::~StunnelFixture() { stop(); }

bool StunnelFixture::start() {
    std::string program = requireProgram("stunnel4", "stunnel4");
    if (program.empty() || folder_.path().empty()) return false;
    // The probed port is released before stunnel binds it, so another process can take it in
    // between. Each attempt therefore picks a new port and rewrites the configuration.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = freeTCPPort();
        std::string config = "foreground = yes\n"
                             "pid =\n"
                             "debug = 5\n"
                             "[proxy]\n"
                             "accept = 127.0.0.1:" + std::to_string(port_) + "\n"
                             "connect = 127.0.0.1:" + std::to_string(backendPort_) + "\n"
                             "cert = " + certificate_.certificateFile + "\n"
                             "key = " + certificate_.keyFile + "\n";
        std::string configPath = folder_.write("stunnel.conf", config, 0600);
        if (!process_.launch(program, {configPath})) return false;
        // Both checks are needed: if another process took the port, the connection succeeds
        // although stunnel has already exited.
        if (waitForTCPPort(port_, 10) && process_.isRunning()) return true;
        process_.stop();
    }
    ADD_FAILURE() << "stunnel did not start listening:\n" << process_.output();
    port_ = 0;
    return false;
}

void StunnelFixture::stop() { process_.stop(); }

CAFileScope::CAFileScope(const std::string &caFile) {
    // Copied before setenv, which may invalidate the pointer from getenv. An unset variable leaves
    // saved_ empty, so the destructor unsets it again instead of setting it to an empty string.
    if (const char *old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
}

CAFileScope::~CAFileScope() {
    if (saved_) ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
}

}  // namespace testsupport
