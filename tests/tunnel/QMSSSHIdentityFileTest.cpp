// Identity-file classification over keys made by ssh-keygen and over hand-built OpenSSH
// containers (security-key types, damaged and hostile files).

#include "tunnel/QMSSSHIdentityFile.h"

#include <gtest/gtest.h>

#include "platform/foundation/Identifiers.h"
#include "support/SSHServerFixture.h"
#include "support/TempHome.h"

using foundation::Data;
using testsupport::SSHKeyType;

namespace {

void appendUInt32(Data &out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
}
void appendString(Data &out, const Data &bytes) {
    appendUInt32(out, std::uint32_t(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}
void appendString(Data &out, const std::string &text) { appendString(out, Data(text.begin(), text.end())); }

// Fixed test vector of a security-key public blob: the key type, a 32-byte (Ed25519) or 65-byte
// (P-256) point of counting bytes and the application "ssh:".
Data securityKeyBlob(const std::string &type) {
    Data blob;
    appendString(blob, type);
    if (type.find("ecdsa") != std::string::npos) {
        appendString(blob, std::string("nistp256"));
        Data point(65);
        for (size_t i = 0; i < point.size(); ++i) point[i] = std::uint8_t(i);
        point[0] = 4;
        appendString(blob, point);
    } else {
        Data point(32);
        for (size_t i = 0; i < point.size(); ++i) point[i] = std::uint8_t(0xA0 + i);
        appendString(blob, point);
    }
    appendString(blob, std::string("ssh:"));
    return blob;
}

// An OpenSSH container with the given cipher and first public-key blob (count 1), followed by
// a short private section that the classifier never reads.
Data container(const std::string &cipher, const Data &publicBlob, std::uint32_t count = 1,
               const std::string &magic = std::string("openssh-key-v1\0", 15)) {
    Data out(magic.begin(), magic.end());
    appendString(out, cipher);
    appendString(out, std::string(cipher == "none" ? "none" : "bcrypt"));
    appendString(out, cipher == "none" ? Data{} : Data(22, 7));
    appendUInt32(out, count);
    if (count) appendString(out, publicBlob);
    appendString(out, Data(64, 0x55));
    return out;
}

std::string armoured(const Data &bytes) {
    std::string body = foundation::base64Encode(bytes);
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t i = 0; i < body.size(); i += 70) text += body.substr(i, 70) + "\n";
    return text + "-----END OPENSSH PRIVATE KEY-----\n";
}

class IdentityFileTest : public testsupport::TempHomeTest {};
class IdentityFilePeerTest : public testsupport::TempHomeTest {};

}  // namespace

TEST_F(IdentityFilePeerTest, KeysMadeBySSHKeygen) {
    struct Case {
        const char *name;
        SSHKeyType type;
        const char *passphrase;
        std::vector<std::string> extra;
        bool encrypted;
        bool openSSHContainer;
    } cases[] = {
        {"ed25519", SSHKeyType::Ed25519, "", {}, false, true},
        {"ed25519-pass", SSHKeyType::Ed25519, "correct horse", {}, true, true},
        {"ecdsa384-pass", SSHKeyType::ECDSA384, "passw0rd", {}, true, true},
        {"rsa-pem", SSHKeyType::RSA, "", {"-m", "PEM"}, false, false},
        {"rsa-pem-pass", SSHKeyType::RSA, "passw0rd", {"-m", "PEM"}, true, false},
        {"ecdsa-pem-pass", SSHKeyType::ECDSA256, "passw0rd", {"-m", "PEM"}, true, false},
        {"rsa-pkcs8", SSHKeyType::RSA, "", {"-m", "PKCS8"}, false, false},
        {"rsa-pkcs8-pass", SSHKeyType::RSA, "passw0rd", {"-m", "PKCS8"}, true, false},
        {"ecdsa-pkcs8-pass", SSHKeyType::ECDSA521, "passw0rd", {"-m", "PKCS8"}, true, false},
    };
    for (const auto &c : cases) {
        std::string path = tempHome().root() + "/" + c.name;
        ASSERT_TRUE(testsupport::generateSSHKey(path, c.type, c.passphrase, c.extra)) << c.name;
        EXPECT_EQ(QMSSSHPrivateKeyIsEncrypted(path), c.encrypted) << c.name;
        EXPECT_EQ(QMSSSHOpenSSHKeyData(path).has_value(), c.openSSHContainer) << c.name;
        EXPECT_FALSE(QMSSSHIdentityUsesSecurityKey(path)) << c.name;
    }
}

TEST_F(IdentityFileTest, SecurityKeyTypesFromTheContainerWithoutAPubFile) {
    for (std::string type : {"sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"}) {
        std::string path = tempHome().writeFile("sk", armoured(container("none", securityKeyBlob(type))), 0600);
        EXPECT_TRUE(QMSSSHIdentityUsesSecurityKey(path)) << type;
        EXPECT_FALSE(QMSSSHPrivateKeyIsEncrypted(path)) << type;
        std::string encrypted = tempHome().writeFile("sk-enc", armoured(container("aes256-ctr", securityKeyBlob(type))), 0600);
        EXPECT_TRUE(QMSSSHIdentityUsesSecurityKey(encrypted)) << type;
        EXPECT_TRUE(QMSSSHPrivateKeyIsEncrypted(encrypted)) << type;
    }
    // Whole, case-sensitive names only.
    for (std::string type : {"SK-SSH-ED25519@OPENSSH.COM", "sk-ssh-ed25519", "ssh-ed25519", "sk-ssh-ed25519@openssh.com "}) {
        std::string path = tempHome().writeFile("other", armoured(container("none", securityKeyBlob(type))), 0600);
        EXPECT_FALSE(QMSSSHIdentityUsesSecurityKey(path)) << type;
    }
}

TEST_F(IdentityFileTest, FallsBackToTheFirstWordOfThePubFile) {
    const std::string pub = "\n\n  sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t user@host\n";
    struct Case {
        const char *name;
        std::string privateText;
    } cases[] = {
        {"damaged container", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA!!!\n-----END OPENSSH PRIVATE KEY-----\n"},
        {"key count 0", armoured(container("none", {}, 0))},
        {"other magic", armoured(container("none", securityKeyBlob("ssh-ed25519"), 1, std::string("openssh-key-v2\0", 15)))},
        {"PEM key", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n"},
        {"missing file", ""},
    };
    for (const auto &c : cases) {
        std::string path = tempHome().root() + "/fallback";
        ::unlink(path.c_str());
        if (std::string(c.name) != "missing file") tempHome().writeFile("fallback", c.privateText, 0600);
        tempHome().writeFile("fallback.pub", pub);
        EXPECT_TRUE(QMSSSHIdentityUsesSecurityKey(path)) << c.name;
        tempHome().writeFile("fallback.pub", "ssh-ed25519 AAAA\n");
        EXPECT_FALSE(QMSSSHIdentityUsesSecurityKey(path)) << c.name;
    }
    // The container's own type wins over the ".pub" file.
    std::string path = tempHome().writeFile("own", armoured(container("none", securityKeyBlob("ssh-ed25519"))), 0600);
    tempHome().writeFile("own.pub", pub);
    EXPECT_FALSE(QMSSSHIdentityUsesSecurityKey(path));
}

TEST_F(IdentityFileTest, ContainerParsing) {
    Data bytes = container("aes256-ctr", securityKeyBlob("sk-ssh-ed25519@openssh.com"));
    std::string path = tempHome().writeFile("k", armoured(bytes));
    auto decoded = QMSSSHOpenSSHKeyData(path);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);

    size_t position = 15;
    auto cipher = QMSSSHReadKeyString(*decoded, position);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(std::string(cipher->begin(), cipher->end()), "aes256-ctr");
    EXPECT_EQ(position, 15u + 4 + 10);

    // A length past the end gives nothing and leaves the position after the length field.
    Data shortData{0, 0, 0, 9, 'a', 'b'};
    position = 0;
    EXPECT_FALSE(QMSSSHReadKeyString(shortData, position));
    EXPECT_EQ(position, 4u);
    position = 4;
    EXPECT_FALSE(QMSSSHReadKeyString(shortData, position));  // fewer than 4 bytes remain
    position = 100;
    EXPECT_FALSE(QMSSSHReadKeyString(shortData, position));
    Data empty{0, 0, 0, 0};
    position = 0;
    auto nothing = QMSSSHReadKeyString(empty, position);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
}

TEST_F(IdentityFileTest, DamagedAndHostileFilesAreNeitherEncryptedNorSecurityKeys) {
    Data good = container("aes256-ctr", securityKeyBlob("sk-ssh-ed25519@openssh.com"));
    std::string goodText = armoured(good);
    // A container whose cipher length runs past the end.
    Data overlong(good.begin(), good.begin() + 15);
    appendUInt32(overlong, 0xFFFFFFF0u);
    overlong.push_back('x');
    struct Case {
        const char *name;
        std::string text;
    } cases[] = {
        {"truncated text", goodText.substr(0, goodText.size() / 2)},
        {"end marker before begin", "-----END OPENSSH PRIVATE KEY-----\n" + goodText.substr(0, 60)},
        {"length field too large", armoured(overlong)},
        {"magic only", armoured(Data(good.begin(), good.begin() + 15))},
        {"short body", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbg==\n-----END OPENSSH PRIVATE KEY-----\n"},
        {"not UTF-8", std::string("\xff\xfe") + goodText},
        {"empty", ""},
        {"huge junk", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + std::string(16 << 20, 'A') + "\n-----END OPENSSH PRIVATE KEY-----\n"},
    };
    for (const auto &c : cases) {
        std::string path = tempHome().writeFile("bad", c.text, 0600);
        EXPECT_FALSE(QMSSSHPrivateKeyIsEncrypted(path)) << c.name;
        EXPECT_FALSE(QMSSSHIdentityUsesSecurityKey(path)) << c.name;
    }
    EXPECT_FALSE(QMSSSHPrivateKeyIsEncrypted(tempHome().root() + "/does-not-exist"));
    EXPECT_FALSE(QMSSSHPrivateKeyIsEncrypted(tempHome().root()));  // a folder
    // The encryption markers are plain substrings wherever they stand.
    std::string pem = tempHome().writeFile("pem", "junk\nProc-Type: 4,ENCRYPTED\n");
    EXPECT_TRUE(QMSSSHPrivateKeyIsEncrypted(pem));
    std::string pkcs8 = tempHome().writeFile("p8", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMII\n");
    EXPECT_TRUE(QMSSSHPrivateKeyIsEncrypted(pkcs8));
}
