#pragma once
// Turns one output stream of a script run (standard output or standard error) into log entries,
// one per line. Each line is decoded with the encoding the script announced by a marker line,
// then a second announced encoding, UTF-8, detection among common East Asian encodings, and
// finally ISO Latin 1. Lines longer than 2048 bytes are logged in pieces without splitting a
// character. Used by one thread at a time; it has no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The encodings a script may announce.
enum class QMSScriptEncoding { UTF8, ShiftJIS, EUCJP, ISO2022JP, GB18030, Big5 };

// Marker line announcing the encoding of the output that follows.
inline constexpr std::string_view QMSOutputEncodingMarker = "__TALLOWGATE_OUTPUT_ENCODING__=";
// Marker line announcing a second encoding, tried when the first one fails.
inline constexpr std::string_view QMSFallbackEncodingMarker = "__TALLOWGATE_FALLBACK_ENCODING__=";

// The encoding for a name or code page number a script announced ("utf-8", "932", "EUC_JP" ...);
// nullopt for a name in no row.
std::optional<QMSScriptEncoding> QMSEncodingForRemoteName(std::string_view name);
// The ICU converter name used to decode an encoding (Windows code pages for Shift JIS and Big5).
const char *QMSConverterNameForEncoding(QMSScriptEncoding encoding);

class QMSScriptOutputLogger {
public:
    // A logger with an empty buffer and no announced encodings. errorStream: lines are logged at
    // "WARN" (standard error) instead of "INFO".
    QMSScriptOutputLogger(std::string context, std::string scriptName, std::string stream, bool errorStream);

    // Feeds received bytes (any chunking); logs every complete line and 2048-byte pieces of
    // longer ones. An empty chunk does nothing.
    void appendData(std::string_view bytes);
    // At the end of the stream: logs what is left.
    void finish();

    const std::string &context() const { return context_; }
    const std::string &scriptName() const { return scriptName_; }
    const std::string &stream() const { return stream_; }
    bool isErrorStream() const { return errorStream_; }
    // The encoding announced by the output marker, if any.
    std::optional<QMSScriptEncoding> reportedEncoding() const { return reportedEncoding_; }
    // The encoding announced by the fallback marker, if any.
    std::optional<QMSScriptEncoding> fallbackEncoding() const { return fallbackEncoding_; }
    // Bytes received and not yet logged.
    size_t pendingLength() const { return pending_.size(); }

private:
    bool consumeMarkerLine(std::string_view line);
    void emitPrefixOfLength(size_t length, bool allowPartialCharacter);
    void logText(const std::string &text);

    std::string context_;
    std::string scriptName_;
    std::string stream_;
    bool errorStream_;
    std::string pending_;
    std::optional<QMSScriptEncoding> reportedEncoding_;
    std::optional<QMSScriptEncoding> fallbackEncoding_;
    bool didReadEncodingMarker_ = false;
    bool didReadFallbackMarker_ = false;
};
