// Input methods through XIM on a real X server (Xvfb): the test runs an input method server of
// its own (xcb-imdkit's server side, on a thread with its own connection) under the name that
// XMODIFIERS gives the toolkit, types with xdotool and checks what the fields show and store.

#include <xcb-imdkit/encoding.h>
#include <xcb-imdkit/imdkit.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/appkit/ContainerViews.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextInput.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/display/X11InputMethod.h"
#include "DisplayTestSupport.h"

using namespace appkit;

namespace {

// The name must match on both sides: xcb_im_create registers the server under it, and SetUp puts
// it after "@im=" in XMODIFIERS for the client to find.
constexpr const char *kServerName = "tallowgate-test-im";

// A small Pinyin-like input method: letters grow a composition shown on the spot in the client,
// Return commits its conversion ("nihao" becomes 你好, anything else itself), Escape drops it;
// every other key goes back to the client. It remembers where the client put the caret.
class TestInputMethod {
public:
    // Each early return leaves running_ false, which isRunning() reports and SetUp asserts on.
    // Once the thread starts, the connection and im_ are its own to use until the destructor has
    // joined it.
    explicit TestInputMethod(const std::string &display) {
        int screen = 0;
        connection_ = xcb_connect(display.c_str(), &screen);
        if (xcb_connection_has_error(connection_)) return;
        readKeymap();
        auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        // xcb_connect gives the screen as an index while the setup offers only an iterator, so the
        // roots are stepped through that many times.
        for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        // The callbacks style makes the client draw the composition itself, which is what the
        // underline check looks at; the other style serves a client that shows no composition.
        static std::uint32_t styles[] = {XCB_IM_PreeditCallbacks | XCB_IM_StatusNothing,
                                         XCB_IM_PreeditNothing | XCB_IM_StatusNothing};
        static char compoundText[] = "COMPOUND_TEXT";
        static char *encodingNames[] = {compoundText};
        xcb_im_styles_t styleList{2, styles};
        xcb_im_encodings_t encodings{1, encodingNames};
        xcb_im_trigger_keys_t noKeys{0, nullptr};
        // Needed before xcb_utf8_to_compound_text, which draw() and key() use for the text they
        // send.
        xcb_compound_text_init();
        im_ = xcb_im_create(connection_, screen, window_, kServerName, XCB_IM_ALL_LOCALES, &styleList, &noKeys, &noKeys,
                            &encodings, 0, &TestInputMethod::callback, this);
        if (!im_ || !xcb_im_open_im(im_)) return;
        xcb_flush(connection_);
        // Set before the thread starts, because run() loops only while it is true and would
        // otherwise return at once.
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    // The thread goes first, as it uses both im_ and the connection; it sees the cleared flag
    // after its poll of at most 50 ms. The method is then closed before the connection it speaks
    // over. After a failed start there is no thread to join and im_ is null.
    ~TestInputMethod() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        if (im_) {
            xcb_im_close_im(im_);
            xcb_im_destroy(im_);
        }
        if (connection_) xcb_disconnect(connection_);
    }
    bool isRunning() const { return running_; }
    // Where the focused context's caret is (client window pixels), once the client said.
    std::optional<std::pair<int, int>> spot() {
        // The server thread writes spot_ in noteSpot() while the test thread reads it here, so a
        // copy is made under the lock.
        std::lock_guard lock(mutex_);
        return spot_;
    }
    // Turns true at the first focus and stays so: it tells that a context has been focused, not
    // that one is focused now.
    bool hasFocusedContext() const { return focused_; }

private:
    // Keeps the first, unshifted keysym of each keycode, so a letter typed with Shift composes in
    // lower case. It runs before the server thread exists, hence no lock. Without a reply the map
    // stays empty and key() hands every key back.
    void readKeymap() {
        const xcb_setup_t *setup = xcb_get_setup(connection_);
        // X keycodes lie between 8 and 255, so the count is at most 248 and fits a byte.
        auto count = std::uint8_t(setup->max_keycode - setup->min_keycode + 1);
        auto *reply = xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr);
        if (!reply) return;
        const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply);
        // The keysyms of one key lie side by side: with 7 per keycode, the third key (i = 2)
        // starts at syms[14].
        for (int i = 0; i < count; ++i) keysyms_[std::uint8_t(setup->min_keycode + i)] = syms[i * reply->keysyms_per_keycode];
        std::free(reply);
    }
    void run() {
        pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
        while (running_) {
            // The timeout lets the loop notice a cleared running_ and reread the spot even when no
            // event arrives.
            poll(&fd, 1, 50);
            // Drained until empty: xcb may have read several events into its own queue already,
            // and poll on the descriptor would not report those.
            while (xcb_generic_event_t *event = xcb_poll_for_event(connection_)) {
                xcb_im_filter_event(im_, event);
                std::free(event);
            }
            // The client may move the spot without a request the callback hears of.
            if (context_) noteSpot(context_);
            xcb_flush(connection_);
        }
    }
    // Replaces the first replaced characters of the client's composition with text. Callers pass
    // the whole old length, so each draw swaps everything: "ni" growing to "nih" sends length 2
    // and the three letters. Byte sizes serve as character counts because a composition holds only
    // a to z.
    void draw(xcb_im_input_context_t *ic, const std::string &text, std::size_t replaced) {
        size_t length = 0;
        char *compound = xcb_utf8_to_compound_text(text.data(), text.size(), &length);
        std::vector<std::uint32_t> feedback(text.size(), XCB_XIM_UNDERLINE);
        xcb_im_preedit_draw_fr_t frame{};
        frame.caret = std::uint32_t(text.size());
        frame.chg_first = 0;
        frame.chg_length = std::uint32_t(replaced);
        // In XIM a status of 1 says that the frame carries no string, which is how the composition
        // is emptied.
        frame.status = text.empty() ? 1u : 0u;
        frame.length_of_preedit_string = std::uint16_t(length);
        frame.preedit_string = reinterpret_cast<std::uint8_t *>(compound);
        frame.feedback_array.size = std::uint32_t(feedback.size());
        frame.feedback_array.items = feedback.data();
        xcb_im_preedit_draw_callback(im_, ic, &frame);
        std::free(compound);
    }
    void key(xcb_im_input_context_t *ic, xcb_key_press_event_t *event) {
        xcb_keysym_t sym = keysyms_[event->detail];
        // With Control or Mod1 (usually Alt) held, a letter is a shortcut and goes back to the
        // client instead of composing.
        const bool plain = (event->state & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1)) == 0;
        if (plain && sym >= 'a' && sym <= 'z') {
            // Start is sent once, before the first draw, and is matched by the done callback when
            // Return or Escape ends the composition.
            if (composing_.empty()) xcb_im_preedit_start_callback(im_, ic);
            // Taken before the letter is added, since draw() needs the length the client is
            // showing now.
            std::size_t before = composing_.size();
            composing_ += char(sym);
            draw(ic, composing_, before);
            return;
        }
        // These two keys are taken only during a composition; otherwise they fall through to the
        // client and act as usual there.
        if (!composing_.empty() && (sym == 0xff0d || sym == 0xff1b)) {  // Return, Escape
            std::string committed = composing_ == "nihao" ? "\u4f60\u597d" : composing_;
            std::size_t before = composing_.size();
            composing_.clear();
            // The composition is emptied and declared done before the commit, so the client has
            // dropped its marked text when the final text arrives.
            draw(ic, "", before);
            xcb_im_preedit_done_callback(im_, ic);
            if (sym == 0xff0d) {
                size_t length = 0;
                char *compound = xcb_utf8_to_compound_text(committed.data(), committed.size(), &length);
                xcb_im_commit_string(im_, ic, XCB_XIM_LOOKUP_CHARS, compound, std::uint32_t(length), 0);
                std::free(compound);
            }
            return;
        }
        // The client passes its keys here first, so one that is not sent back would be lost, such
        // as the Tab that moves between the fields.
        xcb_im_forward_event(im_, ic, event);
    }
    void noteSpot(xcb_im_input_context_t *ic) {
        // Until the client has set a spot there is no position to record, and spot_ stays empty,
        // which the test waits on.
        if (!ic || !(xcb_im_input_context_get_preedit_attr_mask(ic) & XCB_XIM_XNSpotLocation_MASK)) return;
        const xcb_im_preedit_attr_t *attr = xcb_im_input_context_get_preedit_attr(ic);
        std::lock_guard lock(mutex_);
        spot_ = std::pair{int(attr->spot_location.x), int(attr->spot_location.y)};
    }
    // Called from xcb_im_filter_event in run(), so on the server thread; context_ and composing_
    // are touched only there and need no lock. data is the object handed to xcb_im_create.
    static void callback(xcb_im_t *, xcb_im_client_t *, xcb_im_input_context_t *ic, const xcb_im_packet_header_fr_t *hdr,
                         void *, void *arg, void *data) {
        auto &self = *static_cast<TestInputMethod *>(data);
        switch (hdr->major_opcode) {
        case XCB_XIM_FORWARD_EVENT: self.key(ic, static_cast<xcb_key_press_event_t *>(arg)); break;
        case XCB_XIM_CREATE_IC:
        case XCB_XIM_SET_IC_VALUES: self.noteSpot(ic); break;
        case XCB_XIM_SET_IC_FOCUS:
            self.context_ = ic;
            self.focused_ = true;
            break;
        case XCB_XIM_DESTROY_IC:
            // run() reads the spot of context_ on every round, so a destroyed context must not
            // stay in it.
            if (ic == self.context_) self.context_ = nullptr;
            break;
        case XCB_XIM_RESET_IC: self.composing_.clear(); break;
        default: break;
        }
    }

    xcb_connection_t *connection_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_im_t *im_ = nullptr;
    xcb_im_input_context_t *context_ = nullptr;  // the focused one (the server thread's)
    std::thread thread_;
    std::atomic<bool> running_{false}, focused_{false};
    std::map<std::uint8_t, xcb_keysym_t> keysyms_;
    std::string composing_;
    std::mutex mutex_;
    std::optional<std::pair<int, int>> spot_;
};

class InputMethodPeerTest : public displaytest::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        // The server is up and XMODIFIERS is set before connect(), so the toolkit finds both when
        // it starts.
        server = std::make_unique<TestInputMethod>(xvfb.name());
        ASSERT_TRUE(server->isRunning());
        setenv("XMODIFIERS", (std::string("@im=") + kServerName).c_str(), 1);
        ASSERT_TRUE(connect());
    }
    void TearDown() override {
        // The environment belongs to the whole process, so the name is taken out again for the
        // tests that follow.
        unsetenv("XMODIFIERS");
        DisplayFixture::TearDown();
        server.reset();
    }
    std::unique_ptr<TestInputMethod> server;
};

// The longest run of dark pixels in one row of area.
int longestDarkRun(const displaytest::Pixels &pixels, int x0, int y0, int x1, int y1) {
    int best = 0;
    // The area is clipped to the capture, so one that lies outside it gives 0.
    for (int y = std::max(0, y0); y < std::min(pixels.height, y1); ++y) {
        int run = 0;
        for (int x = std::max(0, x0); x < std::min(pixels.width, x1); ++x) {
            std::uint32_t p = pixels.at(x, y);
            bool dark = ((p >> 16) & 0xff) < 120 && ((p >> 8) & 0xff) < 120 && (p & 0xff) < 120;
            // A light pixel starts the count again: dark, dark, light, dark gives 2.
            run = dark ? run + 1 : 0;
            best = std::max(best, run);
        }
    }
    return best;
}

}  // namespace

TEST(InputMethodNames, XModifiersNameTheServer) {
    using appkit::display::inputMethodName;
    // The name ends at the next "@", and "none" counts as no server, just like an unset variable.
    const std::pair<const char *, std::string> cases[] = {
        {nullptr, ""}, {"", ""}, {"@im=fcitx", "fcitx"}, {"@im=ibus@other=1", "ibus"}, {"@im=none", ""}, {"@locale=x", ""}};
    for (const auto &[value, name] : cases) EXPECT_EQ(inputMethodName(value), name) << (value ? value : "(unset)");
}

TEST(InputMethodNames, PreeditChangesCountCharactersNotBytes) {
    using appkit::display::applyPreeditChange;
    EXPECT_EQ(applyPreeditChange("", 0, 0, "ni"), "ni");
    EXPECT_EQ(applyPreeditChange("ni", 0, 2, "\u4f60"), "\u4f60");
    // First 1 and length 3 take out "hao" after one character, though that character fills three
    // bytes in UTF-8.
    EXPECT_EQ(applyPreeditChange("\u4f60hao", 1, 3, "\u597d"), "\u4f60\u597d");
    EXPECT_EQ(applyPreeditChange("\u4f60\u597d", 1, 1, ""), "\u4f60");
    EXPECT_EQ(applyPreeditChange("ab", 5, 9, "c"), "abc") << "a change past the end appends";
}

TEST_F(InputMethodPeerTest, CompositionShowsOnTheSpotAndCommitsIntoFieldsAndTextViews) {
    auto w = Window::make({100, 300, 360, 200}, WindowStyle::Titled | WindowStyle::Closable);
    w->setTitle("Compose");
    auto root = View::make({0, 0, 360, 200});
    root->setFlipped(true);
    w->setContentView(root);
    auto name = TextField::textFieldWithString("");
    name->setFrame({20, 20, 320, 24});
    root->addSubview(name);
    auto scroll = TextView::scrollableTextView({20, 60, 320, 120});
    auto notes = std::dynamic_pointer_cast<TextView>(scroll->documentView());
    ASSERT_TRUE(notes);
    root->addSubview(scroll);
    // Gives the Tab typed later a place to go.
    name->setNextKeyView(notes);
    auto id = show(w);
    ASSERT_NE(id, 0u);

    xdotool("mousemove --window " + std::to_string(id) + " 100 32 click 1");
    ASSERT_TRUE(pumpUntil([&] { return name->isBeingEdited(); }));
    ASSERT_TRUE(pumpUntil([&] { return server->hasFocusedContext() && server->spot().has_value(); }))
        << "the input method got no focused input context with a spot";
    // The spot in the still empty field is the baseline for how far the caret moves and how long
    // the underline must be.
    auto before = *server->spot();

    // Letters compose: the field shows them underlined with the caret after them, its value stays.
    xdotool("type --delay 40 nihao");
    auto editor = name->currentEditor();
    ASSERT_TRUE(editor);
    ASSERT_TRUE(pumpUntil([&] {
        const MarkedText *marked = markedText(*editor);
        return marked && marked->text == "nihao";
    })) << "no composition in the field";
    EXPECT_EQ(markedText(*editor)->caret, 5u);
    EXPECT_EQ(name->stringValue(), "") << "the composition is not the field's text";
    // The candidate window goes to the caret: after the composed letters, on the field's line.
    ASSERT_TRUE(pumpUntil([&] { return server->spot() && server->spot()->first > before.first + 20; }))
        << "the spot stayed at " << before.first;
    auto spot = *server->spot();
    // The field covers y 20 to 44: the spot must lie between its middle, 32, and 4 pixels below
    // its bottom, 48.
    EXPECT_GE(spot.second, 20 + 12);
    EXPECT_LE(spot.second, 20 + 24 + 4);
    // The underline: a dark line under the letters, longer than any stroke of a glyph.
    auto pixels = displaytest::captureWindow(id, (std::filesystem::temp_directory_path() / ("tg-compose-" + std::to_string(::getpid()) + ".png")).string());
    ASSERT_GT(pixels.width, 0);
    // Starts 2 pixels inside the field's left edge and stops at the caret.
    int underline = longestDarkRun(pixels, 22, 20, spot.first, 20 + 24);
    // The line must be as long as the caret's way, less 4 pixels: a caret that went from 24 to 60
    // needs a run of 32.
    EXPECT_GE(underline, spot.first - before.first - 4) << "no underline under the composition";

    // Return commits the conversion into the field (and does not end editing).
    xdotool("key Return");
    ASSERT_TRUE(pumpUntil([&] { return name->stringValue() == "\u4f60\u597d"; })) << name->stringValue();
    // Checked without waiting, because the emptied composition was sent ahead of the commit.
    EXPECT_EQ(markedText(*editor), nullptr);
    EXPECT_TRUE(name->isBeingEdited());

    // Keys the method does not take come back: Tab moves on to the text view, where the next
    // composition commits as typed text.
    xdotool("key Tab");
    ASSERT_TRUE(pumpUntil([&] { return w->firstResponder() == notes; })) << "Tab did not come back from the input method";
    xdotool("type --delay 40 ab");
    ASSERT_TRUE(pumpUntil([&] {
        const MarkedText *marked = markedText(*notes);
        return marked && marked->text == "ab";
    }));
    EXPECT_EQ(notes->string(), "");
    xdotool("key Return");
    EXPECT_TRUE(pumpUntil([&] { return notes->string() == "ab"; })) << notes->string();
    // Escape drops a composition without inserting it.
    xdotool("type --delay 40 xy");
    ASSERT_TRUE(pumpUntil([&] { return markedText(*notes) != nullptr; }));
    xdotool("key Escape");
    EXPECT_TRUE(pumpUntil([&] { return markedText(*notes) == nullptr; }));
    // Still only the text committed before, so the dropped "xy" left nothing behind.
    EXPECT_EQ(notes->string(), "ab");
}
