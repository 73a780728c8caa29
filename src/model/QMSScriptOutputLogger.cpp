/*
 * Collects the bytes of a script's output stream, cuts them into lines and logs each as UTF-8
 * text. appendData buffers what arrives in pending_ and offers each complete line to
 * consumeMarkerLine, which swallows the announcements of an encoding; other lines go to
 * emitPrefixOfLength, which tries one decoding after another until one fits. An announced encoding
 * affects only what is emitted after it, so the markers have to come before the text they
 * describe. finish must be called at the end of the stream, or a last line without a line feed
 * stays in the buffer.
 */
#include "model/QMSScriptOutputLogger.h"

#include <algorithm>
#include <array>
#include <memory>

#include <unicode/ucsdet.h>

#include "model/QMSLog.h"
#include "platform/foundation/Text.h"

namespace {

// Serves both as the window searched for a line feed and as the size of a piece; appendData relies
// on the two being equal.
constexpr size_t kPieceLength = 2048;
// The markers take 31 and 33 bytes, which leaves 49 and 47 for the name of the encoding.
constexpr size_t kMaxMarkerLineLength = 80;

struct DetectionCandidate {
    const char *detectorName;  // as ICU's charset detector reports it
    QMSScriptEncoding encoding;
};

// The order of the rows has no effect: detectAndDecode follows ICU's ranking and looks each name
// up here, skipping names that are not listed.
constexpr std::array<DetectionCandidate, 5> kDetectionCandidates = {{
    {"Shift_JIS", QMSScriptEncoding::ShiftJIS},
    {"GB18030", QMSScriptEncoding::GB18030},
    {"EUC-JP", QMSScriptEncoding::EUCJP},
    {"Big5", QMSScriptEncoding::Big5},
    {"ISO-2022-JP", QMSScriptEncoding::ISO2022JP},
}};

// An invalid sequence gives nullopt instead of replacement characters; that is how
// emitPrefixOfLength knows to try the next encoding.
std::optional<std::string> decodeStrict(std::string_view bytes, QMSScriptEncoding encoding) {
    if (encoding == QMSScriptEncoding::UTF8) {
        if (!foundation::text::isValidUTF8(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    auto decoded = foundation::text::decode(bytes, QMSConverterNameForEncoding(encoding), true);
    if (!decoded) return std::nullopt;
    return std::move(decoded.value());
}

struct DetectorDeleter {
    void operator()(UCharsetDetector *d) const { ucsdet_close(d); }
};

// Statistical detection restricted to the five East Asian candidates, most confident first;
// only a conversion without loss (strict decoding) is accepted.
std::optional<std::string> detectAndDecode(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, DetectorDeleter> detector(ucsdet_open(&status));
    if (U_FAILURE(status)) return std::nullopt;
    // ICU does not copy the bytes, so they must outlive the detector. Callers pass at most 2048
    // bytes, so the cast to int32_t loses nothing.
    ucsdet_setText(detector.get(), bytes.data(), int32_t(bytes.size()), &status);
    int32_t count = 0;
    // The array and its matches belong to the detector and must not be used or freed after it
    // closes.
    const UCharsetMatch **matches = ucsdet_detectAll(detector.get(), &count, &status);
    if (U_FAILURE(status) || !matches) return std::nullopt;
    for (int32_t i = 0; i < count; ++i) {
        UErrorCode nameStatus = U_ZERO_ERROR;
        const char *name = ucsdet_getName(matches[i], &nameStatus);
        if (U_FAILURE(nameStatus) || !name) continue;
        std::string_view detected(name);
        for (const auto &candidate : kDetectionCandidates) {
            if (detected != candidate.detectorName) continue;
            if (auto text = decodeStrict(bytes, candidate.encoding)) return text;
        }
    }
    return std::nullopt;
}

// Cannot fail, as each byte is the code point of the same number. 0xE9 becomes 0xC3 0xA9: 0xE9 >>
// 6 is 3, and its low six bits are 0x29.
std::string latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

// Bare code page numbers must match the whole name, so "1936" is not taken for 936, while longer
// names may carry a prefix or suffix. ASCII names map to UTF8 because ASCII text is valid UTF-8.
std::optional<QMSScriptEncoding> QMSEncodingForRemoteName(std::string_view name) {
    std::string n = foundation::text::trim(name, true);
    for (char &c : n)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    auto equalsAny = [&](std::initializer_list<std::string_view> values) {
        return std::any_of(values.begin(), values.end(), [&](std::string_view v) { return n == v; });
    };
    auto containsAny = [&](std::initializer_list<std::string_view> values) {
        return std::any_of(values.begin(), values.end(),
                           [&](std::string_view v) { return n.find(v) != std::string::npos; });
    };
    if (equalsAny({"65001", "utf8", "us-ascii", "ansi_x3.4-1968", "ascii"}) || containsAny({"utf-8"}))
        return QMSScriptEncoding::UTF8;
    if (equalsAny({"932"}) || containsAny({"shift_jis", "shift-jis", "sjis", "windows-31j", "cp932"}))
        return QMSScriptEncoding::ShiftJIS;
    if (containsAny({"euc-jp", "euc_jp"})) return QMSScriptEncoding::EUCJP;
    if (containsAny({"iso-2022-jp", "iso2022jp"})) return QMSScriptEncoding::ISO2022JP;
    if (equalsAny({"936", "54936"}) || containsAny({"gbk", "gb2312", "gb18030", "cp936"}))
        return QMSScriptEncoding::GB18030;
    if (equalsAny({"950"}) || containsAny({"big5", "cp950"})) return QMSScriptEncoding::Big5;
    return std::nullopt;
}

const char *QMSConverterNameForEncoding(QMSScriptEncoding encoding) {
    switch (encoding) {
    case QMSScriptEncoding::UTF8: return "UTF-8";
    case QMSScriptEncoding::ShiftJIS: return "windows-31j";
    case QMSScriptEncoding::EUCJP: return "EUC-JP";
    case QMSScriptEncoding::ISO2022JP: return "ISO-2022-JP";
    case QMSScriptEncoding::GB18030: return "GB18030";
    case QMSScriptEncoding::Big5: return "windows-950";
    }
    return "UTF-8";
}

QMSScriptOutputLogger::QMSScriptOutputLogger(std::string context, std::string scriptName, std::string stream,
                                             bool errorStream)
    : context_(std::move(context)), scriptName_(std::move(scriptName)), stream_(std::move(stream)),
      errorStream_(errorStream) {}

void QMSScriptOutputLogger::appendData(std::string_view bytes) {
    if (bytes.empty()) return;
    pending_.append(bytes);
    while (!pending_.empty()) {
        // Limiting the search to one piece means a line feed further away is ignored until the
        // bytes before it have been logged in pieces.
        size_t window = std::min(pending_.size(), kPieceLength);
        size_t lineFeed = std::string_view(pending_).substr(0, window).find('\n');
        if (lineFeed != std::string_view::npos) {
            if (consumeMarkerLine(std::string_view(pending_).substr(0, lineFeed))) {
                // Only the line is removed, so that both branches leave its line feed in front for
                // the shared step below. For a blank line lineFeed is 0, nothing is logged and
                // only the line feed goes.
                pending_.erase(0, lineFeed);
            } else {
                emitPrefixOfLength(lineFeed, false);
            }
            // The line's bytes are gone now; the line feed leads the buffer.
            if (!pending_.empty() && pending_.front() == '\n') pending_.erase(0, 1);
            continue;
        }
        // An unfinished line shorter than a piece waits for more bytes, since its end or the rest
        // of a character may still arrive.
        if (pending_.size() < kPieceLength) break;
        emitPrefixOfLength(kPieceLength, true);
    }
}

// Partial characters are not held back here, because no more bytes will come. Each call therefore
// removes its full length and the loop ends.
void QMSScriptOutputLogger::finish() {
    while (!pending_.empty()) emitPrefixOfLength(std::min(kPieceLength, pending_.size()), false);
}

// True means the line was a marker and must not be logged. Each marker counts once: a repeated one
// is logged as ordinary text, and an unknown name also uses up its marker, leaving the encoding
// unset.
bool QMSScriptOutputLogger::consumeMarkerLine(std::string_view line) {
    if (line.size() > kMaxMarkerLineLength) return false;
    if (std::any_of(line.begin(), line.end(), [](char c) { return (unsigned char)c >= 0x80; })) return false;
    if (!didReadEncodingMarker_ && line.starts_with(QMSOutputEncodingMarker)) {
        didReadEncodingMarker_ = true;
        reportedEncoding_ = QMSEncodingForRemoteName(line.substr(QMSOutputEncodingMarker.size()));
        return true;
    }
    if (!didReadFallbackMarker_ && line.starts_with(QMSFallbackEncodingMarker)) {
        didReadFallbackMarker_ = true;
        fallbackEncoding_ = QMSEncodingForRemoteName(line.substr(QMSFallbackEncodingMarker.size()));
        return true;
    }
    return false;
}

void QMSScriptOutputLogger::emitPrefixOfLength(size_t length, bool allowPartialCharacter) {
    if (length == 0) return;
    // A piece may end inside a character of up to four bytes, so as many as three bytes can be
    // left for the next piece. For length 2048 the attempts use 2048, 2047, 2046 and 2045 bytes;
    // the length - 1 bound keeps an attempt from being empty.
    const size_t tries = allowPartialCharacter ? std::min<size_t>(length - 1, 3) + 1 : 1;
    const std::string_view bytes(pending_.data(), length);

    // Each attempt decodes the first n bytes for n = length, length - 1, ... (tries values).
    auto attempt = [&](auto &&decode) -> std::optional<std::pair<std::string, size_t>> {
        for (size_t t = 0; t < tries; ++t) {
            size_t n = length - t;
            if (auto text = decode(bytes.substr(0, n))) return std::make_pair(std::move(*text), n);
        }
        return std::nullopt;
    };
    auto withEncoding = [](QMSScriptEncoding e) {
        return [e](std::string_view b) { return decodeStrict(b, e); };
    };

    std::optional<std::pair<std::string, size_t>> result;
    if (reportedEncoding_) result = attempt(withEncoding(*reportedEncoding_));
    if (!result && fallbackEncoding_ && fallbackEncoding_ != reportedEncoding_)
        result = attempt(withEncoding(*fallbackEncoding_));
    // Skipped when either marker announced UTF-8, since that attempt has already failed above.
    if (!result && reportedEncoding_ != QMSScriptEncoding::UTF8 && fallbackEncoding_ != QMSScriptEncoding::UTF8)
        result = attempt(withEncoding(QMSScriptEncoding::UTF8));
    if (!result) result = attempt([](std::string_view b) { return detectAndDecode(b); });
    if (!result) result = std::make_pair(latin1(bytes), length);

    std::string text = std::move(result->first);
    // bytes points into pending_ and is invalid from here on. Only the decoded length is erased,
    // so a cut character stays at the front of the buffer.
    pending_.erase(0, result->second);
    // Drops the carriage return of a CR LF line end; a line holding nothing else is not logged.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!text.empty()) logText(text);
}

void QMSScriptOutputLogger::logText(const std::string &text) {
    QMSLog(errorStream_ ? "WARN" : "INFO", __FILE__, __LINE__, __func__, "%@ %@ %@: %@", context_, scriptName_,
           stream_, text);
}
