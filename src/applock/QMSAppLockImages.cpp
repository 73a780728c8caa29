#include "applock/QMSAppLockImages.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/appkit/Application.h"
#include "platform/foundation/Bundle.h"
#include "shell/QMSStatusImages.h"

int QMSLoadAppLockImages(const std::string &folder) {
    int loaded = QMSLoadTemplateImages({"ui_number_square"}, 18, 18, folder);
    const std::string dir = folder.empty() ? foundation::Bundle::main().resourcePath() + "/images" : folder;
    std::ifstream in(dir + "/AppIcon.png", std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!bytes.empty())
        if (auto icon = appkit::Image::withData(std::move(bytes), appkit::Size{128, 128})) {
            appkit::ImageCatalog::shared().add("AppIcon", icon);
            ++loaded;
        }
    return loaded;
}

std::shared_ptr<appkit::Image> QMSAppLockApplicationIcon() {
    if (auto icon = appkit::Image::named("AppIcon")) return icon;
    if (auto icon = appkit::Application::shared().applicationIconImage()) return icon;
    return appkit::Image::named(appkit::kImageNameApplicationIcon);
}
