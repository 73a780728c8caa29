// Quick share: a one-hour share of an item put on the general pasteboard in one step, as rich
// text, HTML, PNG, TIFF and plain text of one item.

#include <cmath>

#include "model/QMSLocalization.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/CairoGraphicsContext.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Identifiers.h"
#include "shell/QMSToast.h"
#include "sharing/QMSShareActions.h"
#include "sharing/QMSShareQRCode.h"
#include "sharing/QMSShareQRToken.h"
#include "sharing/QMSShareQuickShare.h"
#include "sharing/QMSShareSummary.h"
#include "sharing/QMSSharePayload.h"

using foundation::Data;

namespace {

// Width in points of the shown code, from which the height follows. The HTML template spells out
// its own 320, so the two must change together.
constexpr double kShownWidth = 320;

// The search resumes behind the inserted text, so the "&" of a new "&amp;" is not replaced again.
// The searched text must not be empty, or the loop would not end.
void replaceAll(std::string &text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The code points of UTF-8 text (invalid bytes read as U+FFFD).
std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start a character,
        // such as a stray continuation byte.
        int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the text is treated likewise: one U+FFFD for one byte,
        // so the loop moves on.
        if (length == 0 || i + length > text.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits, 0x1F, 0x0F or 0x07 for lengths 2 to 4. The
        // bytes C3 A9 give 3 << 6 | 0x29, which is U+00E9.
        char32_t value = length == 1 ? c : c & (0x7F >> length);
        for (int k = 1; k < length; ++k) value = value << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(value);
        i += length;
    }
    return out;
}

// The running application's icon image drawn at 256 x 256 pixels, for when the resources hold
// no icon file.
std::optional<appkit::Bitmap> applicationImageIcon() {
    auto image = appkit::Application::shared().applicationIconImage();
    if (!image) return std::nullopt;
    constexpr int kSide = 256;
    appkit::CairoGraphicsContext canvas(kSide, kSide);
    // Together with the scale this maps y to 256 - y, which puts the origin at the bottom left
    // with y pointing up for the drawing below.
    canvas.translate(0, kSide);
    canvas.scale(1, -1);
    appkit::GraphicsContext::CurrentScope scope(&canvas);
    canvas.drawImage(*image, appkit::Rect{0, 0, kSide, kSide});
    return appkit::Bitmap::fromContext(canvas);
}

}  // namespace

std::string QMSShareQuickShareHTML(const std::string &summary, const Data &png, double shownHeight) {
    // The order of the replacements matters: "&" goes first, or it would escape the entities added
    // by the others, and the line feed goes last, or its "<br>" would be escaped. A "<" and a line
    // feed become "&lt;<br>".
    std::string escaped = summary;
    replaceAll(escaped, "&", "&amp;");
    replaceAll(escaped, "<", "&lt;");
    replaceAll(escaped, ">", "&gt;");
    replaceAll(escaped, "\"", "&quot;");
    replaceAll(escaped, "\n", "<br>");
    return foundation::QMSFormat("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><div><img "
                                 "src=\"data:image/png;base64,%@\" width=\"320\" height=\"%.0f\"><p>%@</p></div></body></html>",
                                 foundation::base64Encode(png), shownHeight, escaped);
}

std::string QMSShareQuickShareRTF(const std::string &summary, const Data &png, int pixelsWide, int pixelsHigh) {
    // Keeps the aspect ratio: 640 x 700 pixels give a height of 350 points. The lower bound of 1
    // avoids a division by zero.
    const double shownHeight = kShownWidth * pixelsHigh / std::max(pixelsWide, 1);
    std::string rtf = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Helvetica;}}\n";
    // The goal sizes are in twips, 20 to a point, so a width of 320 points is written as 6400.
    rtf += foundation::QMSFormat("{\\pict\\pngblip\\picw%d\\pich%d\\picwgoal%ld\\pichgoal%ld\n", pixelsWide, pixelsHigh,
                                 std::lround(kShownWidth * 20), std::lround(shownHeight * 20));
    static const char *hex = "0123456789abcdef";
    for (std::size_t i = 0; i < png.size(); ++i) {
        rtf += hex[png[i] >> 4];
        rtf += hex[png[i] & 15];
        // Breaks the line after 64 bytes, that is 128 digits; RTF readers skip line breaks inside
        // picture data.
        if (i % 64 == 63) rtf += '\n';
    }
    // The brace closes the picture group. Font sizes count half points, so 28 means 14 points, and
    // the final space ends the control word so that the summary's first letter is not read as part
    // of it.
    rtf += "}\\par\\par\n\\f0\\fs28 ";
    // Control characters other than the line feed match no branch and are left out.
    for (char32_t c : codePoints(summary)) {
        if (c == '\n') {
            rtf += "\\par\n";
        } else if (c == '\\' || c == '{' || c == '}') {
            // These three characters are RTF syntax and would open or close groups or start
            // control words if written bare.
            rtf += '\\';
            rtf += char(c);
        } else if (c >= 0x20 && c < 0x80) {
            rtf += char(c);
        } else if (c >= 0x80) {
            // \uN takes signed 16-bit units; characters beyond the BMP go as a surrogate pair.
            auto unit = [&rtf](unsigned u) { rtf += "\\u" + std::to_string(static_cast<std::int16_t>(u)) + "?"; };
            if (c > 0xFFFF) {
                unit(0xD800 + ((c - 0x10000) >> 10));
                unit(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                unit(c);
            }
        }
    }
    rtf += "}";
    return rtf;
}

// Runs as a chain of optionals in which a failed step leaves the later ones empty. Without a
// payload, a created share or a summary it reports that sharing is not possible; a failure in the
// image or pasteboard steps ends in the copy error at the bottom.
void QMSShareActions::contextQuickGenerateShare(appkit::Object *sender) {
    constexpr ToastKind kError = 2, kSuccess = 3;
    auto window = pane_->paneWindow();
    std::optional<foundation::Dictionary> payload = sharePayloadForSender(sender);
    // The validity of 1 hour is given again to the summary below, and both must agree or the text
    // would state a wrong duration.
    auto created = payload ? QMSCreateShareTextWithHours(*payload, 1, std::nullopt, creationContext()) : std::nullopt;
    auto summary = created ? QMSShareCopySummaryWithHours(created->text, created->password, 1, created->expiry, interfaceLocale(), timeZone_)
                           : std::nullopt;
    if (!summary) {
        QMSToastShow(window, kError, QMSLocalizedString(kQMSShareUnableMessage));
        return;
    }
    // The payload can be dereferenced here because a summary exists only when there was one.
    const std::int64_t type = (*payload)[SharePayloadKey::type].integerValue();
    // A share without packet bytes has no token; the empty text passed on then yields no bitmap,
    // so the copy error is shown.
    auto token = created->packet.empty() ? std::nullopt : QMSShareQRToken(created->packet);
    auto icon = QMSShareQRApplicationIcon(iconResourceFolder_);
    if (!icon) icon = applicationImageIcon();
    auto bitmap = QMSShareQRCodePremiumWithIconCancellable(token.value_or(""), icon ? &*icon : nullptr, QMSShareQRStyleForType(type));
    auto captioned = bitmap ? QMSShareQRCodeAddCaptions(*bitmap, "", "") : std::nullopt;
    auto png = captioned ? captioned->pngData() : std::nullopt;
    auto tiff = captioned ? captioned->tiffData() : std::nullopt;

    bool written = false;
    if (png && tiff) {
        const double shownHeight = kShownWidth * captioned->height() / std::max(captioned->width(), 1);
        const std::string rtf = QMSShareQuickShareRTF(*summary, *png, captioned->width(), captioned->height());
        const std::string html = QMSShareQuickShareHTML(*summary, *png, shownHeight);
        appkit::PasteboardItem item;
        // Stops at the first form the item refuses, so an incomplete item is not put on the
        // pasteboard.
        const bool taken = item.setData(Data(rtf.begin(), rtf.end()), appkit::kPasteboardTypeRTF) &&
                           item.setData(Data(html.begin(), html.end()), appkit::kPasteboardTypeHTML) &&
                           item.setData(*png, appkit::kPasteboardTypePNG) && item.setData(*tiff, appkit::kPasteboardTypeTIFF) &&
                           item.setString(*summary, appkit::kPasteboardTypeString);
        if (taken) {
            auto board = appkit::Pasteboard::general();
            // Cleared only once the item holds all its forms, so an earlier failure leaves the
            // user's previous clipboard content in place.
            board->clearContents();
            written = board->writeObjects({item});
        }
    }
    if (written)
        QMSToastShow(window, kSuccess, foundation::QMSFormat(QMSLocalizedString("%@ share copied to clipboard."), QMSShareTypeName(type)));
    else
        QMSToastShow(window, kError, QMSLocalizedString(kQMSShareCopyFailedMessage));
}
