/*
 * Lets the section run without its real pane. The section reads and changes the host's own members
 * through manualProxySectionFields, and the outline view then asks the host for rows built from
 * those same members, so visibleRows shows what the section produced. Requests to the pane end up
 * in calls or in a result member, while storedOrganization reads what reached the document store.
 * install must run before the table is used, and configuration changes reach the section only
 * through the observer that the test class registers.
 */
#pragma once
// The Proxy Servers section under test: the proxy panes' fixture (temp home, real document
// store, proxy service double) plus a recording host that holds the pane's fields, lists them in
// a plain outline view in the host window and records what the section asks of the pane.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ProxyPaneFixture.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/OutlineView.h"
#include "platform/appkit/TextField.h"
#include "proxypanes/QMSManualProxySection.h"
#include "shell/QMSToast.h"

namespace panetest {

using Row = std::shared_ptr<foundation::Dictionary>;

// Must be owned by a shared_ptr before install is called, because shared_from_this throws
// otherwise. Its answers come from plain members that a test sets beforehand.
class RecordingSectionHost : public QMSManualProxySectionHost,
                             public appkit::OutlineViewDataSource,
                             public std::enable_shared_from_this<RecordingSectionHost> {
public:
    // --- The pane's fields
    std::shared_ptr<appkit::OutlineView> table;
    std::vector<foundation::Dictionary> proxies, categories;
    // Maps a proxy id to the id of its category, in the shape that assigned builds.
    foundation::Dictionary assignments;
    // Top-level rows. Each has a kind of category or proxy and carries its record under the key of
    // that name; a proxy row inside a category also has categoryID.
    std::vector<Row> roots;
    // Keyed by category id; a category without an entry counts as empty.
    std::map<std::string, std::vector<Row>> children;
    std::set<std::string> collapsed;
    std::optional<std::string> selected;
    // Weak, as are the toggle's reference and the data source: the host's shared members below
    // keep the views alive.
    std::weak_ptr<appkit::TextField> statusLabelRef;
    std::weak_ptr<appkit::Button> toggleRef;
    bool pending = false;

    // --- Views: the header (title button, count label) and the details' status label
    std::shared_ptr<appkit::View> header = appkit::View::make({0, 0, 300, 30});
    std::shared_ptr<appkit::Button> headerButton = std::make_shared<appkit::Button>(appkit::Rect{0, 0, 200, 30});
    std::shared_ptr<appkit::TextField> countLabel = appkit::TextField::labelWithString("0");
    std::shared_ptr<appkit::Button> toggleButton = std::make_shared<appkit::Button>(appkit::Rect{260, 0, 30, 30});
    std::shared_ptr<appkit::TextField> statusLabel = appkit::TextField::labelWithString("");
    std::shared_ptr<appkit::Window> window;
    std::shared_ptr<appkit::Responder> target = std::make_shared<appkit::Responder>();

    // --- What the section asked
    std::vector<std::string> calls;
    // Answers for isDetailEditorActive and hasSelectedConnection; clearConnectionSelection also
    // resets the second.
    bool editorActive = false, connectionSelected = false;
    int titleColorsApplied = 0;
    // The proxy whose details were asked for last, or nullopt once the empty details were
    // requested.
    std::optional<foundation::Dictionary> shownProxy;
    // What duplicateProxyServerWithID returns; left at nullopt, the section is told that no copy
    // was made.
    std::optional<std::string> duplicateResult;
    // Held, not run, so a test decides when the toggle finishes. A second toggle replaces the
    // first completion.
    std::function<void()> toggleCompletion;
    // Kept apart from calls, so remembered selections do not disturb checks on the order of
    // requests.
    std::vector<std::pair<std::string, std::string>> remembered;

    // Builds the views; the list is put into window's content view.
    void install(const std::shared_ptr<appkit::Window> &hostWindow) {
        window = hostWindow;
        table = std::make_shared<appkit::OutlineView>(appkit::Rect{0, 0, 300, 400});
        auto column = appkit::TableColumn::make("ManualProxy", 300);
        table->addTableColumn(column);
        table->setOutlineTableColumn(column);
        // The table gets only a weak reference, which avoids an ownership cycle with the host that
        // holds it.
        table->setDataSource(std::weak_ptr<appkit::OutlineViewDataSource>(shared_from_this()));
        // No host method hands out the count label, so the tag is what identifies it among the
        // header's subviews.
        countLabel->setTag(QMSManualProxySection::kCountLabelTag);
        auto menu = appkit::Menu::make();
        menu->addItemWithTitle("x");
        menu->addItemWithTitle("y");
        headerButton->setMenu(menu);
        header->addSubview(headerButton);
        header->addSubview(countLabel);
        header->addSubview(toggleButton);
        toggleRef = toggleButton;
        // This label joins no view, so the statusLabel member alone keeps the weak reference
        // valid.
        statusLabelRef = statusLabel;
        window->contentView()->addSubview(header);
        window->contentView()->addSubview(table);
    }

    std::optional<QMSManualProxySectionFields> manualProxySectionFields() override {
        // The section works on these members themselves, not on a snapshot: a category it adds
        // shows up in host->categories.
        return QMSManualProxySectionFields{table,     proxies,  categories, assignments,    roots,  children,
                                           collapsed, selected, statusLabelRef, toggleRef, pending};
    }
    bool isDetailEditorActive() const override { return editorActive; }
    bool hasSelectedConnection() const override { return connectionSelected; }
    void clearConnectionSelection() override {
        calls.push_back("clearConnectionSelection");
        // State is cleared before the table is deselected, so anything reacting to the deselection
        // already finds no selection.
        connectionSelected = false;
        selected.reset();
        if (table) table->deselectAll();
    }
    void expandProxyServersSection() override { calls.push_back("expandProxyServersSection"); }
    void showManualProxyDetails(const foundation::Dictionary &proxy) override {
        // The id follows the method name after a space, as in "showManualProxyDetails p1"; count
        // needs that whole text.
        calls.push_back("showManualProxyDetails " + QMSString(proxy, "id"));
        shownProxy = proxy;
    }
    void showEmptyConnectionDetails() override {
        calls.push_back("showEmptyConnectionDetails");
        shownProxy.reset();
    }
    void rememberNavigationSelectionKind(const std::string &kind, const std::string &identifier) override {
        remembered.emplace_back(kind, identifier);
    }
    std::shared_ptr<appkit::Button> proxyServersHeaderButton() override { return headerButton; }
    void applyGroupTitleColor(appkit::Button &) override { ++titleColorsApplied; }
    std::shared_ptr<appkit::Responder> actionTarget() override { return target; }
    void folderColorOptionChanged(appkit::Object *) override { calls.push_back("folderColorOptionChanged"); }
    std::shared_ptr<appkit::Window> sheetWindow() override { return window; }
    std::shared_ptr<appkit::Window> toastWindow() override { return window; }

    void beginAddingProxyServer() override { calls.push_back("beginAddingProxyServer"); }
    void beginEditingProxyServerWithID(const std::string &id) override { calls.push_back("beginEditingProxyServerWithID " + id); }
    void testProxyServerWithID(const std::string &id) override { calls.push_back("testProxyServerWithID " + id); }
    void confirmRemovingProxyServerWithID(const std::string &id) override { calls.push_back("confirmRemovingProxyServerWithID " + id); }
    std::optional<std::string> duplicateProxyServerWithID(const std::string &id) override {
        calls.push_back("duplicateProxyServerWithID " + id);
        return duplicateResult;
    }
    void toggleTransparentProxyWithCompletion(std::function<void()> completion) override {
        calls.push_back("toggleTransparentProxyWithCompletion");
        toggleCompletion = std::move(completion);
    }
    void beginAddingProxyRuleWithProxyID(const std::optional<std::string> &id) override {
        // A missing id is written as (none), which keeps it distinct from an empty string.
        calls.push_back("beginAddingProxyRuleWithProxyID " + id.value_or("(none)"));
    }
    void beginAddingProxyRule() override { calls.push_back("beginAddingProxyRule"); }
    void showProxyRulesView() override { calls.push_back("showProxyRulesView"); }

    // --- Data source: the pane's answers from the fields
    std::vector<Row> rows(const appkit::Item &item) const {
        // A null item stands for the invisible root of the outline.
        if (!item) return roots;
        auto row = item.as<foundation::Dictionary>();
        const auto *category = row ? row->dictionary("category") : nullptr;
        // Proxy rows carry no category record and therefore have no children.
        if (!category) return {};
        auto found = children.find(QMSString(*category, "id"));
        return found == children.end() ? std::vector<Row>{} : found->second;
    }
    int numberOfChildren(appkit::OutlineView &, const appkit::Item &item) override { return int(rows(item).size()); }
    appkit::Item child(appkit::OutlineView &, int index, const appkit::Item &item) override {
        auto list = rows(item);
        // The sign is tested before the cast to size_t; an index out of range yields a null item.
        return index >= 0 && size_t(index) < list.size() ? appkit::Item(list[size_t(index)]) : appkit::Item();
    }
    bool isItemExpandable(appkit::OutlineView &, const appkit::Item &item) override {
        auto row = item.as<foundation::Dictionary>();
        // Decided by kind and not by the number of children, so an empty category can be expanded
        // too.
        return row && row->string("kind") == "category";
    }

    // The visible rows as "name" for categories (with "+" when expanded) and "  id" for proxies
    // inside a category, "id" at the top level.
    std::vector<std::string> visibleRows() const {
        // With category c1 expanded around p1, and p2 outside, this gives "c1+", "  p1", "p2";
        // with c1 collapsed, "c1", "p2". Categories appear by id.
        std::vector<std::string> out;
        for (int r = 0; r < table->numberOfRows(); ++r) {
            auto row = table->itemAtRow(r).as<foundation::Dictionary>();
            if (row->string("kind") == "category")
                out.push_back(QMSString(*row->dictionary("category"), "id") + (table->isItemExpanded(table->itemAtRow(r)) ? "+" : ""));
            else
                out.push_back(std::string(row->contains("categoryID") ? "  " : "") + QMSString(*row->dictionary("proxy"), "id"));
        }
        return out;
    }
    int rowOf(const std::string &id) const {
        // Searches visible rows only, so a proxy inside a collapsed category gives -1, just like
        // an unknown id.
        for (int r = 0; r < table->numberOfRows(); ++r) {
            auto row = table->itemAtRow(r).as<foundation::Dictionary>();
            for (const char *kind : {"category", "proxy"})
                if (const auto *inner = row->dictionary(kind); inner && QMSString(*inner, "id") == id) return r;
        }
        return -1;
    }
    size_t count(const std::string &call) const { return size_t(std::count(calls.begin(), calls.end(), call)); }
};

class ManualProxySectionTest : public ProxyPaneTest {
protected:
    void SetUp() override {
        ProxyPaneTest::SetUp();
        host = std::make_shared<RecordingSectionHost>();
        // Needs the window that the base SetUp created, and gives the host its table before the
        // section gets the host.
        host->install(window);
        window->makeKeyAndOrderFront();
        section = QMSManualProxySection::make(host);
        // Plays the pane's part of passing store changes on. storeUnchecked posts this
        // notification itself, so a document written that way reaches the section as well.
        configurationObserver = foundation::NotificationCenter::defaultCenter().addObserver(
            QMSProxyConfigurationDidChangeNotification, nullptr,
            [this](const foundation::Notification &note) { section->manualProxyConfigurationDidChange(note); });
    }
    void TearDown() override {
        // Dropped first because the callback uses section, and the base TearDown drains the run
        // loop after section is gone.
        configurationObserver = {};
        section.reset();
        host.reset();
        ProxyPaneTest::TearDown();
    }
    // The text of the window's toast ("" when none shows).
    std::string toastText() const {
        auto toast = QMSCurrentToast(*window->contentView());
        if (!toast) return {};
        // Looks at the toast's direct subviews only and takes the first label; a toast without one
        // also gives "".
        for (auto &v : toast->subviews())
            if (auto label = std::dynamic_pointer_cast<appkit::TextField>(v)) return label->stringValue();
        return {};
    }
    // The stored proxyOrganizationV1.
    static foundation::Dictionary storedOrganization() {
        // Loads from the store and not from the host's fields, so it proves that a change was
        // saved. A failed load and a missing key both give an empty dictionary.
        auto document = QMSProxyConfiguration::load();
        const auto *organization = document ? document->dictionary("proxyOrganizationV1") : nullptr;
        return organization ? *organization : foundation::Dictionary{};
    }
    // One assignments entry: assigned("p1", "c1") is {p1: c1}.
    static foundation::Value assigned(const std::string &proxy, const std::string &category) {
        return foundation::Dictionary{{proxy, category}};
    }
    static foundation::Dictionary organization(foundation::Array categories, foundation::Dictionary assignments = {}) {
        return foundation::Dictionary{{"categories", std::move(categories)}, {"assignments", std::move(assignments)}};
    }
    // A manual proxy server with one more field.
    static foundation::Value proxyWith(const std::string &id, const char *key, foundation::Value value) {
        // A copy of the manual record, so the added field stays out of other records.
        foundation::Dictionary proxy = *manual(id).asDictionary();
        proxy.set(key, std::move(value));
        return proxy;
    }
    // A menu item carrying id, as the section's menus send it.
    static std::shared_ptr<appkit::MenuItem> menuItem(const std::string &id) {
        auto item = appkit::MenuItem::make("item");
        item->setRepresentedObject(id);
        return item;
    }

    std::shared_ptr<RecordingSectionHost> host;
    std::shared_ptr<QMSManualProxySection> section;
    // Declared after section, so even without TearDown it would be destroyed before it.
    foundation::ObserverToken configurationObserver;
};

}  // namespace panetest
