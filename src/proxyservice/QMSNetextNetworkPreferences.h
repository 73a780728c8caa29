#pragma once
// The proxy preferences of the network-extension layer, as the cleanup guardian reads and
// disables them. The application installs them at launch, before the guardian check.

#include <memory>

#include "proxyconfig/QMSNetworkPreferences.h"

class QMSNetextNetworkPreferences final : public QMSNetworkPreferences {
public:
    void loadDNSProxyManager(DNSProxyCompletion completion) override;
    void loadAllTransparentProxyManagers(TransparentProxiesCompletion completion) override;

    // Makes these the process-wide preferences.
    static void install();
};
