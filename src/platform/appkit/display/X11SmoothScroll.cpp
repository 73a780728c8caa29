/*
 * Converts valuator positions into wheel notches and keeps a running balance of them, against
 * which emulated wheel buttons are checked. motion() adds to the balance and takesWheelButton()
 * draws it down, one balance per direction axis shared by all devices. A position only counts
 * relative to an earlier one, so the first motion after setDevice() or resetPositions() merely
 * records it.
 */
#include "platform/appkit/display/X11SmoothScroll.h"

#include <cmath>

namespace appkit::display {

namespace {
// An emulated button stands for one whole notch; what is left of a notch (rounding of the
// positions) matches none.
constexpr double kWholeNotch = 0.99;
}  // namespace

void SmoothScroll::setDevice(int device, std::vector<ScrollAxis> axes) {
    // Written as a negation so that NaN goes as well as zero; motion() divides by the increment.
    std::erase_if(axes, [](const ScrollAxis &a) { return !(std::abs(a.increment) > 0); });
    if (axes.empty()) {
        devices_.erase(device);
        return;
    }
    devices_[device] = Device{std::move(axes), {}};
}

std::vector<int> SmoothScroll::devices() const {
    std::vector<int> out;
    for (const auto &[id, device] : devices_) out.push_back(id);
    return out;
}

void SmoothScroll::resetPositions() {
    for (auto &[id, device] : devices_) device.last.clear();
}

std::optional<ScrollNotches> SmoothScroll::motion(int deviceId, const std::vector<std::pair<int, double>> &values) {
    auto it = devices_.find(deviceId);
    if (it == devices_.end()) return std::nullopt;
    Device &device = it->second;
    ScrollNotches notches;
    bool moved = false;
    for (const auto &[number, value] : values)
        for (const ScrollAxis &axis : device.axes) {
            if (axis.number != number) continue;
            auto last = device.last.find(number);
            const bool known = last != device.last.end();
            // With increment 15, moving from 100 to 107.5 is 0.5 notch: dy becomes -0.5 and
            // pendingDown_ grows by 0.5.
            const double units = known ? (value - last->second) / axis.increment : 0;
            device.last[number] = value;
            if (units == 0) continue;
            moved = true;
            if (axis.horizontal) {
                notches.dx -= units;
                pendingRight_ += units;
            } else {
                notches.dy -= units;
                pendingDown_ += units;
            }
        }
    if (!moved) return std::nullopt;
    return notches;
}

bool SmoothScroll::takesWheelButton(int button) {
    double &pending = button == 4 || button == 5 ? pendingDown_ : pendingRight_;
    const double direction = button == 5 || button == 7 ? 1 : -1;
    // With 1.5 notches pending down, a first button 5 is dropped and leaves 0.5; a second one
    // scrolls.
    if (pending * direction >= kWholeNotch) {
        pending -= direction;
        return false;
    }
    return true;
}

}  // namespace appkit::display
