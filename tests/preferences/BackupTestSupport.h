#pragma once
// The stores a settings backup reads and writes, set up afresh for every test: a temp home, an
// in-memory keychain, the settings and a connection tree on disk, a fast key derivation, and
// helpers that build documents and encrypt payloads the way a backup does.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <memory>
#include <string>

#include "model/QMSAppConfig.h"
#include "model/QMSConnectionContainer.h"
#include "model/QMSConnections.h"
#include "model/QMSKeychain.h"
#include "platform/crypto/Crypto.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "platform/system/ComputerName.h"
#include "preferences/QMSBackupService.h"
#include "proxyconfig/QMSProxyConfiguration.h"
#include "support/FileContents.h"
#include "support/TempHome.h"

namespace backuptest {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

inline constexpr unsigned kFastIterations = 1000;

using testsupport::readFile;

inline Dictionary parseObject(std::string_view json) {
    auto parsed = foundation::parseJSON(json);
    EXPECT_TRUE(parsed.ok());
    return parsed && parsed->asDictionary() ? *parsed->asDictionary() : Dictionary{};
}

inline std::string dump(const Dictionary &object) { return foundation::toJSON(Value(object)); }

// The error code of a failed result, or 0 for success.
template <class T>
long codeOf(const foundation::Expected<T> &result) {
    return result.ok() ? 0 : result.error().code;
}

// A proxy server of the proxy configuration (authentication on).
inline Dictionary proxyServer(const std::string &id) {
    return Dictionary{{"id", id},     {"name", "Proxy " + id}, {"host", "127.0.0.1"}, {"port", 1080},
                      {"type", "SOCKS5"}, {"authEnabled", true}, {"username", "user"}};
}

// The management-server item's name in these tests (the settings' default).
inline constexpr const char *kManagedItemName = "Tallowgate Management Server";

// Every item of the services a backup restores, as "service|account=secret", sorted.
inline std::vector<std::string> keychainItems() {
    std::vector<std::string> out;
    for (std::string service : {std::string(QMSKeychain::kConnectionService), std::string(QMSKeychain::kWebDAVService),
                                std::string(QMSProxyPasswordService), QMSKeychain::legacyServiceName(kManagedItemName, 0)}) {
        security::KeychainQuery query;
        query.service = service;
        auto items = security::Keychain::copyAll(query);
        if (!items) continue;
        for (const auto &item : items.value())
            out.push_back(service + "|" + item.account + "=" + std::string(item.data.begin(), item.data.end()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

class BackupTest : public testsupport::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        foundation::UserDefaults::resetForTesting();
        keychain = std::make_shared<security::MemoryKeychainStore>();
        security::Keychain::setBackend(keychain);
        security::Keychain::clearFaults();
        QMSBackupService::setKeyDerivationIterationsForTesting(kFastIterations);
        appConfig = std::make_unique<QMSAppConfig>();
        tree = QMSConnections::init();
        tree->loadConnections();
    }
    void TearDown() override {
        tree.reset();
        foundation::RunLoop::main().runUntil([] { return false; }, 0.02);
        security::Keychain::clearFaults();
        security::Keychain::setBackend(nullptr);
        QMSConnectionRunner::setFactory(nullptr);
        QMSBackupService::setKeyDerivationIterationsForTesting(0);
        QMSBackupService::setRandomSourceForTesting(nullptr);
        sys::ComputerName::setForTesting(std::nullopt, std::nullopt);
        foundation::UserDefaults::resetForTesting();
        TempHomeTest::TearDown();
    }

    // Adds a record of type to the tree (making its container) and saves the tree.
    QMSConnection::Pointer addConnection(const std::string &name, ConnectionType type, Dictionary config = {}) {
        if (!tree->getContainerForConnectionType(type)) tree->addContainerForConnectionType(type);
        auto record = QMSConnection::initWithName(name, type, config);
        EXPECT_TRUE(tree->addRootConnection(record));
        EXPECT_TRUE(tree->saveConnections());
        return record;
    }
    static std::string uuidOf(const QMSConnection::Pointer &record) {
        return record->configForKey(ConnectionConfigKey::UUID).stringValue();
    }

    // Saves a proxy configuration with the given servers.
    void saveProxies(const Array &servers) {
        Dictionary configuration = *QMSProxyConfiguration::load();
        configuration.set("proxies", servers);
        auto saved = QMSProxyConfiguration::save(configuration);
        ASSERT_TRUE(saved.ok()) << saved.error().localizedDescription();
    }

    // A backup of the live stores.
    std::string backup(std::string_view password = "backup password") {
        auto data = QMSBackupService::backupDataForConnections(*tree, *appConfig, password);
        EXPECT_TRUE(data.ok()) << (data ? "" : data.error().localizedDescription());
        return data.ok() ? *data : std::string();
    }

    // "encryptedCredentials" for any plaintext, made as the service makes them.
    static Dictionary encrypt(std::string_view plaintext, std::string_view password = "backup password") {
        Data salt = *crypto::randomBytes(16), iv = *crypto::randomBytes(16);
        Data material = *QMSBackupService::derivedKeyForPassword(password, salt);
        crypto::Bytes key(material);
        Data ciphertext = *crypto::aes256CBCEncrypt(key.first(32), iv, crypto::bytesOf(plaintext));
        Data signed_ = salt;
        signed_.insert(signed_.end(), iv.begin(), iv.end());
        signed_.insert(signed_.end(), ciphertext.begin(), ciphertext.end());
        Data mac = crypto::hmacSHA256(key.subspan(32), signed_);
        return Dictionary{{"algorithm", QMSBackupCredentialAlgorithm},
                          {"iterations", 210000},
                          {"salt", foundation::base64Encode(salt)},
                          {"iv", foundation::base64Encode(iv)},
                          {"ciphertext", foundation::base64Encode(ciphertext)},
                          {"mac", foundation::base64Encode(mac)}};
    }

    // A minimal acceptable document of version (no connections, the default settings).
    static Dictionary minimalDocument(long version) {
        Dictionary document{{"format", QMSSettingsBackupFormat},
                            {"version", version},
                            {"appConfig", Dictionary{}},
                            {"userDefaults", Dictionary{}},
                            {"connections", Dictionary{}}};
        if (version >= 2) document.set("encryptedCredentials", encrypt(R"({"connectionPasswords":[],"proxyPasswords":[]})"));
        if (version >= 3) document.set("transparentProxy", QMSProxyConfiguration::emptyConfiguration());
        return document;
    }

    std::shared_ptr<security::MemoryKeychainStore> keychain;
    std::unique_ptr<QMSAppConfig> appConfig;
    QMSConnections::Pointer tree;
};

}  // namespace backuptest
