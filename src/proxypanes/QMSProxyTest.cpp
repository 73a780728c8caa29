#include "proxypanes/QMSProxyTest.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "model/QMSLocalization.h"
#include "platform/foundation/Dispatch.h"

namespace {

constexpr const char *kSucceeded = QMS_LOCALIZABLE("Proxy test succeeded.");
constexpr const char *kInitializationFailed = QMS_LOCALIZABLE("Connection test failed.");
constexpr const char *kInvalidHost = QMS_LOCALIZABLE("Enter a valid host and port.");

std::mutex targetLock;
std::optional<QMSProxyTestTarget> testingTarget;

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
    long osError = 0;  // the system's error of a failed connect to the proxy
};

// Why a connect to the proxy failed, in words.
std::string connectFailureReason(long osError) {
    switch (osError) {
    case ECONNREFUSED: return QMSLocalizedString("the connection was refused");
    case ETIMEDOUT: return QMSLocalizedString("the connection timed out");
    case EHOSTUNREACH:
    case ENETUNREACH: return QMSLocalizedString("the host is unreachable");
    default: return osError ? std::string(std::strerror(int(osError))) : std::string();
    }
}

// host:port of the proxy as a user writes it (an IPv6 address in brackets).
std::string proxyAuthority(const std::string &host, long port) {
    const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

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
    const std::string url = "http://" + target.authority() + "/";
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
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &transfer.osError);
    return transfer;
}

// The SOCKS5 reply code (RFC 1928) behind libcurl's detail of a refused request; 0 for others.
long socksReplyCode(long proxyError) {
    switch (proxyError) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return 1;
    case CURLPX_REPLY_NOT_ALLOWED: return 2;
    case CURLPX_REPLY_NETWORK_UNREACHABLE: return 3;
    case CURLPX_REPLY_HOST_UNREACHABLE: return 4;
    case CURLPX_REPLY_CONNECTION_REFUSED: return 5;
    case CURLPX_REPLY_TTL_EXPIRED: return 6;
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED: return 7;
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED: return 8;
    case CURLPX_REPLY_UNASSIGNED: return 9;
    default: return 0;
    }
}

}  // namespace

std::string ProxyTestResult::text() const {
    std::string shown = QMSLocalizedString(this->message);
    if (!detail.empty()) shown += " (" + detail + ")";
    return shown;
}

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
        if (connectCode >= 1) return {false, QMS_LOCALIZABLE("HTTPS proxy rejected the target connection."), "HTTP " + std::to_string(connectCode)};
        if (result == CURLE_COULDNT_CONNECT) return {false, kSecure};
        return {false, QMS_LOCALIZABLE("HTTPS proxy did not complete CONNECT.")};
    }
    if (result == CURLE_COULDNT_CONNECT) return {false, QMS_LOCALIZABLE("Could not connect to SOCKS5 server.")};
    // The server took the greeting and the login and then could not or would not reach the
    // target: neither the handshake nor the password is at fault.
    if (const long reply = socksReplyCode(proxyError); result == CURLE_PROXY && reply > 0)
        return {false, QMS_LOCALIZABLE("SOCKS5 server rejected the target connection."), "SOCKS5 reply " + std::to_string(reply)};
    return {false, QMS_LOCALIZABLE("SOCKS5 handshake or authentication failed.")};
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
            completion(result.ok, result.text());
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
        .async([proxyURL = *proxyURL, host, port, isHTTPS, username, password, target, caFile, cancellation, finish] {
            if (cancellation->isCancelled()) return;
            Transfer transfer = performTest(proxyURL, port, isHTTPS, username, password, target, caFile, cancellation.get());
            if (cancellation->isCancelled()) return;
            ProxyTestResult result = QMSProxyTestResultFor(transfer.result, transfer.connectCode, isHTTPS, transfer.proxyError);
            // A refusal of the target names it: the user sees where the server could not go
            // (offline, not even to the test's own host).
            if (!result.ok && !result.detail.empty()) result.detail = target.authority() + ", " + result.detail;
            // A proxy that could not be reached at all is named, with why, as connections name
            // their SSH server.
            if (!result.ok && result.detail.empty() && transfer.result == CURLE_COULDNT_CONNECT) {
                const std::string reason = connectFailureReason(transfer.osError);
                result.detail = proxyAuthority(host, port) + (reason.empty() ? std::string() : ", " + reason);
            }
            finish(result);
        });
}
