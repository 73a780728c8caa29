/*
 * Turns pasted share text and its password into a validated payload, or into an Invalid or Expired
 * status. QMSShareReadText takes the first line, looks for a packet framed around a marker, and
 * otherwise reads the line by its leading digit or its colon-separated prefix. The packet is then
 * opened with the derived key, decompressed, parsed and given to QMSShareReadJSON. A successful
 * marker search hands over its key along with the packet, so the derivation is not repeated.
 * Values stored by position are expanded into keyed dictionaries before they are validated.
 */
#include "sharing/QMSShareRestore.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/crypto/Crypto.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Text.h"
#include "sharing/QMSProxyShare.h"
#include "sharing/QMSSharePassword.h"
#include "sharing/QMSSharePayload.h"
#include "sharing/QMSShareQRToken.h"
#include "sharing/QMSShareText.h"

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Shared by the refusals below, so a caller learns that the text failed but not at which step.
const QMSShareReadResult kInvalid{QMSShareReadStatus::Invalid, {}};

enum class MarkerForm { Base64, Decimal, Base62 };

struct Marker {
    std::string_view text;
    MarkerForm form;
};

// The search follows this order: all occurrences of one marker are tried before the next marker.
constexpr Marker kMarkers[] = {{kQMSShareBase64Marker, MarkerForm::Base64},
                               {kQMSShareDecimalMarker, MarkerForm::Decimal},
                               {kQMSShareMiddleMarker, MarkerForm::Base62}};

// Number of body characters for a packet of n bytes. Base64 takes 4 for each started group of 3,
// so 81 bytes need 108. The other forms encode blocks of 16 bytes in 39 digits or 22 characters
// and look up the width of the remainder: 81 bytes in decimal are 5 * 39 digits plus the entry for
// 1 byte.
std::size_t bodyLength(MarkerForm form, std::size_t n) {
    switch (form) {
    case MarkerForm::Base64: return 4 * ((n + 2) / 3);
    case MarkerForm::Decimal: return 39 * (n / 16) + QMSShareDecimalWidth[n % 16];
    case MarkerForm::Base62: return 22 * (n / 16) + QMSShareBase62Width[n % 16];
    }
    return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Tests the two extra characters around a body, which must come from the form's own alphabet; "="
// does not count for Base64.
bool isEndCharacter(MarkerForm form, char c) {
    switch (form) {
    case MarkerForm::Decimal: return isDigit(c);
    case MarkerForm::Base62: return isAlnum(c);
    case MarkerForm::Base64: return isAlnum(c) || c == '+' || c == '/';
    }
    return false;
}

// Pads to the fixed width of the length field: 81 becomes "00081". Digits above the fifth would be
// lost, so n must stay below 100000.
std::string fiveDigitText(std::size_t n) {
    std::string digits(5, '0');
    for (int i = 4; i >= 0; --i, n /= 10) digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + n % 10);
    return digits;
}

// The numeric forms are put back into the shape of a plain line, a leading "3" or "4", five length
// digits and the body, so the same decoders serve both ways in.
std::optional<Data> decodeBody(MarkerForm form, std::string_view body, std::size_t n, std::string_view password) {
    switch (form) {
    case MarkerForm::Base64: return QMSShareDecodeBase64(body);
    case MarkerForm::Decimal: return QMSSharePacketFromNumericText("3" + fiveDigitText(n) + std::string(body), password);
    case MarkerForm::Base62:
        return QMSSharePacketFromAlphanumericText("4" + fiveDigitText(n) + std::string(body), password);
    }
    return std::nullopt;
}

struct Found {
    Data packet;
    QMSShareKeyMaterial key;
};

// TooManyDerivations is kept apart from NotFound because the caller then refuses the text outright
// instead of trying the other forms.
enum class SearchEnd { NotFound, Found, TooManyDerivations };

// The marker search over an ASCII line: the first occurrence that passes every structural test
// and whose tag verifies. Every occurrence is tested apart; a refused one leaves no trace.
SearchEnd searchMarkers(std::string_view line, std::string_view password, const QMSShareKeyDerivation &derive,
                        Found &found) {
    // Counts across all markers, which bounds the total cost for one line.
    int derivations = 0;
    const std::size_t length = line.size();
    for (const Marker &marker : kMarkers) {
        // Moves on by one character, so overlapping occurrences are tested as well.
        for (std::size_t p = line.find(marker.text); p != std::string_view::npos; p = line.find(marker.text, p + 1)) {
            const std::size_t d = p + marker.text.size();
            // The subtraction cannot wrap, because a match ends within the line.
            if (length - d < 5 || !QMSShareASCIIDigits(line.substr(d, 5))) continue;
            std::size_t n = 0;
            for (char c : line.substr(d, 5)) n = n * 10 + static_cast<std::size_t>(c - '0');
            if (n < kQMSSharePacketMinLength || n > kQMSSharePacketMaxLength) continue;
            const std::size_t e = bodyLength(marker.form, n);
            // The line is the start of the framed body, the marker, five length digits, an
            // optional password and the rest of the framed body. Framed means the e body
            // characters plus one extra at each end, so without a password the length must be
            // exactly this.
            const std::size_t bare = marker.text.size() + 5 + e + 2;
            std::size_t q = d + 5;
            // A password counts only directly behind the length digits and only when the total
            // length leaves room for exactly that.
            if (length == bare + password.size() && line.substr(q, password.size()) == password) {
                q += password.size();
            } else if (length != bare) {
                continue;
            }
            // The marker has to sit in the middle half of the framed body. For 81 bytes in Base64,
            // e is 108 and p may run from 27 to 82.
            if (p < (e + 2) / 4 || p > std::min(e + 1, 3 * (e + 2) / 4)) continue;
            std::string framed;
            framed.reserve(e + 2);
            framed.append(line.substr(0, p));
            framed.append(line.substr(q));
            if (!isEndCharacter(marker.form, framed.front()) || !isEndCharacter(marker.form, framed.back())) continue;
            // Offset 1 and length e leave out the extra character at each end.
            std::optional<Data> packet = decodeBody(marker.form, std::string_view(framed).substr(1, e), n, password);
            if (!packet || packet->size() != n) continue;
            // Raised only after the cheap structural tests, so lines that merely resemble a marker
            // do not use up the allowance.
            if (++derivations > kQMSShareRestoreMaxDerivations) return SearchEnd::TooManyDerivations;
            // The salt starts at byte 1 of this packet form.
            QMSShareKeyMaterial key(derive(password, QMSShareBytes(*packet).subspan(1, kQMSShareSaltLength)));
            // A mismatch only rules out this occurrence; the search goes on with the next.
            if (!key.usable() || !QMSShareTagMatches(*packet, key.bytes())) continue;
            found.packet = std::move(*packet);
            found.key = std::move(key);
            return SearchEnd::Found;
        }
    }
    return SearchEnd::NotFound;
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Keeps empty pieces, so "a::b" gives three. The pieces point into the line, which must outlive
// them.
std::vector<std::string_view> splitColons(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at = line.find(':'); at != std::string_view::npos; at = line.find(':', start)) {
        pieces.push_back(line.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(line.substr(start));
    return pieces;
}

// An integral JSON number, or nothing.
std::optional<std::int64_t> integralNumber(const Value &value) {
    if (const std::int64_t *integer = value.asInteger()) return *integer;
    if (const double *real = value.asReal()) {
        // A real such as 3.0 is accepted as 3, while 3.5 is not. The bound of 9.0e18 lies below
        // the 64-bit maximum, which keeps the cast defined.
        if (!std::isfinite(*real) || std::trunc(*real) != *real || std::fabs(*real) > 9.0e18) return std::nullopt;
        return static_cast<std::int64_t>(*real);
    }
    return std::nullopt;
}

// element 2 as a 64-bit integer (truncated toward zero, clamped).
std::int64_t createdMilliseconds(const Value &value) {
    if (const std::int64_t *integer = value.asInteger()) return *integer;
    double real = value.doubleValue();
    // The 0 for NaN is refused later, as a creation time must be at least 1.
    if (std::isnan(real)) return 0;
    if (real >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
    if (real <= -9.0e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(real);
}

// A null color pointer means that none was given, and the key is then left out.
std::optional<Dictionary> categoryOf(const Value &name, const Value *color) {
    Dictionary category{{SharePayloadKey::name, name}};
    if (color) category.set(SharePayloadKey::color, *color);
    if (!QMSShareValidCategory(Value(category))) return std::nullopt;
    return category;
}

// The tail (element 5) into payload; NO when it is invalid.
bool readTail(const Value &tailValue, std::int64_t type, Dictionary &payload) {
    // Kind 1 holds a category name and an optional color; kind 2 a category and settings; kind 3
    // adds packed proxy rules. The payload may be partly filled when this fails, so the caller
    // must discard it.
    const Array *tail = tailValue.asArray();
    if (!tail || tail->size() < 2 || !(*tail)[0].isNumber()) return false;
    std::optional<std::int64_t> kind = integralNumber((*tail)[0]);
    // A boolean that passes the number test is read as 1 or 0; 0 matches no kind and is refused
    // below.
    if (!kind && (*tail)[0].isBool()) kind = (*tail)[0].boolValue() ? 1 : 0;
    if (kind == 1) {
        if (tail->size() > 3) return false;
        auto category = categoryOf((*tail)[1], tail->size() == 3 ? &(*tail)[2] : nullptr);
        if (!category) return false;
        payload.set(SharePayloadKey::category, *category);
        return true;
    }
    if (kind != 2 && kind != 3) return false;
    if (tail->size() != (kind == 2 ? 3u : 4u) || !(*tail)[2].isArray()) return false;
    if (kind == 3) {
        if (type != 3) return false;
        std::optional<Dictionary> bundle = QMSProxyShareUnpack((*tail)[3]);
        if (!bundle) return false;
        payload.set(SharePayloadKey::proxyRules, *bundle);
    }
    const Value &categoryValue = (*tail)[1];
    // Here the category is an array of a name and an optional color, or null for none; other
    // values are refused.
    if (const Array *names = categoryValue.asArray()) {
        if (names->empty() || names->size() > 2) return false;
        auto category = categoryOf((*names)[0], names->size() == 2 ? &(*names)[1] : nullptr);
        if (!category) return false;
        payload.set(SharePayloadKey::category, *category);
    } else if (!categoryValue.isNull()) {
        return false;
    }
    const Array &values = *(*tail)[2].asArray();
    const std::vector<std::string> *keys = QMSShareSettingKeysForType(type);
    // A type without setting keys accepts only an empty list. This test also keeps the index into
    // the keys valid in the loop below.
    if (values.size() > (keys ? keys->size() : 0)) return false;
    Dictionary settings;
    // Position selects the key, and null skips it: a null followed by a value sets only the second
    // key.
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!values[i].isNull()) settings.set((*keys)[i], values[i]);
    if (!QMSShareValidSettings(Value(settings), type)) return false;
    // Kind 2 stores even an empty settings dictionary, while kind 3 leaves it out.
    if (!settings.empty() || kind == 2) payload.set(SharePayloadKey::settings, settings);
    return true;
}

// Validity hours of element 3, or nothing.
std::optional<std::int64_t> validityHours(const Value &element) {
    // Validity comes either as a map whose sole field is "hours" or as a number of days: 7 gives
    // 168 hours. Both limits amount to the same span, since 3650 * 24 is 87600.
    if (std::optional<Dictionary> fields = QMSProxyShareMapFields(element, QMSProxyShareDirection::Unpack)) {
        const Value *hours = fields->find("hours");
        if (fields->size() == 1 && hours && QMSShareValidUnsigned(*hours, 1, 87600)) return hours->integerValue();
    }
    if (element.isNumber() && QMSShareValidUnsigned(element, 1, 3650)) return element.integerValue() * 24;
    return std::nullopt;
}

}  // namespace

std::string QMSShareFirstLine(std::string_view text) {
    std::string trimmed = foundation::text::trim(text, true);
    std::string_view view(trimmed);
    for (std::size_t i = 0; i < view.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(view[i]);
        // Works on UTF-8 bytes: 0A to 0D are the ASCII line ends, C2 85 is U+0085, and E2 80 A8
        // and E2 80 A9 are U+2028 and U+2029. The bounds tests come first, so a sequence cut off
        // at the end is not read past.
        bool lineEnd = (c >= 0x0A && c <= 0x0D) ||
                       (c == 0xC2 && i + 1 < view.size() && static_cast<unsigned char>(view[i + 1]) == 0x85) ||
                       (c == 0xE2 && i + 2 < view.size() && static_cast<unsigned char>(view[i + 1]) == 0x80 &&
                        (static_cast<unsigned char>(view[i + 2]) == 0xA8 || static_cast<unsigned char>(view[i + 2]) == 0xA9));
        if (lineEnd) return std::string(view.substr(0, i));
    }
    return trimmed;
}

// A legacy share is already a keyed object and is only validated; nowMs plays no part in it. The
// newer form is an array of type, name, creation time, validity, configuration values and an
// optional tail.
QMSShareReadResult QMSShareReadJSON(const Value &json, bool legacy, std::int64_t nowMs) {
    if (legacy) {
        const Dictionary *object = json.asDictionary();
        if (!object || !QMSShareValidPayload(json)) return kInvalid;
        return {QMSShareReadStatus::Valid, *object};
    }
    const Array *elements = json.asArray();
    if (!elements || elements->size() < 5 || elements->size() > 6) return kInvalid;
    const Array &e = *elements;
    if (!e[0].isNumber() || !e[1].isString() || !e[2].isNumber() || !e[4].isArray()) return kInvalid;
    std::optional<std::int64_t> type = integralNumber(e[0]);
    if (!type) return kInvalid;
    const std::vector<std::string> *keys = QMSShareKeysForType(*type);
    const Array &values = *e[4].asArray();
    // More values than the type has keys are refused, which keeps the index below within the list;
    // fewer are allowed.
    if (!keys || values.size() > keys->size()) return kInvalid;
    Dictionary config;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!values[i].isNull()) config.set((*keys)[i], values[i]);
    if (*type == ShareTypeProxyServer) {
        // The unpacked bundle replaces the packed one before the payload as a whole is validated.
        std::optional<Dictionary> bundle = QMSProxyShareUnpack(config[SharePayloadKey::bundle]);
        if (!bundle) return kInvalid;
        config.set(SharePayloadKey::bundle, *bundle);
    }
    Dictionary payload{{SharePayloadKey::type, *type}, {SharePayloadKey::name, e[1]}, {SharePayloadKey::config, config}};
    if (e.size() == 6 && !readTail(e[5], *type, payload)) return kInvalid;
    if (!QMSShareValidPayload(Value(payload))) return kInvalid;
    std::optional<std::int64_t> hours = validityHours(e[3]);
    if (!hours) return kInvalid;
    // The clock is clamped so that the sums below stay far from overflow.
    nowMs = std::clamp<std::int64_t>(nowMs, 0, std::int64_t(1) << 60);
    const std::int64_t created = createdMilliseconds(e[2]);
    // Allows the sender's clock to be up to 5 minutes ahead. The bound also caps the creation
    // time, so adding the hours in the next line cannot overflow.
    if (created < 1 || created > nowMs + 300000) return kInvalid;
    // The moment of expiry itself counts as expired: created at 1000 with 1 hour, a share is
    // refused from 3601000 on.
    if (created + *hours * 3600000 <= nowMs) return {QMSShareReadStatus::Expired, {}};
    return {QMSShareReadStatus::Valid, std::move(payload)};
}

// Whichever way the packet is found, it passes through the same opening, parsing and validation.
// The time is checked last, so a malformed share is Invalid even when it is also too old.
QMSShareReadResult QMSShareReadText(std::string_view text, std::string_view password, std::int64_t expectedType,
                                    std::int64_t nowMs, const QMSShareKeyDerivation &derive) {
    if (!QMSShareValidCode(password) || !derive) return kInvalid;
    const std::string line = QMSShareFirstLine(text);
    const std::size_t units = foundation::text::utf16Length(line);

    Found found;
    // Every valid marker text is ASCII; a line with another character can only fail inside its
    // body's decoding, so the search is skipped for it (positions then count bytes as units).
    if (units <= kQMSShareRestoreMaxMarkerLine && isASCII(line)) {
        if (searchMarkers(line, password, derive, found) == SearchEnd::TooManyDerivations) return kInvalid;
    }
    bool legacy = false;
    std::optional<Data> packet;
    // A usable key is the sign that the marker search succeeded.
    if (found.key.usable()) {
        packet = std::move(found.packet);
    } else if (line.starts_with('3')) {
        packet = QMSSharePacketFromNumericText(line, password);
    } else if (line.starts_with('4')) {
        packet = QMSSharePacketFromAlphanumericText(line, password);
    } else {
        std::vector<std::string_view> pieces = splitColons(line);
        // Base64 contains no colon, so the number of pieces tells the forms apart: three with the
        // legacy prefix, where the second must equal the given password, or two with the current
        // one.
        if (pieces.size() == 3 && pieces[0] == kQMSShareLegacyCodePrefix) {
            if (pieces[1] != password) return kInvalid;
            legacy = true;
        } else if (!(pieces.size() == 2 && pieces[0] == "TG-SHARE-2")) {
            return kInvalid;
        }
        // Checked before decoding, so an overlong text costs no decoding work.
        if (foundation::text::utf16Length(pieces.back()) > kQMSShareRestoreMaxBase64Length) return kInvalid;
        packet = QMSShareDecodeBase64(pieces.back());
    }
    if (!packet) return kInvalid;

    const std::size_t header = legacy ? kQMSShareLegacyHeaderLength : kQMSShareHeaderLength;
    // Must come before the salt is cut out below, which needs that many bytes to be present.
    if (packet->size() < header + 48 || packet->size() > kQMSSharePacketMaxLength) return kInvalid;
    if (!found.key.usable()) {
        // A legacy packet begins with its salt, whereas the current form has one byte before it.
        found.key = QMSShareKeyMaterial(derive(password, QMSShareBytes(*packet).subspan(legacy ? 0 : 1, kQMSShareSaltLength)));
        if (!found.key.usable()) return kInvalid;
    }
    std::optional<QMSShareOpenedPacket> opened = QMSShareOpenPacketWithKey(*packet, found.key.bytes(), header);
    if (!opened) return kInvalid;
    std::optional<Data> json = QMSShareDecompressedData(opened->content, opened->method, legacy);
    // The opened bytes are wiped before the decompression result is tested, so the failure return
    // does not leave them in this buffer.
    crypto::cleanse(opened->content);
    if (!json) return kInvalid;
    auto parsed = foundation::parseJSON(std::string_view(reinterpret_cast<const char *>(json->data()), json->size()));
    if (!parsed || !(parsed->isArray() || parsed->isDictionary())) return kInvalid;

    QMSShareReadResult result = QMSShareReadJSON(*parsed, legacy, nowMs);
    // An expected type of 0 accepts any type. The test applies to Valid results only, because an
    // Expired one carries an empty payload.
    if (result.status == QMSShareReadStatus::Valid && expectedType != 0 &&
        result.payload.integer(SharePayloadKey::type) != expectedType)
        return kInvalid;
    return result;
}
