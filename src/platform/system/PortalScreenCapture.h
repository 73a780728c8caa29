#pragma once
// Screen capture through the desktop portal's Screenshot interface, for Wayland sessions, where an
// X11 root window shows only the compositor's X clients. Each capture asks the portal for one
// screenshot without its dialog (the desktop asks the user the first time and may remember the
// answer), reads the picture the portal wrote, removes it, and crops it to the rectangle. The
// picture's pixels are scaled to the global display space when the desktop draws at a larger
// scale than the displays the geometry backend reports. A refused screenshot ends access. All its
// requests go over one session-bus connection, opened at the first and kept until the capture
// ends (opened again only after the bus closed it).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/ScreenCapture.h"

typedef struct _GDBusConnection GDBusConnection;

namespace sys {

class PortalScreenCapture : public ScreenCapture {
public:
    static constexpr const char *kInterface = "org.freedesktop.portal.Screenshot";

    // address: the session bus (the environment's when empty). geometry: where the displays lie
    // (XWayland's RandR monitors), or nullptr: one display the size of the last picture.
    // answerTimeout: seconds a screenshot may take, the user's first answer included.
    explicit PortalScreenCapture(std::string address = {}, std::shared_ptr<ScreenCapture> geometry = nullptr,
                                 double answerTimeout = 120);
    ~PortalScreenCapture() override;
    PortalScreenCapture(const PortalScreenCapture &) = delete;
    PortalScreenCapture &operator=(const PortalScreenCapture &) = delete;

    // True while the portal offers screenshots (the bus is waited for 5 s at most, and the portal
    // 5 s more; its answer is kept, a check that got none is asked again 30 s later) and none was
    // refused.
    bool hasAccess() override;
    std::vector<ScreenDisplay> displays() override;
    std::optional<ScreenFrame> capture(const ScreenRect &rect) override;

    // True after the user or the desktop refused a screenshot.
    bool accessWasRefused() const override;

    // Whether a portal on the bus at address offers the Screenshot interface (5 s at most).
    static bool portalOffersScreenshots(const std::string &address = {});

    // An RGBA frame from a PNG file; nothing when it cannot be read.
    static std::optional<ScreenFrame> readPNG(const std::string &path);

private:
    // A new reference to the kept connection (opened when there is none, or it was closed, and
    // waited for 5 s at most), or nullptr when the bus cannot be reached.
    GDBusConnection *connection();

    std::string address_;
    struct KeptConnection;
    std::shared_ptr<KeptConnection> kept_;
    std::shared_ptr<ScreenCapture> geometry_;
    double answerTimeout_;
    mutable std::mutex mutex_;
    std::optional<bool> offered_;
    std::optional<double> unansweredUntil_;  // uptime until which an unanswered check stands
    bool refused_ = false;
    int lastWidth_ = 0, lastHeight_ = 0;
};

}  // namespace sys
