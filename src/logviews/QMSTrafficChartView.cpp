/*
 * Formats traffic amounts, fits text to a width and draws download and upload histories as two
 * lines on one vertical scale. Each redraw picks a compact plot or, when detailed, one with value
 * labels, a grid and a time axis; both pass the histories to drawSeries. The newest sample sits at
 * the right edge and older ones extend to the left. Entries that are not numbers act as gaps: they
 * break the line and the scale ignores them.
 */
#include "logviews/QMSTrafficChartView.h"

#include <algorithm>
#include <cmath>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextMetrics.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/NumberFormatting.h"

using namespace appkit;
using foundation::Array;
using foundation::Value;

std::string QMSTrafficFormattedByteQuantity(double value, bool rate, const std::string &locale) {
    static const char *const units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
    if (!std::isfinite(value) || value < 0) value = 0;
    int divisions = 0;
    // Stopping at five divisions keeps the index inside units, so larger values stay in PB.
    while (value >= 1000 && divisions < 5) {
        value /= 1000;
        ++divisions;
    }
    // Rates keep one decimal from kB up; totals gain precision with the unit. 2340000000 is
    // divided three times to 2.34, shown with two digits as a total in GB but with one as a rate.
    int digits = divisions == 0 ? 0 : rate ? 1 : divisions <= 2 ? 1 : divisions <= 4 ? 2 : 3;
    const std::string number = foundation::text::formatDecimal(value, digits, locale);
    return foundation::QMSFormat("%@ %@%@", number.empty() ? std::string("0") : number, std::string(units[divisions]), std::string(rate ? "/s" : ""));
}

double QMSTrafficFitScale(const std::string &text, const Font &font, double available) {
    if (available <= 0 || text.empty() || font.pointSize() <= 0) return 1;
    const double measured = TextMetrics::shared().lineWidth(text, font);
    if (measured <= 0 || measured <= available) return 1;
    double factor = available / measured;
    // Text is not shrunk below 8 points, so it may still be wider than available. At 12 points, a
    // width of 200 in a space of 100 asks for 0.5, or 6 points, and gets 8 / 12 instead.
    if (factor * font.pointSize() < 8) factor = 8 / font.pointSize();
    return factor;
}

Font QMSTrafficScaledFont(const Font &font, double factor) {
    // A change under one percent is not worth a new font.
    if (std::abs(factor - 1) < 0.01) return font;
    return font.withSize(font.pointSize() * factor);
}

void QMSTrafficAppendGap(Array &downloadRates, Array &uploadRates, size_t count) {
    // Before the first download sample there is no line to interrupt, so no gap is recorded.
    if (downloadRates.empty()) return;
    // A count of 0 still adds one entry, and a long pause adds at most one full window. Both
    // histories grow by the same k, which keeps their samples aligned in time.
    const size_t k = std::min(count == 0 ? size_t(1) : count, QMSTrafficHistoryLength);
    for (Array *history : {&downloadRates, &uploadRates}) {
        history->resize(history->size() + k);
        if (history->size() > QMSTrafficHistoryLength)
            history->erase(history->begin(), history->begin() + long(history->size() - QMSTrafficHistoryLength));
    }
}

void QMSTrafficChartView::setShowsDetailedScale(bool detailed) {
    if (detailed_ == detailed) return;
    detailed_ = detailed;
    setNeedsDisplay();
}

Array QMSTrafficChartView::recentRatesInHistoryWindow(const Array &rates) {
    if (rates.size() <= QMSTrafficHistoryLength) return rates;
    return Array(rates.end() - long(QMSTrafficHistoryLength), rates.end());
}

void QMSTrafficChartView::detailedScale(double maximum, double &scaleTop, int &lines) {
    // Aims at about four intervals: the step is the smallest of 1, 2, 5 or 10 times a power of ten
    // that reaches a quarter of maximum. For 1024, r is 256 and m is 100, so the step is 500, with
    // 3 lines and a top of 1500. maximum must be above zero for the logarithm; scaleMaximum
    // returns at least 1024.
    const double r = maximum * 0.25;
    const double m = std::pow(10.0, std::floor(std::log10(r)));
    double step = m * 10;
    for (double f : {1.0, 2.0, 5.0})
        if (r / m <= f) {
            step = m * f;
            break;
        }
    lines = std::max(int(std::ceil(maximum / step)), 1);
    scaleTop = step * lines;
}

double QMSTrafficChartView::scaleMaximum() const {
    double maximum = 1024;
    for (const Array *history : {&downloadRates_, &uploadRates_})
        for (const Value &v : *history)
            if (v.isNumber()) maximum = std::max(maximum, v.doubleValue());
    return maximum;
}

void QMSTrafficChartView::drawSeries(const Array &all, const Rect &area, double scaleTop, double width, const Color &color,
                                     bool dashed, bool dot) {
    Array rates = recentRatesInHistoryWindow(all);
    if (rates.empty()) return;
    // A lone sample is doubled so that there is a segment to stroke.
    if (rates.size() == 1) rates.push_back(rates.front());
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    const double n = double(rates.size());
    auto pointAt = [&](size_t i, double value) {
        // Slots are counted from the right: the last index gives a fraction of 1, the right edge,
        // whatever the length. With a window of 60 and 10 samples, the first one lies at 50/59 of
        // the width.
        double x = area.minX() + area.width() * (double(i) - n + double(QMSTrafficHistoryLength)) / double(QMSTrafficHistoryLength - 1);
        double y = area.minY() + area.height() - area.height() * std::clamp(value / scaleTop, 0.0, 1.0);
        return Point{x, y};
    };
    BezierPath path;
    bool drawing = false;
    for (size_t i = 0; i < rates.size(); ++i) {
        if (!rates[i].isNumber()) {
            // Lifting the pen makes the next number start a new subpath, so no line bridges the
            // gap.
            drawing = false;
            continue;
        }
        Point p = pointAt(i, rates[i].doubleValue());
        if (drawing) path.lineTo(p);
        else path.moveTo(p);
        drawing = true;
    }
    // The saved state confines the dash pattern and line settings to this series; otherwise the
    // next stroke would inherit them.
    ctx->saveGState();
    ctx->setStrokeColor(color);
    ctx->setLineWidth(width);
    ctx->setLineCap(LineCap::Round);
    ctx->setLineJoin(LineJoin::Round);
    if (dashed) ctx->setLineDash({4, 3}, 0);
    ctx->strokePath(path);
    ctx->restoreGState();
    // A history ending in a gap gets no dot, since there is no current value to mark.
    if (dot && rates.back().isNumber()) {
        Point p = pointAt(rates.size() - 1, rates.back().doubleValue());
        ctx->setFillColor(color);
        ctx->fillOval({p.x - 2.5, p.y - 2.5, 5, 5});
    }
}

void QMSTrafficChartView::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    const Rect plot = bounds().insetBy(1, 2);
    if (!ctx || plot.isEmpty()) return;
    double scale = 1;
    if (auto w = window()) scale = std::max(w->backingScaleFactor(), 1.0);
    // One device pixel in points, so grid lines stay thin on high-density screens; without a
    // window the scale is taken as 1.
    const double pixel = 1 / scale;
    const Color blue = Color::systemBlueColor(), red = Color::systemRedColor();
    if (detailed_) {
        drawDetailedChartInBounds(plot, pixel);
        return;
    }
    ctx->setFillColor(Color::separatorColor().withAlphaComponent(0.2));
    for (double f : {1.0 / 3, 2.0 / 3}) ctx->fillRect({plot.minX(), plot.minY() + plot.height() * f, plot.width(), pixel});
    const double top = scaleMaximum();
    drawSeries(downloadRates_, plot, top, 1.5, blue, false, false);
    drawSeries(uploadRates_, plot, top, 1.5, red, true, false);
}

void QMSTrafficChartView::drawDetailedChartInBounds(const Rect &plot, double pixel) {
    auto *ctx = GraphicsContext::current();
    // Leaves 52 points on the left for values, 4 on the right, 5 above and 20 below for the time
    // labels. The minimum of 1 keeps the area from collapsing in a tiny view.
    const Rect area{plot.minX() + 52, plot.minY() + 5, std::max(plot.width() - 56, 1.0), std::max(plot.height() - 25, 1.0)};
    double scaleTop = 0;
    int lines = 1;
    detailedScale(scaleMaximum(), scaleTop, lines);
    const Font labelFont = Font::monospacedDigitSystemFont(9);
    auto &metrics = TextMetrics::shared();
    const double labelHeight = metrics.lineHeight(labelFont);
    for (int i = 0; i <= lines; ++i) {
        const double y = area.maxY() - area.height() * i / lines;
        ctx->setFillColor(Color::separatorColor().withAlphaComponent(0.24));
        ctx->fillRect({area.minX(), y, area.width(), pixel});
        TextStyle style{labelFont, Color::secondaryLabelColor(), TextAlignment::Right};
        ctx->drawText(formattedRate(scaleTop * i / lines), {area.minX() - 7 - 60, y - labelHeight / 2, 60, labelHeight}, style);
    }
    // Splits each interval into parts at least 18 points high. An area of 240 with 3 lines has 80
    // per interval, so k is 4 and three faint lines go 20 points apart; below two parts none are
    // drawn.
    if (int k = int(std::floor(area.height() / lines / 18)); k >= 2) {
        ctx->setFillColor(Color::separatorColor().withAlphaComponent(0.1));
        for (int band = 0; band < lines; ++band)
            for (int j = 1; j < k; ++j)
                ctx->fillRect({area.minX(), area.maxY() - area.height() * (band + double(j) / k) / lines, area.width(), pixel});
    }
    for (int i = 0; i < int(QMSTrafficHistoryLength); ++i) {
        // Stronger lines fall on slots 0, 9, 19 and so on, the slots the time labels below use.
        const bool major = i == 0 || (i + 1) % 10 == 0;
        ctx->setFillColor(Color::separatorColor().withAlphaComponent(major ? 0.2 : 0.12));
        ctx->fillRect({area.minX() + area.width() * i / double(QMSTrafficHistoryLength - 1), area.minY(), pixel, area.height()});
    }
    // The series come after the grid so that they lie on top of it.
    drawSeries(downloadRates_, area, scaleTop, 1.8, Color::systemBlueColor(), false, true);
    drawSeries(uploadRates_, area, scaleTop, 1.8, Color::systemRedColor(), true, true);
    static const char *const labels[] = {"-60s", "-50s", "-40s", "-30s", "-20s", "-10s", "0s"};
    TextStyle axis{labelFont, Color::tertiaryLabelColor(), TextAlignment::Left, LineBreakMode::ByClipping};
    for (int j = 0; j < 7; ++j) {
        const double width = metrics.lineWidth(labels[j], labelFont);
        // The first label starts at the left edge; the others are centred on slot 10 * j - 1. In a
        // window of 60 the last one, j = 6, sits on slot 59, the right edge.
        double x = j == 0 ? area.minX() : area.minX() + area.width() * (10.0 * j - 1) / double(QMSTrafficHistoryLength - 1) - width / 2;
        ctx->drawText(labels[j], {x, area.maxY() + 4, width + 1, labelHeight}, axis);
    }
}
