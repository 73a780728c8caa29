/*
 * Launches a GTK or Qt drag source script through env, with its own XDG folders, and counts the
 * lines it prints. Tests follow the drag by asking for exact output lines.
 */
#include "support/DragSourceProgram.h"

#include <filesystem>

namespace testsupport {

bool DragSourceProgram::start(int x, int y, const std::vector<std::string> &files) {
    const char *script = toolkit_ == Toolkit::Gtk ? "/gtk_drag_source.py" : "/qt_drag_source.py";
    // No accessibility bus is looked for (the test's session has none); Qt draws on X11.
    std::vector<std::string> arguments{"NO_AT_BRIDGE=1", "QT_QPA_PLATFORM=xcb"};
    for (const char *name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        const std::string folder = folders_.file(name);
        std::filesystem::create_directories(folder);
        // The XDG rules require the runtime folder to be accessible to its owner only.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        arguments.push_back(std::string(name) + "=" + folder);
    }
    // env reads NAME=value arguments up to the first other word, so the assignments must precede
    // the program.
    arguments.insert(arguments.end(), {"/usr/bin/python3", std::string(TALLOWGATE_TEST_SUPPORT_DIR) + script, std::to_string(x),
                                       std::to_string(y)});
    arguments.insert(arguments.end(), files.begin(), files.end());
    return process_.launch("/usr/bin/env", arguments);
}

int DragSourceProgram::count(const std::string &line) const {
    const std::string out = "\n" + process_.output(), wanted = "\n" + line + "\n";
    int n = 0;
    // Searching on from at + 1 lets one newline close a match and open the next: "a" is found
    // twice in "\na\na\n". A last line without its newline is not counted yet.
    for (size_t at = out.find(wanted); at != std::string::npos; at = out.find(wanted, at + 1)) ++n;
    return n;
}

bool DragSourceProgram::said(const std::string &line) const { return count(line) > 0; }

}  // namespace testsupport
