#pragma once
// TLS in front of a local TCP service, for tests of clients that verify certificates.
//
//   TestCertificateAuthority makes, with the openssl command (Debian's openssl), a throw-away CA
//   in a temp folder and server certificates signed by it for chosen DNS names and IP
//   addresses. A client trusts it when SSL_CERT_FILE points at caFile() (CAFileScope does that
//   for a scope).
//
//   StunnelFixture runs stunnel (Debian's stunnel4) in the foreground on a free 127.0.0.1 port,
//   terminating TLS with such a certificate and forwarding the plain stream to
//   127.0.0.1:backendPort.
//
//       testsupport::TestCertificateAuthority ca;
//       auto cert = ca.issue("proxy.test", {"proxy.test"}, {"127.0.0.1"});
//       testsupport::TinyproxyFixture proxy;               ASSERT_TRUE(proxy.start());
//       testsupport::StunnelFixture tls(*cert, proxy.port()); ASSERT_TRUE(tls.start());
//       testsupport::CAFileScope trust(ca.caFile());

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace testsupport {

// A certificate with its private key, as PEM files.
struct TestCertificate {
    std::string certificateFile;
    std::string keyFile;
};

class TestCertificateAuthority {
public:
    // Makes the CA (a 2048-bit RSA key and a self-signed certificate); the test fails when
    // openssl is missing or fails (valid() is then false).
    TestCertificateAuthority();
    bool valid() const { return valid_; }
    // The CA certificate (PEM), to be trusted by clients.
    const std::string &caFile() const { return caFile_; }
    // A server certificate signed by the CA with commonName and the given subject alternative
    // names; nothing (test failed) when openssl fails.
    std::optional<TestCertificate> issue(const std::string &commonName, const std::vector<std::string> &dnsNames,
                                         const std::vector<std::string> &ipAddresses);

private:
    bool openssl(const std::vector<std::string> &arguments);
    TempFolder folder_{"tallowgate-ca"};
    std::string program_;
    std::string caFile_;
    std::string caKey_;
    int serial_ = 0;
    bool valid_ = false;
};

class StunnelFixture {
public:
    StunnelFixture(TestCertificate certificate, std::uint16_t backendPort);
    ~StunnelFixture();

    // Starts stunnel and waits until it accepts connections; false (test failed) otherwise.
    bool start();
    void stop();
    std::uint16_t port() const { return port_; }
    std::string log() const { return process_.output(); }

private:
    TestCertificate certificate_;
    std::uint16_t backendPort_;
    TempFolder folder_{"tallowgate-stunnel"};
    PeerProcess process_;
    std::uint16_t port_ = 0;
};

// Points SSL_CERT_FILE at a CA file for the lifetime of the object, then restores it.
class CAFileScope {
public:
    explicit CAFileScope(const std::string &caFile);
    ~CAFileScope();
    CAFileScope(const CAFileScope &) = delete;
    CAFileScope &operator=(const CAFileScope &) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace testsupport
