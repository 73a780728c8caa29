// The console window as it is drawn: fixed coloured output in the dark theme.

#include <gtest/gtest.h>

#include "console/QMSSSHConsoleWindow.h"
#include "platform/appkit/WindowRenderer.h"
#include "support/AppKitDriver.h"
#include "support/GoldenImage.h"

using foundation::Dictionary;
using foundation::Value;

// Feeds escape sequences straight into the terminal view, with no process started, and compares
// the drawn window with a stored image.
TEST(SSHConsoleGoldenTest, ColouredOutputInTheDarkTheme) {
    appkit_test::AppKitScope scope;
    Dictionary d;
    d.set("host", Value("server.test"));
    d.set("title", Value("Prod"));
    // A fixed setting keeps the colours from following the window's appearance.
    d.set("consoleAppearance", Value("dark"));
    auto console = QMSSSHConsoleWindow::initWithConfiguration(d);
    // Styles are reset before each line break, so none runs on into the next line and the closing
    // prompt is drawn in the theme's own colours.
    console->terminalView->feed(
        "\x1b[1mTallowgate console\x1b[0m\r\n"
        "\x1b[31mred \x1b[32mgreen \x1b[33myellow \x1b[34mblue \x1b[35mmagenta \x1b[36mcyan\x1b[0m\r\n"
        "\x1b[91mbright red \x1b[92mbright green\x1b[0m \x1b[43;30m yellow background \x1b[0m\r\n"
        "\x1b[38;5;208m256-colour orange\x1b[0m \x1b[38;2;10;200;120mtrue colour\x1b[0m\r\n"
        "\x1b[7mreverse\x1b[0m \x1b[4munderline\x1b[0m \x1b[3mitalic\x1b[0m caf\xc3\xa9 \xe2\x86\x92 done\r\n"
        "alice@server:~$ ");
    appkit_test::expectWindowMatchesGolden(*console->window(), std::string(CONSOLE_GOLDEN_DIR) + "/console-window-dark.png");
}
