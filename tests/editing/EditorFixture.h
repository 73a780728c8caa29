#pragma once
// A connection editor as the connections pane holds it: a pane made with make() whose owner hands
// out the application settings, a connection tree with one connection of each forwarding type,
// and the editor lent to a key host window, so the driver can type into its fields.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "connections/QMSConnectionViewController.h"
#include "editing/QMSLocalForwardWindowController.h"
#include "editing/QMSProxyWindowController.h"
#include "editing/QMSRemoteForwardWindowController.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "shell/QMSToast.h"
#include "support/AppKitDriver.h"

namespace editortest {

class OwnerDouble : public QMSConnectionPaneOwner {
public:
    std::shared_ptr<QMSConnectionManagerInterface> connectionManager() override { return nullptr; }
    std::shared_ptr<QMSController> controller() override { return nullptr; }
    std::shared_ptr<QMSAppConfig> appConfig() override { return config; }
    std::shared_ptr<QMSAppConfig> config = std::make_shared<QMSAppConfig>();
};

inline std::shared_ptr<QMSUser> userInGroups(std::vector<std::string> groups) {
    return std::make_shared<QMSUser>([groups] { return std::optional<std::vector<std::string>>(groups); });
}

// The completions an editor reported.
struct Completions {
    std::vector<EditorResponse> responses;
};

// The text of the toast shown on window ("" when none).
inline std::string toastText(const appkit::Window &window) {
    auto toast = QMSCurrentToast(*window.contentView());
    if (!toast) return {};
    for (auto &v : toast->subviews())
        if (auto label = std::dynamic_pointer_cast<appkit::TextField>(v)) return label->stringValue();
    return {};
}

template <class Editor>
class EditorFixture : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(foundation::paths::createDirectories(foundation::paths::preferences()).ok());
        root = QMSConnections::init();
        ASSERT_TRUE(root->loadConnections());
        for (ConnectionType t : {ConnectionTypeLocalForward, ConnectionTypeRemoteForward, ConnectionTypeSOCKSProxy})
            root->addContainerForConnectionType(t);
        pane = QMSConnectionViewController::make();
        pane->setRootContents(root);
        pane->setPrefsController(owner);
        owner->config->setConfigForKey("instanceUUID", "INSTANCE-1");
        host = appkit::Window::make({0, 0, 700, 560});
        host->setTitle("Editor Host");
        makeEditor(userInGroups({"users"}));
    }
    void TearDown() override {
        if (editor) editor->endEmbeddedPresentation();
        editor.reset();
        pane.reset();
    }

    // A new editor of the fixture's type for user, lent to the host window.
    void makeEditor(std::shared_ptr<QMSUser> user) {
        if (editor) editor->endEmbeddedPresentation();
        editor = QMSConnectionWindowController::make<Editor>();
        editor->user = std::move(user);
        editor->connectionController = pane;
        std::weak_ptr<Completions> weak = completions;
        auto view = editor->embeddedEditorViewForHostWindow(host, [weak](EditorResponse r) {
            if (auto c = weak.lock()) c->responses.push_back(r);
        });
        host->setContentView(view);
        host->makeKeyAndOrderFront();
    }

    // A stored connection of the fixture's type.
    QMSConnection::Pointer addConnection(const std::string &name, foundation::Dictionary config) {
        config.set("name", name);
        auto record = QMSConnection::initWithName(name, editor->type, config);
        root->addRootConnection(record);
        return record;
    }

    // Replaces field's text as the user would (select all, type) and ends editing with Tab.
    void type(appkit::TextField &field, const std::string &text) {
        showPageOf(field);
        ASSERT_TRUE(appkit_test::replaceText(field, text));
        host->endEditing();
    }

    // Selects the tab whose page holds view, as the user would before editing it (the grouped
    // layout shows every page at once).
    void showPageOf(const appkit::View &view) {
        if (editor->groupedEditorLayoutPrepared) return;
        auto &items = editor->tabView->tabViewItems();
        for (size_t i = 0; i < items.size(); ++i)
            for (const appkit::View *v = &view; v; v = v->superview().get())
                if (v == items[i]->view().get()) {
                    editor->tabView->selectTabViewItemAt(int(i));
                    return;
                }
    }

    // The shown marker of field: nullopt when hidden, else {type, message}.
    static std::optional<std::pair<PopoverMessageType, std::string>> marker(const QMSPopoverTextField &field) {
        if (field.isButtonHidden()) return std::nullopt;
        return std::make_pair(field.popoverType(), field.popoverButton()->pmsg());
    }

    // Checks that field shows a marker of type whose message contains part, or none (nullopt).
    static void expectMarker(const QMSPopoverTextField &field, std::optional<PopoverMessageType> type, const std::string &part) {
        auto shown = marker(field);
        ASSERT_EQ(shown.has_value(), type.has_value()) << (shown ? shown->second : "");
        if (!type) return;
        EXPECT_EQ(shown->first, *type);
        EXPECT_NE(shown->second.find(part), std::string::npos) << shown->second;
    }

    // One row of a field-rule table: text typed into field, and the marker it must show.
    struct FieldCase {
        std::shared_ptr<QMSPopoverTextField> field;
        std::string text;
        std::optional<PopoverMessageType> marker;
        std::string messagePart;
    };
    void expectFieldCases(const std::vector<FieldCase> &cases) {
        for (const auto &c : cases) {
            SCOPED_TRACE("\"" + c.text + "\"");
            type(*c.field, c.text);
            expectMarker(*c.field, c.marker, c.messagePart);
        }
    }

    std::string toastText() { return editortest::toastText(*host); }

    appkit_test::AppKitScope scope;
    std::shared_ptr<OwnerDouble> owner = std::make_shared<OwnerDouble>();
    QMSConnections::Pointer root;
    std::shared_ptr<QMSConnectionViewController> pane;
    std::shared_ptr<appkit::Window> host;
    std::shared_ptr<Editor> editor;
    std::shared_ptr<Completions> completions = std::make_shared<Completions>();
};

}  // namespace editortest
