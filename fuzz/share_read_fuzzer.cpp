// Fuzzes reading a share back: the first byte picks the password and the mode, the rest is the
// pasted text (every form, the marker search with its bounds) or, in the second mode, the JSON
// of a decrypted packet (ShareJSON, legacy payload objects, packed bundles). The key derivation is
// a cheap stand-in, counted: no text may reach it more than eight times in the marker search
// and once after it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto/Crypto.h"
#include "platform/foundation/JSON.h"
#include "sharing/QMSSharePayload.h"
#include "sharing/QMSSharePassword.h"
#include "sharing/QMSShareRestore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *const passwords[] = {"482915", "4829", "000000", "48291", "48291 "};
    const std::string_view password = passwords[data[0] % 5];
    const int mode = (data[0] / 5) % 3;
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::int64_t now = 1700000000000;

    if (mode == 2) {
        auto parsed = foundation::parseJSON(rest);
        if (!parsed) return 0;
        for (bool legacy : {false, true}) {
            QMSShareReadResult result = QMSShareReadJSON(*parsed, legacy, now);
            if (result.status == QMSShareReadStatus::Valid && !QMSShareValidPayload(foundation::Value(result.payload)))
                __builtin_trap();
        }
        return 0;
    }
    int derivations = 0;
    auto derive = [&derivations](std::string_view pass, QMSShareBytes salt) -> std::optional<foundation::Data> {
        ++derivations;
        foundation::Data in(pass.begin(), pass.end());
        in.insert(in.end(), salt.begin(), salt.end());
        foundation::Data key = crypto::sha256(in);
        foundation::Data second = crypto::sha256(key);
        key.insert(key.end(), second.begin(), second.end());
        return key;
    };
    // Mode 1 repeats the text so that long lines and many marker occurrences are reached.
    std::string text(rest);
    if (mode == 1)
        while (!rest.empty() && text.size() < 200000) text += rest;
    QMSShareReadResult result = QMSShareReadText(text, password, 0, now, derive);
    if (derivations > kQMSShareRestoreMaxDerivations + 1) __builtin_trap();
    if (!QMSShareValidCode(password) && derivations != 0) __builtin_trap();
    if (result.status == QMSShareReadStatus::Valid && !QMSShareValidPayload(foundation::Value(result.payload)))
        __builtin_trap();
    return 0;
}
