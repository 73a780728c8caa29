#pragma once
// The traffic widget of a connection or of a transparent-proxy server: download and upload rates,
// totals and a 60-second chart. Each second it reads cumulative byte totals from one source (the
// proxy service's totals of a proxy, the in-process transport's payload counters, or the
// traffic sampler over the external ssh process tree), turns them into rates and keeps its state
// in a process-wide snapshot table, so a view made again later continues the same history, two
// views of one connection share one sampler, and proxy histories grow while no view shows them.
//
// Create one with QMSTrafficMonitorView::initWithConnection / initWithProxyIdentifier /
// initForMenuPreviewWithConnection once QMSInstallTrafficMonitorFactory() ran (the application
// does that at launch), or directly with QMSLiveTrafficMonitorView::make. Hosts set
// doubleClickHandler, add the view to a window and call stopMonitoring before dropping it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logviews/QMSTrafficChartView.h"
#include "logviews/QMSTrafficSampler.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/TextField.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "shell/QMSTrafficMonitorView.h"

// What the monitor reads of the proxy service; the application's is the shared service, tests
// install their own.
class QMSTrafficProxySource {
public:
    virtual ~QMSTrafficProxySource() = default;
    virtual bool isRunning() const = 0;
    virtual foundation::Array monitoredFlows() const = 0;
    // {"down", "up"} byte totals of a proxy.
    virtual foundation::Dictionary trafficTotalsForProxyID(const std::string &proxyID) const = 0;

    // The source in use (the proxy service unless one was installed); nullptr restores it.
    static std::shared_ptr<QMSTrafficProxySource> shared();
    static void setShared(std::shared_ptr<QMSTrafficProxySource> source);
};

// One monitor's state, kept per key for the life of the process.
struct QMSTrafficSnapshot {
    foundation::Array downloadRates, uploadRates;
    int processIdentifier = 0;
    std::vector<int> processIdentifiers;
    std::uint64_t previousBytesIn = 0, previousBytesOut = 0, totalBytesIn = 0, totalBytesOut = 0;
    double previousSampleTime = 0;
    double currentDownloadRate = 0, currentUploadRate = 0;
    bool hasSample = false, usingPreciseCounters = false;
    std::uint64_t sessionGeneration = 0;
};

// Snapshot key -> the latest state of its monitor (main thread; entries are never removed).
std::map<std::string, std::shared_ptr<QMSTrafficSnapshot>> &QMSTrafficSnapshots();

class QMSLiveTrafficMonitorView : public QMSTrafficMonitorView {
public:
    // A monitor of connection, or of the proxy proxyIdentifier when that is not empty.
    // readsSharedSnapshotOnly: copy the snapshot another monitor of the key keeps.
    static std::shared_ptr<QMSLiveTrafficMonitorView> make(const QMSConnection::Pointer &connection,
                                                           const std::string &proxyIdentifier,
                                                           bool readsSharedSnapshotOnly);
    // The status menu's preview: reads the snapshot when another monitor of the connection is on
    // screen.
    static std::shared_ptr<QMSLiveTrafficMonitorView> makeForMenuPreview(const QMSConnection::Pointer &connection);
    QMSLiveTrafficMonitorView(QMSConnection::Pointer connection, std::string proxyIdentifier, bool readsSharedSnapshotOnly,
                              bool forMenuPreview);
    ~QMSLiveTrafficMonitorView() override;

    bool isFlipped() const override { return true; }
    void setExpandedDisplay(bool expanded) override;
    void stopMonitoring() override;
    void drawRect(const appkit::Rect &dirty) override;
    void viewDidMoveToWindow() override;
    void viewDidChangeEffectiveAppearance() override;
    void resizeSubviewsWithOldSize(appkit::Size oldSize) override;

    // The once-a-second step (the timer runs it while the view is in a window).
    void refreshConnectionState();
    // Accepts one pair of cumulative totals from the view's source.
    void applyBytes(std::uint64_t bytesIn, std::uint64_t bytesOut);
    void resetStatistics();
    void resetForProcessIdentifier(int pid);
    void appendChartGapForSeconds(size_t seconds);
    std::string snapshotKey() const;
    void persistSnapshot();
    void restoreSnapshot();
    void showUnavailableState();
    void updateLabels();
    void refreshLocalizedContent();
    void showStatus(const std::string &text);
    bool hasOtherActiveMonitor() const;
    void handleChartDoubleClick();

    // Refreshes the snapshots of in-use proxies no view shows (on each flow-monitor change).
    static void refreshBackgroundProxySnapshots();

    // Parts and state, for hosts and tests.
    std::shared_ptr<appkit::TextField> downloadLabel, uploadLabel, totalLabel, statusLabel, connectionTitleLabel;
    std::shared_ptr<QMSTrafficChartView> chartView;
    const std::shared_ptr<QMSTrafficSampler> &sampler() const { return sampler_; }
    const foundation::Array &downloadRates() const { return downloadRates_; }
    const foundation::Array &uploadRates() const { return uploadRates_; }
    std::uint64_t totalBytesIn() const { return totalBytesIn_; }
    std::uint64_t totalBytesOut() const { return totalBytesOut_; }
    double currentDownloadRate() const { return currentDownloadRate_; }
    double currentUploadRate() const { return currentUploadRate_; }
    bool hasSample() const { return hasSample_; }
    bool readsSharedSnapshotOnly() const { return readsSharedSnapshotOnly_; }
    bool isSamplerRunning() const { return samplerRunning_; }
    const std::vector<int> &monitoredProcessIdentifiers() const { return monitoredProcessIdentifiers_; }
    double rateSlotWidth() const { return rateSlot_; }

private:
    void buildInterface();
    void refreshProxyState(double now);
    void refreshConnectionMonitorState();
    void stopSampler();
    void setChartHistories(const foundation::Array &download, const foundation::Array &upload);
    void updateActiveRegistration();
    void layoutParts();
    void applyFullScreenTitleState();
    void registerFullScreenTitleObservers();
    bool isProxyMonitor() const { return !proxyIdentifier().empty(); }
    static void startBackgroundProxySampling();

    std::weak_ptr<QMSConnection> weakConnection_;
    std::shared_ptr<QMSTrafficSampler> sampler_;
    foundation::Array downloadRates_, uploadRates_;
    int monitoredProcessIdentifier_ = 0;
    std::vector<int> monitoredProcessIdentifiers_;
    std::uint64_t previousBytesIn_ = 0, previousBytesOut_ = 0, totalBytesIn_ = 0, totalBytesOut_ = 0;
    double previousSampleTime_ = 0, currentDownloadRate_ = 0, currentUploadRate_ = 0;
    bool hasSample_ = false, usingPreciseCounters_ = false, samplerRunning_ = false;
    // Set when the view starts a helper run, until that run's first sample arrives.
    bool awaitingFirstSampleOfRun_ = false;
    std::uint64_t monitoredSessionGeneration_ = 0;
    bool readsSharedSnapshotOnly_ = false;
    bool proxyChartPaused_ = false;
    std::string proxyPauseStatusKey_;
    double proxyPausedAt_ = 0;

    std::shared_ptr<foundation::Timer> stateTimer_;
    double stickyRateSlot_ = 0, lastSlotAvailableWidth_ = -1, rateSlot_ = 64;
    bool labelsRendered_ = false;
    std::uint64_t renderedBytesIn_ = 0, renderedBytesOut_ = 0;
    double renderedDownloadRate_ = 0, renderedUploadRate_ = 0, renderedWidth_ = 0;
    foundation::ObserverToken languageObserver_, fullScreenEnterObserver_, fullScreenExitObserver_;
};

// Makes the shell's QMSTrafficMonitorView initialisers create QMSLiveTrafficMonitorView.
void QMSInstallTrafficMonitorFactory();
