#pragma once
// The proxy test: a tunnel through a SOCKS5 or HTTPS proxy to a fixed target on port 443,
// opened with libcurl on a background queue and stopped as soon as the tunnel stands (nothing is
// sent through it). One outcome, ok and a message, is handed back on the main thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <curl/curl.h>

#include "proxypanes/QMSProxyURL.h"

// A test's cancellation flag. The caller and the worker share it: once set, the test stops at
// the next progress callback and its completion is never called.
class QMSProxyTestCancellation {
public:
    static std::shared_ptr<QMSProxyTestCancellation> make() { return std::make_shared<QMSProxyTestCancellation>(); }
    bool isCancelled() const { return cancelled_.load(); }
    void setCancelled(bool cancelled) { cancelled_.store(cancelled); }

private:
    std::atomic<bool> cancelled_{false};
};

// A test's outcome; message is the English text (a localisation key).
struct ProxyTestResult {
    ProxyTestResult(bool ok = false, std::string message = {}, std::string detail = {})
        : ok(ok), message(std::move(message)), detail(std::move(detail)) {}
    bool ok = false;
    // A localisation key.
    std::string message;
    // What the proxy answered when it refused ("SOCKS5 reply 5", "HTTP 403"), shown after the
    // message in parentheses; empty when it did not answer.
    std::string detail;
    bool operator==(const ProxyTestResult &) const = default;
    // The localized message with its detail.
    std::string text() const;
};
// For test output.
inline std::ostream &operator<<(std::ostream &out, const ProxyTestResult &result) {
    return out << (result.ok ? "ok: " : "failed: ") << result.message << (result.detail.empty() ? "" : " (" + result.detail + ")");
}

// Maps libcurl's result code, its proxy error detail (CURLINFO_PROXY_ERROR, for a SOCKS5 login
// the proxy refused), the HTTP status of the answer to CONNECT (0 when none) and the proxy type
// to the outcome.
ProxyTestResult QMSProxyTestResultFor(long result, long connectCode, bool isHTTPS, long proxyError = CURLPX_OK);

// Where the test opens its tunnel and how long it may take. Production: a public host, port 443,
// 5 s to connect and 10 s in all.
struct QMSProxyTestTarget {
    std::string host = "www.example.com";
    long port = 443;
    long connectTimeoutMilliseconds = 5000;
    long timeoutMilliseconds = 10000;
    // "host:port", an IPv6 literal in brackets.
    std::string authority() const {
        return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }
};
// The target in use.
QMSProxyTestTarget QMSProxyTestCurrentTarget();
// Tests point the test at a local listener and shorten its time-outs; nullopt restores the default.
void QMSSetProxyTestTargetForTesting(std::optional<QMSProxyTestTarget> target);

// The text of the "Test Connection" button's tool tip (localized), naming the target's host.
std::string QMSProxyTestToolTip();

using QMSProxyTestCompletion = std::function<void(bool ok, const std::string &message)>;

// Runs a test and returns at once. Credentials are sent only when username is non-empty. The
// completion (localized message) runs once on the main thread unless cancellation is set first;
// when libcurl could not be initialised it runs at once, on the calling thread, with
// "Connection test failed.".
void QMSRunProxyTest(const std::string &host, long port, bool isHTTPS, const std::string &username,
                     const std::string &password, std::shared_ptr<QMSProxyTestCancellation> cancellation,
                     QMSProxyTestCompletion completion);

// libcurl's transfer-progress callback: userData is the test's QMSProxyTestCancellation; a
// non-zero result (the flag is set) aborts the transfer.
int QMSProxyTestProgress(void *userData, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                         curl_off_t uploaded);
