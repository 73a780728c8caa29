/*
 * Gives the window a usable page in every case: the factory's own, or a centred notice when the
 * factory is empty or returns a page without a controller.
 */
#include "preferences/QMSPrefsPages.h"

#include "model/QMSLocalization.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Format.h"

using namespace appkit;

QMSPrefsPage QMSPlaceholderPrefsPage(const std::string &title) {
    auto controller = std::make_shared<ViewController>();
    auto root = View::make({0, 0, 920, 715});
    // The title is a localization key, translated here once; the page gets no
    // refreshLocalizedContent.
    auto label = TextField::labelWithString(foundation::QMSFormat(QMSLocalizedString("%@ is not available in this version."), QMSLocalizedString(title)));
    label->setAlignment(TextAlignment::Center);
    label->setTextColor(Color::secondaryLabelColor());
    label->setFrame({0, 715 / 2.0 - 10, 920, 20});
    // Flexible margins above and below keep the line vertically centred as the page grows.
    label->setAutoresizingMask(Autoresizing::WidthSizable | Autoresizing::MinYMargin | Autoresizing::MaxYMargin);
    root->addSubview(label);
    controller->setView(root);
    QMSPrefsPage page;
    page.controller = controller;
    return page;
}

QMSPrefsPage QMSMakePrefsPage(const QMSPrefsPageFactory &factory, const std::string &title) {
    if (factory) {
        QMSPrefsPage page = factory();
        if (page.controller) return page;
    }
    return QMSPlaceholderPrefsPage(title);
}
