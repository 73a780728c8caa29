#include "support/DragSourceProgram.h"

#include <cstdlib>

namespace testsupport {

bool DragSourceProgram::start(int x, int y, const std::vector<std::string> &files) {
    const char *script = toolkit_ == Toolkit::Gtk ? "/gtk_drag_source.py" : "/qt_drag_source.py";
    std::vector<std::string> arguments{std::string(TALLOWGATE_TEST_SUPPORT_DIR) + script, std::to_string(x), std::to_string(y)};
    arguments.insert(arguments.end(), files.begin(), files.end());
    // No accessibility bus is looked for (the test's session has none); Qt draws on X11.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return process_.launch("/usr/bin/python3", arguments);
}

int DragSourceProgram::count(const std::string &line) const {
    const std::string out = "\n" + process_.output(), wanted = "\n" + line + "\n";
    int n = 0;
    for (size_t at = out.find(wanted); at != std::string::npos; at = out.find(wanted, at + 1)) ++n;
    return n;
}

bool DragSourceProgram::said(const std::string &line) const { return count(line) > 0; }

}  // namespace testsupport
