/*
 * Draws a tunnel's path as three boxes, local, server and remote, joined by solid flow arrows and,
 * for connections, a dashed bracket showing which end is mapped to which. The two factory methods
 * turn a connection or a proxy dictionary into titles, addresses and direction flags. Drawing then
 * works from those stored values alone, so a later change to the source does not show until a new
 * view is made. Missing settings become default text or stay empty.
 */
#include "connections/QMSConnectionTunnelPathView.h"

#include <cmath>

#include "model/QMSLocalization.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/foundation/Format.h"

using namespace appkit;
using foundation::QMSFormat;
using foundation::Value;

namespace {

// A setting as text: a string as it is, a number by its value, anything else empty.
std::string textOf(const Value &value) {
    if (auto s = value.asString()) return *s;
    if (auto i = value.asInteger()) return std::to_string(*i);
    if (value.isReal()) {
        double d = value.doubleValue();
        // Whole reals lose their fraction, so 22.0 gives "22" while 22.5 keeps one decimal. The
        // 1e15 limit keeps the cast within the range of long long and sends infinities to the
        // formatter.
        if (std::floor(d) == d && std::abs(d) < 1e15) return std::to_string(static_cast<long long>(d));
        return QMSFormat("%.1f", d);
    }
    return {};
}

std::string textOr(const Value &value, const char *fallback) {
    std::string text = textOf(value);
    // The fallback also replaces a setting that is present but empty or of a type textOf does not
    // convert.
    return text.empty() ? fallback : text;
}

// "host:port"; empty when both are empty (nothing is known of the endpoint).
std::string hostPort(const std::string &host, const std::string &port) {
    // With just one part known the colon stays, as in ":8080" for a port without a host.
    if (host.empty() && port.empty()) return {};
    return QMSFormat("%@:%@", host, port);
}

const std::string kHostPortPlaceholder = "host:port";

}  // namespace

QMSConnectionTunnelPathView::QMSConnectionTunnelPathView() : View(Rect{}) {
    setTranslatesAutoresizingMaskIntoConstraints(false);
    // The texts are drawn, not held in subviews, so the view presents itself as one element whose
    // label the factory methods set.
    setAccessibilityElement(true);
}

std::shared_ptr<QMSConnectionTunnelPathView> QMSConnectionTunnelPathView::initWithConnection(const QMSConnection &connection) {
    auto view = std::make_shared<QMSConnectionTunnelPathView>();
    auto config = [&](const char *key) { return connection.configForKey(key); };
    view->serverTitle_ = QMSLocalizedString("SSH Server Address:");
    // The SSH host and port are looked up through effectiveSSHConfigForKey, while the forwarding
    // endpoints below use configForKey.
    view->serverAddress_ = hostPort(textOf(connection.effectiveSSHConfigForKey("sshServer")),
                                    textOr(connection.effectiveSSHConfigForKey("sshPort"), "22"));
    view->showsMapping_ = true;
    switch (connection.type()) {
    case ConnectionTypeLocalForward:
    case ConnectionTypeManagedLocalForward:
        view->leftTitle_ = QMSLocalizedString("Local");
        view->leftAddress_ = hostPort(textOr(config("localBindAddress"), "127.0.0.1"), textOf(config("localBindPort")));
        view->rightTitle_ = QMSLocalizedString("Remote");
        view->rightAddress_ = hostPort(textOf(config("remoteHost")), textOf(config("remotePort")));
        // The bracket runs from the remote box and its head points at the local one, while the
        // flow arrows keep pointing left to right.
        view->mappingRightToLeft_ = true;
        break;
    case ConnectionTypeRemoteForward:
    case ConnectionTypeManagedRemoteForward:
        view->leftTitle_ = QMSLocalizedString("Local");
        view->leftAddress_ = hostPort(textOr(config("localHost"), "127.0.0.1"), textOf(config("localHostPort")));
        view->rightTitle_ = QMSLocalizedString("Remote");
        view->rightAddress_ = hostPort(textOr(config("remoteBindAddress"), "0.0.0.0"), textOf(config("remoteBindPort")));
        // Here the flow arrows turn round, and the bracket, with its own flags left alone, runs
        // from local to remote.
        view->flowsRightToLeft_ = true;
        break;
    case ConnectionTypeSOCKSProxy:
    case ConnectionTypeManagedSOCKSProxy:
        view->leftTitle_ = QMSLocalizedString("Local");
        view->leftAddress_ = hostPort(textOr(config("localBindAddress"), "127.0.0.1"), textOf(config("localBindPort")));
        view->rightTitle_ = QMSLocalizedString("Requested destination");
        // The destination differs with each request, so a placeholder stands in its box and the
        // bracket starts at the server instead.
        view->rightAddress_ = kHostPortPlaceholder;
        view->mappingStartsAtServer_ = true;
        view->mappingRightToLeft_ = true;
        break;
    // Other types keep empty outer boxes; the server box is still filled in.
    default: break;
    }
    view->setAccessibilityLabel(connection.verboseDescription());
    return view;
}

std::shared_ptr<QMSConnectionTunnelPathView> QMSConnectionTunnelPathView::initWithProxyServer(const foundation::Dictionary &server) {
    auto view = std::make_shared<QMSConnectionTunnelPathView>();
    view->leftTitle_ = QMSLocalizedString("Local");
    view->leftAddress_ = QMSLocalizedString("Application");
    view->serverTitle_ = QMSLocalizedString("Proxy Server");
    std::string host = server["host"].stringValue();
    // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" with port
    // 1080 becomes "[::1]:1080". A host already starting with a bracket is left as it is. Finding
    // a colon first also ensures that front() is not called on an empty string.
    if (host.find(':') != std::string::npos && host.front() != '[') host = QMSFormat("[%@]", host);
    view->serverAddress_ = hostPort(host, textOf(server["port"]));
    view->rightTitle_ = QMSLocalizedString("Remote");
    view->rightAddress_ = kHostPortPlaceholder;
    view->setAccessibilityLabel(QMSFormat("%@, %@, %@", view->leftTitle_, view->serverAddress_, view->rightTitle_));
    return view;
}

void QMSConnectionTunnelPathView::drawRect(const Rect &dirty) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect b = bounds();
    // The 4 is a 2-point margin on each side and the 84 is two gaps of 42. A width of 388 gives
    // boxes of 100 at x 2, 144 and 286, ending at 386. Below a width of 91 the box width rounds
    // down to 0 or less and nothing is drawn.
    double w = std::floor((b.width() - 4 - 84) / 3);
    if (w <= 0) return;
    double x[3];
    x[0] = 2;
    x[1] = x[0] + w + 42;
    x[2] = x[1] + w + 42;
    const std::string *titles[3] = {&leftTitle_, &serverTitle_, &rightTitle_};
    const std::string *addresses[3] = {&leftAddress_, &serverAddress_, &rightAddress_};
    Font captionFont = Font::systemFont(9, FontWeight::Semibold);
    Font addressFont = Font::monospacedSystemFont(11, FontWeight::Medium);
    for (int i = 0; i < 3; ++i) {
        bool middle = i == 1;
        Rect box{x[i], 2.5, w, 32};
        ctx->setFillColor(middle ? Color::controlAccentColor().withAlphaComponent(0.08) : Color::controlBackgroundColor());
        ctx->fillRoundedRect(box, 7);
        ctx->setStrokeColor(middle ? Color::controlAccentColor().withAlphaComponent(0.55) : Color::separatorColor().withAlphaComponent(0.24));
        ctx->setLineWidth(1);
        ctx->strokeRoundedRect(box, 7);
        ctx->drawText(*titles[i], {x[i] + 8, 3.5, w - 16, 13},
                      TextStyle{captionFont, middle ? Color::controlAccentColor() : Color::secondaryLabelColor(), TextAlignment::Natural,
                                LineBreakMode::ByTruncatingMiddle});
        // Truncating in the middle keeps the start of the host and the port at the end readable.
        ctx->drawText(*addresses[i], {x[i] + 8, 18.5, w - 16, 14},
                      TextStyle{addressFont, Color::labelColor(), TextAlignment::Natural, LineBreakMode::ByTruncatingMiddle});
    }
    // Flow arrows between the boxes.
    ctx->setStrokeColor(Color::controlAccentColor());
    ctx->setFillColor(Color::controlAccentColor());
    ctx->setLineWidth(1.5);
    // Each arrow stays 5 points clear of the boxes. With 100-point boxes the spans are 107 to 139
    // and 249 to 281.
    double spans[2][2] = {{x[0] + w + 5, x[1] - 5}, {x[1] + w + 5, x[2] - 5}};
    for (auto &span : spans) {
        double start = flowsRightToLeft_ ? span[1] : span[0];
        double tip = flowsRightToLeft_ ? span[0] : span[1];
        // The head's base lies 5 points behind the tip, against the direction of flow. Reversed,
        // the first arrow starts at 139 with its tip at 107 and its base at 112. The y of 18.5 is
        // the middle of the boxes.
        double back = flowsRightToLeft_ ? tip + 5 : tip - 5;
        ctx->strokeLine({start, 18.5}, {tip, 18.5});
        BezierPath head;
        head.moveTo({tip, 18.5});
        head.lineTo({back, 15});
        head.lineTo({back, 22});
        head.close();
        ctx->fillPath(head);
    }
    if (!showsMapping_) return;
    auto centre = [&](int i) { return x[i] + w / 2; };
    // With 100-point boxes the centres are 52, 194 and 336. A local forward runs from 336 to 52, a
    // SOCKS proxy from 194 to 52, and a remote forward from 52 to 336.
    double from = mappingStartsAtServer_ ? centre(1) : mappingRightToLeft_ ? centre(2) : centre(0);
    double to = mappingRightToLeft_ ? centre(0) : centre(2);
    Color blue = Color::systemBlueColor().withAlphaComponent(0.85);
    BezierPath bracket;
    // The bracket leaves the box edge at y 34.5, runs along y 43.5 and returns, so the view must
    // be tall enough to show that line.
    bracket.moveTo({from, 34.5});
    bracket.lineTo({from, 43.5});
    bracket.lineTo({to, 43.5});
    bracket.lineTo({to, 34.5});
    // Saving the state confines the dash pattern and line width to the bracket.
    ctx->saveGState();
    ctx->setStrokeColor(blue);
    ctx->setLineWidth(1.3);
    ctx->setLineDash({3, 2.5}, 0);
    ctx->strokePath(bracket);
    ctx->restoreGState();
    BezierPath head;
    // The tip reaches half a point past the box edge so that the head touches the border, and its
    // opaque blue covers the end of the dashes.
    head.moveTo({to, 34});
    head.lineTo({to - 3.5, 38.5});
    head.lineTo({to + 3.5, 38.5});
    head.close();
    ctx->setFillColor(Color::systemBlueColor());
    ctx->fillPath(head);
}
