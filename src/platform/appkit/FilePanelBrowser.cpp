/*
 * Shows a folder as an indented outline and lets the user pick entries by mouse or keyboard. The
 * whole tree is one flat vector of rows, in which a folder's open children sit directly after it
 * at a greater depth. setRoot replaces that vector, while expand and toggle splice children in and
 * out and renumber the selection, which is kept as row indices. Each of these ends in fit, which
 * resizes the view and asks for a redraw. Mouse and key handlers go through toggle and selectRow,
 * and the owner hears of the result through the three callbacks.
 */
#include "platform/appkit/FilePanelBrowser.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "platform/appkit/ControlDrawing.h"
#include "platform/appkit/TextView.h"

namespace appkit {

namespace fs = std::filesystem;

FileBrowserView::FileBrowserView(Rect frame) : View(frame) {}

// Reads one level of a folder without throwing: a folder that is missing or cannot be read gives
// an empty list. The hidden count is reset first, so it is right even when nothing can be listed.
std::vector<FileBrowserView::Row> FileBrowserView::list(const std::string &folder, int depth, int *hidden) const {
    std::vector<Row> out;
    std::error_code ec;
    if (hidden) *hidden = 0;
    // The loop advances with increment(ec), since ++ would throw on a read error. After an error
    // the entries found so far are kept.
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end; it.increment(ec)) {
        Row r;
        r.name = it->path().filename().string();
        if (!showHidden_ && !r.name.empty() && r.name[0] == '.') {
            if (hidden) ++*hidden;
            continue;
        }
        r.path = it->path().string();
        r.depth = depth;
        std::error_code e2;
        // A separate error code keeps one bad entry from ending the loop through ec. Symbolic
        // links are followed, so a link to a folder counts as a folder and a dangling link as a
        // file.
        r.folder = it->is_directory(e2);
        // The filter runs last because it reads the path and the folder flag set above. Without a
        // filter every row is enabled.
        r.enabled = !enabled_ || enabled_(r);
        out.push_back(std::move(r));
    }
    // Names compare byte by byte, so "Zed" sorts before "apple".
    std::sort(out.begin(), out.end(), [](const Row &a, const Row &b) {
        if (a.folder != b.folder) return a.folder;
        return a.name < b.name;
    });
    return out;
}

void FileBrowserView::setRoot(const std::string &root, bool showHidden, std::function<bool(const Row &)> enabled) {
    // Folders open before stay open when the same root is listed again.
    std::vector<std::string> open;
    if (root == root_)
        for (auto &r : rows_)
            if (r.expanded) open.push_back(r.path);
    root_ = root;
    showHidden_ = showHidden;
    enabled_ = std::move(enabled);
    rows_ = list(root, 0, &hiddenCount_);
    selected_.clear();
    // The paths were collected in row order, parents before children, so a nested folder has its
    // row again by the time its turn comes. Paths that are gone or now hidden are skipped.
    for (auto &path : open)
        if (int row = rowForPath(path); row >= 0) expand(row);
    fit();
}

int FileBrowserView::rowForPath(const std::string &path) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].path == path) return int(i);
    return -1;
}

// Inserts the children after the row and shifts the selected indices behind it. With 3 children
// added under row 2, a selected row 5 becomes 8, while rows up to 2 keep their index.
void FileBrowserView::expand(int row) {
    if (row < 0 || size_t(row) >= rows_.size() || !rows_[size_t(row)].folder || rows_[size_t(row)].expanded) return;
    rows_[size_t(row)].expanded = true;
    auto children = list(rows_[size_t(row)].path, rows_[size_t(row)].depth + 1);
    rows_.insert(rows_.begin() + row + 1, children.begin(), children.end());
    std::set<int> moved;
    for (int s : selected_) moved.insert(s > row ? s + int(children.size()) : s);
    selected_ = moved;
    fit();
}

void FileBrowserView::toggle(int row) {
    if (row < 0 || size_t(row) >= rows_.size() || !rows_[size_t(row)].folder) return;
    Row &r = rows_[size_t(row)];
    if (!r.expanded) return expand(row);
    r.expanded = false;
    // The open subtree is the run of deeper rows that follows, so nested open folders go with it.
    // Selections inside the run are dropped and later ones move up by its length.
    size_t end = size_t(row) + 1;
    while (end < rows_.size() && rows_[end].depth > r.depth) ++end;
    int removed = int(end) - row - 1;
    rows_.erase(rows_.begin() + row + 1, rows_.begin() + long(end));
    std::set<int> kept;
    for (int s : selected_)
        if (s <= row) kept.insert(s);
        else if (s > row + removed) kept.insert(s - removed);
    selected_ = kept;
    fit();
}

// A row that is out of range or disabled still clears the old selection unless extending. The
// callback runs even when the selection is the same as before.
void FileBrowserView::selectRow(int row, bool extend) {
    if (!extend || !multiple_) selected_.clear();
    if (row >= 0 && size_t(row) < rows_.size() && rows_[size_t(row)].enabled) selected_.insert(row);
    setNeedsDisplay();
    if (onSelectionChange) onSelectionChange();
}

std::vector<std::string> FileBrowserView::selectedPaths() const {
    std::vector<std::string> out;
    for (int s : selected_) out.push_back(rows_[size_t(s)].path);
    return out;
}

// The view is at least as tall as its superview: 3 rows need 60 points, but in a 288 point clip
// the view gets 288, so the background fills it.
void FileBrowserView::fit() {
    double h = std::max(double(rows_.size()) * kRowHeight, superview() ? superview()->bounds().height() : 0.0);
    if (std::abs(frame().height() - h) > 0.5) setFrameSize({frame().width(), h});
    setNeedsDisplay();
}

void FileBrowserView::drawRect(const Rect &) {
    auto *ctx = GraphicsContext::current();
    if (!ctx) return;
    Rect visible = visibleRect();
    if (visible.isEmpty()) visible = bounds();
    ctx->setFillColor(Color::controlBackgroundColor());
    ctx->fillRect(visible);
    Font font = Font::systemFont(12);
    if (rows_.empty()) {
        // Say why the list is empty rather than show a blank.
        std::string why = hiddenCount_ > 0 ? "Only hidden items. Press Ctrl+H to show them." : "This folder is empty.";
        control_drawing::drawLine(*ctx, why, {12, 2 * kRowHeight, bounds().width() - 24, kRowHeight}, font,
                                  Color::secondaryLabelColor(), TextAlignment::Center);
    }
    // Only rows touching the visible part are drawn. With minY at 50, drawing starts at row 2,
    // which spans 40 to 60.
    int first = std::max(0, int(visible.minY() / kRowHeight));
    for (size_t i = size_t(first); i < rows_.size() && double(i) * kRowHeight < visible.maxY(); ++i) {
        const Row &r = rows_[i];
        Rect row{0, double(i) * kRowHeight, bounds().width(), kRowHeight};
        bool selected = selected_.count(int(i)) > 0;
        if (selected) {
            ctx->setFillColor(Color::selectedContentBackgroundColor());
            ctx->fillRect(row);
        }
        Color text = selected ? Color::whiteColor() : r.enabled ? Color::labelColor() : Color::disabledControlTextColor();
        double x = 6 + r.depth * kIndent;
        if (r.folder) {
            // The disclosure triangle: right when closed, down when open.
            BezierPath t;
            double cx = x + 5, cy = row.midY();
            if (r.expanded) {
                t.moveTo({cx - 4, cy - 2});
                t.lineTo({cx + 4, cy - 2});
                t.lineTo({cx, cy + 3});
            } else {
                t.moveTo({cx - 2, cy - 4});
                t.lineTo({cx + 3, cy});
                t.lineTo({cx - 2, cy + 4});
            }
            t.close();
            ctx->setFillColor(selected ? Color::whiteColor() : Color::secondaryLabelColor());
            ctx->fillPath(t);
        }
        std::string name = r.folder ? r.name + "/" : r.name;
        control_drawing::drawLine(*ctx, name, {x + 14, row.minY(), row.width() - x - 18, kRowHeight}, font, text);
    }
}

void FileBrowserView::mouseDown(const Event &event) {
    Point p = convertPointFrom(event.locationInWindow, nullptr);
    int row = int(std::floor(p.y / kRowHeight));
    if (row < 0 || size_t(row) >= rows_.size()) return;
    const Row &r = rows_[size_t(row)];
    // The triangle's zone ends where the name begins in drawRect: at 20 for depth 0, at 36 for
    // depth 1.
    double disclosure = 6 + r.depth * kIndent + 14;
    if (r.folder && p.x < disclosure) {
        // The triangle: each press opens or closes the folder in place.
        toggle(row);
        return;
    }
    if (r.folder && event.clickCount == 2) {
        if (!onOpenFolder) return toggle(row);
        std::string folder = r.path;  // the rows change as the folder is listed
        onOpenFolder(folder);
        return;
    }
    unsigned mods = event.modifiers();
    // A modifier adds a row only if it is not selected yet. On a selected row, the click reduces
    // the selection to that row.
    selectRow(row, (mods & (Modifier::Shift | Modifier::Command)) != 0 && selected_.count(row) == 0);
    if (event.clickCount == 2 && !r.folder && r.enabled && onActivate) onActivate();
}

void FileBrowserView::keyDown(const Event &event) {
    std::string command = textCommandForEvent(event);
    // Movement starts from the lowest row on screen that is selected. With none, -1 makes Down
    // start at row 0 and Up do nothing.
    int current = selected_.empty() ? -1 : *selected_.rbegin();
    if (command == TextCommand::MoveDown || command == TextCommand::MoveUp) {
        int step = command == TextCommand::MoveDown ? 1 : -1;
        for (int r = current + step; r >= 0 && size_t(r) < rows_.size(); r += step)
            if (rows_[size_t(r)].enabled) {
                selectRow(r);
                scrollRectToVisible({0, r * kRowHeight, 1, kRowHeight});
                return;
            }
        return;
    }
    if ((command == TextCommand::MoveRight || command == TextCommand::MoveLeft) && current >= 0) {
        bool open = rows_[size_t(current)].expanded;
        // Right acts only on a closed row and Left only on an open one. For a file, toggle returns
        // without a change.
        if ((command == TextCommand::MoveRight) != open) toggle(current);
        return;
    }
    if (command == TextCommand::InsertNewline && onActivate) {
        onActivate();
        return;
    }
    View::keyDown(event);
}

}  // namespace appkit
