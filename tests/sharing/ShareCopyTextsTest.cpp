// The texts that go with a share (validity stamps, the copy summary), quick share's clipboard
// item, and the standard payload hooks of share creation.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/appkit/Application.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Text.h"
#include "ShareDialogSupport.h"
#include "sharing/QMSShareHooks.h"
#include "sharing/QMSSharePacket.h"
#include "sharing/QMSSharePayload.h"
#include "sharing/QMSShareQuickShare.h"
#include "sharing/QMSShareSummary.h"

using namespace appkit;
using foundation::Data;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;
using sharingtest::lines;

namespace {

// The one-hour quick share below must end at this same moment.
const Date kExpiry{1700003600};  // 2023-11-14 23:13:20 UTC

class QuickShareTest : public sharingtest::ShareDialogTestBase {
protected:
    // The toast is looked up in the pane's window, so the pane gets one with a content view and
    // brings it to the front before a test runs.
    void SetUp() override {
        ShareDialogTestBase::SetUp();
        pane_->window = Window::make({0, 0, 600, 400});
        pane_->window->setContentView(View::make({0, 0, 600, 400}));
        pane_->window->orderFront();
    }
    std::string toastText() { return sharingtest::toastText(pane_->window); }
};

}  // namespace

// One instant is written in four zones. 23:13:20 UTC plus 5:30 is 04:43:20 on the next day, so the
// date has to move too. St John's, at minus 3:30, gives 19:43:20 and shows that the sign covers
// the minutes as well as the hours.
TEST(ShareCopyTextsTest, ValidityStampsCarryTheZoneOffsetAtTheDate) {
    struct Case { const char *zone, *expected; } cases[] = {
        {"Asia/Kolkata", "2023-11-15 04:43:20 UTC+05:30"},
        {"America/Sao_Paulo", "2023-11-14 20:13:20 UTC-03:00"},
        {"UTC", "2023-11-14 23:13:20 UTC+00:00"},
        {"America/St_Johns", "2023-11-14 19:43:20 UTC-03:30"},
    };
    for (const auto &c : cases) EXPECT_EQ(QMSShareValidityStamp(kExpiry, c.zone), c.expected) << c.zone;

    // The local zone ("") is the one TZ names.
    const char *saved = std::getenv("TZ");
    // Copied into a string because the text getenv points to may change or go away once setenv
    // replaces the variable.
    const std::string savedValue = saved ? saved : "";
    for (const auto &c : cases) {
        ::setenv("TZ", c.zone, 1);
        // The time code must be told of the new TZ; the environment change alone is not relied on.
        foundation::text::refreshLocalTimeZone();
        // A mismatch does not end the test here, so the loop finishes and the process's own TZ is
        // put back.
        EXPECT_EQ(QMSShareValidityStamp(kExpiry), c.expected) << "TZ=" << c.zone;
    }
    // An unset TZ is removed again and not set to an empty text, since the two can mean different
    // zones.
    saved ? ::setenv("TZ", savedValue.c_str(), 1) : ::unsetenv("TZ");
    foundation::text::refreshLocalTimeZone();
}

TEST(ShareCopyTextsTest, CopySummaryNeedsTextPasswordExpiryAndHours) {
    // The hours and the expiry are separate arguments: "2 hours" comes from the number given, not
    // from a difference to the current time.
    auto summary = QMSShareCopySummaryWithHours(std::string("ShareText"), "325873", 2, kExpiry, "en", "UTC");
    ASSERT_TRUE(summary);
    auto parts = lines(*summary);
    ASSERT_EQ(parts.size(), 3u) << *summary;
    EXPECT_EQ(parts[0], QMSShareProductLine());
    EXPECT_EQ(parts[0].rfind("Tallowgate", 0), 0u) << "no website address is built in: " << parts[0];
    EXPECT_EQ(parts[1], "Valid for 2 hours, until 2023-11-14 23:13:20 UTC+00:00");
    EXPECT_EQ(parts[2], "Share password: 325873");
    EXPECT_EQ(summary->find("ShareText"), std::string::npos) << "the share text is never written out";

    // Of the lengths tried, four and six digits pass and five do not. Each refusal that follows
    // spoils one argument and keeps the rest usable, so each check stands by itself.
    EXPECT_TRUE(QMSShareCopySummaryWithHours(std::string("t"), "1234", 1, kExpiry, "en")) << "a four-digit password is accepted";
    EXPECT_FALSE(QMSShareCopySummaryWithHours(std::string("t"), "325873", 0, kExpiry, "en"));
    EXPECT_FALSE(QMSShareCopySummaryWithHours(std::string("t"), "12345", 1, kExpiry, "en"));
    EXPECT_FALSE(QMSShareCopySummaryWithHours(std::string("t"), "32587a", 1, kExpiry, "en"));
    EXPECT_FALSE(QMSShareCopySummaryWithHours(std::string("t"), "325873", 1, std::nullopt, "en"));
    EXPECT_FALSE(QMSShareCopySummaryWithHours(std::nullopt, "325873", 1, kExpiry, "en"));

    // The dialog's information: created (expiry minus the hours) goes second, validity last.
    auto information = lines(QMSShareInformationText(*summary, "Created: %@", kExpiry, 2, "de", "UTC"));
    ASSERT_EQ(information.size(), 4u);
    // Two hours before 23:13:20 is 21:13:20, written the German way because the language is "de".
    EXPECT_EQ(information[1], "Created: 14.11.23, 21:13:20");
    EXPECT_EQ(information[2], parts[2]);
    EXPECT_EQ(information[3], parts[1]);
}

// Both forms must keep the summary's own characters from being read as markup, and both carry the
// picture inside the text itself.
TEST(ShareCopyTextsTest, QuickShareHTMLAndRTFEscapeTheSummary) {
    const std::string summary = "a<b & \"c\">\nd";
    // These bytes need not be a real image. 0x00 and 0xff are there to show that the hexadecimal
    // form keeps leading zeros and does not stop at a zero byte.
    const Data png = {0x89, 'P', 'N', 'G', 0x00, 0xff};
    const std::string html = QMSShareQuickShareHTML(summary, png, 341);
    EXPECT_NE(html.find("<p>a&lt;b &amp; &quot;c&quot;&gt;<br>d</p>"), std::string::npos) << html;
    EXPECT_NE(html.find("src=\"data:image/png;base64," + foundation::base64Encode(png) + "\" width=\"320\" height=\"341\""),
              std::string::npos) << html;
    // Finding the text at position 0 makes this a prefix check.
    EXPECT_EQ(html.rfind("<!doctype html><html><head><meta charset=\"utf-8\"></head>", 0), 0u);

    const std::string rtf = QMSShareQuickShareRTF("{x}\\ é😀\nnext", png, 640, 682);
    EXPECT_EQ(rtf.rfind("{\\rtf1", 0), 0u);
    // The goal sizes are the pixel sizes times ten: 640 gives 6400 and 682 gives 6820.
    EXPECT_NE(rtf.find("\\pngblip\\picw640\\pich682\\picwgoal6400\\pichgoal6820"), std::string::npos) << rtf;
    EXPECT_NE(rtf.find("89504e4700ff}"), std::string::npos) << "the PNG bytes in hexadecimal";
    // RTF writes characters beyond ASCII as signed 16-bit units. é is 233. The emoji is the pair
    // 55357 and 56832, both above 32767, so 65536 is taken off each, giving -10179 and -8704. The
    // question mark after each is what a reader without Unicode support shows.
    EXPECT_NE(rtf.find("\\{x\\}\\\\ \\u233?\\u-10179?\\u-8704?\\par\nnext}"), std::string::npos) << rtf;
}

// Quick share of a SOCKS connection: one item of five types in order, the toast, the summary as
// plain text; a refused type leaves the old clipboard; an item without a share gives the error.
TEST_F(QuickShareTest, OneItemWithFiveTypesAndTheToast) {
    auto record = addSOCKS("Office");
    auto board = Pasteboard::general();
    actions_->contextQuickGenerateShare(menuItemFor(record).get());
    EXPECT_EQ(toastText(), "SOCKS Proxy share copied to clipboard.");
    ASSERT_EQ(board->pasteboardItems().size(), 1u);
    // The order is part of the check: rich text first, plain text last, since a program pasting
    // may take the first type it understands.
    EXPECT_EQ(board->pasteboardItems()[0].types(),
              (std::vector<std::string>{kPasteboardTypeRTF, kPasteboardTypeHTML, kPasteboardTypePNG, kPasteboardTypeTIFF,
                                        kPasteboardTypeString}));
    auto plain = lines(*board->stringForType());
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[1], "Valid for 1 hour, until 2023-11-14 23:13:20 UTC+00:00");
    // The password is cut out by the length of its label, then held to the same rules as one
    // chosen in the dialog.
    EXPECT_TRUE(QMSShareNontrivialCode(plain[2].substr(std::string("Share password: ").size()))) << plain[2];
    auto png = board->dataForType(kPasteboardTypePNG);
    ASSERT_TRUE(png);
    auto html = board->stringForType(kPasteboardTypeHTML);
    EXPECT_NE(html->find(foundation::base64Encode(*png)), std::string::npos);
    EXPECT_NE(board->stringForType(kPasteboardTypeRTF)->find("\\pngblip"), std::string::npos);

    board->clearContents();
    board->setString("kept");
    // One refused type is enough to fail the whole item. The old text survives, so the item has to
    // be complete before the clipboard is cleared.
    PasteboardItem::refuseTypeForTesting(kPasteboardTypeHTML);
    actions_->contextQuickGenerateShare(menuItemFor(record).get());
    EXPECT_EQ(toastText(), "Could not copy share to clipboard.");
    EXPECT_EQ(board->stringForType(), "kept");
    EXPECT_EQ(board->types(), (std::vector<std::string>{kPasteboardTypeString}));
    // The refusal is set on the class and not on one item, so it would carry over into later
    // copies if it stayed.
    PasteboardItem::refuseTypeForTesting({});

    auto item = MenuItem::make("Quick Share", Action("contextQuickGenerateShare:"));
    // A text as represented object is taken as a proxy ID. This one is unknown, so the action
    // fails before it touches the clipboard.
    item->setRepresentedObject(std::string("no-such-proxy"));
    actions_->contextQuickGenerateShare(item.get());
    EXPECT_EQ(toastText(), "Unable to generate share");
    EXPECT_EQ(board->stringForType(), "kept");
}

// The standard hooks join the packet code to the payload code: proxy server bundles pack, the
// password rules are the real ones.
TEST(ShareCopyTextsTest, StandardHooksUseThePayloadAndPasswordCode) {
    QMSSharePayloadHooks hooks = QMSShareStandardPayloadHooks(sharingtest::fixedRandomSource(3));
    // An unknown type gives no key set at all, unlike type 1001, which is known but has an empty
    // list of setting keys.
    EXPECT_FALSE(hooks.keysForType(4242));
    EXPECT_EQ(*hooks.keysForType(10), *QMSShareKeysForType(10));
    EXPECT_EQ(hooks.settingKeysForType(3), *QMSShareSettingKeysForType(3));
    EXPECT_TRUE(hooks.settingKeysForType(1001).empty());
    EXPECT_FALSE(hooks.nontrivialCode("123456"));
    EXPECT_FALSE(hooks.nontrivialCode("111222"));
    EXPECT_TRUE(hooks.nontrivialCode("325873"));
    // Several draws from one source, because a single good password could be luck.
    for (int i = 0; i < 20; ++i) {
        auto code = hooks.randomCode();
        ASSERT_TRUE(code);
        EXPECT_TRUE(QMSShareNontrivialCode(*code)) << *code;
    }
    EXPECT_FALSE(hooks.validPayload(Dictionary{{"type", Value(10)}, {"name", Value("x")}}));

    // The smallest bundle used here: one proxy, whose ID is the bundle's proxyID, and no rules.
    Dictionary bundle{{"version", Value(1)},
                      {"proxyID", Value("p1")},
                      {"proxies", Value(foundation::Array{Value(Dictionary{{"id", Value("p1")}, {"name", Value("Office")},
                                                                            {"type", Value("SOCKS5")}, {"host", Value("127.0.0.1")},
                                                                            {"port", Value(1080)}})})},
                      {"rules", Value(foundation::Array{})}};
    Dictionary payload{{"type", Value(1001)}, {"name", Value("Office")}, {"config", Value(Dictionary{{"bundle", Value(bundle)}})}};
    ASSERT_TRUE(hooks.validPayload(payload));
    auto context = sharingtest::fixedCreationContext();
    // The fixed context keeps its clock, and its hooks are replaced before the share is created,
    // so creation runs on the real payload code.
    context.hooks = hooks;
    auto created = QMSCreateShareTextWithHours(payload, 4, std::nullopt, context);
    ASSERT_TRUE(created);
    auto json = QMSShareJSONFromPacket(created->packet, created->password);
    ASSERT_TRUE(json);
    // Opening the packet with its own password must give back, byte for byte, the text built
    // directly from the payload. The time goes in as milliseconds, hence the factor of 1000, with
    // the same 4 hours.
    EXPECT_EQ(std::string(json->begin(), json->end()),
              *QMSShareJSONText(payload, std::int64_t(sharingtest::kShareTestNow * 1000), 4, hooks));
}
