#pragma once
// The header above a table's rows: one header cell per column, drawn by the header view. A
// subclass of TableHeaderView installed with TableView::setHeaderView draws its own header.

#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/View.h"

namespace appkit {

class TableView;
class TableColumn;

// What a column's header shows and how: string, font, text colour and alignment.
class TableHeaderCell : public Object {
public:
    TableHeaderCell() = default;
    static std::shared_ptr<TableHeaderCell> make() { return std::make_shared<TableHeaderCell>(); }

    // The set string, else the title of the column the cell belongs to.
    std::string stringValue() const;
    void setStringValue(std::string value);
    // The set alignment, else the column's header alignment.
    TextAlignment alignment() const;
    void setAlignment(TextAlignment alignment);
    APPKIT_PROPERTY(Font, font, setFont, Font::systemFont(11))
    APPKIT_PROPERTY(Color, textColor, setTextColor, Color::system(SystemColor::HeaderText))
public:
    // Where the title goes inside a header rectangle (the whole rectangle).
    virtual Rect titleRectForBounds(const Rect &bounds) const { return bounds; }

private:
    friend class TableColumn;
    std::weak_ptr<TableColumn> column_;
    std::optional<std::string> string_;
    std::optional<TextAlignment> alignment_;
};

class TableHeaderView : public View {
public:
    using View::View;
    static std::shared_ptr<TableHeaderView> make(Rect frame = {}) { return std::make_shared<TableHeaderView>(frame); }

    bool isFlipped() const override { return true; }
    // The table whose columns this header shows (set by TableView::setHeaderView).
    std::shared_ptr<TableView> tableView() const { return table_.lock(); }
    // The header rectangle of column (the column's x and width, the header's height); empty
    // for a column out of range or hidden.
    Rect headerRectOfColumn(int column) const;
    // The column whose header contains point (header coordinates), or -1.
    int columnAtPoint(Point point) const;
    // The plain look: a light bar, the titles through their cells, dividers and a bottom line.
    void drawRect(const Rect &dirty) override;
    // A press near a column's right edge (a user-resizable column) drags that edge; a click
    // elsewhere on a column sorts by its sort descriptor prototype: first, or reversed when it
    // already is first.
    void mouseDown(const Event &event) override;
    void mouseDragged(const Event &event) override;
    void mouseUp(const Event &event) override;
    // The column whose right edge lies within a few points of point, or -1.
    int columnEdgeAtPoint(Point point) const;

private:
    friend class TableView;
    std::weak_ptr<TableView> table_;
    int pressedColumn_ = -1, resizedColumn_ = -1;
    double pressX_ = 0, widthAtPress_ = 0;
};

}  // namespace appkit
