/*
 * Checks how the backup service gathers the saved passwords, seals them into the
 * "encryptedCredentials" of a backup document and opens them again. The refusal tests start from a
 * sound document, change one thing in its credentials and compare the resulting error code.
 * Together they pin the order of the checks on opening: form of the members, presence of a
 * password, MAC, padding, then the JSON payload. The connection tree, the app config, the keychain
 * and the proxy configuration are shared with the base fixture, so a test must fill them before it
 * calls backup().
 */
#include "BackupTestSupport.h"

using namespace backuptest;

namespace {

class BackupCredentialsTest : public BackupTest {
protected:
    // A validated version-3 document of the live stores and its "encryptedCredentials".
    Dictionary document(std::string_view password = "backup password") {
        // EXPECT is needed here because a failing ASSERT returns without a value, which a function
        // returning a Dictionary does not allow. The failure is recorded and an empty dictionary
        // is handed back.
        auto read = QMSBackupService::validatedBackupDocumentFromData(backup(password));
        EXPECT_TRUE(read.ok());
        return read.ok() ? *read : Dictionary{};
    }
    // The document is taken by value, so the caller's copy stays unchanged and can be the base of
    // the next case.
    static Dictionary withCredentials(Dictionary document, const Dictionary &credentials) {
        document.set("encryptedCredentials", credentials);
        return document;
    }
    // The result is 0 when the credentials open. The password is optional so that a test can tell
    // a missing password (std::nullopt) from an empty one.
    static long decryptCode(const Dictionary &document, std::optional<std::string> password = "backup password") {
        return codeOf(QMSBackupService::decryptedCredentialsFromDocument(document, password));
    }
};

TEST_F(BackupCredentialsTest, PayloadGathersEverySavedPasswordOfTheSettings) {
    auto web = addConnection("web", ConnectionTypeLocalForward);
    auto host = addConnection("host", ConnectionTypeHost);
    auto bare = addConnection("bare", ConnectionTypeSOCKSProxy);
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string("w-ssh"), uuidOf(web), "ssh"));
    // The second password of the same record must join the first in one entry, not start another.
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string("w-http"), uuidOf(web), "httpProxy"));
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string("h-vnc"), uuidOf(host), "vnc"));
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string(""), uuidOf(bare), "ssh"));  // empty: no entry
    // Emptied in the settings while its keychain item is left (its removal failed): given up, no entry.
    auto emptied = addConnection("emptied", ConnectionTypeRemoteForward, Dictionary{{"sshPassword", ""}});
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string("old-server"), uuidOf(emptied), "ssh"));
    appConfig->setConfigForKey("managedConnectionAccount", "ops");
    // The item is stored under the same account name as managedConnectionAccount, and the
    // payload's "managedPassword" is expected to come from it.
    ASSERT_TRUE(QMSKeychain::addKeyChainItem(kManagedItemName, "ops", std::string("m-secret"), 0));
    ASSERT_TRUE(QMSKeychain::setWebDAVPassword(std::string("dav")));
    // Of the three proxies only P1 may yield an entry: P2 has a saved password but its
    // authentication is off, and P3 has authentication left as proxyServer() sets it but no saved
    // password.
    Dictionary noAuth = proxyServer("P2");
    noAuth.set("authEnabled", false);
    saveProxies(Array{proxyServer("P1"), noAuth, proxyServer("P3")});
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("p1-secret", "P1"));
    ASSERT_TRUE(QMSProxyConfiguration::setPassword("p2-secret", "P2"));

    Dictionary payload =
        QMSBackupService::credentialPayloadForConnections(*tree, *appConfig, *QMSProxyConfiguration::load());
    Array entries = *payload.array("connectionPasswords");
    // Both lists are sorted by uuid before they are compared, so the test does not depend on the
    // order in which the service walks the tree.
    std::sort(entries.begin(), entries.end(), [](const Value &a, const Value &b) {
        return a.asDictionary()->string("uuid") < b.asDictionary()->string("uuid");
    });
    // Four records were added but two entries are expected: a record without a usable password is
    // left out entirely, not listed with its uuid alone.
    Array expected{Dictionary{{"uuid", uuidOf(web)}, {"ssh", "w-ssh"}, {"httpProxy", "w-http"}},
                   Dictionary{{"uuid", uuidOf(host)}, {"vnc", "h-vnc"}}};
    std::sort(expected.begin(), expected.end(), [](const Value &a, const Value &b) {
        return a.asDictionary()->string("uuid") < b.asDictionary()->string("uuid");
    });
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(payload.string("managedPassword"), "m-secret");
    EXPECT_EQ(*payload.array("proxyPasswords"), (Array{Dictionary{{"id", "P1"}, {"password", "p1-secret"}}}));
    EXPECT_EQ(payload.string("webDAVPassword"), "dav");

    // The same payload comes out of a backup with the password, and only with it.
    Dictionary read = document("right");
    auto opened = QMSBackupService::decryptedCredentialsFromDocument(read, std::string("right"));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->string("webDAVPassword"), "dav");
    EXPECT_EQ(opened->array("connectionPasswords")->size(), 2u);
    // A wrong password derives a different MAC key, so it ends in the same code 36 as an altered
    // file. That is why the message checked next names both causes.
    EXPECT_EQ(decryptCode(read, "wrong"), 36);
    EXPECT_EQ(QMSBackupService::validateBackupPassword(std::string("wrong"), backup("right")).error().localizedDescription(),
              "The backup password is incorrect or the file has been modified.");
    EXPECT_TRUE(QMSBackupService::validateBackupPassword(std::string("right"), backup("right")).ok());
}

// The MAC covers salt, iv and ciphertext, and a changed salt also changes the derived keys. Code
// 36, and not 37 or 38, shows that neither padding nor payload was judged first.
TEST_F(BackupCredentialsTest, EverySingleByteChangeFailsTheMACBeforeDecryption) {
    Dictionary read = document();
    const Dictionary credentials = *read.dictionary("encryptedCredentials");
    for (const char *member : {"ciphertext", "iv", "salt"}) {
        Data original = *foundation::base64Decode(credentials.string(member));
        for (std::size_t i = 0; i < original.size(); ++i) {
            Data changed = original;
            // Flipping one bit is sure to change the byte (0x5A becomes 0x5B) and keeps the
            // length, so the size checks with code 35 still pass and the MAC has to catch it.
            changed[i] ^= 0x01;
            Dictionary altered = credentials;
            altered.set(member, foundation::base64Encode(changed));
            EXPECT_EQ(decryptCode(withCredentials(read, altered)), 36) << member << " byte " << i;
        }
    }
}

// Code 34 stands for credentials whose method is not supported, 35 for members of the wrong type,
// encoding or size. Each case runs with and without a password: a missing one alone would give 31,
// so getting 34 or 35 proves that the form is checked earlier.
TEST_F(BackupCredentialsTest, UnsupportedOrMalformedCredentialsAreRefusedBeforeTheKeyIsDerived) {
    Dictionary read = document();
    const Dictionary credentials = *read.dictionary("encryptedCredentials");
    auto with = [&](const char *key, Value value) {
        Dictionary c = credentials;
        c.set(key, std::move(value));
        return withCredentials(read, c);
    };
    // Gives correct Base64 of n bytes, so that only the length is wrong: 15 and 17 lie on either
    // side of the 16-byte salt, and 31 is one short of an HMAC-SHA256.
    auto bytes = [](std::size_t n) { return foundation::base64Encode(Data(n, 7)); };
    std::string saltWithBreak = credentials.string("salt");
    // A lenient Base64 reader would skip the break and get the same salt, so code 35 requires a
    // strict one.
    saltWithBreak.insert(8, "\n");
    // The 16 bytes of an iv take 24 characters ending in "==". The 22 that remain still hold every
    // bit, so only the missing padding can be the reason for the refusal.
    std::string unpadded = credentials.string("iv");
    while (unpadded.back() == '=') unpadded.pop_back();
    struct Case {
        const char *name;
        Dictionary document;
        long code;
    } cases[] = {
        {"iterations 210001", with("iterations", 210001), 34},
        {"iterations as text", with("iterations", "210000"), 34},
        {"algorithm in other case", with("algorithm", "pbkdf2-hmac-sha256+aes-256-cbc+hmac-sha256"), 34},
        {"credentials not an object", withCredentials(read, Dictionary{}), 34},
        {"salt of 15 bytes", with("salt", bytes(15)), 35},
        {"salt of 17 bytes", with("salt", bytes(17)), 35},
        {"salt with a line break", with("salt", saltWithBreak), 35},
        {"iv without padding", with("iv", unpadded), 35},
        {"iv as a number", with("iv", 16), 35},
        {"empty ciphertext", with("ciphertext", ""), 35},
        {"mac of 31 bytes", with("mac", bytes(31)), 35},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decryptCode(c.document), c.code) << c.name;
        // The password is not looked at before the format checks.
        EXPECT_EQ(decryptCode(c.document, std::nullopt), c.code) << c.name;
    }
    // The unaltered document passes the form checks, so here the missing password itself is
    // reported.
    EXPECT_EQ(decryptCode(read, ""), 31);
    EXPECT_EQ(decryptCode(read, std::nullopt), 31);
    // A document of version 1 needs no password.
    read.set("version", 1);
    // The encrypted credentials are still in the document, but version 1 makes the service skip
    // them and return a payload whose "connectionPasswords" is present and empty.
    auto empty = QMSBackupService::decryptedCredentialsFromDocument(read, std::nullopt);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->array("connectionPasswords")->empty());
}

// Code 38 means that the text is not an object with a "connectionPasswords" array, 39 that
// something inside it breaks a rule. The document matters too: version 3 demands "proxyPasswords",
// version 2 does not, and a proxy id such as P9 must occur in the document's own proxy list.
TEST_F(BackupCredentialsTest, DecryptedPayloadIsValidatedAgainstItsDocument) {
    Dictionary v3 = minimalDocument(3), v2 = minimalDocument(2);
    Dictionary proxies = QMSProxyConfiguration::emptyConfiguration();
    proxies.set("proxies", Array{proxyServer("P1")});
    v3.set("transparentProxy", proxies);
    v2.set("transparentProxy", proxies);
    struct Case {
        const char *name;
        const char *payload;
        const Dictionary &document;
        long code;
    } cases[] = {
        {"v3 complete", R"({"connectionPasswords":[{"uuid":"A","ssh":"s"}],"proxyPasswords":[{"id":"P1","password":"p"}]})", v3, 0},
        {"v2 without proxy passwords", R"({"connectionPasswords":[]})", v2, 0},
        {"v3 without proxy passwords", R"({"connectionPasswords":[]})", v3, 39},
        {"not JSON", "connectionPasswords", v3, 38},
        {"not an object", "[]", v3, 38},
        {"entries not an array", R"({"connectionPasswords":{},"proxyPasswords":[]})", v3, 38},
        {"entry without uuid", R"({"connectionPasswords":[{"ssh":"s"}],"proxyPasswords":[]})", v3, 39},
        {"empty uuid", R"({"connectionPasswords":[{"uuid":""}],"proxyPasswords":[]})", v3, 39},
        {"ssh as a number", R"({"connectionPasswords":[{"uuid":"A","ssh":1}],"proxyPasswords":[]})", v3, 39},
        {"vnc as null", R"({"connectionPasswords":[{"uuid":"A","vnc":null}],"proxyPasswords":[]})", v3, 39},
        {"managed password as a number", R"({"connectionPasswords":[],"proxyPasswords":[],"managedPassword":5})", v3, 39},
        {"webDAV password as an array", R"({"connectionPasswords":[],"proxyPasswords":[],"webDAVPassword":[]})", v3, 39},
        {"proxy passwords not an array", R"({"connectionPasswords":[],"proxyPasswords":{}})", v3, 39},
        {"unknown proxy", R"({"connectionPasswords":[],"proxyPasswords":[{"id":"P9","password":"p"}]})", v3, 39},
        {"empty proxy password", R"({"connectionPasswords":[],"proxyPasswords":[{"id":"P1","password":""}]})", v3, 39},
    };
    for (const Case &c : cases)
        EXPECT_EQ(codeOf(QMSBackupService::validatedCredentialPayload(c.payload, c.document)), c.code) << c.name;

    // The same checks apply to a payload that was encrypted and authenticated.
    Dictionary document = withCredentials(v3, encrypt(R"({"connectionPasswords":[]})"));
    EXPECT_EQ(decryptCode(document), 39);
    document = withCredentials(v3, encrypt("not json"));
    EXPECT_EQ(decryptCode(document), 38);
}

// Reaching the padding check takes a ciphertext that was never properly encrypted but carries a
// matching MAC; without that the result would be 36. The test therefore computes the MAC itself.
TEST_F(BackupCredentialsTest, PaddingThatDoesNotCheckAfterAMatchingMACIs37) {
    Dictionary credentials = encrypt("payload");
    Data salt = *foundation::base64Decode(credentials.string("salt"));
    Data iv = *foundation::base64Decode(credentials.string("iv"));
    // The password must be the one used for opening below. The key for the MAC is the part of this
    // material from byte 32 on.
    Data material = *QMSBackupService::derivedKeyForPassword("backup password", salt);
    Data ciphertext(32, 0x5A);  // whole blocks whose padding cannot check out
    // The MAC input is salt, iv and ciphertext in this order with nothing between them, here 16 +
    // 16 + 32 = 64 bytes. Another order would end in 36.
    Data signed_ = salt;
    signed_.insert(signed_.end(), iv.begin(), iv.end());
    signed_.insert(signed_.end(), ciphertext.begin(), ciphertext.end());
    credentials.set("ciphertext", foundation::base64Encode(ciphertext));
    credentials.set("mac", foundation::base64Encode(crypto::hmacSHA256(crypto::Bytes(material).subspan(32), signed_)));
    Dictionary document = withCredentials(minimalDocument(3), credentials);
    auto result = QMSBackupService::decryptedCredentialsFromDocument(document, std::string("backup password"));
    ASSERT_FALSE(result.ok());
    // Either the padding fails (37) or, by a 1-in-256 chance, it checks and the text is no JSON (38).
    EXPECT_TRUE(result.error().code == 37 || result.error().code == 38) << result.error().code;
}

// The empty password is refused with 31, yet two draws have already been made, one for the salt
// and one for the iv.
TEST_F(BackupCredentialsTest, SaltAndIVAreDrawnBeforeThePasswordIsChecked) {
    int draws = 0;
    QMSBackupService::setRandomSourceForTesting([&](std::size_t n) -> foundation::Expected<Data> {
        ++draws;
        return Data(n, 1);
    });
    EXPECT_EQ(codeOf(QMSBackupService::encryptedCredentialsForConnections(*tree, *appConfig, Dictionary{}, "")), 31);
    EXPECT_EQ(draws, 2);

    // The source's own error, code 1 of domain "test", does not reach the caller. It becomes 30,
    // and building a whole backup fails with the same code.
    QMSBackupService::setRandomSourceForTesting([&](std::size_t) -> foundation::Expected<Data> {
        return foundation::Error("test", 1);
    });
    EXPECT_EQ(codeOf(QMSBackupService::encryptedCredentialsForConnections(*tree, *appConfig, Dictionary{}, "pw")), 30);
    EXPECT_EQ(codeOf(QMSBackupService::backupDataForConnections(*tree, *appConfig, "pw")), 30);
}

// Password and settings are the same in both backups, so differing values can only come from a new
// salt and iv for each.
TEST_F(BackupCredentialsTest, TwoBackupsOfTheSameSettingsShareNoEncryptedValue) {
    QMSBackupService::setKeyDerivationIterationsForTesting(0);  // the real derivation
    auto web = addConnection("web", ConnectionTypeLocalForward);
    ASSERT_TRUE(QMSKeychain::setConnectionPassword(std::string("secret"), uuidOf(web), "ssh"));
    Dictionary first = *parseObject(backup("same")).dictionary("encryptedCredentials");
    Dictionary second = *parseObject(backup("same")).dictionary("encryptedCredentials");
    for (const char *member : {"salt", "iv", "ciphertext", "mac"}) EXPECT_NE(first.string(member), second.string(member)) << member;
    // The written count has to be exactly this one, since the reader refuses 210001 with code 34.
    EXPECT_EQ(first.integer("iterations"), 210000);
    EXPECT_EQ(first.string("algorithm"), QMSBackupCredentialAlgorithm);
}

}  // namespace
