/*
 * Emulates a terminal in a view, with libvterm holding the screen and this code feeding, reading
 * and drawing it. Program output enters through feed, and libvterm calls back into Engine, which
 * tracks caret visibility and hyperlinks and passes titles, bells and replies to the delegate.
 * Drawing, text extraction and caret lookup read the cells back from libvterm each time, so no
 * second copy of the screen has to be kept in step. Key presses become bytes in bytesForKey and
 * leave through the delegate. The grid size follows the frame and the cell size, and resizeGrid
 * keeps libvterm's size equal to rows_ and columns_.
 */
#include "platform/appkit/TerminalView.h"

#include <vterm.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/TextMetrics.h"

namespace appkit {

namespace {

// A hyperlink printed between an OSC 8 opening and its closing, as a span of cells in reading
// order (end exclusive).
struct LinkSpan {
    VTermPos start, end;
    std::string uri;
};

// Appends one code point as one to four bytes; values from 0x110000 up add nothing. For example
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUTF8(std::string &out, std::uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x110000) {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Text without C0 and C1 control characters and DEL (titles come from the program).
std::string withoutControls(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Working byte by byte is enough: in UTF-8 a byte below 0x80 is never part of a longer
        // sequence, so dropping one cannot cut a character in half.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) continue;
        // C1 controls are U+0080 ... U+009F: C2 80 ... C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // Steps onto the second byte so that the loop's own increment passes it too. C2 A9,
            // whose second byte lies above 9F, is kept whole.
            ++i;
            continue;
        }
        out += char(c);
    }
    return out;
}

// Takes the colour by value because the conversion to RGB happens in place; the caller's cell
// keeps its original form, which drawRow still tests for the default colours.
Color colorOf(VTermScreen *screen, VTermColor c) {
    vterm_screen_convert_color_to_rgb(screen, &c);
    return Color::sRGB(c.rgb.red / 255.0, c.rgb.green / 255.0, c.rgb.blue / 255.0);
}

// The control character Ctrl (with) c stands for, or -1 when c has none.
int controlCharacter(std::uint32_t c) {
    if (c >= 'a' && c <= 'z') return int(c - 'a' + 1);
    // Keeping the low five bits maps '[' (0x5B) to 0x1B and '@' (0x40) to 0.
    if (c >= '@' && c <= '_') return int(c & 0x1f);
    // Zero is a real result here, the NUL byte, which is why "none" has to be -1.
    if (c == ' ' || c == '2') return 0;
    if (c == '?' || c == '8') return 0x7f;
    if (c >= '3' && c <= '7') return int(c - '3' + 0x1b);
    if (c == '/') return 0x1f;
    return -1;
}

// The length of an incomplete UTF-8 sequence at the end of bytes (0 when it ends complete).
size_t incompleteUTF8Tail(std::string_view bytes) {
    // Three bytes back is far enough, since the longest incomplete sequence is a four-byte one
    // lacking its last byte.
    for (size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
        // The lead byte tells how long the sequence should be. For a chunk ending in E2 82, the
        // lead is found at back = 2 and needs 3, so 2 is returned; with AC added it is found at
        // back = 3 and the result is 0.
        size_t need = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

// The first code point of UTF-8 text (0 when empty or invalid).
std::uint32_t firstCodePoint(const std::string &s) {
    if (s.empty()) return 0;
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) return b;
    // n is the number of continuation bytes after the lead, or -1 when the text starts with a
    // continuation byte.
    int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (n < 0 || s.size() < size_t(n + 1)) return 0;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for n = 1, 2 or 3. C3 A9
    // gives 3, then (3 << 6) | 0x29 = 0xE9.
    std::uint32_t c = b & (0x3F >> n);
    for (int i = 1; i <= n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[size_t(i)]) & 0x3F);
    return c;
}

}  // namespace

// Owns the libvterm instance and receives its callbacks. Its own address is registered as the
// callbacks' user pointer, so an Engine must stay where it was built; the view holds it by
// pointer.
struct TerminalView::Engine {
    TerminalView &owner;
    VTerm *vt = nullptr;
    VTermScreen *screen = nullptr;
    // libvterm keeps a pointer to these two tables instead of copying them, so they must live as
    // long as vt.
    VTermScreenCallbacks callbacks{};
    VTermParserCallbacks fallbacks{};
    // Keyboard output is captured here while bytesForKey runs; otherwise it goes to the delegate.
    bool capturing = false;
    std::string partial;  // an incomplete UTF-8 sequence at the end of the last chunk
    bool cursorVisible = true;
    std::string captured;
    // Closed links, oldest first, in screen rows. Rows shrink as lines scroll off, so a start may
    // be negative while the end is still visible.
    std::vector<LinkSpan> links;
    // Start cell and URI of a link that has been opened but not closed; linkAt does not see it
    // until osc moves it into links.
    std::optional<std::pair<VTermPos, std::string>> openLink;

    explicit Engine(TerminalView &view) : owner(view) {
        vt = vterm_new(24, 80);
        vterm_set_utf8(vt, 1);
        vterm_output_set_callback(vt, &Engine::output, this);
        screen = vterm_obtain_screen(vt);
        callbacks.settermprop = &Engine::settermprop;
        callbacks.bell = &Engine::bell;
        callbacks.sb_pushline = &Engine::pushline;
        vterm_screen_set_callbacks(screen, &callbacks, this);
        fallbacks.osc = &Engine::osc;
        vterm_screen_set_unrecognised_fallbacks(screen, &fallbacks, this);
        vterm_screen_enable_altscreen(screen, 1);
        vterm_screen_reset(screen, 1);
    }
    ~Engine() { vterm_free(vt); }

    VTermPos cursor() const {
        VTermPos p{0, 0};
        vterm_state_get_cursorpos(vterm_obtain_state(vt), &p);
        return p;
    }

    // Receives every byte libvterm wants to send, both encoded keys and replies to queries in the
    // program's output. The bytes are not a terminated string, so the length must travel with
    // them.
    static void output(const char *s, size_t len, void *user) {
        auto *e = static_cast<Engine *>(user);
        if (e->capturing) {
            e->captured.append(s, len);
            return;
        }
        if (auto d = e->owner.delegate()) d->send(e->owner, std::string_view(s, len));
    }
    static int settermprop(VTermProp prop, VTermValue *val, void *user) {
        auto *e = static_cast<Engine *>(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) e->cursorVisible = val->boolean;
        if (prop == VTERM_PROP_TITLE && val->string)
            if (auto d = e->owner.delegate()) d->setTerminalTitle(e->owner, withoutControls(val->string));
        return 1;
    }
    static int bell(void *user) {
        auto *e = static_cast<Engine *>(user);
        if (auto d = e->owner.delegate()) d->bell(e->owner);
        return 1;
    }
    // A line scrolled off the top: every remembered link moves up one row.
    static int pushline(int, const VTermScreenCell *, void *user) {
        auto *e = static_cast<Engine *>(user);
        for (auto &l : e->links) {
            --l.start.row;
            --l.end.row;
        }
        // A span goes once its end row is above the screen; one that merely starts above it stays
        // clickable in its visible part.
        std::erase_if(e->links, [](const LinkSpan &l) { return l.end.row < 0; });
        // The open link's start scrolls like the others, otherwise the span would begin too low
        // when it is closed.
        if (e->openLink) --e->openLink->first.row;
        return 1;
    }
    // OSC 8 ; params ; URI opens a hyperlink, an empty URI closes it.
    static int osc(const char *command, size_t len, void *user) {
        auto *e = static_cast<Engine *>(user);
        std::string_view text(command, len);
        // Returning 0 tells libvterm that the sequence was not handled here.
        if (!text.starts_with("8;")) return 0;
        // The search starts after "8;" to find the semicolon that ends the parameters: in
        // "8;id=1;URI" it is at index 6 and the URI starts at 7.
        size_t semicolon = text.find(';', 2);
        if (semicolon == std::string_view::npos) return 1;
        std::string uri = withoutControls(text.substr(semicolon + 1));
        // libvterm handles its input in order, so the cursor now stands just after the text
        // printed before this sequence. That makes it both the exclusive end of the old link and
        // the start of a new one.
        VTermPos here = e->cursor();
        // Runs for an opening as well as a closing, so a link opened while another is open ends
        // the earlier one at this cell.
        if (e->openLink) {
            e->links.push_back({e->openLink->first, here, e->openLink->second});
            e->openLink.reset();
        }
        if (!uri.empty()) e->openLink = std::make_pair(here, std::move(uri));
        // Bounds the memory a long session can use; the oldest link is given up first.
        if (e->links.size() > 1000) e->links.erase(e->links.begin());
        return 1;
    }
};

TerminalView::TerminalView(Rect frame, Font font) : View(frame), engine_(std::make_unique<Engine>(*this)), font_(std::move(font)) {
    TextMetrics &metrics = TextMetrics::shared();
    // Both sizes are at least 1 because resizeGrid and mouseDown divide by them. They must be set
    // before resizeGrid runs.
    cell_ = {std::max(1.0, metrics.lineWidth("M", font_)), std::max(1.0, std::ceil(metrics.lineHeight(font_)))};
    resizeGrid();
}

// Defined here because destroying the unique_ptr needs the complete Engine type.
TerminalView::~TerminalView() = default;

void TerminalView::feed(std::string_view bytes) {
    if (bytes.empty()) return;
    // libvterm loses a UTF-8 character split across two writes in some positions: a trailing
    // incomplete sequence waits for the next chunk.
    std::string joined;
    // The joined text lives outside this block because bytes goes on viewing it until the end of
    // the function.
    if (!engine_->partial.empty()) {
        joined = engine_->partial + std::string(bytes);
        engine_->partial.clear();
        bytes = joined;
    }
    size_t keep = incompleteUTF8Tail(bytes);
    // With "a" E2 82 as input, the last two bytes are stored and only "a" is written now. The next
    // chunk is then joined behind E2 82.
    engine_->partial.assign(bytes.substr(bytes.size() - keep));
    bytes.remove_suffix(keep);
    // The chunk may have been nothing but the start of a character, in which case the screen has
    // not changed.
    if (bytes.empty()) return;
    vterm_input_write(engine_->vt, bytes.data(), bytes.size());
    vterm_screen_flush_damage(engine_->screen);
    setNeedsDisplay();
}

void TerminalView::setNativeBackgroundColor(Color color) {
    background_ = std::move(color);
    setNeedsDisplay();
}

void TerminalView::setNativeForegroundColor(Color color) {
    foreground_ = std::move(color);
    setNeedsDisplay();
}

void TerminalView::setCaretColor(Color color) {
    caret_ = std::move(color);
    setNeedsDisplay();
}

void TerminalView::setFrame(const Rect &frame) {
    // The base class must store the new frame first, since resizeGrid reads it back through
    // frame().
    View::setFrame(frame);
    resizeGrid();
}

void TerminalView::resizeGrid() {
    // Only whole cells count: a width of 800 with cells 7.5 wide gives 106 columns. A frame
    // smaller than one cell still gets a 1 by 1 grid.
    int columns = std::max(1, int(frame().width() / cell_.width));
    int rows = std::max(1, int(frame().height() / cell_.height));
    // A frame change that leaves the grid as it was causes no resize and no message to the
    // delegate.
    if (columns == columns_ && rows == rows_) return;
    columns_ = columns;
    rows_ = rows;
    // libvterm takes rows first, while the delegate's sizeChanged below takes columns first.
    vterm_set_size(engine_->vt, rows, columns);
    vterm_screen_flush_damage(engine_->screen);
    setNeedsDisplay();
    if (auto d = delegate()) d->sizeChanged(*this, columns, rows);
}

// Joins the rows with newlines and drops the empty ones at the bottom; empty rows between others
// stay, so line numbers match screen rows.
std::string TerminalView::text() const {
    std::vector<std::string> lines = screenLines();
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Gives the caret's position in text(), counted in code points, or -1 while it is hidden. With
// rows "ab" and "cde" and the caret at row 1, column 2, the result is 3 + 2 = 5. It has to follow
// the same trimming rules as text() and screenLines.
int TerminalView::caretOffset() const {
    if (!engine_->cursorVisible) return -1;
    const VTermPos cursor = engine_->cursor();
    const std::vector<std::string> lines = screenLines();
    auto characters = [](const std::string &line) {
        int n = 0;
        // Counts the bytes that are not continuation bytes, which is one per code point.
        for (unsigned char c : line) n += (c & 0xC0) != 0x80;
        return n;
    };
    // The rows text() keeps: up to the last one that is not empty.
    int kept = int(lines.size());
    while (kept > 0 && lines[size_t(kept - 1)].empty()) --kept;
    int offset = 0;
    for (int row = 0; row < std::min(cursor.row, kept); ++row) offset += characters(lines[size_t(row)]) + 1;
    // The loop added a newline for each kept row, but text() has none after its last row, hence
    // the -1. An empty screen gives 0.
    if (cursor.row >= kept) return std::max(0, offset - 1);  // below the text: at its end
    // The characters of the cells before the caret's column (a wide character's right half has none).
    int before = 0;
    for (int col = 0; col < std::min(cursor.col, columns_); ++col) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(engine_->screen, {cursor.row, col}, &cell);
        if (cell.chars[0] == std::uint32_t(-1)) continue;
        // An empty cell counts as one because screenLines writes it as a space.
        before += cell.chars[0] == 0 ? 1 : 0;
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) ++before;
    }
    // Trailing spaces are trimmed from the row, so a caret beyond them is held at the row's end:
    // after "$ " the caret is at column 2, but the row is "$" and the count stops at 1.
    return offset + std::min(before, characters(lines[size_t(cursor.row)]));
}

std::vector<std::string> TerminalView::screenLines() const {
    std::vector<std::string> lines;
    for (int row = 0; row < rows_; ++row) {
        std::string line;
        for (int col = 0; col < columns_; ++col) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(engine_->screen, {row, col}, &cell);
            if (cell.chars[0] == std::uint32_t(-1)) continue;  // right half of a wide character
            if (cell.chars[0] == 0) line += ' ';
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) appendUTF8(line, cell.chars[i]);
        }
        // For a row of spaces the search returns npos, and npos + 1 wraps to 0, so the whole row
        // is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string TerminalView::linkAt(int row, int column) const {
    auto before = [](VTermPos a, VTermPos b) { return a.row < b.row || (a.row == b.row && a.col < b.col); };
    VTermPos p{row, column};
    // Searches from the newest link back, so where spans overlap the one closed last wins. The end
    // is exclusive: a link from column 5 to column 9 of a row covers columns 5 to 8.
    for (auto it = engine_->links.rbegin(); it != engine_->links.rend(); ++it)
        if (!before(p, it->start) && before(p, it->end)) return it->uri;
    return {};
}

// Turns a key press into the bytes for the program without sending them. Special keys are encoded
// by libvterm, since their bytes can depend on modes the program has set; the rest is worked out
// here. Command counts as Control.
std::string TerminalView::bytesForKey(const Event &event) {
    const unsigned m = event.modifiers();
    const bool ctrl = m & (Modifier::Control | Modifier::Command), alt = m & Modifier::Option, shift = m & Modifier::Shift;
    int mod = (shift ? VTERM_MOD_SHIFT : 0) | (alt ? VTERM_MOD_ALT : 0) | (ctrl ? VTERM_MOD_CTRL : 0);
    static const std::pair<const char *, VTermKey> kSpecial[] = {
        {Key::Return, VTERM_KEY_ENTER}, {Key::Enter, VTERM_KEY_ENTER}, {Key::Tab, VTERM_KEY_TAB},
        {Key::Delete, VTERM_KEY_BACKSPACE}, {Key::Escape, VTERM_KEY_ESCAPE}, {Key::UpArrow, VTERM_KEY_UP},
        {Key::DownArrow, VTERM_KEY_DOWN}, {Key::LeftArrow, VTERM_KEY_LEFT}, {Key::RightArrow, VTERM_KEY_RIGHT},
        {"\xEF\x9C\xA8", VTERM_KEY_DEL}, {"\xEF\x9C\xA9", VTERM_KEY_HOME}, {"\xEF\x9C\xAB", VTERM_KEY_END},
        {"\xEF\x9C\xAC", VTERM_KEY_PAGEUP}, {"\xEF\x9C\xAD", VTERM_KEY_PAGEDOWN},
    };
    // vterm_keyboard_key calls output before it returns, so its bytes land in captured. The flag
    // must be cleared afterwards, or later replies would be held back from the delegate.
    engine_->capturing = true;
    engine_->captured.clear();
    bool special = false;
    for (const auto &[chars, key] : kSpecial)
        if (event.characters == chars) {
            vterm_keyboard_key(engine_->vt, key, VTermModifier(mod));
            special = true;
            break;
        }
    engine_->capturing = false;
    std::string out = std::move(engine_->captured);
    engine_->captured.clear();
    if (special) return out;

    if (ctrl) {
        // With Control held, characters may already be a control character, so the key's plain
        // character is preferred.
        std::string base = event.charactersIgnoringModifiers.empty() ? event.characters : event.charactersIgnoringModifiers;
        std::uint32_t c = firstCodePoint(base);
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        int control = controlCharacter(c);
        // A Control combination with no control character yields nothing, and keyDown then sends
        // nothing.
        if (control < 0) return {};
        // Option is expressed as a leading escape byte: Control, Option and C give 1B 03. For
        // Control and Space the result is one NUL byte, which is not an empty string and so is
        // still sent.
        return std::string(alt ? "\x1b" : "") + char(control);
    }
    if (event.characters.empty()) return {};
    return (alt ? std::string("\x1b") : std::string()) + event.characters;
}

void TerminalView::keyDown(const Event &event) {
    std::string bytes = bytesForKey(event);
    if (bytes.empty()) return;
    if (auto d = delegate()) d->send(*this, bytes);
}

void TerminalView::mouseDown(const Event &event) {
    Point p = convertPointFrom(event.locationInWindow, nullptr);
    // Dividing by the cell size reverses the placement in drawRow, where row r starts at r times
    // the cell height.
    std::string link = linkAt(int(p.y / cell_.height), int(p.x / cell_.width));
    if (!link.empty())
        if (auto d = delegate()) d->requestOpenLink(*this, link);
}

void TerminalView::drawRect(const Rect &) {
    GraphicsContext *context = GraphicsContext::current();
    if (!context) return;
    context->setFillColor(background_);
    // Covers the strips at the right and bottom that are too small for a cell, and lets drawRow
    // skip filling cells with the default background.
    context->fillRect(bounds());
    for (int row = 0; row < rows_; ++row) drawRow(row, *context);
}

// Draws one row as runs of equal-looking cells, so that neighbouring characters go to drawText
// together. Each run is collected first, then its background, text and underline are painted in
// that order.
void TerminalView::drawRow(int row, GraphicsContext &context) {
    VTermScreen *screen = engine_->screen;
    // Row -1 matches no cell, so a hidden caret needs no further test below.
    const VTermPos cursorPos = engine_->cursorVisible ? engine_->cursor() : VTermPos{-1, -1};
    const double y = row * cell_.height;
    int col = 0;
    while (col < columns_) {
        // One run: cells of the same look; the caret's cell is a run of its own.
        VTermScreenCell first{};
        vterm_screen_get_cell(screen, {row, col}, &first);
        const bool caretHere = row == cursorPos.row && col == cursorPos.col;
        std::string text;
        int start = col, width = 0;
        while (col < columns_) {
            VTermScreenCell cell{};
            vterm_screen_get_cell(screen, {row, col}, &cell);
            const bool caretCell = row == cursorPos.row && col == cursorPos.col;
            // The col > start test lets a run always take its first cell, so the outer loop moves
            // on. caretCell ends a run before the caret and caretHere ends the caret's own run
            // after one cell.
            if (col > start && (caretCell || caretHere || !vterm_color_is_equal(&cell.fg, &first.fg) ||
                                !vterm_color_is_equal(&cell.bg, &first.bg) || cell.attrs.bold != first.attrs.bold ||
                                cell.attrs.italic != first.attrs.italic || cell.attrs.reverse != first.attrs.reverse ||
                                cell.attrs.underline != first.attrs.underline))
                break;
            if (cell.chars[0] == std::uint32_t(-1)) {
                ++col;
                continue;
            }
            if (cell.chars[0] == 0) text += ' ';
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) appendUTF8(text, cell.chars[i]);
            // A wide character advances two columns and so steps over its right half; the minimum
            // of 1 keeps the loop moving.
            int w = std::max(1, int(cell.width));
            width += w;
            col += w;
        }
        const bool defaultBackground = VTERM_COLOR_IS_DEFAULT_BG(&first.bg);
        Color fg = VTERM_COLOR_IS_DEFAULT_FG(&first.fg) ? foreground_ : colorOf(screen, first.fg);
        Color bg = defaultBackground ? background_ : colorOf(screen, first.bg);
        bool fillBackground = !defaultBackground;
        if (first.attrs.reverse) {
            std::swap(fg, bg);
            // After the swap even a default background shows the text colour, which drawRect has
            // not painted.
            fillBackground = true;
        }
        // Comes after the reverse swap, so the character under the caret takes the background the
        // cell really shows.
        if (caretHere) {
            fg = bg;
            bg = caret_;
            fillBackground = true;
        }
        const Rect rect{start * cell_.width, y, width * cell_.width, cell_.height};
        if (fillBackground) {
            context.setFillColor(bg);
            context.fillRect(rect);
        }
        // Blank runs skip only the text; their background and underline are still drawn.
        if (text.find_first_not_of(' ') != std::string::npos) {
            TextStyle style;
            style.font = font_.withBold(first.attrs.bold).withItalic(first.attrs.italic);
            style.color = fg;
            style.alignment = TextAlignment::Left;
            style.lineBreakMode = LineBreakMode::ByClipping;
            context.drawText(text, rect, style);
        }
        if (first.attrs.underline) {
            context.setFillColor(fg);
            context.fillRect({rect.minX(), y + cell_.height - 1, rect.width(), 1});
        }
    }
}

std::string TerminalView::dumpAttributes() const {
    return "rows=" + std::to_string(rows_) + " columns=" + std::to_string(columns_);
}

}  // namespace appkit
