/*
 * Finds an icon for a symbol name by trying image sources in a fixed order and returns a copy of
 * the first hit. The one-argument lookup covers the application's assets; QMSSymbolImage starts
 * with it and goes on to the system symbol and a standard image, and the two-argument overload
 * only forwards there.
 */
#include "shell/QMSBundledSymbolIcon.h"

#include <map>

namespace {

const std::map<std::string, std::string> &toolbarAssets() {
    // Built on the first call and never deleted, so lookups still work while other statics are
    // destroyed at exit.
    static const auto *table = new std::map<std::string, std::string>{
        {"apple.terminal.on.rectangle", "toolbar_right_console"},
        {"arrow.left.arrow.right", "toolbar_arrow_left_arrow_right"},
        {"doc.text.magnifyingglass", "toolbar_doc_text_magnifyingglass"},
        {"gearshape", "toolbar_gearshape"},
        {"info.circle", "toolbar_info_circle"},
        {"network.badge.shield.half.filled", "toolbar_network_badge_shield_half_filled"},
        {"square.and.arrow.down", "toolbar_square_and_arrow_down"},
        {"square.and.arrow.up", "toolbar_square_and_arrow_up"},
        {"arrow.left.to.line", "toolbar_remote_forward"},
        {"arrow.right.to.line", "toolbar_local_forward"},
        {"network", "toolbar_proxy"},
        {"plus", "toolbar_add"},
        {"server.rack", "toolbar_host"},
        {"tag", "toolbar_tag"},
        {"terminal", "toolbar_terminal"},
    };
    return *table;
}

}  // namespace

std::shared_ptr<appkit::Image> QMSBundledSymbolIcon(const std::string &symbolName) {
    // For "arrow.left.to.line" this tries "ui_arrow_left_to_line", then "sftp_arrow_left_to_line",
    // then "toolbar_remote_forward"; the table is searched with the dotted name.
    std::string flat = symbolName;
    for (char &c : flat)
        if (c == '.') c = '_';
    auto image = appkit::Image::named("ui_" + flat);
    if (!image) image = appkit::Image::named("sftp_" + flat);
    if (!image) {
        auto it = toolbarAssets().find(symbolName);
        if (it != toolbarAssets().end()) image = appkit::Image::named(it->second);
    }
    if (!image) return nullptr;
    auto copy = image->copy();
    // Set on the copy, so the image that named() returned keeps its own template setting.
    copy->setTemplate(true);
    return copy;
}

std::shared_ptr<appkit::Image> QMSSymbolImage(const std::string &symbolName, const std::string &standardImageName) {
    if (auto bundled = QMSBundledSymbolIcon(symbolName)) return bundled;
    if (auto symbol = appkit::Image::systemSymbol(symbolName)) return symbol->copy();
    if (auto standard = appkit::Image::named(standardImageName)) return standard->copy();
    return nullptr;
}

std::shared_ptr<appkit::Image> QMSBundledSymbolIcon(const std::string &symbolName, const std::string &fallbackImageName) {
    return QMSSymbolImage(symbolName, fallbackImageName);
}
