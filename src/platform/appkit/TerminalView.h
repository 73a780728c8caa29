#pragma once
// A terminal-emulator view (xterm-256color, over libvterm): bytes fed to it are interpreted and
// shown as a grid of monospaced cells; keys typed into it become the bytes a terminal sends. Its
// size in cells follows its frame. What the view produces (keys, answers to the program's
// queries), its title, bell and link clicks go to a delegate. Main thread only.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit/Color.h"
#include "platform/appkit/Font.h"
#include "platform/appkit/View.h"

namespace appkit {

class GraphicsContext;
class TerminalView;

class TerminalViewDelegate {
public:
    virtual ~TerminalViewDelegate() = default;
    // Bytes for the program: typed keys and the terminal's answers to the program's queries.
    virtual void send(TerminalView &view, std::string_view data) = 0;
    // The grid has a new size in cells.
    virtual void sizeChanged(TerminalView &view, int columns, int rows) {}
    // The program set the window title (control characters already removed).
    virtual void setTerminalTitle(TerminalView &view, const std::string &title) {}
    // The user clicked a hyperlink (OSC 8) the program printed.
    virtual void requestOpenLink(TerminalView &view, const std::string &link) {}
    // The program rang the bell.
    virtual void bell(TerminalView &view) {}
};

class TerminalView : public View {
public:
    // The font the cells use unless another is given.
    static Font defaultFont() { return Font::monospacedSystemFont(12); }

    explicit TerminalView(Rect frame = {}, Font font = defaultFont());
    ~TerminalView() override;

    // Held weakly.
    void setDelegate(std::weak_ptr<TerminalViewDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<TerminalViewDelegate> delegate() const { return delegate_.lock(); }

    // Interprets bytes as terminal output (escape sequences, UTF-8 text), in any chunking.
    void feed(std::string_view bytes);

    // Colours of cells without a colour of their own, and of the caret.
    const Color &nativeBackgroundColor() const { return background_; }
    void setNativeBackgroundColor(Color color);
    const Color &nativeForegroundColor() const { return foreground_; }
    void setNativeForegroundColor(Color color);
    const Color &caretColor() const { return caret_; }
    void setCaretColor(Color color);

    const Font &font() const { return font_; }
    // One cell's size in points (the font's advance width and line height).
    Size cellSize() const { return cell_; }
    int rows() const { return rows_; }
    int columns() const { return columns_; }
    // The screen's text: one line per row, trailing blanks and trailing empty rows dropped.
    std::string text() const;
    // Where the caret is in text(), in characters (code points); at the end of its line's text
    // when it stands in the blanks after it. -1 while the caret is hidden.
    int caretOffset() const;
    // The hyperlink shown at a cell (0-based), empty when none.
    std::string linkAt(int row, int column) const;
    // The bytes a key event stands for in the terminal's current modes (empty: none). Control
    // and Command both act as the Ctrl key; Caps Lock is ignored.
    std::string bytesForKey(const Event &event);

    void setFrame(const Rect &frame) override;
    bool isFlipped() const override { return true; }
    bool isOpaque() const override { return true; }
    bool acceptsFirstResponder() const override { return true; }
    // Typed keys go to the delegate's send.
    void keyDown(const Event &event) override;
    // A click on a hyperlink asks the delegate to open it.
    void mouseDown(const Event &event) override;
    void drawRect(const Rect &dirtyRect) override;
    std::string dumpAttributes() const override;

    struct Engine;

private:
    void resizeGrid();
    // The screen's rows as text() gives them (trailing blanks dropped), every row kept.
    std::vector<std::string> screenLines() const;
    void drawRow(int row, GraphicsContext &context);

    std::unique_ptr<Engine> engine_;
    std::weak_ptr<TerminalViewDelegate> delegate_;
    Font font_;
    Size cell_;
    Color background_ = Color::whiteColor(), foreground_ = Color::black(), caret_ = Color::black();
    int rows_ = 0, columns_ = 0;
};

}  // namespace appkit
