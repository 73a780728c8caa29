/*
 * Packs bytes into a bit buffer and writes one base32 character for each five bits.
 */
#include "applock/QMSBase32.h"

std::string QMSBase32Encode(crypto::Bytes bytes) {
    std::string text;
    text.reserve((bytes.size() * 8 + 4) / 5);
    unsigned buffer = 0;
    int bits = 0;
    for (std::uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text.push_back(QMSBase32Alphabet[(buffer >> bits) & 31]);
        }
        buffer &= (1u << bits) - 1;  // keeps only the bits not yet written
    }
    // Shifts the leftover bits to the top of a last group: 0xFF gives 31, then 111 becomes 11100
    // (28), so "74".
    if (bits > 0) text.push_back(QMSBase32Alphabet[(buffer << (5 - bits)) & 31]);
    return text;
}

bool QMSIsBase32Character(char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }
