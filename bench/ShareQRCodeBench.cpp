// Share QR code: time to a verified code (rendering plus read-back, over as many attempts as the
// first pass needs) for share messages of 129, about 600 and 1852 bytes. Quick share renders on
// the main thread, so the largest must stay under 1 s.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/appkit/CairoGraphicsContext.h"
#include "sharing/QMSShareQRCode.h"
#include "sharing/QMSShareQRToken.h"

namespace {

// A ShareToken whose ShareQRMessage has 7 + 3 (n / 2) + 2 (n % 2) bytes for a packet of n.
std::string tokenOfPacket(std::size_t n) {
    foundation::Data packet(n);
    for (std::size_t i = 0; i < n; ++i) packet[i] = static_cast<std::uint8_t>(i * 97 + 13);
    return *QMSShareQRToken(packet);
}

appkit::Bitmap icon() {
    appkit::CairoGraphicsContext context(256, 256);
    context.setFillColor(appkit::Color::deviceRGB(0.2, 0.4, 0.9));
    context.fillRoundedRect(appkit::Rect{16, 16, 224, 224}, 48);
    context.setFillColor(appkit::Color::deviceRGB(1, 1, 1));
    context.fillOval(appkit::Rect{80, 80, 96, 96});
    return appkit::Bitmap::fromContext(context);
}

void BM_VerifiedShareQRCode(benchmark::State &state) {
    const std::string token = tokenOfPacket(static_cast<std::size_t>(state.range(0)));
    const appkit::Bitmap logo = icon();
    bool ok = true;
    for (auto _ : state) {
        auto code = QMSShareQRCodePremiumWithIconCancellable(token, &logo, 3);
        ok = ok && code.has_value();
        benchmark::DoNotOptimize(code);
    }
    if (!ok) state.SkipWithError("no verified code");
    state.SetLabel(std::to_string(QMSShareQRMessage(token)->size()) + "-byte message");
}

void BM_RenderOneAttempt(benchmark::State &state) {
    const std::string token = tokenOfPacket(static_cast<std::size_t>(state.range(0)));
    const appkit::Bitmap logo = icon();
    for (auto _ : state) benchmark::DoNotOptimize(QMSShareQRCodeBitmapRenderedForStyle(token, &logo, 14, 3));
    state.SetLabel(std::to_string(QMSShareQRMessage(token)->size()) + "-byte message");
}

void BM_VerifyOneRendering(benchmark::State &state) {
    const std::string token = tokenOfPacket(static_cast<std::size_t>(state.range(0)));
    const appkit::Bitmap logo = icon();
    auto code = QMSShareQRCodeBitmapRenderedForStyle(token, &logo, 14, 3);
    for (auto _ : state) benchmark::DoNotOptimize(QMSShareQRCodeMatches(&*code, token));
    state.SetLabel(std::to_string(QMSShareQRMessage(token)->size()) + "-byte message");
}

}  // namespace

// Packets of 81, 395 and 1230 bytes give messages of 129, 599 and 1852 bytes.
BENCHMARK(BM_VerifiedShareQRCode)->Arg(81)->Arg(395)->Arg(1230)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RenderOneAttempt)->Arg(81)->Arg(395)->Arg(1230)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyOneRendering)->Arg(81)->Arg(395)->Arg(1230)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
