/*
 * Keeps autoresizing-mask constraints off a guide, so explicit ones alone place it; adding a null
 * guide does nothing.
 */
#include "platform/appkit/LayoutGuide.h"

namespace appkit {

LayoutGuide::LayoutGuide() { setTranslatesAutoresizingMaskIntoConstraints(false); }

void LayoutGuide::addTo(View &owner, const std::shared_ptr<LayoutGuide> &guide) {
    if (!guide) return;
    owner.addSubview(guide, WindowOrderingMode::Below, nullptr);
}

}  // namespace appkit
