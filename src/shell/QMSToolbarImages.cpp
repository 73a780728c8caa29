/*
 * Passes a fixed list of glyph names to the shared template image loader and returns its count.
 */
#include "shell/QMSToolbarImages.h"

#include "shell/QMSStatusImages.h"

std::vector<std::string> QMSToolbarImageNames() {
    // The loader is asked for these names alone, so a new glyph needs an entry here as well as its
    // image.
    return {"toolbar_add",   "toolbar_host", "toolbar_local_forward", "toolbar_remote_forward",
            "toolbar_proxy", "toolbar_tag",  "toolbar_terminal",      "toolbar_right_console",
            // The main window's tabs and the backup buttons.
            "toolbar_gearshape", "toolbar_info_circle", "toolbar_arrow_left_arrow_right", "toolbar_doc_text_magnifyingglass",
            "toolbar_network_badge_shield_half_filled", "toolbar_square_and_arrow_up", "toolbar_square_and_arrow_down"};
}

int QMSLoadToolbarImages(const std::string &folder) {
    return QMSLoadTemplateImages(QMSToolbarImageNames(), 18, 18, folder);
}
