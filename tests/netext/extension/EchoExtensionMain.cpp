// The test extension program: registers the echo providers with the broker and serves them.

#include "EchoProvider.h"
#include "platform/netext/ExtensionMain.h"

int main() {
    netext::ProviderClasses classes;
    classes.transparentProxy = [] { return netexttest::EchoProxyProvider::make(); };
    classes.dnsProxy = [] { return netexttest::EchoDNSProvider::make(); };
    return netext::startSystemExtensionMode(classes);
}
