// The forwarding help pages of the detail area (the information buttons of the forwarding section
// headers) and the pane's language-change observer. One web view renders the page illustration;
// it is kept while the pane lives and reloaded after its content process died.

#include "connections/QMSConnectionViewController.h"

#include <algorithm>

#include "model/QMSConnectionContainer.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileWriting.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Text.h"

using namespace appkit;

namespace {

// Automatic reloads after content-process crashes, at most one per this many seconds.
constexpr double kHelpRecoveryInterval = 60;

// The fields hold lookup keys, not finished text: showForwardingHelpForType passes them through
// QMSLocalizedString when it builds the labels, so a page that is built again after a language
// change shows the new language.
struct HelpTexts {
    const char *useCase, *description, *path, *note;
};

// A type other than local or remote gets the SOCKS texts, and forwardingHelpResourcePath falls
// back the same way, so the texts and the illustration stay matched. A further forwarding type
// needs a branch in both places.
HelpTexts helpTextsForType(long type) {
    switch (type) {
    case ConnectionTypeLocalForward:
        return {QMS_LOCALIZABLE("Use case: reach an internal database"),
                QMS_LOCALIZABLE("Connect a database client on this computer to 127.0.0.1:15432. Tallowgate forwards it through SSH, and the SSH "
                                "server opens the connection to 10.20.0.15:5432."),
                QMS_LOCALIZABLE("Traffic path: This computer → 127.0.0.1:15432 → encrypted SSH tunnel → SSH server 203.0.113.10:22 → database "
                                "10.20.0.15:5432"),
                QMS_LOCALIZABLE("Example addresses only: 203.0.113.10 is reserved for documentation; 10.20.0.15 represents a database "
                                "reachable from the SSH server.")};
    case ConnectionTypeRemoteForward:
        return {QMS_LOCALIZABLE("Use case: expose a local service to remote clients"),
                QMS_LOCALIZABLE("A client that can reach the SSH server connects to 203.0.113.10:80. Tallowgate carries the connection "
                                "through SSH to a service on this computer at 127.0.0.1:8080."),
                QMS_LOCALIZABLE("Traffic path: remote client → SSH server 203.0.113.10:80 → encrypted SSH tunnel → this computer → "
                                "127.0.0.1:8080"),
                QMS_LOCALIZABLE("Example addresses only: 203.0.113.10 is reserved for documentation. Remote reachability depends on the "
                                "bind address and SSH server policy.")};
    default:
        return {QMS_LOCALIZABLE("Use case: route selected app traffic through SSH"),
                QMS_LOCALIZABLE("Configure an app to use the SOCKS proxy at 127.0.0.1:1080. Tallowgate sends each request through SSH, and "
                                "the SSH server connects to the requested destination."),
                QMS_LOCALIZABLE("Traffic path: this computer → 127.0.0.1:1080 → encrypted SSH tunnel → SSH server 203.0.113.10:22 → requested "
                                "destination"),
                QMS_LOCALIZABLE("Example addresses only: 203.0.113.10, 198.51.100.25, and 192.0.2.40 are reserved for documentation; "
                                "SOCKS destinations vary by request.")};
    }
}

// Works from left to right and resumes the search behind the inserted text, so a replacement that
// contains the search text is not expanded again: in "a&b" the "&" at index 1 becomes "&amp;" and
// the search goes on at index 6. The search text must not be empty, because an empty one matches
// at every position and the loop would not end.
std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
}

std::string directoryURLOf(const std::string &fileURL) { return fileURL.substr(0, fileURL.rfind('/') + 1); }

// showForwardingHelpForType puts this prefix before the resource path, and
// loadForwardingHelpWebView strips it again to read the file.
constexpr const char *kFileScheme = "file://";

// The help page's web view reports to the pane (held weakly).
class HelpNavigationDelegate final : public NavigationDelegate {
public:
    // The pane owns this delegate through forwardingHelpNavigationDelegate, so a strong pointer
    // back would form a cycle and keep both alive.
    explicit HelpNavigationDelegate(std::weak_ptr<QMSConnectionViewController> pane) : pane_(std::move(pane)) {}
    // Locking keeps the pane alive for the length of the call; an event that arrives after the
    // pane is gone is dropped. The other callbacks work the same way.
    void didFinishNavigation(WebView &webView, const NavigationRef &navigation) override {
        if (auto pane = pane_.lock()) pane->forwardingHelpDidFinishNavigation(webView, navigation);
    }
    void didFailNavigation(WebView &webView, const NavigationRef &navigation, const foundation::Error &) override {
        if (auto pane = pane_.lock()) pane->forwardingHelpDidFailNavigation(webView, navigation);
    }
    // A load can fail before its content starts to arrive (here) or afterwards (above). The pane
    // treats both alike, since in either case the hidden web view has to be shown again.
    void didFailProvisionalNavigation(WebView &webView, const NavigationRef &navigation, const foundation::Error &) override {
        if (auto pane = pane_.lock()) pane->forwardingHelpDidFailNavigation(webView, navigation);
    }
    // No navigation comes with this event, so the pane can match it by the web view alone.
    void webContentProcessDidTerminate(WebView &webView) override {
        if (auto pane = pane_.lock()) pane->forwardingHelpContentProcessDidTerminate(webView);
    }

private:
    std::weak_ptr<QMSConnectionViewController> pane_;
};

}  // namespace

// The ampersand has to be replaced first: done last, it would also hit the entities just written
// and turn "<" into "&amp;lt;". Quotation marks stay as they are, so the result suits text content
// but not attribute values.
std::string QMSHTMLEscapedText(const std::string &text) {
    return replaceAll(replaceAll(replaceAll(text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
}

namespace {

// The texts of the help illustrations: the key the page's script takes, the placeholder the page
// carries until then, and the text.
struct HelpIllustrationText {
    const char *key;
    const char *placeholder;
    const char *text;
};
// The table feeds both ways a caption reaches the page: loadForwardingHelpWebView fills in the
// placeholders before the load, and QMSForwardingZoneLabelsScript sends the same texts under their
// keys to a loaded page. A new caption needs one row here, and the pages must know its placeholder
// and key.
constexpr HelpIllustrationText kHelpIllustrationTexts[] = {
    {"local", "__LOCAL_LABEL__", QMS_LOCALIZABLE("Local")},
    {"remote", "__REMOTE_LABEL__", QMS_LOCALIZABLE("Remote")},
    {"thisComputer", "__THIS_COMPUTER__", QMS_LOCALIZABLE("This computer")},
    {"sshServer", "__SSH_SERVER__", QMS_LOCALIZABLE("SSH server")},
    {"destination", "__DESTINATION__", QMS_LOCALIZABLE("Destination")},
    {"anyDestination", "__ANY_DESTINATION__", QMS_LOCALIZABLE("any destination")},
};

}  // namespace

// Builds one script call whose argument is an object from key to caption, in the language set at
// the time of the call. The JSON step does the quoting, so a translation with a quotation mark or
// backslash cannot break the script; HTML escaping is not applied on this path.
std::string QMSForwardingZoneLabelsScript() {
    foundation::Dictionary labels;
    for (const auto &each : kHelpIllustrationTexts) labels.set(each.key, QMSLocalizedString(each.text));
    return "window.setForwardingZoneLabels(" + foundation::toJSON(foundation::Value(labels)) + ");";
}

// An empty result makes showForwardingHelpForType return before it touches the detail area.
std::string QMSConnectionViewController::forwardingHelpResourcePath(long type) const {
    const char *name = type == ConnectionTypeLocalForward ? "local-forward" : type == ConnectionTypeRemoteForward ? "remote-forward" : "socks-forward";
    return foundation::Bundle::main().pathForResource(name, "html", "help");
}

// Takes the type from the sender's tag and, if that is out of range, from its accessibility label
// read as a legacy type name. A sender that is no view, or that yields no type either way, changes
// nothing.
void QMSConnectionViewController::showForwardingHelp(Object *sender) {
    // Showing the page clears the detail container, so a request made while an editor is active
    // there is dropped first.
    if (isDetailEditorActive()) return;
    auto *view = dynamic_cast<View *>(sender);
    long type = view ? view->tag() : 0;
    // The range test relies on the enum order: the forwarding types must stay contiguous, from
    // ConnectionTypeLocalForward up to ConnectionTypeSOCKSProxy.
    if (type < ConnectionTypeLocalForward || type > ConnectionTypeSOCKSProxy) {
        type = view ? QMSConnectionContainerChildTypeFromLegacyName(view->accessibilityLabel()) : 0;
        if (type < ConnectionTypeLocalForward || type > ConnectionTypeSOCKSProxy) return;
    }
    // A second click for the open page does nothing. Code that wants the open page rebuilt has to
    // call showForwardingHelpForType directly, since this test would stop it.
    if (forwardingHelpVisible && forwardingHelpType == type) return;
    showForwardingHelpForType(type);
}

// Builds the labels and constraints anew at every call but keeps the web view. The order matters:
// the path is checked before anything is cleared, views join the container before their
// constraints are activated, and the load starts last, when state and layout are in place.
void QMSConnectionViewController::showForwardingHelpForType(long type) {
    // 1.
    const std::string path = forwardingHelpResourcePath(type);
    if (path.empty()) return;
    const std::string url = kFileScheme + path;
    // 2.
    clearDetailContainer();
    // Both members must be set before the load below, because isCurrentForwardingHelpNavigation
    // turns away results while the flag is false.
    forwardingHelpVisible = true;
    forwardingHelpType = type;
    addDetailSeparator();
    // 3.
    auto back = Button::withTitle(QMSLocalizedString("Back"));
    back->setBezelStyle(BezelStyle::TexturedRounded);
    back->setIdentifier("forwardingHelpBack");
    back->setTarget(sharedAs<Responder>());
    back->setAction(act("closeForwardingHelp:", &QMSConnectionViewController::closeForwardingHelp));
    const std::string titleText = QMSConnection::nameforType(static_cast<ConnectionType>(type));
    auto title = TextField::labelWithString(titleText);
    title->setIdentifier("forwardingHelpTitle");
    title->setFont(Font::systemFont(12, FontWeight::Semibold));
    title->setTextColor(Color::labelColor());
    // 4, 5.
    const bool needsLoad = !forwardingHelpWebView || forwardingHelpNeedsReload || forwardingHelpResourceURL != url;
    // Created at first use and reused by later pages. needsLoad was worked out above, while the
    // pointer could still be null, so a new view is loaded as well.
    if (!forwardingHelpWebView) {
        forwardingHelpWebView = WebView::make();
        forwardingHelpWebView->setUnderPageBackgroundColor(Color::windowBackgroundColor());
        forwardingHelpNavigationDelegate = std::make_shared<HelpNavigationDelegate>(sharedAs<QMSConnectionViewController>());
        forwardingHelpWebView->setNavigationDelegate(forwardingHelpNavigationDelegate);
        forwardingHelpWebView->setIdentifier("forwardingHelpWebView");
    }
    const std::shared_ptr<WebView> webView = forwardingHelpWebView;
    webView->setAccessibilityLabel(titleText);
    // Keeps the previous page, or one still loading, out of sight. The view is shown again when
    // the load has finished and its captions are applied, or when the load fails.
    if (needsLoad) webView->setHidden(true);
    // 6.
    for (auto &view : std::initializer_list<std::shared_ptr<View>>{back, title}) {
        view->setTranslatesAutoresizingMaskIntoConstraints(false);
        detailContainer->addSubview(view);
    }
    webView->setTranslatesAutoresizingMaskIntoConstraints(false);
    // The kept web view may still sit in the container from the previous page, so it is added only
    // when it has another parent or none.
    if (webView->superview().get() != detailContainer.get()) detailContainer->addSubview(webView);
    // 7. The language may have changed since the page was loaded.
    if (!needsLoad) {
        // The right page is already loaded, so no navigation will report back and the view has to
        // be shown here.
        webView->setHidden(false);
        webView->evaluateJavaScript(QMSForwardingZoneLabelsScript());
    }
    // 8.
    const HelpTexts texts = helpTextsForType(type);
    auto useCase = TextField::labelWithString(QMSLocalizedString(texts.useCase));
    useCase->setFont(Font::systemFont(13, FontWeight::Semibold));
    useCase->setTextColor(Color::labelColor());
    auto description = TextField::wrappingLabelWithString(QMSLocalizedString(texts.description));
    description->setFont(Font::systemFont(12));
    description->setTextColor(Color::secondaryLabelColor());
    auto trafficPath = TextField::wrappingLabelWithString(QMSLocalizedString(texts.path));
    trafficPath->setFont(Font::systemFont(11));
    trafficPath->setTextColor(Color::labelColor());
    auto note = TextField::wrappingLabelWithString(QMSLocalizedString(texts.note));
    note->setFont(Font::systemFont(11));
    note->setTextColor(Color::tertiaryLabelColor());
    useCase->setIdentifier("forwardingHelpUseCase");
    description->setIdentifier("forwardingHelpDescription");
    trafficPath->setIdentifier("forwardingHelpPath");
    note->setIdentifier("forwardingHelpNote");
    // The texts give way to the window and wrap at the width the page has now: a long text on
    // one line would otherwise hold the window wider than the screen.
    title->setContentCompressionResistancePriority(LayoutPriority::DefaultLow, LayoutOrientation::Horizontal);
    // Leaves a margin of 24 points on both sides: a container 600 wide gives 552. Below 48, for
    // instance before the first layout, the difference would be negative and becomes 0.
    const double wrapWidth = std::max(0.0, detailContainer->bounds().width() - 2 * 24);
    for (auto &label : {useCase, description, trafficPath, note}) {
        label->setContentCompressionResistancePriority(LayoutPriority::DefaultLow, LayoutOrientation::Horizontal);
        // The use case is a single-line label, so it gets no wrapping width.
        if (label != useCase) label->setPreferredMaxLayoutWidth(wrapWidth);
        label->setTranslatesAutoresizingMaskIntoConstraints(false);
        detailContainer->addSubview(label);
    }
    auto &c = *detailContainer;
    // Kept apart from the other constraints because the web view outlives the page; the assignment
    // replaces the set of the page shown before. The height is a third of the width: in a
    // container 640 wide the view is 600 wide and 200 high.
    forwardingHelpWebViewConstraints = {
        webView->leadingAnchor().constraintEqualTo(c.leadingAnchor(), 20),
        webView->trailingAnchor().constraintEqualTo(c.trailingAnchor(), -20),
        webView->topAnchor().constraintEqualTo(back->bottomAnchor(), 16),
        webView->heightAnchor().constraintEqualTo(webView->widthAnchor(), 1.0 / 3.0, 0),
    };
    // Forms one column from the button down to the note, each top edge hanging on the item above.
    // The note's bottom edge is only limited, so spare height stays empty below it instead of
    // stretching the texts.
    std::vector<std::shared_ptr<LayoutConstraint>> layout = {
        back->leadingAnchor().constraintEqualTo(c.leadingAnchor(), 24),
        back->topAnchor().constraintEqualTo(c.topAnchor(), 18),
        title->leadingAnchor().constraintEqualTo(back->trailingAnchor(), 12),
        title->centerYAnchor().constraintEqualTo(back->centerYAnchor()),
        title->trailingAnchor().constraintLessThanOrEqualTo(c.trailingAnchor(), -24),
        useCase->leadingAnchor().constraintEqualTo(c.leadingAnchor(), 24),
        useCase->trailingAnchor().constraintLessThanOrEqualTo(c.trailingAnchor(), -24),
        useCase->topAnchor().constraintEqualTo(webView->bottomAnchor(), 16),
        description->leadingAnchor().constraintEqualTo(useCase->leadingAnchor()),
        description->trailingAnchor().constraintEqualTo(c.trailingAnchor(), -24),
        description->topAnchor().constraintEqualTo(useCase->bottomAnchor(), 6),
        trafficPath->leadingAnchor().constraintEqualTo(description->leadingAnchor()),
        trafficPath->trailingAnchor().constraintEqualTo(description->trailingAnchor()),
        trafficPath->topAnchor().constraintEqualTo(description->bottomAnchor(), 10),
        note->leadingAnchor().constraintEqualTo(description->leadingAnchor()),
        note->trailingAnchor().constraintEqualTo(description->trailingAnchor()),
        note->topAnchor().constraintEqualTo(trafficPath->bottomAnchor(), 8),
        note->bottomAnchor().constraintLessThanOrEqualTo(c.bottomAnchor(), -20),
    };
    layout.insert(layout.end(), forwardingHelpWebViewConstraints.begin(), forwardingHelpWebViewConstraints.end());
    LayoutConstraint::activate(layout);
    // 9.
    if (needsLoad) loadForwardingHelpWebView(*webView, url);
}

// Fills the captions into the page before loading it, so it does not first appear with raw
// placeholders. A file that cannot be read or is not valid UTF-8 is handed to the web view by URL
// instead, and its captions then depend on the script run after the load.
void QMSConnectionViewController::loadForwardingHelpWebView(WebView &webView, const std::string &resourceURL) {
    // showForwardingHelpForType compares against this value to decide on a load, and crash
    // recovery loads it again. In the recovery case the argument refers to this very member;
    // assigning a string to itself leaves it intact.
    forwardingHelpResourceURL = resourceURL;
    forwardingHelpNeedsReload = false;
    const std::string path = resourceURL.rfind(kFileScheme, 0) == 0 ? resourceURL.substr(std::string(kFileScheme).size()) : resourceURL;
    const auto contents = foundation::readFile(path);
    if (contents && foundation::text::isValidUTF8(*contents)) {
        const std::string &html = *contents;
        // The placeholders stand in text content only, so escaping "&", "<" and ">" suffices.
        std::string page = html;
        for (const auto &each : kHelpIllustrationTexts)
            page = replaceAll(page, each.placeholder, QMSHTMLEscapedText(QMSLocalizedString(each.text)));
        // The returned navigation identifies the latest load; callbacks of earlier loads are told
        // apart by it. The page's directory serves as base URL, so relative references still
        // resolve although the page comes from a string.
        forwardingHelpNavigation = webView.loadHTMLString(page, directoryURLOf(resourceURL));
    } else {
        forwardingHelpNavigation = webView.loadFileURL(resourceURL, directoryURLOf(resourceURL));
    }
}

// Accepts a result only for the open page, the kept web view and the latest load. If a second page
// is opened while the first still loads, the first one's late result carries an older navigation
// and must not reveal the view. The null test matters after a crash, when the stored navigation is
// reset and would equal another null one.
bool QMSConnectionViewController::isCurrentForwardingHelpNavigation(WebView &webView, const NavigationRef &navigation) const {
    return forwardingHelpVisible && forwardingHelpWebView.get() == &webView && navigation && navigation == forwardingHelpNavigation;
}

// Runs the caption script and shows the view in its completion, so the page appears with its
// captions already set.
void QMSConnectionViewController::forwardingHelpDidFinishNavigation(WebView &webView, const NavigationRef &navigation) {
    if (!isCurrentForwardingHelpNavigation(webView, navigation)) return;
    // The script's result arrives later, when the pane or the web view may be gone; weak pointers
    // keep the pending call from extending their lives.
    std::weak_ptr<QMSConnectionViewController> weakSelf = sharedAs<QMSConnectionViewController>();
    std::weak_ptr<WebView> weakView = webView.sharedAs<WebView>();
    // The check is repeated in the completion because another page may have started loading, or
    // the page been closed, while the script ran. Result and error are ignored, so a failing
    // script does not leave the view hidden.
    webView.evaluateJavaScript(QMSForwardingZoneLabelsScript(), [weakSelf, weakView, navigation](const foundation::Value &, const std::optional<foundation::Error> &) {
        auto self = weakSelf.lock();
        auto view = weakView.lock();
        if (self && view && self->isCurrentForwardingHelpNavigation(*view, navigation)) view->setHidden(false);
    });
}

// Undoes the hiding done before the load, as no finish will follow. A failure reported for a
// replaced load is ignored and the view stays hidden for the newer one.
void QMSConnectionViewController::forwardingHelpDidFailNavigation(WebView &webView, const NavigationRef &navigation) {
    if (isCurrentForwardingHelpNavigation(webView, navigation)) webView.setHidden(false);
}

// Reloads at once if the page is open and the last recovery is long enough ago. Otherwise the
// reload flag stays set, and the next showForwardingHelpForType does the load.
void QMSConnectionViewController::forwardingHelpContentProcessDidTerminate(WebView &webView) {
    if (forwardingHelpWebView.get() != &webView) return;
    // Forgets the load that died with the process, so that a late callback for it is no longer
    // taken as current.
    forwardingHelpNavigation.reset();
    forwardingHelpNeedsReload = true;
    if (!forwardingHelpVisible) return;
    const double now = foundation::uptime();
    // Zero means no recovery so far. After a reload at uptime 100, a crash at 130 is 30 seconds
    // later and waits, while one at 165 reloads again; this stops a page that keeps crashing from
    // reloading in a tight loop.
    if (lastForwardingHelpRecoveryUptime > 0 && now - lastForwardingHelpRecoveryUptime < kHelpRecoveryInterval) return;
    if (!forwardingHelpResourceURL) return;
    lastForwardingHelpRecoveryUptime = now;
    loadForwardingHelpWebView(webView, *forwardingHelpResourceURL);
}

void QMSConnectionViewController::closeForwardingHelp(Object *) {
    if (!forwardingHelpVisible) return;
    // Cleared before the other content is built, so a load still running can no longer reveal the
    // web view. The view itself is kept for the next help page.
    forwardingHelpVisible = false;
    if (groupMode_)
        showConnectionGroups();
    else
        showConnectionDetails(selectedConnection);
}

void QMSConnectionViewController::languageDidChange(const foundation::Notification &) {
    // The prepared editors show their texts in the new language, the open one included.
    editing->refreshLocalizedContent();
    // The pane's one refresh on a language change (the preferences window leaves the pane to
    // this observer), also where the pane lives without the application delegate. It shows an
    // open help page again, which applies the captions to the kept web view.
    refreshLocalizedContent();
    if (systemSSHFolder) reloadConnectionListPreservingSelection();
    if (!activeEditorController) editing->refreshActiveEditorHostPicker();  // else refreshed above
    reloadManualProxySection();
    updateManualProxyToggleButton();
}
