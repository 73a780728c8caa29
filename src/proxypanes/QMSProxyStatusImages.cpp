/*
 * Chooses and draws the status images of proxy servers. A server's record and the usage states
 * lead either to one of eight prepared images, a letter over a status light, or, for an SSH-linked
 * server that is not paused, to the light of its connection. The prepared images live in a table
 * indexed by letter and state, and their drawing code runs at each rendering. A last helper tells
 * whether a pane is on view.
 */
#include "proxypanes/QMSProxyStatusImages.h"

#include <array>
#include <cmath>
#include <string>

#include "model/QMSConnection.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/View.h"
#include "proxyconfig/QMSProxySettings.h"
#include "proxyservice/QMSProxyConnectionController.h"

using namespace appkit;
using foundation::Dictionary;

namespace {

using ImageTable = std::array<std::array<std::shared_ptr<Image>, 4>, 2>;

const char *lightNameForState(int state) {
    switch (state) {
    case ProxyUsageStateConnecting: return kImageNameStatusPartiallyAvailable;
    case ProxyUsageStateInUse: return kImageNameStatusAvailable;
    case ProxyUsageStateFailed: return kImageNameStatusUnavailable;
    default: return kImageNameStatusNone;
    }
}

Color letterColorForState(int state) {
    switch (state) {
    case ProxyUsageStateConnecting: return Color::sRGB(0.34, 0.20, 0.00, 1.0);
    case ProxyUsageStateInUse: return Color::whiteColor();
    case ProxyUsageStateFailed: return Color::systemYellowColor();
    default: return Color::secondaryLabelColor();
    }
}

// One table image: the light over the whole square, the letter's ink centred on it. Drawn each
// time the image is rendered, so it is sharp at any scale and follows the appearance.
std::shared_ptr<Image> makeTableImage(const std::string &letter, int state) {
    // The closure captures the letter and state by value because it runs long after this function
    // has returned.
    return Image::withSize({16, 16}, false, [letter, state](const Rect &rect) {
        auto *ctx = GraphicsContext::current();
        if (!ctx) return false;
        ctx->saveGState();
        ctx->setCompositingOperation(CompositingOperation::SourceOver);
        if (auto light = Image::named(lightNameForState(state))) ctx->drawImage(*light, rect);
        const Font font = Font::systemFont(8.5);
        auto &metrics = TextMetrics::shared();
        // glyphBounds is measured from the line's top-left with y downwards; the image is not
        // flipped, so the line's top is its rectangle's maxY.
        Rect ink = metrics.glyphBounds(letter, font);
        // The 2 extra points leave room for the ink, since the text is drawn with clipping.
        double width = std::ceil(metrics.lineWidth(letter, font)) + 2, height = std::ceil(metrics.lineHeight(font));
        // Places the line so that the middle of the ink, not of the line box, meets the middle of
        // the square. With midY 8 and the ink's middle 6 below the line's top, top is 14 and the
        // ink is centred at 14 - 6 = 8.
        double top = rect.midY() + ink.midY();
        Rect line{rect.midX() - ink.midX(), top - height, width, height};
        ctx->drawText(letter, line, TextStyle{font, letterColorForState(state), TextAlignment::Left, LineBreakMode::ByClipping});
        ctx->restoreGState();
        return true;
    });
}

// Built once, on first use, and never destroyed (images may be drawn until the process exits).
const ImageTable &imageTable() {
    static const ImageTable *table = [] {
        auto *built = new ImageTable;
        const char *letters[2] = {"S", "H"};
        // Row 0 holds "S" and row 1 "H". QMSProxyStatusTableImage relies on this order when it
        // picks row 1 for HTTPS.
        for (int row = 0; row < 2; ++row)
            for (int state = 0; state < 4; ++state) (*built)[size_t(row)][size_t(state)] = makeTableImage(letters[row], state);
        return built;
    }();
    return *table;
}

}  // namespace

std::shared_ptr<Image> QMSProxyStatusTableImage(bool https, int state) {
    // Must come before the lookup: the table has four states, and the index is not checked there.
    if (state < 0 || state > 3) state = ProxyUsageStateNotInUse;
    return imageTable()[https ? 1 : 0][size_t(state)];
}

std::shared_ptr<Image> QMSStatusLightImage(const QMSStatusImage &light) {
    auto image = Image::named(light.name);
    if (image) image->setTemplate(light.isTemplate);
    return image;
}

std::shared_ptr<Image> QMSLinkedProxyStatusImage(const Dictionary &proxy) {
    const std::string &uuid = QMSString(proxy, proxykeys::kSourceUUID);
    if (uuid.empty()) return nullptr;
    // Idle stands when there is no controller, no connection tree or no connection with this UUID.
    // Only an empty UUID gives no image at all.
    ConnectionStatus status = ConnectionStatusIdle;
    if (auto controller = QMSProxyConnectionController::installed())
        if (auto root = controller->connections())
            if (auto connection = root->findConnectionWithUUID(uuid)) status = connection->status();
    return QMSStatusLightImage(QMSConnection::imageForStatus(status));
}

std::shared_ptr<Image> QMSProxyStatusImage(const Dictionary *proxy, const QMSProxyUsageStates *states) {
    if (!proxy) return nullptr;
    ProxyServer server(*proxy);
    const bool paused = server.isTrafficPaused();
    // Pausing wins over the link: a paused linked server skips this branch and gets a letter image
    // with the connecting light, like any other paused server.
    if (server.isSSHLinked() && !paused) return QMSLinkedProxyStatusImage(*proxy);
    // Without usage states, a server that is not paused shows as not in use.
    int state = paused ? ProxyUsageStateConnecting : states ? QMSProxyUsageStateFor(*states, server.id()) : ProxyUsageStateNotInUse;
    return QMSProxyStatusTableImage(server.isHTTPS(), state);
}

bool QMSProxyPaneIsShown(const ViewController &controller) {
    // viewIfLoaded is used so that asking does not itself load the view; a pane not loaded yet
    // counts as not shown.
    auto pane = controller.viewIfLoaded();
    return pane && pane->window() && !pane->isHiddenOrHasHiddenAncestor();
}
