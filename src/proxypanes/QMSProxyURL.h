#pragma once
// The proxy a host and port name, as the URL handed to libcurl, and the hosts refused before it.

#include <optional>
#include <string>

// Whether host may name a proxy: not empty, no white space, control characters, "/", "?", "#",
// "@", "[" or "]", a ":" only inside a valid IPv6 address (with an optional "%zone"), and read back
// by libcurl as the same host (so not "127.1" or "h%41"). The editor saves only such hosts, and
// they are the ones QMSProxyTestProxyURL accepts.
bool QMSProxyHostIsValid(const std::string &host);

// The proxy URL handed to libcurl: "https://" or "socks5h://", the host (an IPv6 address in
// brackets, in its shortest form, a zone as "%25zone"), ":" and the port. Nothing when the host
// is not valid, the port is outside 1..65535, or libcurl would read back another host, scheme or
// port than the one meant (it rewrites some forms, such as "127.1").
std::optional<std::string> QMSProxyTestProxyURL(const std::string &host, long port, bool isHTTPS);
