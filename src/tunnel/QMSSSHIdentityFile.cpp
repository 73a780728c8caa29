#include "tunnel/QMSSSHIdentityFile.h"

#include <cstring>

#include "platform/foundation/FileWriting.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Text.h"

namespace {

constexpr const char *kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr const char *kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr const char *kOpenSSHMagic = "openssh-key-v1";  // followed by a zero byte
constexpr const char *kPKCS8EncryptedLabel = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
constexpr const char *kPEMEncryptedHeader = "Proc-Type: 4,ENCRYPTED";
constexpr const char *kSecurityKeyTypes[] = {"sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"};

// The whole file as UTF-8 text; nullopt when it cannot be read or is not valid UTF-8.
std::optional<std::string> readUTF8File(const std::string &path) {
    auto bytes = foundation::readFile(path);
    if (!bytes || !foundation::text::isValidUTF8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

bool isASCIIWhitespaceOrLineBreak(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<foundation::Data> openSSHKeyDataFromText(const std::string &text) {
    size_t begin = text.find(kOpenSSHBegin);
    if (begin == std::string::npos) return std::nullopt;
    size_t bodyStart = begin + std::strlen(kOpenSSHBegin);
    size_t end = text.find(kOpenSSHEnd, bodyStart);
    if (end == std::string::npos) return std::nullopt;
    std::string body;
    body.reserve(end - bodyStart);
    for (size_t i = bodyStart; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isASCIIWhitespaceOrLineBreak(c)) body.push_back(char(c));
    }
    // Unicode white space and line breaks are removed as well (the text is valid UTF-8 here).
    std::string cleaned;
    cleaned.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c < 0x80) {
            cleaned.push_back(char(c));
            continue;
        }
        // Non-ASCII: never part of Base64; keep it so that strict decoding rejects the body,
        // unless it is a white-space or line-break character.
        size_t length = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : 2;
        std::string character = body.substr(i, length);
        if (foundation::text::trim(character, true).empty()) {
            i += length - 1;
            continue;
        }
        cleaned += character;
        i += length - 1;
    }
    auto decoded = foundation::base64Decode(cleaned, false);
    if (!decoded || decoded->size() < QMSSSHOpenSSHMagicLength) return std::nullopt;
    if (std::memcmp(decoded->data(), kOpenSSHMagic, QMSSSHOpenSSHMagicLength) != 0) return std::nullopt;
    return decoded;
}

std::string asText(const foundation::Data &bytes) { return std::string(bytes.begin(), bytes.end()); }

bool isSecurityKeyType(const std::string &type) {
    for (const char *candidate : kSecurityKeyTypes)
        if (type == candidate) return true;
    return false;
}

// The first public key's type name in the container, or empty.
std::string containerKeyType(const foundation::Data &bytes) {
    size_t position = QMSSSHOpenSSHMagicLength;
    auto cipher = QMSSSHReadKeyString(bytes, position);
    auto kdf = cipher ? QMSSSHReadKeyString(bytes, position) : std::nullopt;
    auto kdfOptions = kdf ? QMSSSHReadKeyString(bytes, position) : std::nullopt;
    if (!kdfOptions || bytes.size() - position < 4) return {};
    std::uint32_t count = (std::uint32_t(bytes[position]) << 24) | (std::uint32_t(bytes[position + 1]) << 16) |
                          (std::uint32_t(bytes[position + 2]) << 8) | std::uint32_t(bytes[position + 3]);
    position += 4;
    if (count == 0) return {};
    auto publicKey = QMSSSHReadKeyString(bytes, position);
    if (!publicKey) return {};
    size_t inner = 0;
    auto type = QMSSSHReadKeyString(*publicKey, inner);
    if (!type) return {};
    std::string text = asText(*type);
    return foundation::text::isValidUTF8(text) ? text : std::string();
}

// The first word of a ".pub" file, skipping leading blanks and blank lines.
std::string publicFileKeyType(const std::string &path) {
    auto text = readUTF8File(path + ".pub");
    if (!text) return {};
    size_t start = 0;
    while (start < text->size() && isASCIIWhitespaceOrLineBreak(static_cast<unsigned char>((*text)[start]))) ++start;
    size_t end = start;
    while (end < text->size() && !isASCIIWhitespaceOrLineBreak(static_cast<unsigned char>((*text)[end]))) ++end;
    return text->substr(start, end - start);
}

}  // namespace

std::optional<foundation::Data> QMSSSHReadKeyString(const foundation::Data &bytes, std::size_t &position) {
    if (position > bytes.size() || bytes.size() - position < 4) return std::nullopt;
    std::uint32_t length = (std::uint32_t(bytes[position]) << 24) | (std::uint32_t(bytes[position + 1]) << 16) |
                           (std::uint32_t(bytes[position + 2]) << 8) | std::uint32_t(bytes[position + 3]);
    position += 4;
    if (length > bytes.size() - position) return std::nullopt;
    foundation::Data out(bytes.begin() + std::ptrdiff_t(position), bytes.begin() + std::ptrdiff_t(position + length));
    position += length;
    return out;
}

std::optional<foundation::Data> QMSSSHOpenSSHKeyData(const std::string &path) {
    auto text = readUTF8File(path);
    if (!text) return std::nullopt;
    return openSSHKeyDataFromText(*text);
}

bool QMSSSHPrivateKeyIsEncrypted(const std::string &path) {
    auto text = readUTF8File(path);
    if (!text) return false;
    if (text->find(kPKCS8EncryptedLabel) != std::string::npos || text->find(kPEMEncryptedHeader) != std::string::npos)
        return true;
    auto container = openSSHKeyDataFromText(*text);
    if (!container) return false;
    size_t position = QMSSSHOpenSSHMagicLength;
    auto cipher = QMSSSHReadKeyString(*container, position);
    return cipher && asText(*cipher) != "none";
}

bool QMSSSHIdentityUsesSecurityKey(const std::string &path) {
    std::string type;
    if (auto container = QMSSSHOpenSSHKeyData(path)) type = containerKeyType(*container);
    if (type.empty()) type = publicFileKeyType(path);
    return isSecurityKeyType(type);
}

std::vector<std::string> QMSConnectionIdentityFiles(const QMSConnection &owner, bool effective) {
    namespace Key = ConnectionConfigKey;
    auto value = [&](const char *key) { return effective ? owner.effectiveSSHConfigForKey(key) : owner.configForKey(key); };
    if (!value(Key::useCustomIdentity).boolValue()) return {};
    std::vector<std::string> files;
    // The stored value is a copy: it must live as long as the list read out of it.
    const foundation::Value stored = owner.storedConfigForKey(Key::sshIdentityFiles);
    if (const foundation::Array *list = stored.asArray(); list && !list->empty())
        for (const auto &item : *list) files.push_back(item.stringValue());
    else
        files.push_back(value(Key::sshIdentityFile).stringValue());
    return files;
}
