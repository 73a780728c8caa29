/*
 * Measures the traffic of a connection or a proxy and shows it as a chart with rate and total
 * labels. While the view is in a window, a one-second timer calls refreshConnectionState, which
 * reads counters directly, keeps a process sampler running or copies another monitor's state.
 * Running byte counts meet in applyBytes, which turns them into rates, totals and history entries,
 * updates the chart and labels, and saves a snapshot. Snapshots are shared by key, so a new view
 * continues an earlier curve. The locked list of active monitors keeps two views of one connection
 * from both sampling; a notification refreshes proxies that no view shows.
 */
#include "logviews/QMSTrafficMonitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "model/QMSConnectionStatus.h"
#include "model/QMSLocalization.h"
#include "platform/appkit/GestureRecognizer.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/Format.h"
#include "proxypanes/QMSProxyUsage.h"
#include "proxyservice/QMSProxyService.h"

using namespace appkit;
using foundation::Array;
using foundation::Value;

namespace {

// Seconds without a proxy sample after which the curve is broken by gap markers, in a view's own
// sampling and in the background refresh alike.
constexpr double kGapSeconds = 2.0;
// Points a rate label asks for even when its text is shorter, so short rates don't pull the labels
// together.
constexpr double kMinimumRateSlot = 64;

// ---- the proxy service as the monitor's source ---------------------------------------------------

class ServiceProxySource : public QMSTrafficProxySource {
public:
    bool isRunning() const override { return QMSProxyService::sharedService()->isRunning(); }
    Array monitoredFlows() const override { return QMSProxyService::sharedService()->monitoredFlows(); }
    foundation::Dictionary trafficTotalsForProxyID(const std::string &proxyID) const override {
        return QMSProxyService::sharedService()->trafficTotalsForProxyID(proxyID);
    }
};

// Empty until shared() creates the default source or setShared() installs another.
std::shared_ptr<QMSTrafficProxySource> &installedSource() {
    static std::shared_ptr<QMSTrafficProxySource> source;
    return source;
}

// A total the service keeps as a number; anything else reads as 0.
std::uint64_t totalFor(const foundation::Dictionary &totals, const char *key) {
    const Value *v = totals.find(key);
    if (!v) return 0;
    // A negative count is cut to 0 first, as the cast to unsigned would turn -1 into a huge total.
    if (auto *i = v->asInteger()) return *i > 0 ? std::uint64_t(*i) : 0;
    // NaN and infinity have no integer value, so they are sorted out before the cast; 12.7 becomes
    // 12.
    if (auto *r = v->asReal()) return std::isfinite(*r) && *r > 0 ? std::uint64_t(*r) : 0;
    return 0;
}

// ---- monitors sampling for themselves in a window ---------------------------------------------------

std::mutex &activeMonitorsLock() {
    // Guards the list below. The mutex is not recursive, so removeActive leaves locking to its
    // callers, and nothing called under the lock may take it again.
    static std::mutex lock;
    return lock;
}
// Weak pointers keep the list from prolonging a view's life; entries of views that are gone stay
// until the next removeActive.
std::vector<std::weak_ptr<QMSLiveTrafficMonitorView>> &activeMonitors() {
    static std::vector<std::weak_ptr<QMSLiveTrafficMonitorView>> monitors;
    return monitors;
}

// Caller holds the lock.
void removeActive(const QMSLiveTrafficMonitorView *view) {
    // Expired entries go along with the view's own. During the view's destructor its weak pointer
    // no longer locks, so there it is the expiry test that removes the entry, not the pointer
    // comparison.
    std::erase_if(activeMonitors(), [view](const auto &weak) {
        auto monitor = weak.lock();
        return !monitor || monitor.get() == view;
    });
}

// The connection's UUID, or the object's address as text when it has none. An address key matches
// only monitors of the very same object, and a null connection gives "", which callers take as no
// key.
std::string connectionKey(const QMSConnection::Pointer &connection) {
    if (!connection) return {};
    std::string uuid = connection->configForKey("UUID").stringValue();
    if (!uuid.empty()) return uuid;
    char address[32];
    std::snprintf(address, sizeof(address), "%p", static_cast<const void *>(connection.get()));
    return address;
}

// For these connections applyBytes swaps the two directions.
bool isRemoteForward(const QMSConnection::Pointer &connection) {
    return connection && (connection->type() == ConnectionTypeRemoteForward || connection->type() == ConnectionTypeManagedRemoteForward);
}

// A rate history with rate appended, trimmed to the chart's window.
void appendRate(Array &history, double rate) {
    // Appending comes first, so a full history of 60 grows to 61 and then loses its oldest entry.
    history.emplace_back(rate);
    if (history.size() > QMSTrafficHistoryLength)
        history.erase(history.begin(), history.begin() + long(history.size() - QMSTrafficHistoryLength));
}

}  // namespace

// The default source is made on the first call and kept. After setShared(nullptr) the next call
// makes a new one.
std::shared_ptr<QMSTrafficProxySource> QMSTrafficProxySource::shared() {
    auto &source = installedSource();
    if (!source) source = std::make_shared<ServiceProxySource>();
    return source;
}

void QMSTrafficProxySource::setShared(std::shared_ptr<QMSTrafficProxySource> source) { installedSource() = std::move(source); }

// Keyed by snapshotKey(): "proxy:" plus the identifier, or the connection's key. Entries outlive
// the views that wrote them, and the map has no lock of its own, unlike the list of active
// monitors.
std::map<std::string, std::shared_ptr<QMSTrafficSnapshot>> &QMSTrafficSnapshots() {
    static std::map<std::string, std::shared_ptr<QMSTrafficSnapshot>> snapshots;
    return snapshots;
}

// ---- creation ---------------------------------------------------------------------------------------

std::shared_ptr<QMSLiveTrafficMonitorView> QMSLiveTrafficMonitorView::make(const QMSConnection::Pointer &connection,
                                                                           const std::string &proxyIdentifier,
                                                                           bool readsSharedSnapshotOnly) {
    // The interface is built after make_shared because its callbacks hold weak pointers to the
    // view, which need an owning shared_ptr to exist first.
    auto view = std::make_shared<QMSLiveTrafficMonitorView>(connection, proxyIdentifier, readsSharedSnapshotOnly, false);
    view->buildInterface();
    return view;
}

// The preview only reads the shared snapshot when a monitor in a window already samples the same
// connection; otherwise it samples for itself.
std::shared_ptr<QMSLiveTrafficMonitorView> QMSLiveTrafficMonitorView::makeForMenuPreview(const QMSConnection::Pointer &connection) {
    bool shared = false;
    // Only a UUID counts here, without connectionKey's fallback to the address. A connection
    // without one starts as a sampling monitor, and viewDidMoveToWindow decides again for
    // connection monitors.
    if (std::string key = connection ? connection->configForKey("UUID").stringValue() : std::string(); !key.empty()) {
        std::lock_guard lock(activeMonitorsLock());
        for (const auto &weak : activeMonitors())
            if (auto monitor = weak.lock(); monitor && monitor->window() && monitor->snapshotKey() == key) shared = true;
    }
    auto view = std::make_shared<QMSLiveTrafficMonitorView>(connection, std::string(), shared, true);
    view->buildInterface();
    return view;
}

QMSLiveTrafficMonitorView::QMSLiveTrafficMonitorView(QMSConnection::Pointer connection, std::string proxyIdentifier,
                                                     bool readsSharedSnapshotOnly, bool forMenuPreview)
    : QMSTrafficMonitorView(connection, forMenuPreview, std::move(proxyIdentifier)), weakConnection_(connection),
      sampler_(QMSTrafficSampler::make()), readsSharedSnapshotOnly_(readsSharedSnapshotOnly) {
    setFrame({0, 0, 360, 120});
}

// The observers go first, then the list entry under the lock, then the timer and the sampler. The
// callbacks hold only weak pointers, so one that still arrives finds no view and does nothing.
QMSLiveTrafficMonitorView::~QMSLiveTrafficMonitorView() {
    languageObserver_ = {};
    fullScreenEnterObserver_ = {};
    fullScreenExitObserver_ = {};
    {
        std::lock_guard lock(activeMonitorsLock());
        removeActive(this);
    }
    if (stateTimer_) stateTimer_->invalidate();
    sampler_->stop();
}

void QMSLiveTrafficMonitorView::buildInterface() {
    // A starting frame only: layoutParts replaces it before this method returns. At 360 by 120 the
    // chart then gets y 33, width 360 - 28 = 332 and height 120 - 33 - 9 = 78.
    chartView = std::make_shared<QMSTrafficChartView>(Rect{14, 30, 332, 81});
    chartView->setToolTip(QMSLocalizedString("Double-click to toggle the compact/detailed traffic chart."));
    // The view owns the objects that hold these callbacks, so a strong pointer in them would keep
    // the view alive for good.
    std::weak_ptr<QMSLiveTrafficMonitorView> weak = sharedAs<QMSLiveTrafficMonitorView>();
    addGestureRecognizer(*chartView, std::make_shared<ClickGestureRecognizer>(
        std::weak_ptr<Responder>(), Action("handleChartDoubleClick:", [weak](Object *) {
            if (auto self = weak.lock()) self->handleChartDoubleClick();
        }),
        2));
    auto label = [](Font font) {
        auto field = TextField::labelWithString("");
        field->setFont(font);
        field->setLineBreakMode(LineBreakMode::ByTruncatingTail);
        return field;
    };
    // Digits of equal width keep the text from shifting sideways while the numbers change.
    downloadLabel = label(Font::monospacedDigitSystemFont(11, FontWeight::Medium));
    downloadLabel->setAccessibilityLabel(QMSLocalizedString("Download"));
    uploadLabel = label(Font::monospacedDigitSystemFont(11, FontWeight::Medium));
    uploadLabel->setAccessibilityLabel(QMSLocalizedString("Upload"));
    totalLabel = label(Font::monospacedDigitSystemFont(10.5));
    totalLabel->setTextColor(Color::secondaryLabelColor());
    totalLabel->setAlignment(TextAlignment::Right);
    statusLabel = label(Font::systemFont(11));
    statusLabel->setTextColor(Color::tertiaryLabelColor());
    statusLabel->setAlignment(TextAlignment::Center);
    statusLabel->setHidden(true);
    connectionTitleLabel = label(Font::systemFont(13, FontWeight::Medium));
    connectionTitleLabel->setLineBreakMode(LineBreakMode::ByTruncatingMiddle);
    connectionTitleLabel->setTextColor(Color::secondaryLabelColor());
    connectionTitleLabel->setAlignment(TextAlignment::Center);
    connectionTitleLabel->setHidden(true);
    for (const auto &part : std::vector<std::shared_ptr<View>>{chartView, downloadLabel, uploadLabel, totalLabel, statusLabel,
                                                               connectionTitleLabel})
        addSubview(part);
    setAccessibilityElement(true);
    setAccessibilityRole("group");
    setToolTip(QMSLocalizedString("Traffic includes encrypted SSH protocol overhead."));
    languageObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSLanguageDidChangeNotification, nullptr, [weak](const foundation::Notification &) {
            // A change posted on the main thread shows before the poster goes on; one posted
            // elsewhere is handed to the main thread, the only one that touches the view.
            foundation::runOnMain([weak] {
                if (auto self = weak.lock()) self->refreshLocalizedContent();
            });
        });
    // The sampler delivers running byte counts, not differences; applyBytes takes the difference
    // to the previous sample.
    sampler_->setSampleHandler([weak](std::uint64_t in, std::uint64_t out) {
        if (auto self = weak.lock()) self->applyBytes(in, out);
    });
    sampler_->setFailureHandler([weak] {
        if (auto self = weak.lock()) self->showUnavailableState();
    });
    // Registers one observer for the whole process, so further proxy monitors add nothing here.
    if (isProxyMonitor()) startBackgroundProxySampling();
    layoutParts();
    updateLabels();
    // Comes last because it writes to the chart and the labels. A view opened again thus starts
    // with the saved curve and totals instead of an empty chart.
    restoreSnapshot();
}

// ---- layout and drawing -------------------------------------------------------------------------

void QMSLiveTrafficMonitorView::resizeSubviewsWithOldSize(Size) {
    // layoutParts is called directly because updateLabels returns early when the width and the
    // numbers are unchanged, so a change of height alone would not move the parts.
    layoutParts();
    updateLabels();
}

void QMSLiveTrafficMonitorView::layoutParts() {
    // Before buildInterface has run there is nothing to lay out; the other parts are made in the
    // same method as the chart.
    if (!chartView) return;
    const Rect b = bounds();
    const double lineHeight = 16;
    downloadLabel->setFrame({14, 10, rateSlot_, lineHeight});
    uploadLabel->setFrame({14 + rateSlot_ + 18, 10, rateSlot_, lineHeight});
    // Left margin 14, two rate slots with 18 between them, then 12 before the totals. With slots
    // of 64 that is 14 + 128 + 18 + 12 = 172, which leaves 360 - 14 - 172 = 174 for the totals in
    // a view 360 wide. updateLabels subtracts the same margins and gaps, so the two must change
    // together.
    const double totalLeft = 14 + 2 * rateSlot_ + 18 + 12;
    totalLabel->setFrame({totalLeft, 10, std::max(0.0, b.width() - 14 - totalLeft), lineHeight});
    // The title is centred on the view, clear of the upload rate on its left and of the totals'
    // right-aligned text on its right; a name too long for that space is cut in the middle.
    const double totalTextWidth = std::min(totalLabel->frame().width(), totalLabel->intrinsicContentSize().width);
    const double titleRight = b.width() - 14 - totalTextWidth - 12;
    const double titleWidth = std::min(connectionTitleLabel->intrinsicContentSize().width, std::max(0.0, titleRight - totalLeft));
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. With a width of 360, totalLeft 172, total text of 120 and a name of 60, titleRight
    // is 214, the title is cut to 42, and its centred x of 159 moves to 172.
    const double titleX = std::clamp(b.midX() - titleWidth / 2, totalLeft, std::max(totalLeft, titleRight - titleWidth));
    connectionTitleLabel->setFrame({titleX, 10 - 1, titleWidth, lineHeight + 2});
    chartView->setFrame({14, 10 + lineHeight + 7, std::max(0.0, b.width() - 28), std::max(0.0, b.height() - (10 + lineHeight + 7) - 9)});
    const Rect chart = chartView->frame();
    statusLabel->setFrame({chart.minX() + 8, chart.midY() - 8, std::max(0.0, chart.width() - 16), 16});
}

void QMSLiveTrafficMonitorView::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    // A stroke lies half on each side of its path, so insetting by 0.5 keeps the 1-point border
    // wholly inside the bounds.
    const Rect r = bounds().insetBy(0.5, 0.5);
    ctx->setFillColor(Color::controlBackgroundColor());
    ctx->fillRoundedRect(r, 6);
    ctx->setStrokeColor(Color::separatorColor().withAlphaComponent(0.24));
    ctx->setLineWidth(1);
    ctx->strokeRoundedRect(r, 6);
}

void QMSLiveTrafficMonitorView::viewDidChangeEffectiveAppearance() {
    setNeedsDisplay();
    if (chartView) chartView->setNeedsDisplay();
    // The numbers haven't changed, so without this updateLabels would return early and the
    // coloured strings would not be rebuilt.
    labelsRendered_ = false;
    if (downloadLabel) updateLabels();
}

void QMSLiveTrafficMonitorView::setExpandedDisplay(bool expanded) {
    QMSTrafficMonitorView::setExpandedDisplay(expanded);
    // The chart is used without a null check, so this may be called only after buildInterface.
    chartView->setShowsDetailedScale(expanded);
}

void QMSLiveTrafficMonitorView::handleChartDoubleClick() {
    // The view doesn't switch the scale itself; the handler decides, and without one the click
    // does nothing.
    if (doubleClickHandler) doubleClickHandler();
}

void QMSLiveTrafficMonitorView::updateLabels() {
    if (!downloadLabel) return;  // not built yet
    const double width0 = bounds().width();
    // Connection state is refreshed each second, so the text measuring below is skipped when the
    // totals, rates and width (within half a point) match what was last drawn. A change of
    // language or appearance is not seen here; those callers clear labelsRendered_.
    if (labelsRendered_ && renderedBytesIn_ == totalBytesIn_ && renderedBytesOut_ == totalBytesOut_ &&
        renderedDownloadRate_ == currentDownloadRate_ && renderedUploadRate_ == currentUploadRate_ &&
        std::abs(renderedWidth_ - width0) <= 0.5)
        return;
    labelsRendered_ = true;
    renderedBytesIn_ = totalBytesIn_;
    renderedBytesOut_ = totalBytesOut_;
    renderedDownloadRate_ = currentDownloadRate_;
    renderedUploadRate_ = currentUploadRate_;
    renderedWidth_ = width0;

    const std::string down = foundation::QMSFormat("↓ %@", QMSTrafficFormattedByteQuantity(currentDownloadRate_, true));
    const std::string up = foundation::QMSFormat("↑ %@", QMSTrafficFormattedByteQuantity(currentUploadRate_, true));
    const std::string totalDown = QMSTrafficFormattedByteQuantity(double(totalBytesIn_), false);
    const std::string totalUp = QMSTrafficFormattedByteQuantity(double(totalBytesOut_), false);
    const Font rateFont = Font::monospacedDigitSystemFont(11, FontWeight::Medium);
    const Font totalFont = Font::monospacedDigitSystemFont(10.5);
    auto &metrics = TextMetrics::shared();
    const std::string totalWord = QMSLocalizedString("Total");
    // The widest slot a rate may take. Longer text is scaled down instead of pushing the totals
    // aside.
    const double widest = std::ceil(std::max(metrics.lineWidth("↓ 999.9 MB/s", rateFont), metrics.lineWidth("↑ 999.9 MB/s", rateFont)));
    // The width of the shortest totals, kept free when the rate slots are sized.
    const double zero = std::ceil(metrics.lineWidth(foundation::QMSFormat("%@  ↓ 0 B  ↑ 0 B", totalWord), totalFont));
    const double width = width0 > 0 ? width0 : 360;
    // 28 is both side margins, 30 the gaps of 18 and 12 in layoutParts; a width of 360 leaves 302
    // for the two slots and the totals.
    const double available = width - 28 - 30;
    // Half of what the shortest totals leave over, but no less than 64 and no more than widest.
    // With 302 available and a zero of 92, (302 - 92) / 2 gives 105 before the limit of widest.
    const double cap = std::min(widest, std::max(kMinimumRateSlot, std::floor((available - zero) / 2)));
    const double need = std::ceil(std::max(metrics.lineWidth(down, rateFont), metrics.lineWidth(up, rateFont)));
    // A new width starts the slot afresh, so a slot grown at the old width doesn't carry over.
    if (std::abs(width - lastSlotAvailableWidth_) > 0.5) {
        stickyRateSlot_ = 0;
        lastSlotAvailableWidth_ = width;
    }
    // The slot only grows while the width stays the same, so the labels don't jump when a rate
    // gets shorter. If 70 points were needed and then 58, the slot remains 70, or the cap if that
    // is smaller.
    stickyRateSlot_ = std::max(stickyRateSlot_, need);
    rateSlot_ = std::min(cap, std::max(stickyRateSlot_, kMinimumRateSlot));

    // Both rates take the smaller of the two factors, so they are drawn at the same size.
    const double scale = std::min(QMSTrafficFitScale(down, rateFont, rateSlot_), QMSTrafficFitScale(up, rateFont, rateSlot_));
    const Font fittedRateFont = QMSTrafficScaledFont(rateFont, scale);
    // Measured as one string but drawn from the coloured pieces below; both must contain the same
    // text, down to the double spaces, or the fitted size would be wrong.
    const std::string totalText = foundation::QMSFormat("%@  ↓ %@  ↑ %@", totalWord, totalDown, totalUp);
    // What is left after two slots is the width layoutParts gives the totals: 302 - 128 = 174 at a
    // width of 360 with slots of 64.
    const Font fittedTotalFont = QMSTrafficScaledFont(totalFont, QMSTrafficFitScale(totalText, totalFont, available - 2 * rateSlot_));
    const Color blue = Color::systemBlueColor().withAlphaComponent(0.82), red = Color::systemRedColor().withAlphaComponent(0.82);
    auto colored = [](const std::string &text, const Font &font, const Color &color) {
        TextAttributes attributes;
        attributes.font = font;
        attributes.foregroundColor = color;
        AttributedString s;
        s.append(text, attributes);
        return s;
    };
    downloadLabel->setAttributedStringValue(colored(down, fittedRateFont, blue));
    uploadLabel->setAttributedStringValue(colored(up, fittedRateFont, red));
    AttributedString total = colored(foundation::QMSFormat("%@  ", totalWord), fittedTotalFont, Color::secondaryLabelColor());
    total.append(colored(foundation::QMSFormat("↓ %@", totalDown), fittedTotalFont, blue));
    total.append(colored("  ", fittedTotalFont, Color::secondaryLabelColor()));
    total.append(colored(foundation::QMSFormat("↑ %@", totalUp), fittedTotalFont, red));
    totalLabel->setAttributedStringValue(total);
    // The slot and the width of the totals may have changed, and the frames and the title's
    // position depend on both.
    layoutParts();
    setAccessibilityLabel(QMSLocalizedString("Traffic"));
    setAccessibilityValue(foundation::QMSFormat(QMSLocalizedString("Current download %@, upload %@. Total download %@, upload %@."),
                                                QMSTrafficFormattedByteQuantity(currentDownloadRate_, true),
                                                QMSTrafficFormattedByteQuantity(currentUploadRate_, true), totalDown, totalUp));
}

void QMSLiveTrafficMonitorView::showStatus(const std::string &text) {
    statusLabel->setStringValue(text);
    statusLabel->setHidden(false);
}

void QMSLiveTrafficMonitorView::refreshLocalizedContent() {
    // The word before the totals is localized, but updateLabels compares only numbers and width,
    // so the labels must be marked as out of date.
    labelsRendered_ = false;
    if (isProxyMonitor()) {
        setToolTip(QMSLocalizedString("Traffic"));
    } else {
        auto connection = weakConnection_.lock();
        // A missing connection or process counts as not precise and gets the text about protocol
        // overhead.
        auto runner = connection ? connection->connectionProcess() : nullptr;
        setToolTip(QMSLocalizedString(runner && runner->usesPreciseTrafficCounters()
                                          ? "Traffic shows forwarded payload bytes and excludes SSH protocol overhead."
                                          : "Traffic includes encrypted SSH protocol overhead."));
    }
    chartView->setToolTip(QMSLocalizedString("Double-click to toggle the compact/detailed traffic chart."));
    downloadLabel->setAccessibilityLabel(QMSLocalizedString("Download"));
    uploadLabel->setAccessibilityLabel(QMSLocalizedString("Upload"));
    // The pause reason is stored as its untranslated key, so it can be looked up again in the new
    // language.
    if (!proxyPauseStatusKey_.empty()) {
        showStatus(QMSLocalizedString(proxyPauseStatusKey_));
    } else if (!statusLabel->isHidden() && !hasSample_) {
        // The shown text isn't stored for connections, so it is chosen again from the state: no
        // process yet means not connected, a known process without a sample means no data.
        showStatus(QMSLocalizedString(monitoredProcessIdentifier_ < 1 ? "Connect to view traffic." : "Traffic data unavailable."));
    }
    updateLabels();
}

// ---- full screen title ---------------------------------------------------------------------------

void QMSLiveTrafficMonitorView::registerFullScreenTitleObservers() {
    // The old observers are dropped first, so after a move the view no longer listens to its
    // former window, and no window or no wish for a title leaves none registered.
    fullScreenEnterObserver_ = {};
    fullScreenExitObserver_ = {};
    auto w = window();
    if (!w || !showsConnectionTitleInFullScreen) return;
    std::weak_ptr<QMSLiveTrafficMonitorView> weak = sharedAs<QMSLiveTrafficMonitorView>();
    // One handler serves both notifications because applyFullScreenTitleState reads the window's
    // style mask instead of relying on which one came.
    auto apply = [weak](const foundation::Notification &) {
        if (auto self = weak.lock()) self->applyFullScreenTitleState();
    };
    auto &center = foundation::NotificationCenter::defaultCenter();
    fullScreenEnterObserver_ = center.addObserver(kWindowDidEnterFullScreenNotification, w.get(), apply);
    fullScreenExitObserver_ = center.addObserver(kWindowDidExitFullScreenNotification, w.get(), apply);
}

void QMSLiveTrafficMonitorView::applyFullScreenTitleState() {
    auto w = window();
    const bool shown = showsConnectionTitleInFullScreen && w && (w->styleMask() & WindowStyle::FullScreen);
    auto connection = weakConnection_.lock();
    // A hidden title is also emptied, since layoutParts sizes the label by its text.
    connectionTitleLabel->setStringValue(shown && connection ? connection->name() : std::string());
    connectionTitleLabel->setHidden(!shown);
    layoutParts();
}

// ---- lifecycle in windows -------------------------------------------------------------------------

void QMSLiveTrafficMonitorView::updateActiveRegistration() {
    // Removing first keeps the view from being listed twice when it moves between windows. Views
    // that only read the snapshot stay off the list, so a listed view in a window is one that
    // samples for itself.
    std::lock_guard lock(activeMonitorsLock());
    removeActive(this);
    if (window() && !readsSharedSnapshotOnly_) activeMonitors().push_back(sharedAs<QMSLiveTrafficMonitorView>());
}

// True when another listed view in a window has the same key. An empty key matches nothing, so
// views whose connection is gone don't count as one another's source.
bool QMSLiveTrafficMonitorView::hasOtherActiveMonitor() const {
    const std::string key = snapshotKey();
    if (key.empty()) return false;
    std::lock_guard lock(activeMonitorsLock());
    for (const auto &weak : activeMonitors())
        if (auto monitor = weak.lock(); monitor && monitor.get() != this && monitor->window() && monitor->snapshotKey() == key)
            return true;
    return false;
}

void QMSLiveTrafficMonitorView::viewDidMoveToWindow() {
    if (!window()) {
        {
            std::lock_guard lock(activeMonitorsLock());
            // Done here as well as in stopMonitoring, which runs only if a timer exists.
            removeActive(this);
        }
        if (stateTimer_) stopMonitoring();
        fullScreenEnterObserver_ = {};
        fullScreenExitObserver_ = {};
        return;
    }
    if (isProxyMonitor()) {
        // While the view had no window, the background refresh may have carried the snapshot on. A
        // newer one replaces the view's state and ends its pause, so the time it already covers
        // isn't added again as a gap.
        auto it = QMSTrafficSnapshots().find(snapshotKey());
        if (it != QMSTrafficSnapshots().end() && it->second->previousSampleTime > previousSampleTime_) {
            restoreSnapshot();
            proxyChartPaused_ = false;
            proxyPauseStatusKey_.clear();
        }
    } else {
        // Must be settled before updateActiveRegistration, which lists the view only if it samples
        // for itself.
        readsSharedSnapshotOnly_ = hasOtherActiveMonitor();
        if (readsSharedSnapshotOnly_) stopSampler();
    }
    updateActiveRegistration();
    // A timer from a former window is kept, so moving between windows doesn't start a second one.
    if (!stateTimer_) {
        std::weak_ptr<QMSLiveTrafficMonitorView> weak = sharedAs<QMSLiveTrafficMonitorView>();
        std::set<foundation::RunLoopMode> modes = foundation::commonModes();
        // Without this mode the ticks would stop while a menu is open or the mouse is being
        // dragged.
        modes.insert(foundation::RunLoopMode::EventTracking);
        stateTimer_ = foundation::Timer::scheduled(
            1.0, true,
            [weak](foundation::Timer &timer) {
                auto self = weak.lock();
                if (!self) {
                    timer.invalidate();
                    return;
                }
                self->refreshConnectionState();
            },
            modes);
    }
    // Fills the view at once instead of after the timer's first second.
    refreshConnectionState();
    registerFullScreenTitleObservers();
    applyFullScreenTitleState();
}

void QMSLiveTrafficMonitorView::stopMonitoring() {
    QMSTrafficMonitorView::stopMonitoring();
    {
        std::lock_guard lock(activeMonitorsLock());
        removeActive(this);
    }
    // The timer marks a running monitor, so the state is saved before the timer is dropped, and a
    // second call saves nothing.
    if (stateTimer_) persistSnapshot();
    if (stateTimer_) stateTimer_->invalidate();
    stateTimer_.reset();
    stopSampler();
}

void QMSLiveTrafficMonitorView::stopSampler() {
    sampler_->stop();
    // The flag makes the next tick start the sampler again if the process is still there.
    samplerRunning_ = false;
}

// ---- the tick -------------------------------------------------------------------------------------

void QMSLiveTrafficMonitorView::refreshConnectionState() {
    if (!window()) return;
    if (isProxyMonitor()) refreshProxyState(foundation::wallTime());
    else refreshConnectionMonitorState();
}

void QMSLiveTrafficMonitorView::refreshProxyState(double now) {
    // Proxies have no process identifier, and applyBytes turns samples away without one unless
    // this flag is set.
    usingPreciseCounters_ = true;
    setToolTip(QMSLocalizedString("Traffic"));
    auto source = QMSTrafficProxySource::shared();
    const bool running = source->isRunning();
    const int state = running ? QMSProxyUsageStateFor(QMSProxyUsageStatesFromFlows(source->monitoredFlows()), proxyIdentifier())
                              : ProxyUsageStateNotInUse;
    // Stays empty when the proxy is in use, which is the state that gets samples; any text here
    // pauses the chart.
    std::string key;
    if (!running) key = QMS_LOCALIZABLE("Transparent Proxy is stopped.");
    else if (state == ProxyUsageStateNotInUse) key = QMS_LOCALIZABLE("Not in use");
    else if (state == ProxyUsageStateFailed) key = QMS_LOCALIZABLE("Failed");
    else if (state == ProxyUsageStateConnecting) key = QMS_LOCALIZABLE("Connecting...");
    if (key.empty()) {
        // Leaving a pause puts its length into the curve as gap markers, at least one: paused at
        // 100.0 and resumed at 104.3 gives 5. Clearing hasSample_ makes the next sample a new base
        // with a rate of 0, so bytes moved during the pause don't appear as a peak, and applyBytes
        // adds no second gap.
        if (proxyChartPaused_) {
            proxyChartPaused_ = false;
            proxyPauseStatusKey_.clear();
            appendChartGapForSeconds(size_t(std::max(std::ceil(now - proxyPausedAt_), 1.0)));
            hasSample_ = false;
            previousSampleTime_ = 0;
        }
        const auto totals = source->trafficTotalsForProxyID(proxyIdentifier());
        applyBytes(totalFor(totals, "down"), totalFor(totals, "up"));
        return;
    }
    if (!proxyChartPaused_) {
        proxyChartPaused_ = true;
        // Counted from the last sample, where the curve ends, rather than from the tick that
        // noticed the pause.
        proxyPausedAt_ = previousSampleTime_ > 0 ? previousSampleTime_ : now;
        currentDownloadRate_ = currentUploadRate_ = 0;
        updateLabels();
        persistSnapshot();
    }
    // Only the chart's copy is emptied; downloadRates_ and uploadRates_ remain, so the earlier
    // curve returns when samples resume. Stopped and failed proxies leave the chart as it is.
    if (running && (state == ProxyUsageStateNotInUse || state == ProxyUsageStateConnecting) &&
        (!chartView->downloadRates().empty() || !chartView->uploadRates().empty()))
        setChartHistories({}, {});
    proxyPauseStatusKey_ = key;
    showStatus(QMSLocalizedString(key));
}

void QMSLiveTrafficMonitorView::refreshConnectionMonitorState() {
    // When the monitor that sampled is gone, this one takes over from the last snapshot it copied,
    // and registers so that others can read from it in turn.
    if (readsSharedSnapshotOnly_ && !hasOtherActiveMonitor()) {
        readsSharedSnapshotOnly_ = false;
        updateActiveRegistration();
    }
    if (readsSharedSnapshotOnly_) {
        restoreSnapshot();
        return;
    }
    auto connection = weakConnection_.lock();
    // A connection that no longer exists counts as status 0 and takes the disconnected path at the
    // end.
    const ConnectionStatus status = connection ? connection->status() : 0;
    if (connection && (status & (ConnectionStatusConnecting | ConnectionStatusConnected))) {
        auto runner = connection->connectionProcess();
        // A new generation is a new session, whose counts start over. Generation 0, also used when
        // there is no process object, is ignored so it can't wipe the statistics.
        if (std::uint64_t generation = runner ? runner->trafficSessionGeneration() : 0;
            generation != 0 && generation != monitoredSessionGeneration_) {
            stopSampler();
            monitoredProcessIdentifier_ = 0;
            monitoredProcessIdentifiers_.clear();
            // Set before resetStatistics, which saves a snapshot and would otherwise store the old
            // generation.
            monitoredSessionGeneration_ = generation;
            resetStatistics();
        }
        if (runner && runner->usesPreciseTrafficCounters()) {
            setToolTip(QMSLocalizedString("Traffic shows forwarded payload bytes and excludes SSH protocol overhead."));
            // Payload counts and process counts have different bases, so a switch in either
            // direction starts the statistics again instead of subtracting one kind from the
            // other.
            if (!usingPreciseCounters_) {
                stopSampler();
                monitoredProcessIdentifiers_.clear();
                usingPreciseCounters_ = true;
                resetStatistics();
            }
            if (status & ConnectionStatusConnected) {
                applyBytes(runner->receivedPayloadBytes(), runner->sentPayloadBytes());
                return;
            }
        } else {
            if (usingPreciseCounters_) {
                usingPreciseCounters_ = false;
                resetStatistics();
            }
            setToolTip(QMSLocalizedString("Traffic includes encrypted SSH protocol overhead."));
            const int spid = int(connection->statusForKey(ConnectionStatusKey::SPID).integerValue());
            if (spid > 0) {
                std::vector<int> tree;
                QMSAppendProcessTree(spid, tree);
                // Clears the stored process list, so it must come before the new tree is stored
                // below.
                if (monitoredProcessIdentifier_ != spid) resetForProcessIdentifier(spid);
                // The sampler keeps running while the process tree is unchanged. A child that
                // appears or ends changes the tree and starts a new run, as does a sampler that
                // has stopped.
                if (!(tree == monitoredProcessIdentifiers_ && samplerRunning_)) {
                    monitoredProcessIdentifiers_ = tree;
                    statusLabel->setHidden(true);
                    samplerRunning_ = true;
                    // Set before the start, so the run's first sample is taken as its base.
                    awaitingFirstSampleOfRun_ = true;
                    sampler_->startForProcessIdentifiers(tree);
                }
                return;
            }
        }
        statusLabel->setHidden(true);
        return;
    }
    if (monitoredProcessIdentifier_ != 0) {
        stopSampler();
        monitoredProcessIdentifiers_.clear();
    }
    // After a disconnect the totals and the curve stay visible and only the rates drop to 0. The
    // message appears only if there has been no sample, so it doesn't cover a curve.
    currentDownloadRate_ = currentUploadRate_ = 0;
    if (!hasSample_) showStatus(QMSLocalizedString("Connect to view traffic."));
    updateLabels();
    persistSnapshot();
}

// ---- samples, gaps, resets ------------------------------------------------------------------------

void QMSLiveTrafficMonitorView::applyBytes(std::uint64_t bytesIn, std::uint64_t bytesOut) {
    const double now = foundation::wallTime();
    // A sampler result that arrives when no process is being monitored is dropped.
    if (!usingPreciseCounters_ && monitoredProcessIdentifier_ < 1) return;
    // For a remote forward, 100 bytes in and 40 out become down 40 and up 100. All that follows
    // works with the swapped values.
    const bool swap = !isProxyMonitor() && isRemoteForward(weakConnection_.lock());
    const std::uint64_t down = swap ? bytesOut : bytesIn, up = swap ? bytesIn : bytesOut;
    // The last second is left out of the gap: after 5.3 seconds of silence, ceil gives 6 and 5
    // markers are added. The sample then becomes a new base, so the bytes of the silent time
    // aren't drawn as one peak.
    if (isProxyMonitor() && hasSample_ && now - previousSampleTime_ > kGapSeconds) {
        appendChartGapForSeconds(size_t(std::ceil(now - previousSampleTime_)) - 1);
        hasSample_ = false;
        previousSampleTime_ = 0;
    }
    // A new helper run knows nothing of the sockets that closed before it started, so its first
    // sample can be lower than what this connection already moved: that sample is the run's base,
    // and the totals go on from what was counted (their offset is total minus the last raw sample).
    if (std::exchange(awaitingFirstSampleOfRun_, false) && hasSample_ && !usingPreciseCounters_) {
        // With a total of 500 and a first raw count of 120, the total stays 500 and 120 becomes
        // the base; a next count of 150 gives 150 + (500 - 120) = 530. The exchange clears the
        // flag even if the other conditions fail, so just the first sample of a run can get here.
        totalBytesIn_ = std::max(totalBytesIn_, down);
        totalBytesOut_ = std::max(totalBytesOut_, up);
        previousBytesIn_ = down;
        previousBytesOut_ = up;
        previousSampleTime_ = now;
        currentDownloadRate_ = currentUploadRate_ = 0;
        statusLabel->setHidden(true);
        updateLabels();
        persistSnapshot();
        return;
    }
    // A count below the previous one means the counter began again, and the unsigned subtraction
    // below would wrap to a huge rate. A proxy keeps its curve with one gap marker, a connection
    // starts over.
    if (hasSample_ && (down < previousBytesIn_ || up < previousBytesOut_)) {
        if (isProxyMonitor()) {
            appendChartGapForSeconds(1);
            hasSample_ = false;
            previousSampleTime_ = 0;
        } else {
            resetStatistics();
        }
    }
    // Wall time can stand still or be set back; then no rate is worked out and no entry is added.
    // Otherwise 3000 bytes in 1.5 seconds give 2000 bytes per second.
    if (hasSample_ && now > previousSampleTime_) {
        const double elapsed = now - previousSampleTime_;
        currentDownloadRate_ = double(down - previousBytesIn_) / elapsed;
        currentUploadRate_ = double(up - previousBytesOut_) / elapsed;
        appendRate(downloadRates_, currentDownloadRate_);
        appendRate(uploadRates_, currentUploadRate_);
    } else {
        currentDownloadRate_ = currentUploadRate_ = 0;
    }
    // Must be read before the previous counts are overwritten. The offset carries what was counted
    // beyond the raw counter; without an earlier sample it is 0 and the total is the raw count.
    const std::uint64_t offsetIn = hasSample_ ? totalBytesIn_ - previousBytesIn_ : 0;
    const std::uint64_t offsetOut = hasSample_ ? totalBytesOut_ - previousBytesOut_ : 0;
    previousBytesIn_ = down;
    previousBytesOut_ = up;
    totalBytesIn_ = down + offsetIn;
    totalBytesOut_ = up + offsetOut;
    previousSampleTime_ = now;
    hasSample_ = true;
    setChartHistories(downloadRates_, uploadRates_);
    statusLabel->setHidden(true);
    updateLabels();
    persistSnapshot();
}

void QMSLiveTrafficMonitorView::setChartHistories(const Array &download, const Array &upload) {
    chartView->setDownloadRates(download);
    chartView->setUploadRates(upload);
    chartView->setNeedsDisplay();
}

// An empty history gets no markers, as there is no curve to interrupt.
void QMSLiveTrafficMonitorView::appendChartGapForSeconds(size_t seconds) {
    if (downloadRates_.empty()) return;
    QMSTrafficAppendGap(downloadRates_, uploadRates_, seconds);
    setChartHistories(downloadRates_, uploadRates_);
}

void QMSLiveTrafficMonitorView::resetStatistics() {
    // Clears the counts and the curve but not the process identifiers, session generation or kind
    // of counter. Callers set those first, because the snapshot saved at the end includes them,
    // and views that only read it see the reset on their next tick.
    previousBytesIn_ = previousBytesOut_ = totalBytesIn_ = totalBytesOut_ = 0;
    previousSampleTime_ = 0;
    currentDownloadRate_ = currentUploadRate_ = 0;
    hasSample_ = false;
    downloadRates_.clear();
    uploadRates_.clear();
    setChartHistories({}, {});
    updateLabels();
    persistSnapshot();
}

void QMSLiveTrafficMonitorView::resetForProcessIdentifier(int pid) {
    monitoredProcessIdentifier_ = pid;
    monitoredProcessIdentifiers_.clear();
    resetStatistics();
}

void QMSLiveTrafficMonitorView::showUnavailableState() {
    // Lets the next tick start the sampler again. The message is shown only before the first
    // sample, so a later failure leaves the curve uncovered.
    samplerRunning_ = false;
    if (!hasSample_ && monitoredProcessIdentifier_ >= 1) showStatus(QMSLocalizedString("Traffic data unavailable."));
}

// ---- snapshots ------------------------------------------------------------------------------------

std::string QMSLiveTrafficMonitorView::snapshotKey() const {
    // The prefix keeps proxies apart from connections in the shared map, and
    // refreshBackgroundProxySnapshots cuts off its 6 characters to get the identifier back.
    if (isProxyMonitor()) return "proxy:" + proxyIdentifier();
    return connectionKey(weakConnection_.lock());
}

void QMSLiveTrafficMonitorView::persistSnapshot() {
    const std::string key = snapshotKey();
    // A connection monitor whose connection is gone has no key, so nothing is saved.
    if (key.empty()) return;
    auto &snapshot = QMSTrafficSnapshots()[key];
    // The object is overwritten in place rather than replaced. The values that follow are given by
    // position, so their order must match the fields of QMSTrafficSnapshot.
    if (!snapshot) snapshot = std::make_shared<QMSTrafficSnapshot>();
    *snapshot = QMSTrafficSnapshot{downloadRates_,     uploadRates_,        monitoredProcessIdentifier_, monitoredProcessIdentifiers_,
                                   previousBytesIn_,   previousBytesOut_,   totalBytesIn_,               totalBytesOut_,
                                   previousSampleTime_, currentDownloadRate_, currentUploadRate_,        hasSample_,
                                   usingPreciseCounters_, monitoredSessionGeneration_};
}

// Copies the last counts and their time along with the curve, so sampling can go on from them.
// Without a snapshot the view is left untouched.
void QMSLiveTrafficMonitorView::restoreSnapshot() {
    auto it = QMSTrafficSnapshots().find(snapshotKey());
    if (it == QMSTrafficSnapshots().end()) return;
    const QMSTrafficSnapshot &s = *it->second;
    downloadRates_ = s.downloadRates;
    uploadRates_ = s.uploadRates;
    monitoredProcessIdentifier_ = s.processIdentifier;
    monitoredProcessIdentifiers_ = s.processIdentifiers;
    previousBytesIn_ = s.previousBytesIn;
    previousBytesOut_ = s.previousBytesOut;
    totalBytesIn_ = s.totalBytesIn;
    totalBytesOut_ = s.totalBytesOut;
    previousSampleTime_ = s.previousSampleTime;
    currentDownloadRate_ = s.currentDownloadRate;
    currentUploadRate_ = s.currentUploadRate;
    hasSample_ = s.hasSample;
    usingPreciseCounters_ = s.usingPreciseCounters;
    monitoredSessionGeneration_ = s.sessionGeneration;
    setChartHistories(downloadRates_, uploadRates_);
    // Only shows or hides the label; its text remains whatever was set last.
    statusLabel->setHidden(hasSample_);
    updateLabels();
}

// ---- proxies no view shows -------------------------------------------------------------------------

void QMSLiveTrafficMonitorView::startBackgroundProxySampling() {
    // A static local is initialized once, so one observer serves all proxy monitors and stays
    // after the views are gone.
    static foundation::ObserverToken observer = foundation::NotificationCenter::defaultCenter().addObserver(
        QMSProxyFlowMonitorDidChangeNotification, nullptr, [](const foundation::Notification &) { refreshBackgroundProxySnapshots(); });
}

void QMSLiveTrafficMonitorView::refreshBackgroundProxySnapshots() {
    auto source = QMSTrafficProxySource::shared();
    if (!source->isRunning()) return;
    const auto states = QMSProxyUsageStatesFromFlows(source->monitoredFlows());
    const double now = foundation::wallTime();
    // Goes through snapshots that already exist, so a proxy that has not had a monitor yet is not
    // followed.
    for (auto &[key, snapshot] : QMSTrafficSnapshots()) {
        if (!key.starts_with("proxy:")) continue;
        const std::string proxyID = key.substr(6);
        // A proxy that isn't in use gets no samples; the time shows up as a gap once it is used
        // again.
        if (QMSProxyUsageStateFor(states, proxyID) != ProxyUsageStateInUse) continue;
        bool shown = false;
        {
            std::lock_guard lock(activeMonitorsLock());
            for (const auto &weak : activeMonitors())
                if (auto monitor = weak.lock(); monitor && monitor->window() && monitor->proxyIdentifier() == proxyID) shown = true;
        }
        // A proxy with a monitor in a window is sampled by that view, and doing it here too would
        // add its entries twice.
        if (shown) continue;
        const auto totals = source->trafficTotalsForProxyID(proxyID);
        const std::uint64_t down = totalFor(totals, "down"), up = totalFor(totals, "up");
        QMSTrafficSnapshot &s = *snapshot;
        // The same rules as in applyBytes, applied to the stored snapshot instead of a view: a
        // long silence or a falling count leaves gap markers and makes this sample a new base.
        if (s.hasSample && now - s.previousSampleTime > kGapSeconds) {
            QMSTrafficAppendGap(s.downloadRates, s.uploadRates, size_t(std::ceil(now - s.previousSampleTime)) - 1);
            s.hasSample = false;
        }
        if (s.hasSample && (down < s.previousBytesIn || up < s.previousBytesOut)) {
            QMSTrafficAppendGap(s.downloadRates, s.uploadRates, 1);
            s.hasSample = false;
        }
        if (s.hasSample && now > s.previousSampleTime) {
            s.currentDownloadRate = double(down - s.previousBytesIn) / (now - s.previousSampleTime);
            s.currentUploadRate = double(up - s.previousBytesOut) / (now - s.previousSampleTime);
            appendRate(s.downloadRates, s.currentDownloadRate);
            appendRate(s.uploadRates, s.currentUploadRate);
        } else {
            s.currentDownloadRate = s.currentUploadRate = 0;
        }
        // For proxies the total is the service's own count, so no offset is carried.
        s.previousBytesIn = s.totalBytesIn = down;
        s.previousBytesOut = s.totalBytesOut = up;
        s.previousSampleTime = now;
        s.hasSample = true;
        // A view that restores this snapshot then accepts samples without a process identifier.
        s.usingPreciseCounters = true;
    }
}

// Must run before monitors are requested through QMSTrafficMonitorView's factory. A menu preview
// ignores the proxy identifier and works out for itself whether to share; other monitors start as
// sampling ones.
void QMSInstallTrafficMonitorFactory() {
    QMSTrafficMonitorView::setFactory(
        [](const QMSConnection::Pointer &connection, const std::string &proxyIdentifier, bool forMenuPreview) -> QMSTrafficMonitorView::Pointer {
            if (forMenuPreview) return QMSLiveTrafficMonitorView::makeForMenuPreview(connection);
            return QMSLiveTrafficMonitorView::make(connection, proxyIdentifier, false);
        });
}
