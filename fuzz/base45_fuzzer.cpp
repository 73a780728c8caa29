// Fuzzes the Base45 decoder: what it accepts must encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sharing/QMSShareBase45.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    auto decoded = QMSShareQRDecodeBase45(QMSShareBytes(data, size));
    if (!decoded) return 0;
    std::string again = QMSShareQREncodeBase45(*decoded);
    if (again.size() != size || again.compare(0, size, reinterpret_cast<const char *>(data), size) != 0)
        __builtin_trap();
    return 0;
}
