#include "preferences/QMSInfoViewController.h"

#include <algorithm>
#include <cmath>

#include "model/QMSLocalization.h"
#include "platform/appkit/Accessibility.h"
#include "platform/appkit/AnimationContext.h"
#include "platform/appkit/Application.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/system/Workspace.h"
#include "shell/QMSSharedWidgets.h"
#include "shell/QMSStatusImages.h"

using namespace appkit;

namespace {

// Lower bound that viewDidLoad puts on the page height. The page made by loadView is 715 high and
// already exceeds it.
constexpr double kMinimumPageHeight = 560;

// The label's height at width (rounded up) plus 2.
double fittedHeight(TextField &label, double width) {
    // The wrapping width must be set before measuring, since the intrinsic height depends on how
    // many lines the text takes. The label keeps this width afterwards, so call this with the
    // width its frame will get.
    label.setPreferredMaxLayoutWidth(width);
    return std::ceil(label.intrinsicContentSize().height) + 2;
}

// A wrapping label of any number of lines that stretches with the page.
std::shared_ptr<TextField> wrappingLabel(double fontSize, std::optional<Color> color) {
    auto label = TextField::wrappingLabelWithString("");
    label->setFont(Font::systemFont(fontSize));
    // Without a colour the label keeps the one it was made with.
    if (color) label->setTextColor(*color);
    // Zero means no limit on lines; fittedHeight relies on this to measure the whole text.
    label->setMaximumNumberOfLines(0);
    label->setLineBreakMode(LineBreakMode::ByWordWrapping);
    label->setUsesSingleLineMode(false);
    label->setAutoresizingMask(Autoresizing::WidthSizable);
    return label;
}

std::shared_ptr<TextField> titleLabel(double fontSize) {
    auto label = TextField::labelWithString("");
    label->setFont(Font::systemFont(fontSize, FontWeight::Semibold));
    label->setAutoresizingMask(Autoresizing::WidthSizable);
    return label;
}

// Marks every web address in the part of text from offset on as a link to itself.
void addWebLinks(AttributedString &text, const std::string &part, size_t offset) {
    // Link positions are relative to part, so offset moves them into text: with offset 13, a link
    // found at 5 with length 20 marks the range from 18, length 20. The caller must pass the place
    // where part really begins in text.
    for (const auto &link : foundation::text::detectWebLinks(part)) {
        TextAttributes attributes;
        attributes.link = link.url;
        text.addAttributes(attributes, {offset + link.location, link.length});
    }
}

// An image of the application's own, from the catalogue or else its resources.
std::shared_ptr<Image> bundledImage(const std::string &name, double side) {
    // The side counts only when the image is loaded here for the first time; a name already in the
    // catalogue is returned as it is. Images loaded here are templates, so a caller that needs the
    // image's own colours has to turn that off.
    if (!ImageCatalog::shared().contains(name)) QMSLoadTemplateImages({name}, side, side, {});
    return Image::named(name);
}

}  // namespace

// The entries in display order, built on the first call. The vector is deliberately never deleted,
// so references to it stay valid until the process ends, even while other static objects are being
// destroyed. Texts are shown as written, without translation, and refreshOpenSourceNotices turns
// the web addresses inside them into links, so a new entry needs no separate address field.
const std::vector<OpenSourceNotice> &QMSOpenSourceNotices() {
    static const auto *notices = new std::vector<OpenSourceNotice>{
        {"Tallowgate 1",
         "The first series of Tallowgate kept SSH tunnels from the status menu: a connection list, local and "
         "remote port forwards and a SOCKS proxy, each started and watched by the application."},
        {"Tallowgate 2 for Linux",
         "This version, written in C++ for Linux desktops, adds tunnels on libssh2 and OpenSSH, the tgcli "
         "command-line tool, the transparent proxy and DNS extension, consoles and SFTP, backups, managed "
         "connections and the app lock. https://tallowgate.quillmoor.net"},
        {"libssh2 (Debian package libssh2-1)",
         "SSH-2 client library. Copyright the libssh2 project and its contributors. BSD 3-Clause License. "
         "https://libssh2.org"},
        {"OpenSSL (libssl3)",
         "Cryptography and TLS toolkit. Copyright the OpenSSL Project Authors. Apache License 2.0. "
         "https://www.openssl.org"},
        {"GLib and GIO (libglib2.0-0)",
         "Main loop, D-Bus, desktop application and URL handling. GNU Lesser General Public License 2.1 or later. "
         "https://gitlab.gnome.org/GNOME/glib"},
        {"libplist (libplist3)",
         "Property list reading and writing. GNU Lesser General Public License 2.1 or later. "
         "https://libimobiledevice.org"},
        {"JSON for Modern C++ (nlohmann-json3-dev)",
         "JSON parsing and writing. Copyright Niels Lohmann. MIT License. https://github.com/nlohmann/json"},
        {"ICU (libicu72)",
         "Unicode text handling, collation, dates and regular expressions. Copyright Unicode, Inc. and others. "
         "Unicode License v3. https://icu.unicode.org"},
        {"Cairo (libcairo2)",
         "2D drawing of every window and image. GNU Lesser General Public License 2.1 or Mozilla Public License 1.1. "
         "https://www.cairographics.org"},
        {"Pango (libpango-1.0-0, libpangocairo-1.0-0, libpangoft2-1.0-0)",
         "Text layout and rendering. GNU Lesser General Public License 2 or later. https://pango.gnome.org"},
        {"Fontconfig (libfontconfig1)",
         "Finding the pinned fonts the windows are drawn with. Copyright Keith Packard and others. Fontconfig License "
         "(MIT-style). https://www.freedesktop.org/wiki/Software/fontconfig/"},
        {"librsvg (librsvg2-2)",
         "SVG icons of the desktop's icon theme. GNU Lesser General Public License 2.1 or later. "
         "https://gitlab.gnome.org/GNOME/librsvg"},
        {"XCB and xkbcommon (libxcb1, libxcb-randr0, libxcb-res0, libxcb-shape0, libxcb-shm0, libxcb-xfixes0, libxcb-xinput0, "
         "libxcb-xkb1, libxkbcommon0, libxkbcommon-x11-0)",
         "The X11 protocol and keyboard handling of the display backend, and the QR scanner's screen captures. MIT License. "
         "https://xcb.freedesktop.org"},
        {"xcb-imdkit (libxcb-imdkit1)",
         "Input methods (XIM) in text fields. GNU Lesser General Public License 2.1. https://github.com/fcitx/xcb-imdkit"},
        {"libvterm (libvterm0)",
         "Terminal emulation of the consoles. MIT License. https://www.leonerd.org.uk/code/libvterm/"},
        {"libcurl (libcurl4)",
         "HTTP and WebDAV transfers. Copyright Daniel Stenberg and contributors. curl License (MIT-style). "
         "https://curl.se"},
        {"libsecret (libsecret-1-0)",
         "Passwords in the desktop's Secret Service. GNU Lesser General Public License 2.1 or later. "
         "https://gitlab.gnome.org/GNOME/libsecret"},
        {"libnftables (libnftables1)",
         "Loading the transparent proxy's nftables table. Copyright the netfilter project. GNU General Public "
         "License 2 or later. https://www.netfilter.org"},
        {"libqrencode (libqrencode4)",
         "QR code generation. GNU Lesser General Public License 2.1 or later. https://fukuchi.org/works/qrencode/"},
        {"ZXing-C++ (libzxing2)",
         "QR code reading from images. Apache License 2.0. https://github.com/zxing-cpp/zxing-cpp"},
        {"ZBar (libzbar0)",
         "A second, plain QR code reader that checks the share codes made here. GNU Lesser General Public License 2.1 "
         "or later. https://github.com/mchehab/zbar"},
        {"GTK 3 and WebKitGTK (libgtk-3-0, libwebkit2gtk-4.1-0, libjavascriptcoregtk-4.1-0)",
         "The toolkit and web engine of the automation and help pages, run in their own helper program. GNU "
         "Lesser General Public License 2 or later and BSD licenses. https://webkitgtk.org https://www.gtk.org"},
        {"Boost.Asio and Boost.Beast (libboost-dev)",
         "Networking and the WebSocket connection of the management-server client. Boost Software License 1.0. "
         "https://www.boost.org"},
        {"libxml2 (libxml2)",
         "Reading of the update feed. Copyright Daniel Veillard and contributors. MIT License. "
         "https://gitlab.gnome.org/GNOME/libxml2"},
        {"Avahi (libavahi-client3, libavahi-common3)",
         "Publishing local forwards over DNS-SD through the avahi-daemon. GNU Lesser General Public License 2.1 or "
         "later. https://avahi.org"},
        {"Linux-PAM (libpam0g)",
         "The account password check before a forced removal of the master password. BSD 3-Clause License or "
         "GNU General Public License. https://github.com/linux-pam/linux-pam"},
        {"zlib, liblzma and libtiff (zlib1g, liblzma5, libtiff6)",
         "Compression and image files. zlib License; liblzma is in the public domain; libtiff License. "
         "https://zlib.net"},
    };
    return *notices;
}

// The click monitor is registered with the application, not owned by this object, so it would stay
// installed after the controller is gone. This covers the case where the controller is destroyed
// without viewWillDisappear having run.
QMSInfoViewController::~QMSInfoViewController() { removeClickMonitor(); }

// Side of the enlarged code: the shorter page side less 40 on either edge, at most 420 and never
// below the small code's own side. A 920 by 715 page allows 635 and so gets 420; a page 400 high
// gets 320, unless kQRSide is larger.
double QMSInfoViewController::previewSide(Size pageSize) {
    return std::max(kQRSide, std::min(420.0, std::min(pageSize.width, pageSize.height) - 80));
}

void QMSInfoViewController::loadView() {
    // What a designed page would hold: the product name, the version and the copyright lines.
    auto page = std::make_shared<QMSInfoPageView>(Rect{0, 0, 920, 715});
    const double h = page->bounds().height();
    auto name = TextField::labelWithString("Tallowgate");
    name->setFont(Font::systemFont(20, FontWeight::Semibold));
    name->setFrame({100, h - 54, 360, 28});
    name->setAutoresizingMask(Autoresizing::MinYMargin);
    versionTextField = TextField::labelWithString("");
    versionTextField->setFont(Font::systemFont(12));
    versionTextField->setFrame({100, h - 78, 360, 18});
    versionTextField->setAutoresizingMask(Autoresizing::MinYMargin);
    copyrightTextField = wrappingLabel(11, Color::secondaryLabelColor());
    // As in AppKit, links inside a text field react to clicks only when the field is selectable
    // and allows text attributes; the website and privacy addresses need both settings.
    copyrightTextField->setSelectable(true);
    copyrightTextField->setAllowsEditingTextAttributes(true);
    page->addSubview(name);
    page->addSubview(versionTextField);
    page->addSubview(copyrightTextField);
    setView(page);
}

// Adds the remaining views to the page from loadView. The texts have to come last:
// refreshLocalizedContent ends in layoutInformationSections, which uses the QR view and both issue
// buttons without testing them for null.
void QMSInfoViewController::viewDidLoad() {
    auto page = view();
    // 1. At least 560 high; the width stays.
    if (page->frame().size.height < kMinimumPageHeight) page->setFrameSize({page->frame().size.width, kMinimumPageHeight});
    // The callbacks below are stored in views that the controller itself holds. Capturing it
    // weakly avoids an ownership cycle that would keep both alive for good.
    std::weak_ptr<QMSInfoViewController> weak = sharedAs<QMSInfoViewController>();
    if (auto pageView = std::dynamic_pointer_cast<QMSInfoPageView>(page)) {
        pageView->didLayout = [weak] {
            if (auto self = weak.lock()) self->viewDidLayout();
        };
    }

    // 2 and 3. The security notice and the acknowledgements.
    configureSecurityNotice();
    configureOpenSourceNotices();

    // 4. The website QR code.
    websiteQRCodeView = std::make_shared<QMSWebsiteQRHoverImageView>();
    websiteQRCodeView->hoverChanged = [weak](bool hovered) {
        if (auto self = weak.lock()) self->setWebsiteQRHovered(hovered);
    };
    // The image is copied before the template flag is cleared, so the shared named image stays
    // unchanged, and the code is drawn in its own colours instead of a tint. If the image can't be
    // found the view stays empty, and setWebsiteQRHovered then ignores hovering.
    if (auto qr = bundledImage("website_qr", kQRSide)) {
        auto copy = qr->copy();
        copy->setTemplate(false);
        websiteQRCodeView->setImage(copy);
    }
    websiteQRCodeView->setImageScaling(ImageScaling::ProportionallyUpOrDown);
    websiteQRCodeView->setToolTip(QMSWebsiteAddress);
    websiteQRCodeView->setAccessibilityLabel(QMSWebsiteAddress);
    websiteQRCodeView->setAutoresizingMask(Autoresizing::MinXMargin | Autoresizing::MinYMargin);
    page->addSubview(websiteQRCodeView);

    // 5. The issue buttons.
    auto open = [weak](Object *) {
        if (auto self = weak.lock()) self->openGitHubIssues();
    };
    githubIssuesButton = Button::withImage(bundledImage("github_mark", 40), Action("openGitHubIssues:", open));
    githubIssuesButton->setBordered(false);
    githubIssuesButton->setImageScaling(ImageScaling::ProportionallyUpOrDown);
    // The mark is drawn as a template, so its colour comes from this tint and follows the label
    // colour of the current appearance.
    githubIssuesButton->setContentTintColor(Color::labelColor());
    githubIssuesLabelButton = Button::withTitle("", Action("openGitHubIssues:", open));
    githubIssuesLabelButton->setBordered(false);
    githubIssuesLabelButton->setFont(Font::systemFont(11));
    page->addSubview(githubIssuesButton);
    page->addSubview(githubIssuesLabelButton);

    // 6. Every text in the interface language.
    refreshLocalizedContent();
}

// Both labels start empty and without a frame; refreshLocalizedContent gives them their texts and
// layoutInformationSections their places.
void QMSInfoViewController::configureSecurityNotice() {
    securityTitleLabel = titleLabel(12);
    securityDescriptionLabel = wrappingLabel(10.5, Color::secondaryLabelColor());
    view()->addSubview(securityTitleLabel);
    view()->addSubview(securityDescriptionLabel);
}

// Nests a read-only text view in a scroll view in a panel. The text view takes its width from the
// scroll view and grows only in height, so long notices wrap and the list scrolls vertically. The
// texts follow in refreshOpenSourceNotices.
void QMSInfoViewController::configureOpenSourceNotices() {
    openSourceTitleLabel = titleLabel(13);
    openSourceDescriptionLabel = wrappingLabel(11, Color::secondaryLabelColor());

    openSourceTextView = TextView::make();
    openSourceTextView->setEditable(false);
    openSourceTextView->setSelectable(true);
    openSourceTextView->setRichText(true);
    openSourceTextView->setDrawsBackground(false);
    openSourceTextView->setTextContainerInset({10, 8});
    openSourceTextView->setVerticallyResizable(true);
    openSourceTextView->setHorizontallyResizable(false);
    openSourceTextView->setWidthTracksTextView(true);
    openSourceTextView->setAutoresizingMask(Autoresizing::WidthSizable);

    openSourceScrollView = ScrollView::make();
    openSourceScrollView->setHasVerticalScroller(true);
    openSourceScrollView->setHasHorizontalScroller(false);
    openSourceScrollView->setAutohidesScrollers(true);
    openSourceScrollView->setScrollerStyle(ScrollerStyle::Overlay);
    openSourceScrollView->setBorderType(BorderType::NoBorder);
    openSourceScrollView->setDrawsBackground(false);
    // The scroller class is looked up by name at run time; when none is registered under it, the
    // scroll view keeps its standard scroller.
    if (auto thin = scrollerClassNamed(QMSThinScrollerClassName)) openSourceScrollView->setVerticalScroller(thin());
    openSourceScrollView->setDocumentView(openSourceTextView);

    // This size is provisional, as layoutInformationSections sets the real frame. The scroll view
    // starts 1 inside the panel on each side, 398 by 198 here, and its resizing mask keeps that
    // rim when the panel changes size.
    openSourcePanel = std::make_shared<QMSInfoPanelView>(Rect{0, 0, 400, 200});
    openSourceScrollView->setFrame(openSourcePanel->bounds().insetBy(1, 1));
    openSourceScrollView->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
    openSourcePanel->addSubview(openSourceScrollView);

    auto page = view();
    page->addSubview(openSourceTitleLabel);
    page->addSubview(openSourceDescriptionLabel);
    page->addSubview(openSourcePanel);
}

// Sets the texts again in the current interface language; it can be called repeatedly and does
// nothing before the view is loaded, when the labels don't exist yet. The layout at the end is
// required, because a translation can change the number of lines and the width of the button
// caption.
void QMSInfoViewController::refreshLocalizedContent() {
    if (!isViewLoaded()) return;
    const std::string report = QMSLocalizedString("Report an issue on GitHub");
    if (githubIssuesButton) {
        githubIssuesButton->setToolTip(report);
        githubIssuesButton->setAccessibilityLabel(report);
    }
    if (githubIssuesLabelButton) {
        TextAttributes caption;
        caption.font = Font::systemFont(11);
        caption.foregroundColor = Color::secondaryLabelColor();
        // An attributed title is used so that the caption gets the secondary colour along with its
        // font.
        githubIssuesLabelButton->setAttributedTitle(AttributedString(QMSLocalizedString("Report an issue"), caption));
        githubIssuesLabelButton->setToolTip(report);
    }

    std::string version = foundation::Bundle::main().shortVersion();
    // Shown when the bundle carries no version of its own.
    if (version.empty()) version = "2.0.0";
    versionTextField->setStringValue(foundation::QMSFormat(QMSLocalizedString("Version %@"), version));
    versionTextField->setTextColor(Color::secondaryLabelColor());

    const std::string copyright =
        foundation::QMSFormat("\xC2\xA9 2026 Tallowgate\n%@ %@\n%@ %@", QMSLocalizedString("Website:"), QMSWebsiteAddress,
                              QMSLocalizedString("Privacy Policy:"), QMSPrivacyPolicyAddress);
    TextAttributes plain;
    plain.font = Font::systemFont(11);
    plain.foregroundColor = Color::secondaryLabelColor();
    AttributedString copyrightText(copyright, plain);
    addWebLinks(copyrightText, copyright, 0);
    copyrightTextField->setAttributedStringValue(copyrightText);

    securityTitleLabel->setStringValue(QMSLocalizedString("Legal Notice"));
    // The notice itself stays in English, the language its terms are given in.
    securityDescriptionLabel->setStringValue(
        "This software is provided \"as is\", without warranties of any kind except where the law requires them. "
        "Its authors and distributors are not liable for any indirect, incidental or consequential damages arising "
        "from its use. By using it you agree to its end-user licence agreement and to the terms of the channel you "
        "obtained it from.");
    openSourceTitleLabel->setStringValue(QMSLocalizedString("Acknowledgements & Open Source"));
    openSourceDescriptionLabel->setStringValue(
        QMSLocalizedString("The list below covers this project's history and the open-source software it is built on; all "
                           "rights stay with their respective owners."));

    refreshOpenSourceNotices();
    layoutInformationSections();
}

// Joins the notices into one attributed string, each as a semibold name, a line break and a grey
// body. The height is fitted to the current width here and again by layoutInformationSections once
// the final width is known.
void QMSInfoViewController::refreshOpenSourceNotices() {
    if (!openSourceTextView) return;
    TextAttributes nameAttributes;
    nameAttributes.font = Font::systemFont(12, FontWeight::Semibold);
    nameAttributes.foregroundColor = Color::labelColor();
    TextAttributes bodyAttributes;
    bodyAttributes.font = Font::systemFont(11);
    bodyAttributes.foregroundColor = Color::secondaryLabelColor();
    ParagraphStyle paragraph;
    paragraph.lineSpacing = 2;
    paragraph.paragraphSpacing = 10;
    bodyAttributes.paragraphStyle = paragraph;

    AttributedString text;
    const auto &notices = QMSOpenSourceNotices();
    for (size_t i = 0; i < notices.size(); ++i) {
        text.append(notices[i].name, nameAttributes);
        // Taken after the name and before the body is appended; the extra 1 skips the line break
        // put in front of the notice. If the text is 12 long after the name, the break sits at 12
        // and the notice begins at 13, which is the offset addWebLinks needs.
        const size_t noticeStart = text.length() + 1;
        // The two trailing breaks leave an empty line before the next name; the last notice has
        // none, so the list doesn't end in blank space.
        text.append("\n" + notices[i].notice + (i + 1 < notices.size() ? "\n\n" : ""), bodyAttributes);
        addWebLinks(text, notices[i].notice, noticeStart);
    }
    openSourceTextView->setAttributedString(text);
    fitOpenSourceTextViewHeight();
}

// Makes the text view as tall as its text, but at least as tall as the visible area. The 16 is the
// vertical inset of 8 at top and bottom: text 1200.3 high gives 1217, which scrolls in an area 300
// high, while a text of 100 gives 300. The width must be set beforehand, since it decides the
// wrapping.
void QMSInfoViewController::fitOpenSourceTextViewHeight() {
    const double used = std::ceil(openSourceTextView->usedRect().height() + 16);
    const double visible = openSourceScrollView ? openSourceScrollView->contentSize().height : 0;
    openSourceTextView->setFrameSize({openSourceTextView->frame().size.width, std::max(used, visible)});
}

// Places everything from the current page size, so it is run again when the page or a text
// changes. It works downwards, each frame starting from the lower edge of the one before; changing
// the order would use outdated positions.
void QMSInfoViewController::layoutInformationSections() {
    if (!securityTitleLabel || !openSourceScrollView) return;
    const Size size = view()->bounds().size;
    const double W = size.width, H = size.height;

    // Fixed to the top right corner: on a 920 by 715 page the code starts at 768, 575, and the
    // issue image at 698, 70 to its left.
    const Rect qr{W - 152, H - 140, kQRSide, kQRSide};
    websiteQRCodeView->setFrame(qr);
    const Rect image{qr.minX() - 70, qr.midY() - 8, 40, 40};
    githubIssuesButton->setFrame(image);
    // Under the image, 112 wide and centred on it. A longer title grows to the left only and stops
    // short of the QR code on its right: the centred 112 reaches into the code's frame, harmless
    // for a title narrow enough to stay clear of it when centred.
    const double title = std::ceil(githubIssuesLabelButton->intrinsicContentSize().width);
    const double centredRight = image.midX() + 56, clearRight = std::min(centredRight, qr.minX() - 4);
    // At a page width of 920 the image's middle is 718, centredRight is 774 and clearRight 764, so
    // titles up to 92 wide stay centred: half of 92 right of 718 ends exactly at 764. A title of
    // 150 ends its frame at 764 and starts at 614. The limit of 92 holds at any page width, since
    // both edges move with it.
    const double labelRight = title <= 112 - 2 * (centredRight - clearRight) ? centredRight : clearRight;
    const double labelWidth = std::max(112.0, title);
    githubIssuesLabelButton->setFrame({labelRight - labelWidth, image.minY() - 27, labelWidth, 22});

    const double c = std::max(image.minX() - 112, 320.0);
    const double hc = std::max(fittedHeight(*copyrightTextField, c), 18.0);
    copyrightTextField->setFrame({100, H - 87 - hc, c, hc});

    // Leaves 100 free on the left and 20 on the right, so 800 on a 920 page, with 320 as the least
    // width.
    const double w = std::max(W - 120, 320.0);
    const Rect legalTitle{100, copyrightTextField->frame().minY() - 30, w, 18};
    securityTitleLabel->setFrame(legalTitle);
    const double hl = std::max(fittedHeight(*securityDescriptionLabel, w), 28.0);
    securityDescriptionLabel->setFrame({100, legalTitle.minY() - 4 - hl, w, hl});

    const Rect ackTitle{100, securityDescriptionLabel->frame().minY() - 32, w, 18};
    openSourceTitleLabel->setFrame(ackTitle);
    const double hd = std::max(fittedHeight(*openSourceDescriptionLabel, w), 28.0);
    openSourceDescriptionLabel->setFrame({100, ackTitle.minY() - 4 - hd, w, hd});
    // The panel takes what remains between 24 above the page's bottom edge and 30 below the
    // description. On a page too short for that the height becomes 0 instead of negative.
    openSourcePanel->setFrame({100, 24, w, std::max(openSourceDescriptionLabel->frame().minY() - 30, 0.0)});

    // Read after the panel has its frame, because the scroll view inside is resized with it. The
    // container gets the new width and an unlimited height so that the text is laid out in full,
    // and only then can its height be fitted.
    const double contentWidth = openSourceScrollView->contentSize().width;
    openSourceTextView->setFrameSize({contentWidth, openSourceTextView->frame().size.height});
    openSourceTextView->setContainerSize({contentWidth, TextView::kUnlimitedContainerSize});
    fitOpenSourceTextViewHeight();
}

// ---- Showing and leaving

void QMSInfoViewController::viewDidAppear() {
    auto window = view()->window();
    resignKeyObserver_ = {};
    if (!window) return;
    std::weak_ptr<QMSInfoViewController> weak = sharedAs<QMSInfoViewController>();
    resignKeyObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        kWindowDidResignKeyNotification, window.get(), [weak](const foundation::Notification &) {
            if (auto self = weak.lock()) self->websiteQRWindowResigned();
        });
}

// Removes the preview at once, without the fade, so that neither it nor its click monitor outlasts
// the visible page.
void QMSInfoViewController::viewWillDisappear() {
    dismissWebsiteQRPreview();
    resignKeyObserver_ = {};
}

void QMSInfoViewController::openGitHubIssues() {
    // An address that can't be parsed opens nothing.
    if (auto url = foundation::URL::parse(QMSIssueReportAddress)) sys::Workspace::openURL(*url);
}

// ---- The website QR preview

void QMSInfoViewController::websiteQRWindowResigned() { setWebsiteQRHovered(false); }

// Shows the preview at once but hides it only after kPreviewHideDelay. Each change takes a new
// revision, and a delayed hide runs only if its own is still current. For example, leaving takes 6
// and schedules a hide; coming back within the delay takes 7, so the hide finds 7 instead of 6 and
// does nothing. Leaving with no preview open needs no work.
void QMSInfoViewController::setWebsiteQRHovered(bool hovered) {
    if (!websiteQRCodeView || !websiteQRCodeView->image()) return;
    if (!hovered) {
        if (!websiteQRPreview) return;
        const std::uint64_t revision = ++websiteQRPreviewRevision;
        std::weak_ptr<QMSInfoViewController> weak = sharedAs<QMSInfoViewController>();
        foundation::DispatchQueue::main().asyncAfter(kPreviewHideDelay, [weak, revision] {
            auto self = weak.lock();
            if (self && self->websiteQRPreview && self->websiteQRPreviewRevision == revision) self->animateWebsiteQRHovered(false, revision);
        });
        return;
    }
    const std::uint64_t revision = ++websiteQRPreviewRevision;
    // A preview that is still open, perhaps fading out, is reused, and the animation below brings
    // it back to full size. A new one starts transparent with its image exactly over the small
    // code, so it seems to grow out of it.
    if (!websiteQRPreview) {
        auto page = view();
        websiteQRPreview = std::make_shared<QMSWebsiteQRPreviewView>(page->bounds());
        websiteQRPreview->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::HeightSizable);
        websiteQRPreview->setWantsLayer(true);
        websiteQRPreview->setAlphaValue(0);
        websiteQRPreviewImage = ImageView::withImage(websiteQRCodeView->image());
        websiteQRPreviewImage->setImageScaling(ImageScaling::ProportionallyUpOrDown);
        websiteQRPreviewImage->setFrame(websiteQRCodeView->frame());
        websiteQRPreview->addSubview(websiteQRPreviewImage);
        page->addSubview(websiteQRPreview, WindowOrderingMode::Above, nullptr);

        // Any click in the window closes the preview at once; the click still reaches its target.
        std::weak_ptr<QMSInfoViewController> weak = sharedAs<QMSInfoViewController>();
        websiteQRClickMonitor = Application::shared().addLocalMonitorForEvents(
            eventMaskFor(EventType::LeftMouseDown) | eventMaskFor(EventType::RightMouseDown),
            [weak](const Event &event) -> std::optional<Event> {
                auto self = weak.lock();
                // The monitor sees clicks in all the application's windows, so only those in the
                // page's own window count.
                if (self && self->websiteQRPreview) {
                    auto window = self->view()->window();
                    if (window && event.window.lock() == window) self->dismissWebsiteQRPreview();
                }
                // Returning the event passes it on; returning nothing would swallow the click.
                return event;
            });
    }
    animateWebsiteQRHovered(true, revision);
}

// Moves the image between the small code's frame and the middle of the page while the veil fades
// with it. On a 920 by 715 page the enlarged image is 420 wide and starts at 250, 147.5. With
// reduced motion the duration is 0 and the change is immediate.
void QMSInfoViewController::animateWebsiteQRHovered(bool hovered, std::uint64_t revision) {
    if (!websiteQRPreview || !websiteQRPreviewImage) return;
    const Size page = view()->bounds().size;
    const double side = previewSide(page);
    const Rect target = hovered ? Rect{(page.width - side) / 2, (page.height - side) / 2, side, side} : websiteQRCodeView->frame();
    const double duration = Accessibility::shouldReduceMotion() ? 0 : hovered ? kShowDuration : kHideDuration;
    // Local references keep both views alive during the animation call, even if a dismissal clears
    // the members meanwhile.
    auto image = websiteQRPreviewImage;
    auto veil = websiteQRPreview;
    std::weak_ptr<QMSInfoViewController> weak = sharedAs<QMSInfoViewController>();
    AnimationContext::runAnimationGroup(
        [&](AnimationContext &context) {
            context.setDuration(duration);
            context.setAllowsImplicitAnimation(true);
            image->setFrame(target);
            veil->setAlphaValue(hovered ? 1.0 : 0.0);
        },
        [weak, hovered, revision] {
            auto self = weak.lock();
            // Only a completed hide removes the preview. If the pointer came back during the fade,
            // the revision has moved on and the preview, now growing again, has to stay.
            if (self && !hovered && self->websiteQRPreviewRevision == revision) self->dismissWebsiteQRPreview();
        });
}

// Ends the preview without animation and can be called when none is open. Raising the revision
// makes a waiting hide and the completion of a running one outdated, so they can't touch a preview
// opened later.
void QMSInfoViewController::dismissWebsiteQRPreview() {
    ++websiteQRPreviewRevision;
    removeClickMonitor();
    if (websiteQRPreview) websiteQRPreview->removeFromSuperview();
    websiteQRPreview.reset();
    websiteQRPreviewImage.reset();
}

// Clearing the stored monitor makes a second call harmless, which matters because both dismissal
// and the destructor come here.
void QMSInfoViewController::removeClickMonitor() {
    if (websiteQRClickMonitor) Application::shared().removeMonitor(*websiteQRClickMonitor);
    websiteQRClickMonitor.reset();
}
