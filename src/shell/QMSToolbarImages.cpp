#include "shell/QMSToolbarImages.h"

#include <fstream>
#include <iterator>

#include "platform/appkit/Image.h"
#include "platform/foundation/Bundle.h"

std::vector<std::string> QMSToolbarImageNames() {
    return {"toolbar_add",   "toolbar_host", "toolbar_local_forward", "toolbar_remote_forward",
            "toolbar_proxy", "toolbar_tag",  "toolbar_terminal",      "toolbar_right_console"};
}

int QMSLoadToolbarImages(const std::string &folder) {
    const std::string dir = folder.empty() ? foundation::Bundle::main().resourcePath() + "/images" : folder;
    int loaded = 0;
    for (const auto &name : QMSToolbarImageNames()) {
        std::ifstream in(dir + "/" + name + ".png", std::ios::binary);
        if (!in) continue;
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) continue;
        auto image = appkit::Image::withData(std::move(bytes), appkit::Size{18, 18});
        if (!image) continue;
        image->setTemplate(true);
        appkit::ImageCatalog::shared().add(name, image);
        ++loaded;
    }
    return loaded;
}
