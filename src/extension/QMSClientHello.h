#pragma once
// Reading the server name of a TLS client hello from the first bytes an application sends, for
// the hostname flow event.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The largest first record the inspection keeps: a 16384-byte TLS record plus its 5-byte header.
inline constexpr size_t kQMSClientHelloInspectionLimit = 16389;

// The host name of the server-name extension of the client hello that begins bytes (n bytes),
// in lower case, or nothing. *done becomes true once the answer is final: the first record is
// complete, or the bytes are not a TLS handshake record or have an impossible record length.
// Nothing with *done false means: send more bytes. A name is taken only when it is ASCII
// letters, digits, "." and "-", contains a "." and neither starts nor ends with "."; a hello that
// carries an encrypted client hello extension gives nothing (its outer name is not the real one).
std::optional<std::string> QMSClientHelloServerName(const std::uint8_t *bytes, size_t n, bool *done);
