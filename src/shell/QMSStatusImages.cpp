/*
 * Builds the status image names and registers the matching PNG files in the shared catalogue under
 * those same names. Loading is best effort: a name without a usable image is passed over and the
 * rest still load.
 */
#include "shell/QMSStatusImages.h"


#include "platform/appkit/Image.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileWriting.h"

std::vector<std::string> QMSStatusImageNames() {
    std::vector<std::string> bases{"menu_disconnected", "menu_connected", "menu_connected_multiple"};
    // Five frames join the three fixed bases, so 8 bases give 16 names.
    for (int frame = 1; frame <= 5; ++frame) bases.push_back("menu_connecting" + std::to_string(frame));
    std::vector<std::string> names;
    for (const auto &base : bases) {
        names.push_back(base);
        names.push_back(base + "_inverse");
    }
    return names;
}

int QMSLoadTemplateImages(const std::vector<std::string> &names, double width, double height,
                          const std::string &folder) {
    const std::string dir = folder.empty() ? foundation::Bundle::main().resourcePath() + "/images" : folder;
    int loaded = 0;
    for (const auto &name : names) {
        const std::string png = foundation::readFile(dir + "/" + name + ".png").valueOr("");
        // A missing, unreadable or empty file ends up here as the empty string, which is why the
        // result can be lower than names.size().
        if (png.empty()) continue;
        auto image = appkit::Image::withData(std::vector<unsigned char>(png.begin(), png.end()), appkit::Size{width, height});
        if (!image) continue;
        image->setTemplate(true);
        appkit::ImageCatalog::shared().add(name, image);
        ++loaded;
    }
    return loaded;
}

int QMSLoadStatusImages(const std::string &folder) { return QMSLoadTemplateImages(QMSStatusImageNames(), 20, 19, folder); }
