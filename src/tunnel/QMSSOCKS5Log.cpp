/*
 * Decides whether a bound address deserves the exposure warning and writes log lines behind a
 * context. The decision works on a plain address and touches no socket; the wrapper around it asks
 * the system where the listener is bound, passes that on and logs whatever line comes back.
 */
#include "tunnel/QMSSOCKS5Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "model/QMSLog.h"
#include "tunnel/QMSUDPRelaySocket.h"

void QMSSOCKS5Log(const std::string &context, const QMSSOCKS5LogLine &line) {
    if (!line.present()) return;
    QMSLog(line.level.c_str(), __FILE__, __LINE__, __func__, "%@ %@", context, line.message);
}

std::optional<QMSSOCKS5LogLine> QMSSOCKS5ListenerExposureWarning(const sockaddr *address, socklen_t length) {
    if (!address || QMSIsLoopbackAddress(address, length)) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    // The length is checked before the cast so that a short address is not read past its end; it
    // gets no warning, like an unknown family.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    } else {
        return std::nullopt;
    }
    return QMSSOCKS5LogLine{"WARN", std::string("event=socks5_listener_not_loopback address=") + text +
                                        " port=" + std::to_string(port) + " authentication=none"};
}

bool QMSSOCKS5WarnIfListenerExposed(const std::string &context, int listenerSocket) {
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    // A failed lookup returns false just as a loopback listener does, so false alone does not
    // prove that the listener is local.
    if (::getsockname(listenerSocket, reinterpret_cast<sockaddr *>(&bound), &length) != 0) return false;
    auto warning = QMSSOCKS5ListenerExposureWarning(reinterpret_cast<const sockaddr *>(&bound), length);
    if (!warning) return false;
    QMSSOCKS5Log(context, *warning);
    return true;
}
