#pragma once
// Fonts as descriptions: family, size, weight and traits. No glyph metrics here.

#include <optional>
#include <string>

namespace appkit {

// Font weights on the usual -1 ... 1 scale.
struct FontWeight {
    static constexpr double UltraLight = -0.8, Thin = -0.6, Light = -0.4, Regular = 0, Medium = 0.23,
                            Semibold = 0.3, Bold = 0.4, Heavy = 0.56, Black = 0.62;
};

class Font {
public:
    static constexpr const char *kSystemFamily = ".AppleSystemUIFont";
    static constexpr const char *kMonospacedFamily = ".AppleSystemUIFontMonospaced";

    Font() = default;
    // The regular system font at 13 points.
    static Font systemFont(double size = 0, double weight = FontWeight::Regular);
    static Font boldSystemFont(double size = 0);
    static Font monospacedSystemFont(double size, double weight = FontWeight::Regular);
    // The system font whose digits all have one width.
    static Font monospacedDigitSystemFont(double size, double weight = FontWeight::Regular);
    static Font menuFont(double size = 0);
    static Font labelFont(double size = 0);
    static Font messageFont(double size = 0);
    static Font titleBarFont(double size = 0);
    // A named font ("Menlo", "Helvetica"); any name is accepted (there is no font store).
    static Font named(std::string name, double size);
    static double systemFontSize() { return 13; }
    static double smallSystemFontSize() { return 11; }
    static double labelFontSize() { return 10; }

    const std::string &familyName() const { return family_; }
    double pointSize() const { return size_; }
    double weight() const { return weight_; }
    bool isBold() const { return weight_ >= FontWeight::Semibold; }
    bool isItalic() const { return italic_; }
    bool isFixedPitch() const { return monospaced_; }
    bool hasMonospacedDigits() const { return monospaced_ || monospacedDigits_; }
    // The same font at another size.
    Font withSize(double size) const;
    // The same font with bold or italic added or removed (the font manager's trait conversion).
    Font withBold(bool bold) const;
    Font withItalic(bool italic) const;
    // A short readable form ("system 13 bold").
    std::string description() const;

    bool operator==(const Font &) const = default;

private:
    std::string family_ = kSystemFamily;
    double size_ = 13;
    double weight_ = FontWeight::Regular;
    bool italic_ = false, monospaced_ = false, monospacedDigits_ = false;
};

}  // namespace appkit
