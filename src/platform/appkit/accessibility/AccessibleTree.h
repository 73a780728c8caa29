#pragma once
// What an assistive technology sees of the toolkit: the application, its windows, and in each
// window the controls a user meets, with the role that fits each, its name, description,
// states, geometry, actions, text and value. Read from what the toolkit already stores (the
// accessibility label and help, titles, tool tips, enabled and selected states); nothing is kept
// here. Main thread only.
//
// The tree leaves out what a user never meets as such: hidden views, plain containers without
// a label of their own (their children take their place), the scrollers and the field editor
// (a field is its own text). A sheet is a dialog under its window; the menu that tracks is a
// pop-up menu under the application.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Geometry.h"

namespace appkit {
class Object;
class View;
class Window;
}  // namespace appkit

namespace appkit::accessibility {

// The roles of the accessibility bus (its numbering).
namespace Role {
inline constexpr std::uint32_t Invalid = 0, Alert = 2, CheckBox = 7, CheckMenuItem = 8, ComboBox = 11, Dialog = 16, Filler = 20,
                                Frame = 23, Image = 27, Label = 29, List = 31, ListItem = 32, Menu = 33, MenuBar = 34,
                                MenuItem = 35, PageTab = 37, PageTabList = 38, Panel = 39, PasswordText = 40,
                                PopupMenu = 41, ProgressBar = 42, PushButton = 43, RadioButton = 44, ScrollPane = 49,
                                Separator = 50, Slider = 51, SpinButton = 52, SplitPane = 53, StatusBar = 54,
                                Table = 55, TableCell = 56, TableColumnHeader = 57, Terminal = 60, Text = 61,
                                ToggleButton = 62, ToolBar = 63, ToolTip = 64, TreeTable = 66, Unknown = 67,
                                Window = 69, Application = 75, Heading = 83, Link = 88, TableRow = 90, TreeItem = 91,
                                Grouping = 99, Notification = 101;
}

// The states of the accessibility bus (bit numbers of its two-word state set).
namespace State {
inline constexpr unsigned Active = 1, Checked = 4, Collapsed = 5, Defunct = 6, Editable = 7, Enabled = 8,
                          Expandable = 9, Expanded = 10, Focusable = 11, Focused = 12, HasTooltip = 13, Modal = 16,
                          MultiLine = 17, Multiselectable = 18, Pressed = 20, Resizable = 21, Selectable = 22,
                          Selected = 23, Sensitive = 24, Showing = 25, SingleLine = 26, Visible = 30,
                          SelectableText = 38, IsDefault = 39, Checkable = 41, HasPopup = 42, ReadOnly = 43;
}
using StateSet = std::uint64_t;
inline bool has(StateSet set, unsigned state) { return (set >> state) & 1u; }

// The role's name as the bus spells it ("push button"), for GetRoleName.
std::string roleName(std::uint32_t role);

// A node of the tree: a toolkit object (window, view, toolbar, toolbar item, tab, menu, menu
// item), or the application itself (a null object). A view's segments are not objects; they are
// not split out.
using Node = std::shared_ptr<Object>;

// The node's parent: nullptr for the application's windows and the tracking menu (whose parent
// is the application); std::nullopt for a node that is in no tree (a view not in a window, a
// closed window) and for the application.
std::optional<Node> parentOf(const Node &node);
std::vector<Node> childrenOf(const Node &node);
// What childrenOf(node)[index], childrenOf(node).size() and node's index among its parent's
// children give (nullptr, -1 where there is none), without listing every row of a long table.
Node childAtIndex(const Node &node, int index);
int childCount(const Node &node);
int indexInParent(const Node &node);
std::uint32_t roleOf(const Node &node);
// The accessibility label, else the title (a button's, a window's, a box's), else the text of the
// label that describes a field (to its left on the same line), else the tool tip of an image-only
// control. A password field's text is never a name.
std::string nameOf(const Node &node);
// The accessibility help, else the tool tip when it is not the name already.
std::string descriptionOf(const Node &node);
// A field's placeholder (the hint it shows while empty), given as the "placeholder-text"
// attribute as GTK gives it, not as a description.
std::string placeholderOf(const Node &node);
StateSet statesOf(const Node &node);
// The node's frame in the display's pixels, origin top-left ({} for the application).
Rect screenExtentsOf(const Node &node);
// The window a node belongs to (nullptr for the application and menus).
std::shared_ptr<Window> windowOf(const Node &node);

// The actions a user can take on node ("press", "toggle", "open menu", "activate", "select").
std::vector<std::string> actionsOf(const Node &node);
// Performs action index of node (main thread); false when there is no such action or the
// control is disabled.
bool performAction(const Node &node, int index);
// Moves the focus to node (when it can take it) and brings its window to the front.
bool grabFocus(const Node &node);

// The text of a label, field or text view. Offsets count characters (code points).
struct TextContent {
    std::string text;
    int caret = -1;                 // -1: no caret (not being edited)
    int selectionStart = 0, selectionEnd = 0;  // equal: nothing selected
};
// nullopt when node has no text; a password field has an empty text and no selection.
std::optional<TextContent> textOf(const Node &node);
// Places the caret (or selects [start, end)) in an edited field or text view; false otherwise.
bool setTextSelection(const Node &node, int start, int end);

// Editing text as typing does (the field's formatter and delegate vet it, its action and change
// notes follow): a field that is not being edited takes the focus first. Offsets count
// characters; end -1 is the end of the text. False where node's text cannot be edited.
bool isTextEditable(const Node &node);
bool replaceText(const Node &node, int start, int end, const std::string &text);
// The pasteboard: copy and cut take [start, end); paste puts its text at position. A password
// field's text is never copied or cut.
bool copyText(const Node &node, int start, int end);
bool cutText(const Node &node, int start, int end);
bool pasteText(const Node &node, int position);

struct ValueContent {
    double minimum = 0, maximum = 0, current = 0, increment = 0;
    std::string text;
};
// Sliders, steppers, progress indicators; nullopt for others.
std::optional<ValueContent> valueOf(const Node &node);
bool setValue(const Node &node, double value);

// Tables and lists: the rows (as nodes) and the selection.
struct TableShape {
    int rows = 0, columns = 0;
};
std::optional<TableShape> tableShapeOf(const Node &node);
// The cell (or its row when the row holds one cell) at row, column; nullptr when it is not made.
Node tableCellAt(const Node &table, int row, int column);
// The node that stands for row of table (its row view, or its stand-in while it has none).
Node tableRowNode(const Node &table, int row);
// The table row of a row node's child or the row node itself; -1 when none.
int tableRowOf(const Node &table, const Node &child);
std::vector<int> selectedTableRows(const Node &table);
bool selectTableRow(const Node &table, int row, bool select);
std::string tableColumnTitle(const Node &table, int column);
// The header of column as the table's header view shows it (a child of the table, before its
// rows); nullptr when the table shows no header.
Node tableColumnHeader(const Node &table, int column);

// Which interfaces node carries besides Accessible and Component.
struct Interfaces {
    bool action = false, text = false, editableText = false, value = false, selection = false, table = false;
};
Interfaces interfacesOf(const Node &node);

// The view that shows node's focus (a field's, not its field editor's), nullptr when none has it.
Node focusedNodeOf(const std::shared_ptr<Window> &window);
// The node that stands for object in the tree: a field for its field editor, the nearest
// exposed ancestor (or the view itself when it is exposed) for a view; nullptr when none.
Node exposedNodeFor(const Node &object);
// Whether a view appears in the tree itself (otherwise its children take its place).
bool isExposed(const View &view);

}  // namespace appkit::accessibility
