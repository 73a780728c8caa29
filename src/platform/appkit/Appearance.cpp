/*
 * Resolves the current appearance from two process-wide values: an override that performAsCurrent
 * sets while its body runs, and a fallback that setDefault replaces. The override wins when
 * present.
 */
#include "platform/appkit/Appearance.h"

namespace appkit {

namespace {
std::optional<Appearance> &currentOverride() {
    static std::optional<Appearance> a;
    return a;
}
Appearance &fallback() {
    static Appearance a;
    return a;
}
}  // namespace

Appearance Appearance::named(std::string name) {
    Appearance a;
    a.name_ = std::move(name);
    return a;
}

std::string Appearance::bestMatch(std::initializer_list<const char *> names) const {
    std::string wanted = isDark() ? kDarkAqua : kAqua;
    for (const char *n : names)
        if (wanted == n) return n;
    return {};
}

Appearance Appearance::current() { return currentOverride() ? *currentOverride() : fallback(); }

void Appearance::performAsCurrent(const Appearance &appearance, const std::function<void()> &body) {
    // Saving the old override lets calls nest: an inner call gives the outer appearance back, and
    // the outermost leaves no override.
    auto saved = currentOverride();
    currentOverride() = appearance;
    body();
    currentOverride() = saved;
}

void Appearance::setDefault(const Appearance &appearance) { fallback() = appearance; }
Appearance Appearance::defaultAppearance() { return fallback(); }

}  // namespace appkit
