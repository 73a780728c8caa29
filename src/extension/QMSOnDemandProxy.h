#pragma once
// The on-demand start of a linked proxy (the SOCKS forward of one of the application's SSH
// connections): ask the application to start the connection and wait until the forward accepts
// connections. All flows that need the same proxy share one probe loop: the first probes, the
// others wait on its group.

#include <functional>
#include <string>

// Seconds between probes, and the longest a waiter goes without checking cancel.
inline constexpr double kQMSOnDemandProbeInterval = 0.25;

// Waits for proxyID at host:port until deadline (system uptime seconds). The first caller for a
// proxy adds it to the pending auto-connect ids, leaves the start stamp in the shared suite and
// probes with connects of at most 1 s, 0.25 s apart; later callers wait for its outcome. Answers
// true when the forward accepted a probe, time remains and cancel answers false. cancel is
// asked at least every 0.25 s; a false answer for an empty id or when no time remains.
bool QMSWaitForOnDemandProxy(const std::string &proxyID, const std::string &host, int port,
                             const std::function<bool()> &cancel, double deadline);

// Whether a flow is currently probing proxyID.
bool QMSOnDemandStartInProgress(const std::string &proxyID);
