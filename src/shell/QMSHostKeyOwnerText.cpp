/*
 * Builds the one-line label that names a host in a host-key question, from its name and its
 * effective SSH server and port.
 */
#include "shell/QMSHostKeyOwnerText.h"

#include <algorithm>

#include "model/QMSLocalization.h"
#include "platform/foundation/Format.h"
#include "tunnel/QMSLibSSH2Transport.h"

using foundation::QMSFormat;

std::string QMSHostKeyOwnerText(const QMSConnection &host, bool jumpHost) {
    auto oneLine = [](std::string text) {
        std::replace(text.begin(), text.end(), '\r', ' ');
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    };
    const std::string server = host.effectiveSSHConfigForKey(ConnectionConfigKey::sshServer).stringValue();
    std::string port = QMSLibSSH2SettingText(host.effectiveSSHConfigForKey(ConnectionConfigKey::sshPort));
    if (port.empty()) port = "22";
    std::string name = host.name();
    if (name.empty()) name = server;
    // A colon marks an IPv6 server, whose brackets keep the port apart: "2001:db8::1" with port 22
    // gives "[2001:db8::1]:22".
    std::string endpoint =
        server.empty() ? std::string() : QMSFormat("%@:%@", server.find(':') != std::string::npos ? "[" + server + "]" : server, port);
    // An unnamed host with server "example.org" shows "example.org · example.org:22", since the
    // name taken from the server still differs from the endpoint.
    std::string shown = endpoint.empty() || endpoint == name ? oneLine(name) : QMSFormat("%@ · %@", oneLine(name), oneLine(endpoint));
    return jumpHost ? QMSFormat("%@: %@", QMSLocalizedString("Jump host"), shown) : shown;
}
