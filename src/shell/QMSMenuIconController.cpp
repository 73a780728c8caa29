/*
 * Turns connection counts into the status item's image. setMenuForStatusCounts decides under
 * lock_: a connecting record starts the animation, otherwise it is stopped and one still image is
 * set. direction_ doubles as the running flag: 0 means stopped, and any other value is the step
 * added to currentFrame_. The helpers take no lock, because setMenuForStatusCounts calls them with
 * the non-recursive lock_ held; the display-options handler locks for itself.
 */
#include "shell/QMSMenuIconController.h"

#include "model/QMSConnections.h"
#include "platform/appkit/Accessibility.h"
#include "platform/appkit/Image.h"

QMSMenuIconController::~QMSMenuIconController() {
    if (animTimer_) animTimer_->invalidate();
}

void QMSMenuIconController::setMenuForConnections(const QMSConnections &tree) {
    setMenuForStatusCounts(tree.findConnectionsWithStatus(ConnectionStatusConnecting).size(),
                           tree.findConnectionsWithStatus(ConnectionStatusConnected).size());
}

void QMSMenuIconController::setMenuForStatusCounts(std::size_t connecting, std::size_t connected) {
    std::lock_guard guard(lock_);
    if (connecting > 0) {
        // Further updates while it runs leave frame and timer alone, so the animation does not
        // jump back to its start. With 1 connecting and 3 connected it still animates.
        if (direction_ == 0) startAnimation();
        return;
    }
    stopAnimation();
    if (connected == 0)
        setImages("menu_disconnected");
    else if (connected == 1)
        setImages("menu_connected");
    else
        setImages("menu_connected_multiple");
}

void QMSMenuIconController::startAnimation() {
    currentFrame_ = 0;
    direction_ = 1;
    observeDisplayOptions();
    scheduleFrames();
}

void QMSMenuIconController::stopAnimation() {
    direction_ = 0;
    if (animTimer_) animTimer_->invalidate();
    animTimer_.reset();
}

void QMSMenuIconController::scheduleFrames() {
    if (animTimer_) animTimer_->invalidate();
    animTimer_.reset();
    if (appkit::Accessibility::shouldReduceMotion()) {
        // If motion is allowed again while connecting, the animation resumes from here: frame 3
        // with direction 1 gives 4 next.
        currentFrame_ = kStillFrame;
        setImages("menu_connecting" + std::to_string(kStillFrame));
        return;
    }
    // The handle owns the timer, so the handler never outlives this controller.
    animTimer_ = foundation::Timer::scheduled(kFrameInterval, true, [this](foundation::Timer &) { updateImage(); },
                                              {foundation::RunLoopMode::Default});
}

void QMSMenuIconController::observeDisplayOptions() {
    // The token survives stopAnimation, so later starts reuse one observer; its handler ignores
    // changes while direction_ is 0.
    if (displayOptionsObserver_.isActive()) return;
    displayOptionsObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
        appkit::kAccessibilityDisplayOptionsDidChangeNotification, nullptr, [this](const foundation::Notification &) {
            std::lock_guard guard(lock_);
            if (direction_ != 0) scheduleFrames();
        });
}

void QMSMenuIconController::updateImage() {
    currentFrame_ += direction_;
    setImages("menu_connecting" + std::to_string(currentFrame_));
    if (currentFrame_ >= 5)
        direction_ = -1;
    else if (currentFrame_ <= 1)
        direction_ = 1;
}

void QMSMenuIconController::setImages(const std::string &name) {
    if (!statusBarItem_ || !statusBarItem_->button()) return;
    auto button = statusBarItem_->button();
    button->setImage(appkit::Image::named(name));
    button->setAlternateImage(appkit::Image::named(name + "_inverse"));
}
