// Keychain items of the connection model, on the in-memory keychain with injected faults.

#include "model/QMSKeychain.h"

#include <gtest/gtest.h>

#include "ConnectionTestSupport.h"
#include "model/QMSConnection.h"

using connectiontest::ConnectionTest;
using foundation::Dictionary;
using foundation::Value;
using security::Keychain;

using KeychainItemsTest = ConnectionTest;

// Writes, reads and removes one secret addressed by a UUID and a kind. The steps share one item,
// so their order matters: the read at the start expects nothing stored, and the removals at the
// end expect the item left by the second write.
TEST_F(KeychainItemsTest, ConnectionSecretRoundTrip) {
    // The account is the UUID, a dot and the kind, so "U" and "ssh" give "U.ssh". If either part
    // is empty there is no account at all, rather than a partial one such as ".ssh".
    EXPECT_EQ(QMSKeychain::connectionAccountForUUID("U", "ssh"), "U.ssh");
    EXPECT_EQ(QMSKeychain::connectionAccountForUUID("", "ssh"), std::nullopt);
    EXPECT_EQ(QMSKeychain::connectionAccountForUUID("U", ""), std::nullopt);

    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("U", "ssh"), std::nullopt);
    EXPECT_TRUE(QMSKeychain::setConnectionPassword("first", "U", "ssh"));
    // Writing again to the same account must replace the value. The item count of one further down
    // shows that no duplicate was added, and the "ü" checks that non-ASCII text survives the round
    // trip.
    EXPECT_TRUE(QMSKeychain::setConnectionPassword("second ü", "U", "ssh"));
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("U", "ssh"), "second ü");
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("U", "httpProxy"), std::nullopt);

    // One item, in the connections service, under "<UUID>.<kind>", accessible after first unlock.
    auto items = Keychain::copyAll({QMSKeychain::kConnectionService, std::nullopt, std::nullopt});
    // These two checks must stop the test on failure, because front() on an empty list would be
    // undefined behaviour.
    ASSERT_TRUE(items.ok());
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().account, "U.ssh");
    EXPECT_EQ(items->front().accessible, security::kSecAttrAccessibleAfterFirstUnlock);

    EXPECT_TRUE(QMSKeychain::removeConnectionPasswordForUUID("U", "ssh"));
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("U", "ssh"), std::nullopt);
    EXPECT_TRUE(QMSKeychain::removeConnectionPasswordForUUID("U", "ssh"));  // missing counts as removed
    // Without a UUID no account can be formed, so this reports failure, unlike the removal of a
    // well-formed item that is merely absent.
    EXPECT_FALSE(QMSKeychain::removeConnectionPasswordForUUID("", "ssh"));
}

TEST_F(KeychainItemsTest, RefusedInputsStoreNothing) {
    EXPECT_FALSE(QMSKeychain::setConnectionPassword("p", "", "ssh"));
    EXPECT_FALSE(QMSKeychain::setConnectionPassword(std::nullopt, "U", "ssh"));
    EXPECT_FALSE(QMSKeychain::setPassword("p", "", "acct"));
    EXPECT_FALSE(QMSKeychain::setPassword("p", "svc", ""));
    // Device-only items refuse an empty password, while setPassword accepts one, as the end of
    // this test shows.
    EXPECT_FALSE(QMSKeychain::setDeviceOnlyPassword("", "svc", "acct"));
    // copyAll fails when nothing matches instead of returning an empty list, so a result that is
    // not ok proves that the refused calls left no item. This has to run before the valid write to
    // "svc" below.
    EXPECT_FALSE(Keychain::copyAll({"svc", std::nullopt, std::nullopt}).ok());
    EXPECT_FALSE(Keychain::copyAll({QMSKeychain::kConnectionService, std::nullopt, std::nullopt}).ok());
    // An empty password is a valid secret for the ordinary items.
    EXPECT_TRUE(QMSKeychain::setPassword("", "svc", "acct"));
    EXPECT_EQ(QMSKeychain::passwordForService("svc", "acct"), "");
}

TEST_F(KeychainItemsTest, DeviceOnlyItems) {
    EXPECT_TRUE(QMSKeychain::setDeviceOnlyPassword("secret", "svc", "acct"));
    auto item = Keychain::find("svc", "acct");
    ASSERT_TRUE(item.ok());
    // Only the accessibility class sets this item apart here. It is found by the same service and
    // account, and passwordForService reads it like an ordinary item.
    EXPECT_EQ(item->accessible, security::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(QMSKeychain::passwordForService("svc", "acct"), "secret");
}

TEST_F(KeychainItemsTest, BackupAndWebDAVItems) {
    EXPECT_EQ(QMSKeychain::backupPassword(), std::nullopt);
    EXPECT_TRUE(QMSKeychain::removeBackupPassword());
    EXPECT_TRUE(QMSKeychain::setBackupPassword("b"));
    EXPECT_TRUE(QMSKeychain::setWebDAVPassword("w"));
    EXPECT_EQ(QMSKeychain::backupPassword(), "b");
    EXPECT_EQ(QMSKeychain::webDAVPassword(), "w");
    // These service and account names are where stored items are looked up. Changing them would
    // leave previously saved passwords unreachable.
    EXPECT_TRUE(Keychain::find("net.quillmoor.Tallowgate.backup", "settings-backup").ok());
    EXPECT_TRUE(Keychain::find("net.quillmoor.Tallowgate.webdav", "credentials").ok());
    EXPECT_TRUE(QMSKeychain::removeBackupPassword());
    EXPECT_TRUE(QMSKeychain::removeWebDAVPassword());
    EXPECT_EQ(QMSKeychain::webDAVPassword(), std::nullopt);
}

TEST_F(KeychainItemsTest, LegacyScheme) {
    // The type selects the format: type 1 with "Web" puts the number in the parentheses and the
    // name after the dash, while type 0 puts the name itself in the parentheses.
    EXPECT_EQ(QMSKeychain::legacyServiceName("Web", 1), "net.quillmoor (1) - Web");
    EXPECT_EQ(QMSKeychain::legacyServiceName("Tallowgate", 0), "net.quillmoor (Tallowgate)");

    EXPECT_FALSE(QMSKeychain::keyChainItemExists("Tallowgate", 0));
    // The refusals are checked while no item exists. After a successful add, the calls for
    // "Tallowgate" would fail as duplicates and prove nothing about their arguments.
    EXPECT_FALSE(QMSKeychain::addKeyChainItem("", "root", "pw", 0));
    EXPECT_FALSE(QMSKeychain::addKeyChainItem("Tallowgate", "", "pw", 0));
    EXPECT_FALSE(QMSKeychain::addKeyChainItem("Tallowgate", "root", std::nullopt, 0));
    EXPECT_TRUE(QMSKeychain::addKeyChainItem("Tallowgate", "root", "pw", 0));
    EXPECT_FALSE(QMSKeychain::addKeyChainItem("Tallowgate", "root", "again", 0));  // exists
    EXPECT_TRUE(QMSKeychain::keyChainItemExists("Tallowgate", 0));
    EXPECT_EQ(QMSKeychain::getPassword("Tallowgate", 0), "pw");

    // The update changes the account from "root" to "admin" along with the password. The single
    // account counted afterwards shows that the old one is not left beside it.
    EXPECT_TRUE(QMSKeychain::updateKeyChainItem("Tallowgate", "Tallowgate", "admin", "new", 0));
    EXPECT_EQ(QMSKeychain::getPassword("Tallowgate", 0), "new");
    EXPECT_EQ(Keychain::accounts("net.quillmoor (Tallowgate)")->size(), 1u);

    // An empty stored password reads as none.
    EXPECT_TRUE(QMSKeychain::addKeyChainItem("Empty", "u", "", 2));
    EXPECT_TRUE(QMSKeychain::keyChainItemExists("Empty", 2));
    // No password does not mean no item: keyChainItemExists is true for the same name and type, so
    // getPassword cannot serve as an existence test.
    EXPECT_EQ(QMSKeychain::getPassword("Empty", 2), std::nullopt);

    EXPECT_TRUE(QMSKeychain::removeKeyChainItem("Tallowgate", 0));
    EXPECT_FALSE(QMSKeychain::removeKeyChainItem("Tallowgate", 0));  // nothing left to delete
    // A missing item counts as removed here, whereas removeKeyChainItem has just returned false
    // for the same state.
    EXPECT_TRUE(QMSKeychain::removeLegacyConnectionPasswordForName("Tallowgate", 0));
    EXPECT_FALSE(QMSKeychain::removeLegacyConnectionPasswordForName("", 0));
}

TEST_F(KeychainItemsTest, FailingDeleteIsReportedAndKeepsTheItem) {
    ASSERT_TRUE(QMSKeychain::setConnectionPassword("s", "U", "ssh"));
    Keychain::failNext(Keychain::Operation::Delete, security::errSecInteractionNotAllowed);
    EXPECT_FALSE(QMSKeychain::removeConnectionPasswordForUUID("U", "ssh"));
    // After a failed delete the secret is still readable, so the false result matches what is in
    // the keychain.
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("U", "ssh"), "s");

    ASSERT_TRUE(QMSKeychain::setBackupPassword("b"));
    Keychain::failNext(Keychain::Operation::Delete, security::errSecInteractionNotAllowed);
    EXPECT_FALSE(QMSKeychain::removeBackupPassword());

    Keychain::failNext(Keychain::Operation::Delete, security::errSecInteractionNotAllowed);
    // No item named "Missing" exists, and absence alone would give true. The false therefore comes
    // from the injected error, which must not be mistaken for "not found".
    EXPECT_FALSE(QMSKeychain::removeLegacyConnectionPasswordForName("Missing", 1));
}

TEST_F(KeychainItemsTest, FailingWritesAndReadsAreReported) {
    // Nothing is stored yet, but a fault on Update still fails the write. So an update is tried
    // first, and an error other than "not found" does not fall through to an add.
    Keychain::failNext(Keychain::Operation::Update, security::errSecInteractionNotAllowed);
    EXPECT_FALSE(QMSKeychain::setConnectionPassword("s", "U", "ssh"));
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("U", "ssh"), std::nullopt);

    // With no item to update, the write goes on to Add, and the fault there is reported as well.
    Keychain::failNext(Keychain::Operation::Add, security::errSecIO);
    EXPECT_FALSE(QMSKeychain::setConnectionPassword("s", "U", "ssh"));

    ASSERT_TRUE(QMSKeychain::setConnectionPassword("s", "U", "ssh"));
    Keychain::failNext(Keychain::Operation::Copy, security::errSecInteractionNotAllowed);
    // A failed read gives the same nullopt as a missing item, so the caller cannot tell the two
    // apart from this result.
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("U", "ssh"), std::nullopt);
    EXPECT_FALSE(QMSKeychain::errorMessageForCode(security::errSecItemNotFound).empty());
}

// ---- The record's secrets -----------------------------------------------------------------------

TEST_F(KeychainItemsTest, RecordReadsItsSecretsFromTheKeychain) {
    auto record = QMSConnection::initWithName("Web", ConnectionTypeLocalForward,
                                              Dictionary{{"UUID", Value("U")}, {"sshPassword", Value("in-memory")}});
    EXPECT_EQ(record->configForKey("sshPassword"), Value(""));  // never the stored setting
    EXPECT_EQ(record->storedConfigForKey("sshPassword"), Value("in-memory"));
    // The secrets are stored after the record was created and are still found, so the record looks
    // them up when asked rather than keeping a copy from its creation.
    ASSERT_TRUE(QMSKeychain::setConnectionPassword("ssh-secret", "U", "ssh"));
    ASSERT_TRUE(QMSKeychain::setConnectionPassword("proxy-secret", "U", "httpProxy"));
    EXPECT_EQ(record->configForKey("sshPassword"), Value("ssh-secret"));
    EXPECT_EQ(record->configForKey("httpProxyPassword"), Value("proxy-secret"));
}

TEST_F(KeychainItemsTest, OlderItemsAreMigratedAndKept) {
    ASSERT_TRUE(QMSKeychain::addKeyChainItem("Web", "me", "legacy-ssh", ConnectionTypeLocalForward));
    // The older proxy item is kept under the record's name followed by " httpProxy", with the same
    // type as the record.
    ASSERT_TRUE(QMSKeychain::addKeyChainItem("Web httpProxy", "me", "legacy-proxy", ConnectionTypeLocalForward));
    auto record = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, Dictionary{{"UUID", Value("U")}});

    // With no connection secret for "U", the older item supplies the value. By the time these
    // reads return, it has also been copied to "U.ssh" and "U.httpProxy".
    EXPECT_EQ(record->keychainPasswordForKind("ssh"), "legacy-ssh");
    EXPECT_EQ(record->keychainPasswordForKind("httpProxy"), "legacy-proxy");
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("U", "ssh"), "legacy-ssh");
    EXPECT_EQ(QMSKeychain::connectionPasswordForUUID("U", "httpProxy"), "legacy-proxy");
    EXPECT_TRUE(QMSKeychain::keyChainItemExists("Web", ConnectionTypeLocalForward));

    // Once migrated, the connection secret wins over the older item.
    ASSERT_TRUE(QMSKeychain::setConnectionPassword("changed", "U", "ssh"));
    EXPECT_EQ(record->keychainPasswordForKind("ssh"), "changed");
}

TEST_F(KeychainItemsTest, OlderItemOfAnotherTypeIsNotUsed) {
    ASSERT_TRUE(QMSKeychain::addKeyChainItem("Web", "me", "other-type", ConnectionTypeRemoteForward));
    auto record = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, Dictionary{{"UUID", Value("U")}});
    // The type is part of the older item's service name, so a matching record name is not enough.
    // No secret reads as an empty string here, not as nullopt.
    EXPECT_EQ(record->keychainPasswordForKind("ssh"), "");
}

TEST_F(KeychainItemsTest, RecordWithoutUUIDReadsTheOlderItemWithoutMigrating) {
    ASSERT_TRUE(QMSKeychain::addKeyChainItem("Old", "me", "pw", ConnectionTypeSOCKSProxy));
    auto record = QMSConnection::initWithName("Old", ConnectionTypeSOCKSProxy, Dictionary{{"UUID", Value("")}});
    EXPECT_EQ(record->keychainPasswordForKind("ssh"), "pw");
    // An empty UUID gives no account to migrate to. The failing copyAll shows that the read wrote
    // nothing to the connections service.
    EXPECT_FALSE(Keychain::copyAll({QMSKeychain::kConnectionService, std::nullopt, std::nullopt}).ok());
}

TEST_F(KeychainItemsTest, UnreadableKeychainAnswersEmpty) {
    ASSERT_TRUE(QMSKeychain::setConnectionPassword("s", "U", "ssh"));
    auto record = QMSConnection::initWithName("Web", ConnectionTypeLocalForward, Dictionary{{"UUID", Value("U")}});
    // The fault has to persist, because a read can go on from the connection secret to the older
    // item, and a one-shot fault would cover only the first copy.
    Keychain::failAlways(Keychain::Operation::Copy, security::errSecInteractionNotAllowed);
    EXPECT_EQ(record->keychainPasswordForKind("ssh"), "");
    Keychain::clearFaults();
    // The same record finds "s" again once the fault is cleared, so the earlier empty answer was
    // neither remembered nor written over the stored secret.
    EXPECT_EQ(record->keychainPasswordForKind("ssh"), "s");
}
