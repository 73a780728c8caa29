// rtnetlink link and route messages as the kernel (or anything that can write to the socket)
// sends them: the parser must stay inside the buffer and the path must be well formed.

#include <cstddef>
#include <cstdint>

#include "platform/system/NetlinkPath.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, size_t size) {
    sys::NetlinkSnapshot snapshot;
    sys::parseNetlinkMessages(data, size, snapshot);
    sys::NetworkPath path = sys::pathFromNetlink(snapshot);
    if (path.status == sys::PathStatus::Invalid) __builtin_trap();
    if ((path.status == sys::PathStatus::Satisfied) == path.interfaces.empty()) __builtin_trap();
    return 0;
}
