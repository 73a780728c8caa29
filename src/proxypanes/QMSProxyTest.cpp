#include "proxypanes/QMSProxyTest.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "model/QMSLocalization.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Text.h"

namespace {

constexpr const char *kSucceeded = QMS_LOCALIZABLE("Proxy test succeeded.");
constexpr const char *kInitializationFailed = QMS_LOCALIZABLE("Connection test failed.");
constexpr const char *kInvalidHost = QMS_LOCALIZABLE("Enter a valid host and port.");

std::mutex targetLock;
std::optional<QMSProxyTestTarget> testingTarget;

// The code point at offset (advanced past it), or nothing for invalid UTF-8.
std::optional<char32_t> nextCodePoint(const std::string &text, size_t &offset) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || offset + length > text.size()) return std::nullopt;
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<unsigned char>(text[offset + k]);
        if ((byte & 0xc0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte & 0x3f);
    }
    offset += length;
    return c;
}

bool isAllowedZoneCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
           c == '~';
}

// An IPv6 literal with an optional zone: the address in its shortest form and the zone, or
// nothing. libcurl keeps at most 15 bytes of a zone.
std::optional<std::pair<std::string, std::string>> splitIPv6(const std::string &host) {
    const size_t percent = host.find('%');
    const std::string address = host.substr(0, percent);
    const std::string zone = percent == std::string::npos ? std::string() : host.substr(percent + 1);
    if (percent != std::string::npos) {
        if (zone.empty() || zone.size() > 15) return std::nullopt;
        for (char c : zone)
            if (!isAllowedZoneCharacter(c)) return std::nullopt;
    }
    in6_addr binary{};
    if (::inet_pton(AF_INET6, address.c_str(), &binary) != 1) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET6, &binary, text, sizeof text)) return std::nullopt;
    return std::make_pair(std::string(text), zone);
}

// A part of a parsed URL, or nothing when libcurl has none.
std::optional<std::string> urlPart(CURLU *url, CURLUPart part) {
    char *value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// Whether libcurl reads url back with exactly this scheme, host, zone and port.
bool readsBackAs(const std::string &url, const char *scheme, const std::string &host, const std::string &zone, long port) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
    return urlPart(parsed.get(), CURLUPART_SCHEME) == scheme && urlPart(parsed.get(), CURLUPART_HOST) == host &&
           urlPart(parsed.get(), CURLUPART_ZONEID).value_or("") == zone &&
           urlPart(parsed.get(), CURLUPART_PORT) == std::to_string(port);
}

// The library's global initialisation, done once per process.
CURLcode curlInitialization() {
    static std::once_flag curlOnce;
    static CURLcode result = CURLE_OK;
    std::call_once(curlOnce, [] { result = curl_global_init(CURL_GLOBAL_ALL); });
    return result;
}

struct Transfer {
    long result = CURLE_FAILED_INIT;
    long connectCode = 0;
    long proxyError = CURLPX_OK;
};

// One blocking attempt (worker thread). The password only ever goes to libcurl.
Transfer performTest(const std::string &proxyURL, long port, bool isHTTPS, const std::string &username, const std::string &password,
                     const QMSProxyTestTarget &target, const std::optional<std::string> &caFile,
                     QMSProxyTestCancellation *cancellation) {
    Transfer transfer;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return transfer;
    CURL *curl = handle.get();
    // A plain http URL on the target's port: the tunnel is the same CONNECT (or SOCKS5 request),
    // and nothing happens after it, so a fault of the target's own TLS is never blamed on the proxy.
    const std::string url = "http://" + target.host + ":" + std::to_string(target.port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxyURL.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPORT, port);
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, long(isHTTPS ? CURLPROXY_HTTPS : CURLPROXY_SOCKS5_HOSTNAME));
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, target.connectTimeoutMilliseconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, target.timeoutMilliseconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &QMSProxyTestProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancellation);
    if (!username.empty()) {
        curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, username.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
        if (isHTTPS) curl_easy_setopt(curl, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
    }
    // libcurl does not read SSL_CERT_FILE; the rest of the system does, so it is honoured here
    // too. Verification itself stays on.
    if (caFile) curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, caFile->c_str());
    transfer.result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &transfer.connectCode);
    curl_easy_getinfo(curl, CURLINFO_PROXY_ERROR, &transfer.proxyError);
    return transfer;
}

}  // namespace

ProxyTestResult QMSProxyTestResultFor(long result, long connectCode, bool isHTTPS, long proxyError) {
    if (result == CURLE_OK && (!isHTTPS || connectCode == 200)) return {true, kSucceeded};
    const bool socksLoginRefused = !isHTTPS && result == CURLE_PROXY && proxyError == CURLPX_USER_REJECTED;
    if (result == CURLE_LOGIN_DENIED || connectCode == 407 || socksLoginRefused)
        return {false, isHTTPS ? QMS_LOCALIZABLE("HTTPS proxy authentication failed.")
                               : QMS_LOCALIZABLE("SOCKS5 username/password authentication failed.")};
    if (result == CURLE_COULDNT_RESOLVE_PROXY) return {false, QMS_LOCALIZABLE("Could not resolve the proxy host.")};
    if (result == CURLE_OPERATION_TIMEDOUT) return {false, QMS_LOCALIZABLE("Proxy test timed out.")};
    constexpr const char *kSecure = QMS_LOCALIZABLE("Could not establish a secure connection to the HTTPS proxy.");
    if (isHTTPS) {
        if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CONNECT_ERROR) return {false, kSecure};
        if (connectCode >= 1) return {false, QMS_LOCALIZABLE("HTTPS proxy rejected the target connection.")};
        if (result == CURLE_COULDNT_CONNECT) return {false, kSecure};
        return {false, QMS_LOCALIZABLE("HTTPS proxy did not complete CONNECT.")};
    }
    if (result == CURLE_COULDNT_CONNECT) return {false, QMS_LOCALIZABLE("Could not connect to SOCKS5 server.")};
    return {false, QMS_LOCALIZABLE("SOCKS5 handshake or authentication failed.")};
}

bool QMSProxyHostIsValid(const std::string &host) {
    if (host.empty()) return false;
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']') return false;
    // Other white space and control characters (non-breaking space, line separators, ...).
    if (host != foundation::text::removingControlCharacters(host)) return false;
    for (size_t i = 0; i < host.size();) {
        std::optional<char32_t> c = nextCodePoint(host, i);
        if (!c || foundation::text::isWhitespaceOrNewline(*c)) return false;
    }
    return host.find(':') == std::string::npos || splitIPv6(host).has_value();
}

std::optional<std::string> QMSProxyTestProxyURL(const std::string &host, long port, bool isHTTPS) {
    if (!QMSProxyHostIsValid(host) || port < 1 || port > 65535) return std::nullopt;
    const char *scheme = isHTTPS ? "https" : "socks5h";
    std::string urlHost = host, zone;
    std::string authority = host;
    if (host.find(':') != std::string::npos) {
        auto ipv6 = splitIPv6(host);
        if (!ipv6) return std::nullopt;
        urlHost = "[" + ipv6->first + "]";
        zone = ipv6->second;
        authority = zone.empty() ? urlHost : "[" + ipv6->first + "%25" + zone + "]";
    }
    std::string url = std::string(scheme) + "://" + authority + ":" + std::to_string(port);
    if (!readsBackAs(url, scheme, urlHost, zone, port)) return std::nullopt;
    return url;
}

QMSProxyTestTarget QMSProxyTestCurrentTarget() {
    std::lock_guard<std::mutex> lock(targetLock);
    return testingTarget.value_or(QMSProxyTestTarget{});
}

void QMSSetProxyTestTargetForTesting(std::optional<QMSProxyTestTarget> target) {
    std::lock_guard<std::mutex> lock(targetLock);
    testingTarget = std::move(target);
}

std::string QMSProxyTestToolTip() {
    return QMSLocalizedString(QMS_LOCALIZABLE("Tests a CONNECT tunnel to www.example.com:443 using the current settings."));
}

int QMSProxyTestProgress(void *userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto *cancellation = static_cast<const QMSProxyTestCancellation *>(userData);
    return cancellation && cancellation->isCancelled() ? 1 : 0;
}

void QMSRunProxyTest(const std::string &host, long port, bool isHTTPS, const std::string &username, const std::string &password,
                     std::shared_ptr<QMSProxyTestCancellation> cancellation, QMSProxyTestCompletion completion) {
    if (!cancellation) cancellation = QMSProxyTestCancellation::make();
    if (curlInitialization() != CURLE_OK) {
        if (completion) completion(false, QMSLocalizedString(kInitializationFailed));
        return;
    }
    auto finish = [cancellation, completion](ProxyTestResult result) {
        foundation::DispatchQueue::main().async([cancellation, completion, result] {
            if (cancellation->isCancelled() || !completion) return;
            completion(result.ok, QMSLocalizedString(result.message));
        });
    };
    std::optional<std::string> proxyURL = QMSProxyTestProxyURL(host, port, isHTTPS);
    if (!proxyURL) {
        finish({false, kInvalidHost});
        return;
    }
    // Read here, on the caller's thread: the environment is not read on a worker.
    std::optional<std::string> caFile;
    if (const char *file = std::getenv("SSL_CERT_FILE"); file && *file) caFile = file;
    const QMSProxyTestTarget target = QMSProxyTestCurrentTarget();
    foundation::DispatchQueue::global(foundation::QoS::UserInitiated)
        .async([proxyURL = *proxyURL, port, isHTTPS, username, password, target, caFile, cancellation, finish] {
            if (cancellation->isCancelled()) return;
            Transfer transfer = performTest(proxyURL, port, isHTTPS, username, password, target, caFile, cancellation.get());
            if (cancellation->isCancelled()) return;
            finish(QMSProxyTestResultFor(transfer.result, transfer.connectCode, isHTTPS, transfer.proxyError));
        });
}
