#pragma once
// Another desktop program that drags files out by XDND on the test's X server: a small GTK 3 or
// Qt 5 window (tests/support/gtk_drag_source.py, qt_drag_source.py) offering files as the file
// managers of that toolkit do. The test moves the pointer with xdotool from the window (a press, a
// move) onto its own window and releases. The program says what happened on its standard output,
// read here line by line.

#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace testsupport {

class DragSourceProgram {
public:
    enum class Toolkit { Gtk, Qt };
    explicit DragSourceProgram(Toolkit toolkit = Toolkit::Gtk) : toolkit_(toolkit) {}
    // Shows the window at root position (x, y), 120 x 120 pixels, dragging files (local paths).
    // False (and the test fails) when the program cannot start.
    bool start(int x, int y, const std::vector<std::string> &files);
    // Whether the program printed line: "ready" once shown, "asked: TARGET" for each type the drop
    // side read, "failed: RESULT" when a drag failed ("no target", "timeout expired" ...), "ended"
    // when a drag ended.
    bool said(const std::string &line) const;
    // How often it printed line.
    int count(const std::string &line) const;
    // Everything it printed.
    std::string output() const { return process_.output(); }

private:
    Toolkit toolkit_;
    // The program's runtime, cache, configuration and data folders (Qt makes a runtime folder in
    // the temp folder when it has none), removed after the program ended.
    TempFolder folders_{"tallowgate-drag-source"};
    PeerProcess process_;
};

}  // namespace testsupport
