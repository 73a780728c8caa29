// The Proxy tab's status line on a real X display (Xvfb), placed as the main window's header
// places it (under the Start, Stop and Initialize buttons, ending where they end, no further left
// than the header's leading inset): in a long language at a narrow width it wraps and shows all
// of its text, and goes back to fewer lines when the window widens.

#include <gtest/gtest.h>

#include "ProxyPaneDisplayFixture.h"
#include "platform/appkit/Constraint.h"
#include "platform/appkit/TextTruncation.h"
#include "support/ShippedLanguages.h"

using namespace appkit;

namespace panetest {
namespace {

class ProxyStatusLineDisplayPeerTest : public ProxyPaneDisplayTest {};

TEST_F(ProxyStatusLineDisplayPeerTest, ALongStatusWrapsAtTheHeadersWidthAndShowsWhole) {
    for (const char *language : {"ru", "de"}) {
        SCOPED_TRACE(language);
        testsupport::ShippedLanguage shipped(language);
        service->extensionState_ = QMSProxyExtensionStateEnabled;
        pane = QMSProxyViewController::make();
        pane->view();
        auto header = Window::make({100, 100, 360, 220}, WindowStyle::Titled | WindowStyle::Resizable);
        header->setContentView(View::make({0, 0, 360, 220}));
        auto root = header->contentView();
        auto controls = pane->proxyControlsView();
        auto status = pane->proxyStatusView();
        root->addSubview(controls);
        root->addSubview(status);
        controls->setTranslatesAutoresizingMaskIntoConstraints(false);
        status->setTranslatesAutoresizingMaskIntoConstraints(false);
        LayoutConstraint::activate({
            controls->trailingAnchor().constraintEqualTo(root->trailingAnchor(), -24),
            controls->topAnchor().constraintEqualTo(root->topAnchor(), 12),
            status->trailingAnchor().constraintEqualTo(controls->trailingAnchor()),
            status->topAnchor().constraintEqualTo(controls->bottomAnchor()),
            status->leadingAnchor().constraintGreaterThanOrEqualTo(root->leadingAnchor(), 24),
        });
        const std::string text = QMSLocalizedString("System extension reinstalled. Transparent Proxy is stopped.");
        pane->showStatus(text, false);
        auto sample = TextField::labelWithString("x");
        sample->setFont(status->font());
        const double oneLine = sample->intrinsicContentSize().height;
        TextTruncationRecorder cut;
        const std::uint32_t id = showOnDisplay(header, std::string("Status ") + language);
        ASSERT_NE(id, 0u);
        header->layoutIfNeeded();
        backend->paintPending();
        ASSERT_TRUE(pump([&] { return backend->isShowingLatestFrame(*header); }));

        // Narrow: as wide as the header allows, on several lines, nothing cut.
        const Rect narrow = status->convertRectTo(status->bounds(), nullptr);
        EXPECT_GE(narrow.minX(), 24 - 0.5);
        EXPECT_LE(narrow.maxX(), root->frame().width() - 24 + 0.5);
        EXPECT_GE(narrow.height(), 2 * oneLine) << "on several lines";
        for (const TruncatedText &t : cut.texts()) EXPECT_NE(t.text, text) << "drawn cut at " << t.width;
        EXPECT_TRUE(status->toolTip().empty()) << "the whole text shows; no tool tip holds it";

        // Wider: back to one line, ending where the buttons end.
        cut.clear();
        header->setContentSize({900, 220});
        header->layoutIfNeeded();
        backend->paintPending();
        ASSERT_TRUE(pump([&] { return backend->isShowingLatestFrame(*header); }));
        const Rect wide = status->convertRectTo(status->bounds(), nullptr);
        EXPECT_EQ(wide.height(), oneLine) << "one line again";
        EXPECT_EQ(wide.maxX(), controls->convertRectTo(controls->bounds(), nullptr).maxX());
        for (const TruncatedText &t : cut.texts()) EXPECT_NE(t.text, text) << "drawn cut at " << t.width;

        header->orderOut();
        pane.reset();
    }
}

}  // namespace
}  // namespace panetest
