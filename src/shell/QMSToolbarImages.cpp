#include "shell/QMSToolbarImages.h"

#include "shell/QMSStatusImages.h"

std::vector<std::string> QMSToolbarImageNames() {
    return {"toolbar_add",   "toolbar_host", "toolbar_local_forward", "toolbar_remote_forward",
            "toolbar_proxy", "toolbar_tag",  "toolbar_terminal",      "toolbar_right_console"};
}

int QMSLoadToolbarImages(const std::string &folder) {
    return QMSLoadTemplateImages(QMSToolbarImageNames(), 18, 18, folder);
}
