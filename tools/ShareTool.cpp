// share-tool: a reviewer's tool for share texts and QR forms (built into build/tools, not
// installed).
//
//   share-tool encode payload.json --hours H [--password P]   SharePayload JSON to ShareText
//   share-tool decode TEXT --password P                        ShareText/share text/token to ShareJSON
//   share-tool token TEXT                                      the ShareToken of a share text
//   share-tool message TEXT                                    the bytes a share QR code stores
//
// TEXT is a ShareText, an alphanumeric ("4...") or numeric ("3...") share text, or a ShareToken.
// encode takes any shareable payload, proxy servers with their bundle included.

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/JSON.h"
#include "sharing/QMSShareHooks.h"
#include "sharing/QMSShareQRToken.h"
#include "sharing/QMSShareText.h"

using foundation::Data;

namespace {

// Returns 2 so that callers can pass it on as the exit status, distinct from the 1 used when a
// well-formed command fails.
int usage() {
    std::fprintf(stderr,
                 "usage: share-tool encode payload.json --hours H [--password P]\n"
                 "       share-tool decode TEXT --password P\n"
                 "       share-tool token TEXT\n"
                 "       share-tool message TEXT\n");
    return 2;
}

// Takes the argument after the first match as it stands. The bound i + 1 keeps a name in last
// place from reading past the end: for {"encode", "a.json", "--hours"} the result is nullopt.
std::optional<std::string> option(const std::vector<std::string> &args, const std::string &name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return std::nullopt;
}

// Tries the forms in a fixed order. A token prefix settles the matter, so a token that doesn't
// decode isn't tried as anything else. A leading '3' or '4' is just a hint: if that parser fails,
// the text falls through to the ShareText conversion.
std::optional<Data> packetOfText(const std::string &text, const std::string &password) {
    if (text.rfind(kQMSShareTokenPrefix, 0) == 0)
        return QMSShareDecodeBase64(std::string_view(text).substr(std::strlen(kQMSShareTokenPrefix)));
    if (!text.empty() && text[0] == '3')
        if (auto p = QMSSharePacketFromNumericText(text, password)) return p;
    if (!text.empty() && text[0] == '4')
        if (auto p = QMSSharePacketFromAlphanumericText(text, password)) return p;
    if (auto alphanumeric = QMSShareAlphanumericTextOfShareText(text))
        return QMSSharePacketFromAlphanumericText(*alphanumeric, password);
    return std::nullopt;
}

int encode(const std::vector<std::string> &args) {
    auto hours = option(args, "--hours");
    // The payload path must come directly after the command, since it is read from args[1]
    // whatever options follow.
    if (args.size() < 2 || !hours) return usage();
    std::ifstream in(args[1], std::ios::binary);
    // A file that can't be opened leaves the string empty, so the failure isn't noticed here and
    // the parser receives empty text.
    std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto payload = foundation::parseJSON(json);
    if (!payload || !payload->asDictionary()) {
        std::fprintf(stderr, "share-tool: %s is not a JSON object\n", args[1].c_str());
        return 1;
    }
    // std::atoll yields 0 for text that doesn't start with a number, so such input reaches the
    // share creation as 0 hours. A missing password is passed as nullopt, and the one printed
    // below is taken from the result.
    auto created = QMSCreateShareTextWithHours(*payload->asDictionary(), std::atoll(hours->c_str()),
                                               option(args, "--password"),
                                               QMSShareCreationContext::standard(QMSShareStandardPayloadHooks()));
    if (!created) {
        std::fprintf(stderr, "share-tool: no share (invalid payload, hours or password)\n");
        return 1;
    }
    std::time_t expiry = static_cast<std::time_t>(created->expiry.secondsSince1970);
    char when[32];
    // Fractions of a second were dropped by the cast, and gmtime matches the literal "UTC". A date
    // with a four-digit year needs 24 bytes including the terminator, which fits in 32.
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&expiry));
    std::printf("text: %s\npassword: %s\nexpires: %s\nmethod: %u\npacket bytes: %zu\ntoken: %s\n", created->text.c_str(),
                created->password.c_str(), when, static_cast<unsigned>(created->packet[0]), created->packet.size(),
                QMSShareQRToken(created->packet)->c_str());
    return 0;
}

// Works in three stages, text to packet, packet to content, content to JSON, each with its own
// error message so that the failing stage can be told. The password is needed in the first two.
int decode(const std::vector<std::string> &args) {
    auto password = option(args, "--password");
    if (args.size() < 2 || !password) return usage();
    auto packet = packetOfText(args[1], *password);
    if (!packet) {
        std::fprintf(stderr, "share-tool: not a share text\n");
        return 1;
    }
    auto opened = QMSShareOpenPacket(*packet, *password);
    if (!opened) {
        std::fprintf(stderr, "share-tool: wrong password or damaged packet\n");
        return 1;
    }
    auto json = QMSShareDecompressedData(opened->content, opened->method, false);
    if (!json) {
        std::fprintf(stderr, "share-tool: content of method %d does not decompress\n", opened->method);
        return 1;
    }
    // The summary goes to stderr so that stdout carries just the JSON and a newline and can be
    // piped on.
    std::fprintf(stderr, "method %d, %zu packet bytes, %zu ShareJSON bytes\n", opened->method, packet->size(),
                 json->size());
    std::fwrite(json->data(), 1, json->size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

int token(const std::vector<std::string> &args) {
    if (args.size() < 2) return usage();
    auto packet = packetOfText(args[1], "");
    // Both a text without a packet and a packet without a token end up as nullopt and share one
    // error message.
    auto text = packet ? QMSShareQRToken(*packet) : std::nullopt;
    if (!text) {
        std::fprintf(stderr, "share-tool: not a share text\n");
        return 1;
    }
    std::printf("%s\n", text->c_str());
    return 0;
}

int message(const std::vector<std::string> &args) {
    if (args.size() < 2) return usage();
    std::string text = args[1];
    // A token goes to the QR encoder unchanged, and other share texts are first replaced by their
    // token. Text that yields no packet is still passed on as it is, leaving QMSShareQRMessage to
    // accept or refuse it.
    if (text.rfind(kQMSShareTokenPrefix, 0) != 0)
        if (auto packet = packetOfText(text, "")) text = *QMSShareQRToken(*packet);
    auto bytes = QMSShareQRMessage(text);
    if (!bytes) {
        std::fprintf(stderr, "share-tool: no QR message for this text\n");
        return 1;
    }
    // Written by length rather than as a C string, because a zero byte in the message would cut
    // the output short.
    std::fwrite(bytes->data(), 1, bytes->size(), stdout);
    std::fputc('\n', stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Dropping the program name makes args[0] the command and args[1] its operand, which is why
    // the commands check for a size of at least 2.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    if (args[0] == "encode") return encode(args);
    if (args[0] == "decode") return decode(args);
    if (args[0] == "token") return token(args);
    if (args[0] == "message") return message(args);
    return usage();
}
