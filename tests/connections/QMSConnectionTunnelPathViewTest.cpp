// The tunnel path diagram: texts and flags by origin, and what it draws.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ViewTestSupport.h"
#include "connections/QMSConnectionTunnelPathView.h"

using namespace appkit;
using foundation::Dictionary;

namespace {

// The rows fill these fields by position, and five neighbouring ones are strings, so a changed
// order would still compile while checking the wrong texts.
struct PathCase {
    const char *name;
    ConnectionType type;
    Dictionary config;
    std::string leftTitle, left, server, rightTitle, right;
    bool flowsRTL, mappingRTL, startsAtServer;
};

TEST(QMSConnectionTunnelPathViewTest, TextsAndFlagsByConnectionType) {
    const Dictionary server{{"sshServer", "gate.example"}, {"sshPort", 2222}};
    // Works on a copy, so each row adds its own keys to the same server settings without affecting
    // the others.
    auto with = [&](Dictionary extra) {
        Dictionary d = server;
        d.merge(extra);
        return d;
    };
    const PathCase cases[] = {
        {"local forward", ConnectionTypeLocalForward,
         with({{"localBindAddress", "127.0.0.2"}, {"localBindPort", 8080}, {"remoteHost", "db"}, {"remotePort", "5432"}}), "Local",
         "127.0.0.2:8080", "gate.example:2222", "Remote", "db:5432", false, true, false},
        {"managed local forward, default bind", ConnectionTypeManagedLocalForward, with({{"localBindPort", 8080}}), "Local",
         "127.0.0.1:8080", "gate.example:2222", "Remote", "", false, true, false},
        {"remote forward, defaults", ConnectionTypeRemoteForward, with({{"localHostPort", 22}, {"remoteBindPort", 2022}}), "Local",
         "127.0.0.1:22", "gate.example:2222", "Remote", "0.0.0.0:2022", true, false, false},
        {"managed remote forward", ConnectionTypeManagedRemoteForward,
         with({{"localHost", "web"}, {"localHostPort", 80}, {"remoteBindAddress", "10.0.0.1"}, {"remoteBindPort", 8000}}), "Local", "web:80",
         "gate.example:2222", "Remote", "10.0.0.1:8000", true, false, false},
        {"SOCKS proxy", ConnectionTypeSOCKSProxy, with({{"localBindPort", 1080}}), "Local", "127.0.0.1:1080", "gate.example:2222",
         "Requested destination", "host:port", false, true, true},
        {"managed SOCKS proxy, server without port", ConnectionTypeManagedSOCKSProxy, {{"sshServer", "s"}, {"localBindPort", 1080}},
         "Local", "127.0.0.1:1080", "s:22", "Requested destination", "host:port", false, true, true},
        {"plain SSH", ConnectionTypeSSH, server, "", "", "gate.example:2222", "", "", false, false, false},
    };
    for (const auto &c : cases) {
        // The connection pointer is a temporary that ends with this statement, so the test holds
        // only the view while it reads the texts.
        auto view = QMSConnectionTunnelPathView::initWithConnection(*viewtest::connection("c", c.type, c.config));
        EXPECT_EQ(view->leftTitle(), c.leftTitle) << c.name;
        EXPECT_EQ(view->leftAddress(), c.left) << c.name;
        EXPECT_EQ(view->serverTitle(), "SSH Server Address:") << c.name;
        EXPECT_EQ(view->serverAddress(), c.server) << c.name;
        EXPECT_EQ(view->rightTitle(), c.rightTitle) << c.name;
        EXPECT_EQ(view->rightAddress(), c.right) << c.name;
        EXPECT_EQ(view->flowsRightToLeft(), c.flowsRTL) << c.name;
        EXPECT_EQ(view->mappingRightToLeft(), c.mappingRTL) << c.name;
        EXPECT_EQ(view->mappingStartsAtServer(), c.startsAtServer) << c.name;
        // This holds even for plain SSH, whose side titles and addresses are empty; only views
        // made from a proxy server report false.
        EXPECT_TRUE(view->showsMapping()) << c.name;
        EXPECT_TRUE(view->isFlipped());
        EXPECT_FALSE(view->translatesAutoresizingMaskIntoConstraints());
        EXPECT_TRUE(view->isAccessibilityElement());
    }
}

TEST(QMSConnectionTunnelPathViewTest, ProxyServerTextsBracketIPv6Once) {
    // A host containing colons gets brackets unless it already has them, so "fd00::1" and
    // "[fd00::1]" both give "[fd00::1]:3128". A missing port keeps the colon, as in "proxy:", but
    // with neither a usable host nor a port the text is empty.
    struct Case {
        Dictionary server;
        std::string address;
    } cases[] = {
        {{{"host", "proxy.example"}, {"port", 1080}}, "proxy.example:1080"},
        {{{"host", "fd00::1"}, {"port", 3128}}, "[fd00::1]:3128"},
        {{{"host", "[fd00::1]"}, {"port", 3128}}, "[fd00::1]:3128"},
        {{{"host", "proxy"}}, "proxy:"},
        // Wrong types read as empty texts.
        {{{"host", 42}}, ""},
        {{{"host", Dictionary{}}, {"port", Dictionary{}}}, ""},
        {{}, ""},
    };
    for (const auto &c : cases) {
        auto view = QMSConnectionTunnelPathView::initWithProxyServer(c.server);
        EXPECT_EQ(view->serverAddress(), c.address);
        EXPECT_EQ(view->leftTitle(), "Local");
        EXPECT_EQ(view->leftAddress(), "Application");
        EXPECT_EQ(view->serverTitle(), "Proxy Server");
        EXPECT_EQ(view->rightTitle(), "Remote");
        EXPECT_EQ(view->rightAddress(), "host:port");
        EXPECT_FALSE(view->showsMapping());
        // An empty address keeps its place in the label, which then reads "Local, , Remote".
        EXPECT_EQ(view->accessibilityLabel(), "Local, " + c.address + ", Remote");
        view->setFrame({0, 0, 400, 47});
        EXPECT_NO_THROW(viewtest::record([&] { view->drawRect(view->bounds()); }));
    }
}

// The frame has to be set first, because the bounds passed to drawRect follow from it. The height
// is fixed, so drawings differ only in width.
std::vector<DrawOperation> draw(QMSConnectionTunnelPathView &view, double width) {
    view.setFrame({0, 0, width, 47});
    return viewtest::record([&] { view.drawRect(view.bounds()); });
}

TEST(QMSConnectionTunnelPathViewTest, NothingUnderNinetyOnePoints) {
    // The connection has no settings at all, so from 91 points on the diagram is drawn even
    // without configured addresses.
    auto view = QMSConnectionTunnelPathView::initWithConnection(*viewtest::connection("c", ConnectionTypeLocalForward));
    EXPECT_TRUE(draw(*view, 90).empty());
    EXPECT_FALSE(draw(*view, 91).empty());
}

// The arrow heads (filled three-point paths at y 18.5) and the bracket of a drawing.
struct Diagram {
    // Entries at the same index belong to one arrow head. A tip greater than its back means the
    // arrow points right, as with 139 and 134.
    std::vector<double> arrowTips, arrowBacks;
    // Points in drawing order: the front is where the bracket starts, the back is the end that
    // carries its head.
    std::vector<Point> bracket;
    // Stays empty when no bracket head was drawn, which is how the proxy diagram is recognised.
    std::optional<Point> bracketTip;
};

Diagram read(const std::vector<DrawOperation> &ops) {
    Diagram d;
    for (auto &op : ops) {
        auto &e = op.path.elements();
        // A closed triangle has four path elements: the move to the tip, two lines and the close.
        // Element 0 is therefore the tip and element 1 a back corner. Comparing with 18.5 exactly
        // works because halves have an exact binary form.
        if (op.kind == DrawOperation::Kind::Fill && e.size() == 4 && e[0].point.y == 18.5) {
            d.arrowTips.push_back(e[0].point.x);
            d.arrowBacks.push_back(e[1].point.x);
        }
        // The dash pattern is what tells the bracket from other strokes, so a second dashed line
        // in the view would end up in these points too.
        if (op.kind == DrawOperation::Kind::Stroke && !op.state.dash.empty())
            for (auto &el : e) d.bracket.push_back(el.point);
        if (op.kind == DrawOperation::Kind::Fill && e.size() == 4 && e[0].point.y == 34) d.bracketTip = e[0].point;
    }
    return d;
}

TEST(QMSConnectionTunnelPathViewTest, ArrowsAndBracketFollowTheOrigin) {
    // 388 points: boxes 100 wide at 2, 144 and 286; centres 52, 194, 336.
    auto local = read(draw(*QMSConnectionTunnelPathView::initWithConnection(*viewtest::connection("l", ConnectionTypeLocalForward)), 388));
    // The boxes end at 102 and 244 and the next ones begin at 144 and 286. Tips stop 5 points
    // short of the box they point to, at 139 and 281, and each head is 5 points long.
    EXPECT_EQ(local.arrowTips, (std::vector<double>{139, 281}));
    EXPECT_EQ(local.arrowBacks, (std::vector<double>{134, 276}));
    ASSERT_EQ(local.bracket.size(), 4u);
    // The bracket runs from the centre of the right box to that of the left one, against the
    // arrows.
    EXPECT_EQ(local.bracket.front(), (Point{336, 34.5}));
    EXPECT_EQ(local.bracket.back(), (Point{52, 34.5}));
    EXPECT_EQ(*local.bracketTip, (Point{52, 34}));

    auto remote = read(draw(*QMSConnectionTunnelPathView::initWithConnection(*viewtest::connection("r", ConnectionTypeRemoteForward)), 388));
    // Mirrored: the tips now lie 5 points right of the boxes ending at 102 and 244, with their
    // backs further right, and the bracket runs from left to right.
    EXPECT_EQ(remote.arrowTips, (std::vector<double>{107, 249}));
    EXPECT_EQ(remote.arrowBacks, (std::vector<double>{112, 254}));
    EXPECT_EQ(remote.bracket.front(), (Point{52, 34.5}));
    EXPECT_EQ(*remote.bracketTip, (Point{336, 34}));

    auto socks = read(draw(*QMSConnectionTunnelPathView::initWithConnection(*viewtest::connection("s", ConnectionTypeSOCKSProxy)), 388));
    // A SOCKS mapping begins at the server, so the bracket starts at the middle box's centre, 194,
    // instead of 336.
    EXPECT_EQ(socks.bracket.front(), (Point{194, 34.5}));
    EXPECT_EQ(*socks.bracketTip, (Point{52, 34}));

    auto proxy = read(draw(*QMSConnectionTunnelPathView::initWithProxyServer({{"host", "p"}, {"port", 1}}), 388));
    EXPECT_EQ(proxy.arrowTips.size(), 2u);
    EXPECT_TRUE(proxy.bracket.empty());
    EXPECT_FALSE(proxy.bracketTip);
}

TEST(QMSConnectionTunnelPathViewTest, MiddleBoxInAccentAndTextsTruncateInTheMiddle) {
    auto view = QMSConnectionTunnelPathView::initWithConnection(
        *viewtest::connection("l", ConnectionTypeLocalForward, {{"sshServer", "gate"}, {"localBindPort", 1}}));
    auto ops = draw(*view, 388);
    // These pointers refer to elements of ops, which must stay alive and unchanged while they are
    // used.
    std::vector<const DrawOperation *> texts;
    for (auto &op : ops)
        if (op.kind == DrawOperation::Kind::Text) texts.push_back(&op);
    // Each of the three boxes draws a title and then an address, from left to right, so indices 2
    // and 3 are the server's. The assertion stops the test before a shorter list is indexed.
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[2]->text, "SSH Server Address:");
    EXPECT_EQ(texts[2]->style.color, Color::controlAccentColor());
    EXPECT_EQ(texts[3]->text, "gate:22");
    EXPECT_EQ(texts[3]->style.lineBreakMode, LineBreakMode::ByTruncatingMiddle);
    // The middle box spans 144 to 244; an inset of 8 on both sides gives x 152 and width 84.
    EXPECT_EQ(texts[3]->rects.at(0), (Rect{152, 18.5, 84, 14}));
}

}  // namespace
