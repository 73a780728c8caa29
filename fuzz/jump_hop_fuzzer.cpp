// Fuzzes the reading of one proxy-jump hop ([user@]host[:port], IPv6 in brackets) and checks what
// a usable hop holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/QMSSystemSSHConfigReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    const std::string_view hop(reinterpret_cast<const char *>(data), size);
    auto address = QMSSystemSSHConfigReader::parseJumpHop(hop);
    if (!address) return 0;
    if (address->host.empty() || address->host.find_first_of("/?#@[] ") != std::string::npos) __builtin_trap();
    if (address->user && (address->user->empty() || address->user->find_first_of(":/?#@") != std::string::npos))
        __builtin_trap();
    if (address->port && (*address->port < 1 || *address->port > 65535)) __builtin_trap();
    return 0;
}
