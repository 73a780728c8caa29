#pragma once
// The entry point of an extension program: it registers its provider classes with the host
// (the broker, which started it) and then serves the main queue until the host lets it go.

#include <functional>
#include <memory>

#include "platform/netext/Provider.h"

namespace netext {

// The provider classes an extension offers; either may be empty.
struct ProviderClasses {
    std::function<std::shared_ptr<TransparentProxyProvider>()> transparentProxy;
    std::function<std::shared_ptr<DNSProxyProvider>()> dnsProxy;
};

// Connects to the broker (checking that it is the installed broker), registers the classes and
// runs the main queue. Returns only when the connection fails or ends: 0 when the broker ended
// it, 1 when it could not be made.
int startSystemExtensionMode(const ProviderClasses &classes);

}  // namespace netext
