// The proxy status images: which image each proxy gets, the letter drawn centred in its colour
// on the light, the connection light of linked proxies, and the golden snapshot of the table.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ProxyPaneFixture.h"
#include "model/QMSConnections.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "proxypanes/QMSProxyStatusImages.h"
#include "proxyservice/QMSProxyConnectionController.h"
#include "support/GoldenImage.h"

using namespace appkit;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Checks which image a proxy gets and how it is drawn. The fixture installs a fresh connection
// tree in the global controller before each test and takes it out afterwards, so a sourceUUID
// resolves only against connections the test added. Table images are compared by pointer, which
// works because each is built once, and status lights by name. The letter test draws into a
// recording context and measures the recorded operations. The golden test needs no tree, so it
// runs without the fixture and compares rendered PNG files.
class ProxyStatusImagesTest : public ::testing::Test {
protected:
    void SetUp() override { QMSProxyConnectionController::install(tree); }
    void TearDown() override { QMSProxyConnectionController::install(nullptr); }
    // One connection of the tree, with status.
    QMSConnection::Pointer add(const std::string &uuid, ConnectionStatus status) {
        // The list holds one uuid, so front() is the connection just made for it.
        auto connection = tree->addContainer(ConnectionTypeSOCKSProxy, {uuid})->children().front();
        connection->setStatus(status);
        return connection;
    }
    // GoogleTest builds a new fixture object for each test, so connections never carry over from
    // one test to the next.
    std::shared_ptr<panetest::TreeController> tree = std::make_shared<panetest::TreeController>();
};

TEST_F(ProxyStatusImagesTest, EachProxyGetsItsImage) {
    add("linked-up", ConnectionStatusConnected);
    // Only the string HTTPS selects the "H" row. A missing type and a number are both expected to
    // land in the "S" row.
    const std::vector<std::optional<Value>> types = {std::nullopt, Value("SOCKS5"), Value("HTTPS"), Value(5)};
    // 1 to 3 are table columns. A missing entry, 7 and -1 must all fall back to column 0.
    const std::vector<std::optional<int>> entries = {std::nullopt, 1, 2, 3, 7, -1};
    // sourceUUID: none, a connection in the tree, a deleted connection.
    const std::vector<std::optional<std::string>> sources = {std::nullopt, "linked-up", "deleted"};
    // 4 types, 6 entries, 2 pause states and 3 sources make 144 combinations, each checked against
    // the rule restated below.
    for (const auto &type : types)
        for (const auto &entry : entries)
            for (bool paused : {false, true})
                for (const auto &source : sources) {
                    Dictionary proxy{{"id", "p"}};
                    if (type) proxy.set("type", *type);
                    if (paused) proxy.set("trafficPaused", 1);
                    if (source) proxy.set("sourceUUID", *source);
                    QMSProxyUsageStates states;
                    if (entry) states["p"] = *entry;
                    auto image = QMSProxyStatusImage(&proxy, &states);
                    ASSERT_TRUE(image);
                    std::string what = (type ? type->stringValue("#") : "none") + " entry " + (entry ? std::to_string(*entry) : "none") +
                                       (paused ? " paused" : "") + " source " + source.value_or("none");
                    // A link outranks type and entry, but a pause outranks the link: a paused
                    // linked proxy skips this branch and is expected to get a table image.
                    if (source && !paused) {
                        EXPECT_EQ(image->description(), *source == "linked-up" ? kImageNameStatusAvailable : kImageNameStatusNone) << what;
                        continue;
                    }
                    bool https = type && type->stringValue() == "HTTPS";
                    // Paused wins over the entry, so paused with entry 3 gives column 1. Unpaused,
                    // 3 gives 3, while 7 fails the range check and gives 0.
                    int column = paused ? 1 : entry && *entry >= 0 && *entry <= 3 ? *entry : 0;
                    EXPECT_EQ(image, QMSProxyStatusTableImage(https, column)) << what;
                }
    // Without a proxy there is no image at all, not a default one.
    EXPECT_EQ(QMSProxyStatusImage(nullptr, nullptr), nullptr);
    Dictionary plain{{"id", "p"}, {"type", "HTTPS"}};
    EXPECT_EQ(QMSProxyStatusImage(&plain, nullptr), QMSProxyStatusTableImage(true, 0)) << "no map: not in use";
}

TEST_F(ProxyStatusImagesTest, TheTableHoldsEightDistinctSharedImages) {
    // Holding the images keeps them alive, so a later one cannot reuse a freed address and look
    // like a duplicate.
    std::vector<std::shared_ptr<Image>> seen;
    for (bool https : {false, true})
        for (int state = 0; state < 4; ++state) {
            auto image = QMSProxyStatusTableImage(https, state);
            ASSERT_TRUE(image);
            EXPECT_EQ(image->size(), (Size{16, 16}));
            // The letter test relies on this: it measures down from maxY as the top of the line.
            EXPECT_FALSE(image->isFlipped());
            EXPECT_EQ(image, QMSProxyStatusTableImage(https, state)) << "built once";
            for (auto &other : seen) EXPECT_NE(image, other);
            seen.push_back(image);
        }
}

TEST_F(ProxyStatusImagesTest, LinkedLightFollowsTheConnectionAndKeepsTheTemplateFlag) {
    auto connection = add("u1", ConnectionStatusConnecting);
    Dictionary proxy{{"id", "ssh-socks:u1"}, {"sourceUUID", "u1"}};
    EXPECT_EQ(QMSLinkedProxyStatusImage(proxy)->description(), kImageNameStatusPartiallyAvailable);
    // Only the connection changes from here on. The same proxy dictionary must give a new light on
    // each call, so the status may not be cached.
    connection->setStatus(ConnectionStatusAuthFailed);
    EXPECT_EQ(QMSLinkedProxyStatusImage(proxy)->description(), kImageNameStatusUnavailable);
    connection->setStatus(ConnectionStatusInvalid);
    auto stop = QMSLinkedProxyStatusImage(proxy);
    EXPECT_EQ(stop->name(), kImageNameStopProgressTemplate);
    EXPECT_FALSE(stop->isTemplate()) << "an invalid connection's stop sign is drawn in colour";
    connection->setStatus(ConnectionStatusUnknownHostKey);
    // Asked for after the invalid case, while that image is still held. Clearing the flag on a
    // shared image there would make this fail.
    EXPECT_TRUE(QMSLinkedProxyStatusImage(proxy)->isTemplate()) << "any other state: the stop template";
    EXPECT_FALSE(QMSLinkedProxyStatusImage(Dictionary{{"sourceUUID", ""}}));
    EXPECT_FALSE(QMSLinkedProxyStatusImage(Dictionary{{"sourceUUID", 12}}));
    // The proxy still names a source, so it keeps an idle light instead of getting null as the two
    // dictionaries above do.
    QMSProxyConnectionController::install(nullptr);
    EXPECT_EQ(QMSLinkedProxyStatusImage(proxy)->description(), kImageNameStatusNone) << "no tree: idle";
}

TEST_F(ProxyStatusImagesTest, TheLetterIsCentredInTheStateColourOverTheLight) {
    struct Case {
        int state;
        const char *light;
        Color letter;
    };
    for (const Case &c : {Case{0, kImageNameStatusNone, Color::secondaryLabelColor()},
                          Case{1, kImageNameStatusPartiallyAvailable, Color::sRGB(0.34, 0.20, 0.00)},
                          Case{2, kImageNameStatusAvailable, Color::whiteColor()},
                          Case{3, kImageNameStatusUnavailable, Color::systemYellowColor()}})
        for (bool https : {false, true})
            for (const Appearance &appearance : {Appearance::aqua(), Appearance::darkAqua()}) {
                RecordingGraphicsContext ctx;
                ctx.setAppearance(appearance);
                {
                    // draw() takes no context and uses the current one, so the scope must be open
                    // around it.
                    GraphicsContext::CurrentScope scope(&ctx);
                    QMSProxyStatusTableImage(https, c.state)->draw();
                }
                const auto &ops = ctx.operations();
                // The light has to come first, or it would cover the letter. The assertion also
                // guards the indexing below.
                ASSERT_EQ(ops.size(), 2u);
                EXPECT_EQ(ops[0].kind, DrawOperation::Kind::Image);
                EXPECT_EQ(ops[0].text, c.light);
                ASSERT_EQ(ops[1].kind, DrawOperation::Kind::Text);
                EXPECT_EQ(ops[1].text, https ? "H" : "S");
                EXPECT_DOUBLE_EQ(ops[1].style.font.pointSize(), 8.5);
                // Label and system colours can differ between light and dark, so both sides are
                // resolved for the appearance that was drawn.
                auto got = ops[1].style.color.resolved(appearance), want = c.letter.resolved(appearance);
                EXPECT_NEAR(got.red, want.red, 1e-6);
                EXPECT_NEAR(got.green, want.green, 1e-6);
                EXPECT_NEAR(got.blue, want.blue, 1e-6);
                // The ink's centre (measured from the line's top, which is the rect's maxY in the
                // unflipped image) on the image's centre.
                Rect ink = TextMetrics::shared().glyphBounds(ops[1].text, ops[1].style.font);
                const Rect &line = ops[1].rects[0];
                // If the ink's middle lay 3 from the line's left edge, the line would have to
                // start at 5 to put it on 8, the middle of a 16-point image.
                EXPECT_NEAR(line.minX() + ink.midX(), 8, 1e-9);
                EXPECT_NEAR(line.maxY() - ink.midY(), 8, 1e-9);
            }
}

// The eight images at twice their size: "S" above "H", states 0 to 3 from the left.
void expectTableMatchesGolden(const Appearance &appearance, const std::string &name) {
    // Each cell is 40 by 40: a 32-point image with a margin of 4 on every side.
    CairoGraphicsContext ctx(4 * 40, 2 * 40);
    ctx.setAppearance(appearance);
    ctx.setFillColor(Color::windowBackgroundColor());
    ctx.fillRect({0, 0, 160, 80});
    {
        GraphicsContext::CurrentScope scope(&ctx);
        // Row 1, state 3 starts at x 124, y 44 and ends at 156, 76, which leaves the margin of 4
        // inside the 160 by 80 canvas.
        for (int row = 0; row < 2; ++row)
            for (int state = 0; state < 4; ++state)
                ctx.drawImage(*QMSProxyStatusTableImage(row == 1, state), {4.0 + 40 * state, 4.0 + 40 * row, 32, 32});
    }
    const std::string fresh = appkit_test::snapshotTempPath("proxypanes-" + name);
    // A failed assertion leaves only this helper, so the caller still goes on to the other
    // appearance.
    ASSERT_TRUE(ctx.writePNG(fresh));
    appkit_test::expectMatchesGolden(fresh, std::string(PROXYPANES_GOLDEN_DIR) + "/" + name);
}

TEST(ProxyStatusImagesGoldenTest, TheEightImagesLightAndDark) {
    expectTableMatchesGolden(Appearance::aqua(), "status-images-light.png");
    expectTableMatchesGolden(Appearance::darkAqua(), "status-images-dark.png");
}

}  // namespace
