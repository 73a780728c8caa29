#pragma once
// The toolkit's own file panel, used where no desktop portal answers: an outline of the file
// system from the panel's folder (hidden files left out unless the panel shows them; a double
// click on a folder lists it), the folder as a pop-up of it and its parents with a way up, a
// show-hidden-files switch (Ctrl+H), a name or path field, the allowed types as a filter, a line
// saying why a choice was refused, New Folder in save panels, and a confirmation before a save
// replaces a file. The window is titled by the caller's title, else its message, else "Open" or
// "Save".

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/appkit/View.h"

namespace appkit {

class SavePanel;

// The outline: one row per entry of an expanded folder, folders first, then by name.
class FileBrowserView : public View {
public:
    struct Row {
        std::string path, name;
        int depth = 0;
        bool folder = false, expanded = false, enabled = true;
    };
    static constexpr double kRowHeight = 20, kIndent = 16;

    explicit FileBrowserView(Rect frame = {});
    bool isFlipped() const override { return true; }
    bool acceptsFirstResponder() const override { return true; }

    // Lists root's entries; filter says which files can be chosen (others show disabled).
    void setRoot(const std::string &root, bool showHidden, std::function<bool(const Row &)> enabled);
    const std::string &root() const { return root_; }
    // Lists the root again (open folders stay open).
    void reload() { setRoot(root_, showHidden_, enabled_); }
    // Lists another folder with the same filter.
    void showFolder(const std::string &folder) { setRoot(folder, showHidden_, enabled_); }
    bool showsHidden() const { return showHidden_; }
    void setShowsHidden(bool show) { setRoot(root_, show, enabled_); }
    // Entries of the root left out because they are hidden.
    int hiddenCount() const { return hiddenCount_; }
    const std::vector<Row> &rows() const { return rows_; }
    int rowForPath(const std::string &path) const;
    // Opens or closes a folder row.
    void toggle(int row);
    void expand(int row);
    // Selects rows (disabled rows are skipped); extend keeps the others.
    void selectRow(int row, bool extend = false);
    const std::set<int> &selectedRows() const { return selected_; }
    std::vector<std::string> selectedPaths() const;
    void setAllowsMultipleSelection(bool allow) { multiple_ = allow; }
    // Called on a double click of a file row and on Return.
    std::function<void()> onActivate;
    // Called on a double click of a folder row (away from its triangle): the panel lists that
    // folder. Without it the double click opens or closes the folder in place.
    std::function<void(const std::string &folder)> onOpenFolder;
    std::function<void()> onSelectionChange;

    void drawRect(const Rect &dirtyRect) override;
    void mouseDown(const Event &event) override;
    void keyDown(const Event &event) override;

private:
    std::vector<Row> list(const std::string &folder, int depth, int *hidden = nullptr) const;
    void fit();
    std::string root_;
    bool showHidden_ = false, multiple_ = false;
    std::function<bool(const Row &)> enabled_;
    std::vector<Row> rows_;
    std::set<int> selected_;
    int hiddenCount_ = 0;
};

}  // namespace appkit
