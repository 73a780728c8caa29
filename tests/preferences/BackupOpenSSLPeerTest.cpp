// The encrypted credentials against the openssl command: what we write opens with openssl's own
// PBKDF2, HMAC and AES, and what openssl encrypts the same way restores through the service.

#include <fstream>

#include "BackupTestSupport.h"
#include "platform/foundation/Process.h"

using namespace backuptest;

namespace {

// Password with non-ASCII letters: the derivation takes its UTF-8 bytes.
constexpr const char *kPassword = "p\xC3\xA4sswort \xE2\x82\xAC 42";

// Keeps every file openssl reads or writes in the temp home, addressed by bare name. The helpers
// share fixed names: mac reads salt.bin, iv.bin and ct.bin and writes mac.bin, so a test must have
// the first three in place before calling it.
class BackupOpenSSLPeerTest : public BackupTest {
protected:
    void SetUp() override {
        BackupTest::SetUp();
        // Set after the base SetUp, which would otherwise leave 1000 rounds in force; derive asks
        // openssl for 210000, and the keys would differ.
        QMSBackupService::setKeyDerivationIterationsForTesting(0);  // the real 210000 rounds
        // Each test returns at once when this is empty.
        openssl = testsupport::requireProgram("openssl", "openssl");
    }

    // Runs openssl with arguments; its standard output, or the test fails.
    std::string run(const std::vector<std::string> &arguments) {
        auto result = foundation::runProcess(openssl, arguments, std::nullopt, 120);
        EXPECT_TRUE(result.ok());
        if (!result) return {};
        // A failing exit status marks the test failed but does not stop it; the caller still gets
        // whatever was printed.
        EXPECT_EQ(result->exitStatus, 0) << arguments.front() << ": " << result->standardError;
        return result->standardOutput;
    }
    std::string path(const std::string &name) { return tempHome().root() + "/" + name; }
    void write(const std::string &name, std::string_view bytes) {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before openssl opens the file.
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    std::string hexOf(const std::string &name) { return crypto::hexEncode(crypto::bytesOf(readFile(path(name)))); }

    // The 64 bytes of key material as hexadecimal, derived by openssl.
    std::string derive(const std::string &saltHex) {
        std::string out = run({"kdf", "-keylen", "64", "-kdfopt", "digest:SHA256", "-kdfopt", std::string("pass:") + kPassword,
                               "-kdfopt", "hexsalt:" + saltHex, "-kdfopt", "iter:210000", "PBKDF2"});
        // openssl prints the key as hex pairs with colons, so only the hex digits are kept, in
        // lower case: "0A:FF" becomes "0aff". 64 bytes must give 128 digits; stray text holding
        // the letters a to f would break that count.
        std::string hex;
        for (char c : out)
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::tolower(c));
        EXPECT_EQ(hex.size(), 128u) << out;
        return hex;
    }
    // HMAC-SHA256 of salt, IV and ciphertext (files) under the key, by openssl.
    std::string mac(const std::string &keyHex) {
        // The order salt, IV, ciphertext is part of the format: BackupTest::encrypt signs the same
        // sequence, and any other order gives a different MAC.
        write("signed.bin", readFile(path("salt.bin")) + readFile(path("iv.bin")) + readFile(path("ct.bin")));
        run({"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + keyHex, "-binary", "-out", path("mac.bin"),
             path("signed.bin")});
        return readFile(path("mac.bin"));
    }
    std::string base64ToFile(const std::string &text, const std::string &name) {
        write(name + ".b64", text);
        // -A makes openssl take the base64 as one unbroken line, which is how it was written to
        // the file.
        run({"base64", "-d", "-A", "-in", path(name + ".b64"), "-out", path(name)});
        return readFile(path(name));
    }
    std::string base64Of(const std::string &name) {
        std::string out = run({"base64", "-A", "-in", path(name)});
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    std::string openssl;
};

TEST_F(BackupOpenSSLPeerTest, OurEncryptedCredentialsOpenWithTheOpenSSLCommandAlone) {
    if (openssl.empty()) return;
    auto web = addConnection("web", ConnectionTypeLocalForward);
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string("ssh secret \xE2\x9C\x93"), uuidOf(web), "ssh"));
    ASSERT_TRUE(QMSKeychain::setWebDAVPassword(std::string("dav")));
    Dictionary credentials = *parseObject(backup(kPassword)).dictionary("encryptedCredentials");

    for (const char *member : {"salt", "iv", "ciphertext", "mac"}) base64ToFile(credentials.string(member), member);
    // Renamed to the names mac reads. The backup's own MAC stays in "mac", so the mac.bin that
    // openssl writes does not overwrite the value it is compared with.
    std::rename(path("ciphertext").c_str(), path("ct.bin").c_str());
    std::rename(path("salt").c_str(), path("salt.bin").c_str());
    std::rename(path("iv").c_str(), path("iv.bin").c_str());
    std::string key = derive(hexOf("salt.bin"));
    ASSERT_EQ(key.size(), 128u);
    // The 128 hex digits are two 32-byte keys: digits 0 to 63 are the AES key, digits 64 to 127
    // the HMAC key.
    EXPECT_EQ(mac(key.substr(64)), readFile(path("mac")));
    // With -K and -iv openssl uses the key as given, deriving nothing from a passphrase and
    // expecting no salt header in the file.
    run({"enc", "-d", "-aes-256-cbc", "-K", key.substr(0, 64), "-iv", hexOf("iv.bin"), "-in", path("ct.bin"), "-out",
         path("plain.json")});
    // Both sides are compared as parsed objects, so the spacing of the JSON text does not matter.
    EXPECT_EQ(parseObject(readFile(path("plain.json"))),
              QMSBackupService::credentialPayloadForConnections(*tree, *appConfig, *QMSProxyConfiguration::load()));
}

TEST_F(BackupOpenSSLPeerTest, PayloadEncryptedByOpenSSLRestoresThroughTheService) {
    if (openssl.empty()) return;
    // The uuid N1 ties this password to the connection "web" in the document below, whose config
    // carries the same UUID.
    write("plain.json", R"({"connectionPasswords":[{"uuid":"N1","ssh":"from openssl"}],"proxyPasswords":[],"webDAVPassword":"dav"})");
    run({"rand", "-out", path("salt.bin"), "16"});
    run({"rand", "-out", path("iv.bin"), "16"});
    std::string key = derive(hexOf("salt.bin"));
    ASSERT_EQ(key.size(), 128u);
    run({"enc", "-aes-256-cbc", "-K", key.substr(0, 64), "-iv", hexOf("iv.bin"), "-in", path("plain.json"), "-out",
         path("ct.bin")});
    // Called for the mac.bin it leaves behind, and only after the encryption, since it signs
    // ct.bin.
    mac(key.substr(64));

    Dictionary document = minimalDocument(3);
    document.set("connections", Dictionary{{"Local Forwards", Dictionary{{"type", 100},
                                                                         {"config", Dictionary{}},
                                                                         {"children", Dictionary{{"web", Dictionary{{"type", 1}, {"config", Dictionary{{"UUID", "N1"}}}}}}}}}});
    // Replaces the credentials minimalDocument has already put in, which are encrypted under a
    // different password.
    document.set("encryptedCredentials", Dictionary{{"algorithm", QMSBackupCredentialAlgorithm},
                                                    {"iterations", 210000},
                                                    {"salt", base64Of("salt.bin")},
                                                    {"iv", base64Of("iv.bin")},
                                                    {"ciphertext", base64Of("ct.bin")},
                                                    {"mac", base64Of("mac.bin")}});
    auto restored = QMSBackupService::restoreBackupData(dump(document), *tree, *appConfig, std::string(kPassword));
    ASSERT_TRUE(restored.ok()) << restored.error().localizedDescription();
    // The test itself puts nothing in the fresh in-memory keychain, so these values can only have
    // come from the payload openssl encrypted.
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("N1", "ssh"), "from openssl");
    EXPECT_EQ(QMSKeychain::webDAVPassword(), "dav");
    EXPECT_TRUE(tree->getConnectionByName("web", ConnectionTypeLocalForward));
}

}  // namespace
