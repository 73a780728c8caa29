#pragma once
// The HTTPS proxy client of the extension: TLS to the proxy (QMSProxyTLSTunnel), then an
// HTTP/1.1 CONNECT request inside the TLS stream, with Basic authentication when the proxy
// record asks for it.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "extension/QMSProxyTLSTunnel.h"
#include "extension/QMSSOCKSClient.h"
#include "platform/foundation/Value.h"

// The largest CONNECT reply header read before giving up.
inline constexpr size_t kQMSHTTPConnectReplyLimit = 16384;

// Opens TLS to connectHost:proxyPort checked against serverName, sends CONNECT for
// targetHost:targetPort (with the ProxyServer record proxy's username and password when its
// authEnabled is set) and reads the reply, all within timeout seconds. Answers the socket that
// carries the tunnelled stream, with the TLS tunnel in *tunnel; the caller then owns both and
// ends them with QMSCloseHTTPSProxy. On failure answers -1 with the FlowFailureReason in *reason,
// having closed and stopped everything itself. An unusable target host (empty, over 255 bytes,
// white space or control characters) or unusable credentials fail before anything is sent.
int QMSHTTPSConnect(const std::string &connectHost, const std::string &serverName, int proxyPort,
                    const std::string &targetHost, int targetPort, const foundation::Dictionary &proxy,
                    const std::string &password, int timeout, std::shared_ptr<QMSProxyTLSTunnel> *tunnel,
                    std::string *reason);

// Closes fd, then stops tunnel.
void QMSCloseHTTPSProxy(int fd, const std::shared_ptr<QMSProxyTLSTunnel> &tunnel);

// The CONNECT request text for the target, or nothing with *reason set: "https_tls_failed" for an
// unusable host, "https_credentials_missing" for unusable credentials.
std::optional<std::string> QMSHTTPSConnectRequest(const std::string &targetHost, int targetPort,
                                                  const foundation::Dictionary &proxy, const std::string &password,
                                                  std::string *reason);

// Reads a reply header through read, one byte at a time, up to and including the first CR LF CR
// LF; nothing when reading fails or kQMSHTTPConnectReplyLimit bytes pass without it.
std::optional<std::string> QMSReadHTTPConnectReplyHeader(const QMSByteReader &read);

// The status of a reply header's status line ("HTTP/", a version, an integer); nothing when
// the first line is not a status line.
std::optional<long> QMSHTTPConnectReplyStatus(const std::string &header);
