#pragma once
// RFC 4648 base32 text of bytes, as authenticator apps read one-time-code secrets.

#include <string>

#include "platform/crypto/Crypto.h"

// The RFC 4648 alphabet.
inline constexpr const char *QMSBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Bits most significant first, five at a time; a trailing partial group is padded with zero
// bits and no "=" padding is added (20 bytes give 32 characters).
std::string QMSBase32Encode(crypto::Bytes bytes);
// Whether c is one of the 32 characters of the alphabet (upper case only).
bool QMSIsBase32Character(char c);
