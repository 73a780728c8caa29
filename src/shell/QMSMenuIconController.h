#pragma once
// The status item's icon: disconnected, connected, several connected, or an animation of five
// frames (1..5..1 at 0.2 s) while any connection is connecting. With the desktop's reduce-motion
// setting the connecting icon stands still on its middle frame. Each image has a highlighted
// alternate with the suffix "_inverse".

#include <memory>
#include <mutex>
#include <string>

#include "platform/appkit/Menu.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"

class QMSConnections;

class QMSMenuIconController {
public:
    QMSMenuIconController() = default;
    ~QMSMenuIconController();
    QMSMenuIconController(const QMSMenuIconController &) = delete;
    QMSMenuIconController &operator=(const QMSMenuIconController &) = delete;

    // Chooses and sets the image for the connections of tree: animates while one is connecting,
    // otherwise shows the connected count. Holds the controller's lock.
    void setMenuForConnections(const QMSConnections &tree);
    // The same from the counts of connecting and connected records.
    void setMenuForStatusCounts(std::size_t connecting, std::size_t connected);

    // Starts the connecting animation from frame 0 (first frame shown after 0.2 s); under reduced
    // motion shows the still middle frame at once instead.
    void startAnimation();
    void stopAnimation();
    // One animation step: the next frame, turning at 5 and at 1.
    void updateImage();

    std::shared_ptr<appkit::StatusItem> statusBarItem() const { return statusBarItem_; }
    void setStatusBarItem(std::shared_ptr<appkit::StatusItem> item) { statusBarItem_ = std::move(item); }
    bool darkMode() const { return darkMode_; }
    void setDarkMode(bool dark) { darkMode_ = dark; }

    long currentFrame() const { return currentFrame_; }
    long direction() const { return direction_; }
    bool isAnimating() const { return direction_ != 0; }

    static constexpr double kFrameInterval = 0.2;
    // The frame that stands for "connecting" when motion is reduced.
    static constexpr long kStillFrame = 3;

private:
    // Sets the button's image to name and its alternate to name + "_inverse".
    void setImages(const std::string &name);
    // Runs the frame timer, or shows the still frame, as the reduce-motion setting asks.
    void scheduleFrames();
    // Follows a change of the reduce-motion setting while connecting.
    void observeDisplayOptions();

    std::shared_ptr<foundation::Timer> animTimer_;
    long currentFrame_ = 0;
    long direction_ = 0;
    std::mutex lock_;
    bool darkMode_ = false;
    std::shared_ptr<appkit::StatusItem> statusBarItem_;
    foundation::ObserverToken displayOptionsObserver_;
};
