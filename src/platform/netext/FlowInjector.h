#pragma once
// The flow injector (the tgflow command): stands in for the system's interception of traffic.
//
//   tgflow tcp --listen 127.0.0.1:P --to HOST:PORT --app ID [--pid N]
//   tgflow udp --listen 127.0.0.1:P --to HOST:PORT --app ID [--pid N]
//   tgflow dns --listen 127.0.0.1:P [--to SERVER:53] [--app ID] [--pid N]
//
// Each accepted loopback connection (or each UDP source address) becomes a flow to --to with
// the given application identifier and, with --pid, that process's token, offered to the
// running transparent proxy provider (dns: to the DNS proxy provider, over UDP and TCP, with
// the first name server of /etc/resolv.conf as the default destination). A flow the provider
// declines, or that no provider is running for, is carried directly, as the system would.
// Listening is allowed on loopback addresses only. Prints "tgflow: listening on ADDRESS" once
// ready.

#include <string>
#include <vector>

namespace netext {

// Runs the injector with the arguments after the program name; returns the exit status
// (it runs until killed; 2 for bad arguments, 1 when it cannot listen).
int runFlowInjector(const std::vector<std::string> &arguments);

}  // namespace netext
