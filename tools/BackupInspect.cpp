// backup-inspect: checks a settings backup file and shows what it holds, never a secret (built
// into build/tools, not installed).
//
//   backup-inspect FILE                     validates FILE and prints the document's shape
//   backup-inspect FILE --password-stdin    also opens the encrypted credentials with the
//                                           password read from standard input (one line) and
//                                           prints which passwords they hold
//
// Exit status: 0 when everything checked, 1 for an unacceptable file, 2 for credentials that do
// not open, 64 for wrong usage.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/foundation/Value.h"
#include "preferences/QMSBackupService.h"

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

int usage() {
    std::fprintf(stderr, "usage: backup-inspect FILE [--password-stdin]\n");
    return 64;
}

int failure(const char *what, const foundation::Error &error, int status) {
    std::printf("%s: %s (%s %ld)\n", what, error.localizedDescription().c_str(), error.domain.c_str(), error.code);
    return status;
}

std::size_t countOf(const Dictionary &object, const char *key) {
    const Array *items = object.array(key);
    return items ? items->size() : 0;
}

void printDocument(const Dictionary &document) {
    std::printf("format: %s\nversion: %ld\n", document.string(SettingsBackupKey::format).c_str(),
                QMSBackupService::documentVersion(document).value_or(0));
    if (const Value *created = document.find(SettingsBackupKey::createdAt); created && created->isString())
        std::printf("created: %s\n", created->asString()->c_str());
    std::printf("settings: %zu keys\n", document.dictionary(SettingsBackupKey::appConfig)->size());
    std::printf("connections:\n");
    for (const auto &[name, node] : *document.dictionary(SettingsBackupKey::connections)) {
        const Dictionary *children = node.asDictionary()->dictionary("children");
        std::printf("  %s: %zu\n", name.c_str(), children ? children->size() : 0);
    }
    std::size_t scripts = 0;
    QMSBackupService::connectionsByDisablingLocalCommands(*document.dictionary(SettingsBackupKey::connections), &scripts);
    std::printf("local commands or remote scripts on: %s\n", scripts > 0 ? "yes" : "no");
    if (const Dictionary *proxy = document.dictionary(SettingsBackupKey::transparentProxy))
        std::printf("proxy configuration: %zu servers, %zu rules\n", countOf(*proxy, "proxies"), countOf(*proxy, "rules"));
    std::printf("user defaults:");
    for (const auto &[key, kind] : QMSBackupService::backupPreferenceTypes())
        if (document.dictionary(SettingsBackupKey::userDefaults)->contains(key)) std::printf(" %s", key.c_str());
    std::printf("\n");
}

// Which passwords the payload holds: record ids and kinds, never a secret.
void printPayload(const Dictionary &payload) {
    namespace Key = BackupCredentialKey;
    std::printf("connection passwords: %zu\n", countOf(payload, Key::connectionPasswords));
    for (const Value &entry : *payload.array(Key::connectionPasswords)) {
        const Dictionary &object = *entry.asDictionary();
        std::printf("  %s:", object.string(Key::uuid).c_str());
        for (const char *kind : {"ssh", "httpProxy", "vnc"})
            if (object.contains(kind)) std::printf(" %s", kind);
        std::printf("\n");
    }
    std::printf("management password: %s\n", payload.contains(Key::managedPassword) ? "yes" : "no");
    std::printf("proxy passwords: %zu", countOf(payload, Key::proxyPasswords));
    if (const Array *proxies = payload.array(Key::proxyPasswords))
        for (const Value &entry : *proxies) std::printf(" %s", entry.asDictionary()->string(Key::id).c_str());
    std::printf("\nWebDAV password: %s\n", payload.contains(Key::webDAVPassword) ? "yes" : "no");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) return usage();
    bool withPassword = argc == 3;
    if (withPassword && std::string(argv[2]) != "--password-stdin") return usage();

    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "backup-inspect: cannot read %s\n", argv[1]);
        return 1;
    }
    // One byte past the limit is enough to know that the file is too large.
    std::string data(QMSSettingsBackupMaximumSize + 1, '\0');
    file.read(data.data(), std::streamsize(data.size()));
    data.resize(std::size_t(file.gcount()));

    auto document = QMSBackupService::validatedBackupDocumentFromData(data);
    if (!document) return failure("invalid", document.error(), 1);
    std::printf("valid\n");
    printDocument(*document);
    if (!withPassword) return 0;

    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    auto payload = QMSBackupService::decryptedCredentialsFromDocument(*document, password);
    if (!payload) return failure("credentials", payload.error(), 2);
    printPayload(*payload);
    return 0;
}
