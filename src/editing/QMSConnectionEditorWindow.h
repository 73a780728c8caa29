#pragma once
// The code-built windows of the connection editors ("LocalForwardWindow", "RemoteForwardWindow",
// "ProxyWindow"): a tab view of the connection page (1), the options page (2) and the advanced
// page (3) above a footer with Save, Cancel and Add. Every control is placed on the fixed rows of
// the grouped editor layout (captions left of x 163 or between 440 and 486, a page's top label
// at x 20), and every text comes from the table named after the window.

#include "editing/QMSConnectionWindowController.h"

// Builds the window of Editor (one of the three type editors), connects the outlets of the
// editor and its type, and sets it as the editor's window.
template <class Editor>
void QMSBuildConnectionEditorWindow(Editor &editor);

// The width and height of a page, and the right edge of its fields.
inline constexpr double QMSEditorPageWidth = 620, QMSEditorPageHeight = 400, QMSEditorFieldRight = 603;
// The window: pages fit its groups (12 points of column margin and 8 of group inset each side).
inline constexpr double QMSEditorWindowWidth = QMSEditorPageWidth + 40, QMSEditorWindowHeight = QMSEditorPageHeight + 96;
