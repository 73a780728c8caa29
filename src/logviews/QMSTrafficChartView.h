#pragma once
// The traffic widget's chart of the last 60 seconds, and the byte formatting and text fitting the
// widget shares with it. A history entry is a rate in bytes per second or a gap marker (null),
// oldest first.

#include <string>
#include <vector>

#include "platform/appkit/Font.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Value.h"

// The chart's time window, in entries (one a second).
inline constexpr size_t QMSTrafficHistoryLength = 60;

// "1.2 MB/s" (rate) or "1.5 kB" (quantity): decimal units up to PB, the number written in locale
// ("": the current one) without grouping; a negative or non-finite value reads as 0.
std::string QMSTrafficFormattedByteQuantity(double value, bool rate, const std::string &locale = {});
// The factor that makes text fit available points in font (never below an 8 pt size); 1 when it
// fits or nothing can be measured.
double QMSTrafficFitScale(const std::string &text, const appkit::Font &font, double available);
// font itself when factor is about 1, else font at factor times its size.
appkit::Font QMSTrafficScaledFont(const appkit::Font &font, double factor);
// Appends count gap markers (1 for 0, at most 60) to both histories and trims them to 60 entries;
// an empty download history gets nothing.
void QMSTrafficAppendGap(foundation::Array &downloadRates, foundation::Array &uploadRates, size_t count);

class QMSTrafficChartView : public appkit::View {
public:
    using appkit::View::View;
    bool isFlipped() const override { return true; }

    // Setting the histories does not redisplay; the owner asks for that.
    const foundation::Array &downloadRates() const { return downloadRates_; }
    const foundation::Array &uploadRates() const { return uploadRates_; }
    void setDownloadRates(foundation::Array rates) { downloadRates_ = std::move(rates); }
    void setUploadRates(foundation::Array rates) { uploadRates_ = std::move(rates); }
    bool showsDetailedScale() const { return detailed_; }
    // Redisplays only when the value changes.
    void setShowsDetailedScale(bool detailed);

    static std::string formattedRate(double bytesPerSecond) { return QMSTrafficFormattedByteQuantity(bytesPerSecond, true); }
    // The last 60 entries of rates (all of them when fewer).
    static foundation::Array recentRatesInHistoryWindow(const foundation::Array &rates);
    // The detailed scale's top and number of bands for a largest rate.
    static void detailedScale(double maximum, double &scaleTop, int &lines);

    void drawRect(const appkit::Rect &dirty) override;

private:
    void drawDetailedChartInBounds(const appkit::Rect &plot, double pixel);
    void drawSeries(const foundation::Array &rates, const appkit::Rect &area, double scaleTop, double width,
                    const appkit::Color &color, bool dashed, bool dot);
    double scaleMaximum() const;

    foundation::Array downloadRates_, uploadRates_;
    bool detailed_ = false;
};
