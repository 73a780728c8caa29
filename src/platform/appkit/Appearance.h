#pragma once
// Light and dark appearances. Views inherit their effective appearance from the superview, the
// window and the application; colours resolve against the current drawing appearance.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

namespace appkit {

class Appearance {
public:
    static constexpr const char *kAqua = "NSAppearanceNameAqua";
    static constexpr const char *kDarkAqua = "NSAppearanceNameDarkAqua";

    // The light appearance.
    Appearance() : name_(kAqua) {}
    // An appearance by name; unknown names are kept and match as light.
    static Appearance named(std::string name);
    static Appearance aqua() { return named(kAqua); }
    static Appearance darkAqua() { return named(kDarkAqua); }

    const std::string &name() const { return name_; }
    bool isDark() const { return name_ == kDarkAqua; }
    // The candidate that best matches (dark matches dark, everything else matches light); empty
    // when no candidate fits.
    std::string bestMatch(std::initializer_list<const char *> names) const;

    // The appearance colours resolve against: the one set by performAsCurrent, else the default.
    static Appearance current();
    // Runs body with appearance as the current drawing appearance.
    static void performAsCurrent(const Appearance &appearance, const std::function<void()> &body);
    // The fallback of current(); the application keeps it equal to its effective appearance.
    static void setDefault(const Appearance &appearance);
    static Appearance defaultAppearance();

    bool operator==(const Appearance &o) const { return name_ == o.name_; }

private:
    std::string name_;
};

}  // namespace appkit
