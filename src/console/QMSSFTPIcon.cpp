/*
 * Finds the browser's icons and loads their glyphs. The name list feeds the loader, and the lookup
 * builds names of the same form, trying the catalogue before the shared symbols.
 */
#include "console/QMSSFTPIcon.h"

#include "shell/QMSBundledSymbolIcon.h"
#include "shell/QMSStatusImages.h"

std::shared_ptr<appkit::Image> QMSSFTPIcon(const std::string &symbolName, const std::string &fallbackImageName) {
    std::string stem = symbolName;
    for (char &c : stem)
        if (c == '.') c = '_';
    std::shared_ptr<appkit::Image> image;
    // The copy keeps the template flag set below off the catalogue's shared image; "chevron.left"
    // is looked up here as "sftp_chevron_left".
    if (auto own = appkit::Image::named("sftp_" + stem)) image = own->copy();
    else image = QMSBundledSymbolIcon(symbolName, fallbackImageName);
    if (image) image->setTemplate(true);
    return image;
}

std::vector<std::string> QMSSFTPImageNames() {
    return {"sftp_chevron_left", "sftp_chevron_right", "sftp_chevron_up",     "sftp_chevron_down",
            "sftp_arrow_up",     "sftp_arrow_clockwise", "sftp_folder_badge_plus", "sftp_pencil",
            "sftp_trash",        "sftp_lock_shield",   "sftp_info_circle",    "sftp_doc_on_doc",
            "sftp_doc",          "sftp_link"};
}

int QMSLoadSFTPImages(const std::string &folder) { return QMSLoadTemplateImages(QMSSFTPImageNames(), 16, 16, folder); }
