#pragma once
// Row and header views of the connection list: section group rows, the section header, the
// connection rows with their folder tint, selection and folder guide line, and the tag-group
// pane's header background.

#include <functional>
#include <memory>
#include <optional>

#include "model/QMSConnection.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/TableView.h"

// A group row: control background with a hairline along its top.
class QMSConnectionGroupRowView : public appkit::TableRowView {
public:
    using appkit::TableRowView::TableRowView;
    void drawBackgroundInRect(const appkit::Rect &dirty) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }
};

// A section header (not flipped): control background, a hairline along the bottom and, when
// asked, one along the top. Its context menu is its section's (made when asked for), else its own.
class QMSConnectionGroupHeaderView : public appkit::View {
public:
    using appkit::View::View;
    APPKIT_PROPERTY(bool, drawsTopSeparator, setDrawsTopSeparator, false)
public:
    std::function<std::shared_ptr<appkit::Menu>()> contextMenuProvider;
    std::shared_ptr<appkit::Menu> menuForEvent(const appkit::Event &event) override {
        if (contextMenuProvider)
            if (auto menu = contextMenuProvider()) return menu;
        return View::menuForEvent(event);
    }
    void drawRect(const appkit::Rect &dirty) override;
    // Redraws and recolours the header's title buttons (image at the leading side).
    void viewDidChangeEffectiveAppearance() override;
};

// A row of the connection list or of the Proxy Servers table.
class QMSConnectionRowView : public appkit::TableRowView {
public:
    using appkit::TableRowView::TableRowView;
    // The colour of the folder the row belongs to (or heads).
    APPKIT_PROPERTY(std::optional<appkit::Color>, folderTintColor, setFolderTintColor)
    APPKIT_PROPERTY(bool, folderHeader, setFolderHeader, false)
    APPKIT_PROPERTY(bool, systemFolderHeader, setSystemFolderHeader, false)
    APPKIT_PROPERTY(bool, folderGuideFirst, setFolderGuideFirst, false)
    APPKIT_PROPERTY(bool, folderGuideLast, setFolderGuideLast, false)
    APPKIT_PROPERTY(bool, manualProxyFolderGuide, setManualProxyFolderGuide, false)
    APPKIT_PROPERTY(bool, manualProxyGuideFirst, setManualProxyGuideFirst, false)
    APPKIT_PROPERTY(bool, manualProxyGuideLast, setManualProxyGuideLast, false)
    // The guide's horizontal centre in the row's coordinates (Proxy Servers table).
    APPKIT_PROPERTY(double, manualProxyGuideCenterX, setManualProxyGuideCenterX, 0)
public:
    // The folder whose guide line passes through this member row (held weakly).
    std::shared_ptr<QMSConnection> folderGuideFolder() const { return folderGuideFolder_.lock(); }
    void setFolderGuideFolder(const std::shared_ptr<QMSConnection> &folder) {
        folderGuideFolder_ = folder;
        noteChange("folderGuideFolder");
    }

    // The vertical guide line of the row's folder or proxy category (nothing when there is none).
    void drawFolderGuideInRect(const appkit::Rect &dirty);
    void drawBackgroundInRect(const appkit::Rect &dirty) override;
    void drawSelectionInRect(const appkit::Rect &dirty) override;
    appkit::BackgroundStyle interiorBackgroundStyle() const override { return appkit::BackgroundStyle::Normal; }
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }

private:
    std::weak_ptr<QMSConnection> folderGuideFolder_;
};

// The header background of the tag-group pane: control background, a faint bottom hairline.
class QMSGroupOverviewHeaderView : public appkit::View {
public:
    using appkit::View::View;
    void drawRect(const appkit::Rect &dirty) override;
    void viewDidChangeEffectiveAppearance() override { setNeedsDisplay(); }
};
