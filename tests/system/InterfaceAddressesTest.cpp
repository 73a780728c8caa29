// The machine's interface addresses: the system's list holds the loopback's IPv4 address, and a
// replaced source answers until it is removed.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/system/InterfaceAddresses.h"

namespace {

TEST(InterfaceAddressesTest, TheSystemListHoldsTheLoopbackAndASourceReplacesIt) {
    auto system = sys::interfaceAddresses();
    ASSERT_TRUE(system);
    const sys::InterfaceAddress loopback{"lo", AF_INET, "127.0.0.1"};
    EXPECT_NE(std::find(system->begin(), system->end(), loopback), system->end());

    const std::vector<sys::InterfaceAddress> fake{{"eth9", AF_INET, "192.0.2.1"}, {"eth9", 0, ""}};
    sys::setInterfaceAddressSource([&] { return std::optional(fake); });
    EXPECT_EQ(sys::interfaceAddresses(), std::optional(fake));
    sys::setInterfaceAddressSource([] { return std::optional<std::vector<sys::InterfaceAddress>>(); });
    EXPECT_FALSE(sys::interfaceAddresses());
    sys::setInterfaceAddressSource(nullptr);
    EXPECT_EQ(sys::interfaceAddresses(), sys::systemInterfaceAddresses());
}

}  // namespace
