// The editor's language refresh with fixture language tables (English, German): texts recorded
// from the window change, unrecorded ones stay, the code-set texts follow the new language, the
// number rows re-flow to the new label widths, and the pane's language change reaches the editors.

#include "EditorFixture.h"

#include <filesystem>
#include <fstream>

#include "editing/QMSConnectionEditors.h"
#include "model/QMSLocalization.h"
#include "platform/foundation/Bundle.h"

using namespace appkit;

namespace {

// Writes share/tallowgate/localization/<code>.json under prefix.
void writeLanguage(const std::string &prefix, const std::string &code, const std::string &json) {
    const std::string folder = prefix + "/share/tallowgate/localization";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + code + ".json") << json;
}

class EditorLocalizationTest : public editortest::EditorFixture<QMSLocalForwardWindowController> {
public:
    void SetUp() override {
        prefix_ = std::filesystem::temp_directory_path() / ("editor-languages-" + std::to_string(::getpid()));
        // "Compress data" has a German text but no English one, so it is never recorded.
        writeLanguage(prefix_, "en", R"({"tables": {
            "LocalForwardWindow": {"Options": "Options", "Advanced": "Advanced", "Reconnect automatically after": "Reconnect automatically after",
                                   "Keep-alive interval:": "Keep-alive interval:", "Cancel": "Cancel", "Connection": "Connection"},
            "Localizable": {"Add": "Add", "Apply": "Apply", "Save": "Save", "Remote TCP": "Remote TCP", "Custom": "Custom",
                            "Preset Host:": "Preset Host:"}}})");
        writeLanguage(prefix_, "de", R"({"tables": {
            "LocalForwardWindow": {"Options": "Optionen", "Reconnect automatically after": "Nach einer Pause ganz automatisch neu verbinden",
                                   "Keep-alive interval:": "Intervall:", "Cancel": "Abbrechen", "Compress data": "Daten komprimieren",
                                   "Connection": "Verbindung"},
            "Localizable": {"Add": "Hinzufügen", "Apply": "Anwenden", "Save": "Sichern", "Remote TCP": "Entferntes TCP",
                            "Custom": "Eigene", "Preset Host:": "Vorlage:"}}})");
        foundation::Bundle::setMainPrefix(prefix_.string());
        QMSResetLocalizationForTesting();
        QMSSetCurrentLanguage("en");
        EditorFixture::SetUp();
    }
    void TearDown() override {
        EditorFixture::TearDown();
        QMSResetLocalizationForTesting();
        foundation::Bundle::setMainPrefix("");
        std::filesystem::remove_all(prefix_);
    }
    // The label of page whose text is text, or nullptr.
    std::shared_ptr<TextField> labelWithText(const std::string &text) {
        for (auto &page : editor->editorContentViews)
            for (auto &v : page->subviews())
                if (auto label = std::dynamic_pointer_cast<TextField>(v); label && !label->isEditable() && label->stringValue() == text) return label;
        return nullptr;
    }
    // The group title label showing text.
    bool groupTitleShows(const std::string &text) {
        auto document = editor->groupedEditorScrollView->documentView();
        std::function<bool(const View &)> find = [&](const View &v) {
            for (auto &sub : v.subviews()) {
                auto label = std::dynamic_pointer_cast<TextField>(sub);
                if ((label && label->stringValue() == text) || find(*sub)) return true;
            }
            return false;
        };
        return find(*document);
    }

    std::filesystem::path prefix_;
};

TEST_F(EditorLocalizationTest, ASwitchReappliesRecordedTextsAndReflowsTheNumberRows) {
    editor->initWithConnection(addConnection("Edited", {}));
    ASSERT_EQ(editor->addButton->title(), "Apply");
    auto keepAliveLabel = labelWithText("Keep-alive interval:");
    ASSERT_TRUE(keepAliveLabel);
    const double keepAliveFieldX = editor->sshServerAliveInterval->frame().minX();
    const double reconnectFieldX = editor->autoReconnectTime->frame().minX();

    QMSSetCurrentLanguage("de");
    pane->languageDidChange(foundation::Notification{QMSLanguageDidChangeNotification, nullptr, {}});
    // Without installed editors the pane has nothing to refresh; the editor is refreshed directly.
    editor->refreshLocalizedContent();

    EXPECT_TRUE(groupTitleShows("Optionen"));
    EXPECT_TRUE(groupTitleShows("Verbindung"));
    EXPECT_TRUE(groupTitleShows("Advanced"));  // no German text: English stays
    EXPECT_EQ(editor->autoReconnectBox->title(), "Nach einer Pause ganz automatisch neu verbinden");
    EXPECT_EQ(editor->compressDataBox->title(), "Compress data");  // never recorded
    EXPECT_EQ(editor->cancelButton->title(), "Abbrechen");
    EXPECT_EQ(keepAliveLabel->stringValue(), "Intervall:");
    EXPECT_EQ(editor->addButton->title(), "Anwenden");
    EXPECT_EQ(editor->saveButton->title(), "Sichern");
    EXPECT_EQ(editor->forwardEndpointRows.front().picker->itemTitleAtIndex(0), "Entferntes TCP");
    EXPECT_EQ(editor->presetHostPicker->itemTitleAtIndex(0), "Eigene");
    EXPECT_EQ(editor->presetHostPickerLabel->stringValue(), "Vorlage:");
    // The rows follow the new widths: a longer check box title pushes its field right, a
    // shorter label pulls its field left.
    EXPECT_GT(editor->autoReconnectTime->frame().minX(), reconnectFieldX);
    EXPECT_EQ(editor->autoReconnectTime->frame().minX(), editor->autoReconnectBox->frame().maxX() + 8);
    EXPECT_LT(editor->sshServerAliveInterval->frame().minX(), keepAliveFieldX);
    EXPECT_EQ(editor->sshServerAliveInterval->frame().minX(), keepAliveLabel->frame().maxX() + 8);

    // A new connection reads "Add"; back in English everything recorded returns.
    editor->initWithConnection(nullptr);
    editor->refreshLocalizedContent();
    EXPECT_EQ(editor->addButton->title(), "Hinzufügen");
    QMSSetCurrentLanguage("en");
    editor->refreshLocalizedContent();
    EXPECT_EQ(keepAliveLabel->stringValue(), "Keep-alive interval:");
    EXPECT_TRUE(groupTitleShows("Options"));
    EXPECT_EQ(editor->addButton->title(), "Add");
}

// The footer buttons keep their common width for short titles and widen for longer ones, so a
// translated "Cancel" or "Add" is never drawn cut off.
TEST_F(EditorLocalizationTest, TheFooterButtonsWidenToTheirTranslatedTitles) {
    editor->initWithConnection(nullptr);
    const auto expectTitlesFit = [&](const std::string &language) {
        SCOPED_TRACE(language);
        host->layoutIfNeeded();
        for (const auto &button : {editor->cancelButton, editor->addButton})
            EXPECT_LE(button->intrinsicContentSize().width, button->frame().width() + 0.5)
                << "\"" << button->title() << "\" is wider than its button";
        EXPECT_LE(editor->addButton->frame().maxX(), editor->addButton->superview()->bounds().maxX()) << "inside the footer";
        EXPECT_LE(editor->cancelButton->frame().maxX(), editor->addButton->frame().minX()) << "side by side";
    };
    expectTitlesFit("en");
    const double add = editor->addButton->frame().width();

    QMSSetCurrentLanguage("de");
    editor->refreshLocalizedContent();
    ASSERT_EQ(editor->addButton->title(), "Hinzufügen");
    expectTitlesFit("de");
    EXPECT_GT(editor->addButton->frame().width(), add);

    QMSSetCurrentLanguage("en");
    editor->refreshLocalizedContent();
    expectTitlesFit("en again");
    EXPECT_EQ(editor->addButton->frame().width(), add) << "back to the common width";
}

TEST_F(EditorLocalizationTest, ThePanesLanguageChangeRefreshesItsEditors) {
    auto editors = std::make_shared<QMSConnectionEditors>(pane);
    pane->editing = editors;
    editors->setupConnectionWindowControllers();
    auto local = editors->editorForType(ConnectionTypeLocalForward);
    local->embeddedEditorViewForHostWindow(host, [](EditorResponse) {});
    local->initWithConnection(nullptr);
    QMSSetCurrentLanguage("de");
    pane->languageDidChange(foundation::Notification{QMSLanguageDidChangeNotification, nullptr, {}});
    EXPECT_EQ(local->cancelButton->title(), "Abbrechen");
    EXPECT_EQ(local->addButton->title(), "Hinzufügen");
    local->endEmbeddedPresentation();
}

}  // namespace
