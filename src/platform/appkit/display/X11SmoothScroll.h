#pragma once
// Smooth scrolling from XInput 2 scroll valuators: a touchpad (or a free-spinning wheel) reports
// its scrolling as valuator positions with an increment per wheel notch; the change since the
// last position, divided by the increment, is the scroll in notches (fractions included), which a
// scroll view turns into its own notch distance. The server also sends core wheel buttons (4 to
// 7) that it emulates from those valuators; the ones matching scrolls already taken smoothly are
// dropped, so nothing scrolls twice. Wheels without valuators keep their buttons.

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace appkit::display {

// One scroll valuator of a pointer device.
struct ScrollAxis {
    int number = 0;  // the valuator's number in the device's events
    bool horizontal = false;
    double increment = 0;  // the valuator change of one wheel notch (positive: down or right)
};

// Scroll in wheel notches as the toolkit's scroll events count them: dy positive up (button 4),
// dx positive left (button 6).
struct ScrollNotches {
    double dx = 0, dy = 0;
};

class SmoothScroll {
public:
    // The scroll axes of device (its previous positions are forgotten); a device without axes is
    // forgotten.
    void setDevice(int device, std::vector<ScrollAxis> axes);
    void forgetDevices() { devices_.clear(); }
    bool hasDevice(int device) const { return devices_.count(device) != 0; }
    std::vector<int> devices() const;
    // The positions seen last are forgotten: the pointer left and came back, and the valuators
    // may have moved over other windows meanwhile.
    void resetPositions();
    // A motion of device with these valuator values (number, value): the scroll it makes, none
    // when no scroll valuator moved (or its position was not known yet).
    std::optional<ScrollNotches> motion(int device, const std::vector<std::pair<int, double>> &values);
    // A core wheel button (4 to 7) pressed: false when it is the server's emulation of a notch
    // already scrolled smoothly (it is dropped), true when it scrolls by itself.
    bool takesWheelButton(int button);

private:
    struct Device {
        std::vector<ScrollAxis> axes;
        std::map<int, double> last;  // valuator number → position
    };
    std::map<int, Device> devices_;
    // Notches scrolled smoothly that emulated buttons have not matched yet (positive down, right).
    double pendingDown_ = 0, pendingRight_ = 0;
};

}  // namespace appkit::display
