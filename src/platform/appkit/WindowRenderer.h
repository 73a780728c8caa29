#pragma once
// Draws windows: the title bar, the background, the standard controls drawn plainly (buttons,
// check boxes and radio buttons, text fields and labels, pop-ups, tables with rows and headers,
// scroll views, boxes and separators, images, sliders, progress indicators, segmented controls)
// and custom views through their own drawRect with GraphicsContext::current() set. Colours
// follow each view's effective appearance (light or dark).

#include <optional>
#include <string>

#include "platform/appkit/GraphicsContext.h"

namespace appkit {

class TextField;
class Toolbar;
class View;
class Window;

// Lays window out (Window::layoutIfNeeded) and makes the table rows its layout shows: a table
// filled before it had its size shows them only then. Whatever draws a window (snapshots, the
// display backend) calls it first.
void prepareWindowForDrawing(Window &window);
// Draws window into context in device space (top-left origin, one unit a pixel, the whole
// frame: title bar included when the window has one).
void drawWindow(Window &window, GraphicsContext &context);
// Draws only the part of window within area (in context's user space, as drawWindow draws it):
// views wholly outside it are passed over (an animation frame draws just what moved).
void drawWindowArea(Window &window, GraphicsContext &context, const Rect &area);
// Draws toolbar's items into band (device space, top-down).
void drawToolbar(Toolbar &toolbar, GraphicsContext &context, const Rect &band);
// The link under point (field coordinates) of the attributed value field shows, laid out as it
// is drawn; none where it shows no attributed value.
std::optional<std::string> attributedFieldLinkAt(TextField &field, Point point);
// The byte index in the text of a label (not bezeled, not editable) nearest to point (field
// coordinates), laid out as it is drawn; none for a field drawn otherwise.
std::optional<size_t> labelTextIndexAt(TextField &field, Point point);
// Draws view and its subviews; the context's user space is the superview's bounds space.
void drawViewHierarchy(View &view, GraphicsContext &context);
// view and its subviews drawn alone into a bitmap of its frame's size at scale pixels per point
// (a drag image of a view); nullopt for an empty view.
std::optional<Bitmap> renderViewToBitmap(View &view, double scale = 1);
// Lays the window out (Window::layoutIfNeeded), draws it with Cairo and writes a PNG of its
// frame's size to path. False, with error set, when it cannot be written.
bool snapshot(Window &window, const std::string &path, std::string *error = nullptr);
// The same at a backing scale: the PNG has scale pixels per point (2: as on a Retina screen).
bool snapshotAtScale(Window &window, double scale, const std::string &path, std::string *error = nullptr);

}  // namespace appkit
