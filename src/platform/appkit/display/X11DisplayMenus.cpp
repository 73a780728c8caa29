#include "platform/appkit/display/X11Display.h"

namespace appkit::display {

namespace {

// Menu rows as the toolkit measures them (Menu::size).
constexpr double kMenuRow = 22, kMenuSeparator = 11, kMenuMargin = 5;

// Lays out the rows of menu in p (items, tops, size, the hosts of views).
void layOutMenu(PopUpMenu &p, Menu &menu) {
    unhostItemViews(p);
    p.items = menu.visibleItems(0);
    p.tops.clear();
    p.highlighted = p.pointerRow = p.pressedRow = -1;
    p.width = std::max(60, int(std::ceil(menu.size().width)));
    double y = kMenuMargin;
    for (auto &item : p.items) {
        p.tops.push_back(y);
        auto view = item->isSeparatorItem() ? nullptr : item->view();
        p.hosts.push_back(view ? hostItemView(view, p.width) : nullptr);
        y += item->isSeparatorItem() ? kMenuSeparator : view ? view->frame().height() : kMenuRow;
    }
    p.height = int(std::ceil(y + kMenuMargin));
}

}  // namespace

// The window that shows view as a menu row of width: laid out, drawn, pointer and keys as in any
// window. Its level says it is a menu's, whose views track the pointer as the key window's do.
std::shared_ptr<Window> hostItemView(const std::shared_ptr<View> &view, double width) {
    auto host = std::make_shared<Window>(Rect{0, 0, width, std::max(1.0, view->frame().height())}, WindowStyle::Borderless);
    host->setLevel(WindowLevel::PopUpMenu);
    host->setContentView(view);
    return host;
}

// Gives the views of p's rows back to their items (out of the hosts).
void unhostItemViews(PopUpMenu &p) {
    for (auto &host : p.hosts)
        if (host) host->setContentView(nullptr);
    p.hosts.clear();
}

MenuAnswer DisplayResponder::trackMenu(Menu &menu) {
    if (auto display = display_.lock(); display && display->openMenu(menu)) return MenuAnswer::later();
    if (previous_) return previous_->trackMenu(menu);
    return MenuAnswer::cancel();
}

// --- Pop-up menus

bool X11Display::openMenu(Menu &menu) {
    if (!connection_ || popUp_) return false;
    hideToolTip();
    PopUpMenu p;
    p.menu = menu.sharedAs<Menu>();
    layOutMenu(p, menu);

    // Where its top-left goes: the place of a status-item request; the asked place in the view
    // it was popped up in, or on the screen when popped up without a view; else the pointer
    // (a view that is not on the display).
    Point where;
    auto view = menu.lastPopUpView();
    if (nextMenuPosition_) {
        where = *nextMenuPosition_;
        nextMenuPosition_.reset();
    } else if (view && view->window() && nativeWindow(*view->window())) {
        auto w = view->window();
        Point inWindow = view->convertPointTo(menu.lastPopUpLocation(), nullptr);
        Point screen = w->convertPointToScreen(inWindow);
        where = toXScreen(screen);
    } else if (!view) {
        where = toXScreen(menu.lastPopUpLocation());
    } else {
        auto c = xcb_query_pointer(connection_, screen_->root);
        if (auto *reply = xcb_query_pointer_reply(connection_, c, nullptr)) {
            where = {double(reply->root_x), double(reply->root_y)};
            std::free(reply);
        }
    }
    int x = std::clamp(int(where.x), 0, std::max(0, screen_->width_in_pixels - p.width));
    int yTop = std::clamp(int(where.y), 0, std::max(0, screen_->height_in_pixels - p.height));

    p.id = xcb_generate_id(connection_);
    std::uint32_t values[] = {screen_->white_pixel, 1,
                              XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                  XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, p.id, screen_->root, std::int16_t(x), std::int16_t(yTop),
                      std::uint16_t(p.width), std::uint16_t(p.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_POPUP_MENU");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, p.id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    p.surface = surfaceFor(p.id, p.width, p.height);
    p.x = x;
    p.y = yTop;
    xcb_map_window(connection_, p.id);
    popUp_ = std::move(p);
    reportMenuFrame();
    // The row under the pointer as it opens: a release there (of the click that opened it) is no
    // choice.
    if (auto *pointer = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, popUp_->id), nullptr)) {
        popUp_->openedRow = pointer->same_screen ? menuRowAt(pointer->win_x, pointer->win_y) : -1;
        std::free(pointer);
    }
    // The menu takes the keyboard and the pointer while it is open.
    xcb_grab_keyboard(connection_, 1, popUp_->id, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_grab_pointer(connection_, 1, popUp_->id,
                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION,
                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
    // A pop-up list opens with its chosen row highlighted, over the button.
    if (auto positioning = menu.positioningItem())
        if (auto it = std::find(popUp_->items.begin(), popUp_->items.end(), positioning); it != popUp_->items.end())
            highlightMenuRow(int(it - popUp_->items.begin()));
    paintMenu();
    xcb_flush(connection_);
    scheduleWork();  // handles what the pointer query may have queued
    return true;
}

void X11Display::paintMenu() {
    if (!popUp_ || !popUp_->surface) return;
    auto menu = popUp_->menu.lock();
    if (!menu || !menu->isTracking()) {
        closeMenu(nullptr);
        return;
    }
    PopUpMenu &p = *popUp_;
    CairoGraphicsContext ctx(p.width, p.height);
    Appearance appearance = Application::shared().effectiveAppearance();
    ctx.setAppearance(appearance);
    ctx.setFillColor(appearance.isDark() ? Color::white(0.17) : Color::white(0.96));
    ctx.fillRect({0, 0, double(p.width), double(p.height)});
    ctx.setStrokeColor(Color::separatorColor());
    ctx.setLineWidth(1);
    ctx.strokeRect({0.5, 0.5, p.width - 1.0, p.height - 1.0});
    Menu &shown = p.submenus.empty() ? *menu : *p.submenus.back();
    Font font = shown.font() ? *shown.font() : Font::menuFont();
    for (size_t i = 0; i < p.items.size(); ++i) {
        auto &item = p.items[i];
        double top = p.tops[i];
        if (item->isSeparatorItem()) {
            ctx.setStrokeColor(Color::separatorColor());
            ctx.strokeLine({6, top + kMenuSeparator / 2}, {p.width - 6.0, top + kMenuSeparator / 2});
            continue;
        }
        // An item with a view of its own shows that view, laid out in its host, as its row.
        if (auto &host = p.hosts[i]; host && host->contentView()) {
            prepareWindowForDrawing(*host);
            ctx.saveGState();
            ctx.translate(0, top);
            ctx.clipToRect({0, 0, double(p.width), host->contentView()->frame().height()});
            drawViewHierarchy(*host->contentView(), ctx);
            ctx.restoreGState();
            continue;
        }
        Rect row{4, top, p.width - 8.0, kMenuRow};
        bool highlighted = int(i) == p.highlighted;
        if (highlighted) {
            ctx.setFillColor(Color::controlAccentColor());
            ctx.fillRoundedRect(row, 4);
        }
        Color color = !item->isEnabled() ? Color::disabledControlTextColor()
                      : highlighted      ? Color::whiteColor()
                                         : Color::labelColor();
        double lh = std::ceil(TextMetrics::shared().lineHeight(font));
        double textTop = std::round(top + (kMenuRow - lh) / 2);
        const Menu::RowLayout layout = shown.rowLayout(*item, p.width);
        if (item->state() == ControlStateValue::On) ctx.drawText("\u2713", {layout.stateX, textTop, 14, lh}, {font, color});
        if (auto image = item->image()) {
            const double side = std::min(16.0, kMenuRow - 4);
            ctx.drawImage(*image, {layout.imageX, std::round(top + (kMenuRow - side) / 2), side, side},
                          image->isTemplate() ? std::optional<Color>(color) : std::nullopt);
        }
        TextStyle titleStyle{font, color};
        titleStyle.lineBreakMode = LineBreakMode::ByTruncatingTail;
        // Text and the images an attributed title holds, side by side.
        double x = layout.titleX;
        const double titleEnd = layout.titleX + layout.titleWidth;
        for (const auto &piece : item->titlePieces(font)) {
            if (x >= titleEnd) break;
            if (piece.attachment) {
                if (auto image = piece.attachment->image) {
                    const Size size = piece.attachment->bounds.isEmpty() ? image->size() : piece.attachment->bounds.size;
                    ctx.drawImage(*image, {x, std::round(top + (kMenuRow - size.height) / 2), size.width, size.height},
                                  image->isTemplate() ? std::optional<Color>(color) : std::nullopt);
                }
            } else {
                ctx.drawText(piece.text, {x, textTop, titleEnd - x, lh}, titleStyle);
            }
            x += piece.width;
        }
        if (std::string key = X11Keyboard::keyEquivalentLabel(*item); !key.empty()) {
            ctx.drawText(key, {layout.keyX, textTop, layout.keyWidth + 1, lh}, {font, color, TextAlignment::Right});
        } else if (item->hasSubmenu()) {
            ctx.drawText("\u25B8", {p.width - 20.0, textTop, 12, lh}, {font, color});
        }
    }
    cairo_t *cr = cairo_create(p.surface);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, static_cast<cairo_surface_t *>(ctx.surface()), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(p.surface);
}

namespace {
// The first enabled, shown control in view's hierarchy (view itself first).
std::shared_ptr<Control> firstControlIn(const std::shared_ptr<View> &view) {
    if (!view || view->isHidden()) return nullptr;
    if (auto control = std::dynamic_pointer_cast<Control>(view); control && control->isEnabled() && !std::dynamic_pointer_cast<TableView>(view))
        return control;
    for (auto &sub : view->subviews())
        if (auto found = firstControlIn(sub)) return found;
    return nullptr;
}

// The view of host's hierarchy that has the keyboard, if any.
std::shared_ptr<View> keyViewOf(Window &host) {
    auto view = std::dynamic_pointer_cast<View>(host.firstResponder());
    return view && view->window().get() == &host ? view : nullptr;
}

// The first view of view's hierarchy that takes the keyboard.
std::shared_ptr<View> firstKeyViewIn(const std::shared_ptr<View> &view) {
    if (!view || view->isHidden()) return nullptr;
    if (view->acceptsFirstResponder()) return view;
    for (auto &sub : view->subviews())
        if (auto found = firstKeyViewIn(sub)) return found;
    return nullptr;
}
}  // namespace

void X11Display::activateItemView(int row, bool returnKey) {
    auto host = popUp_->hosts[size_t(row)];
    if (!host) return;
    std::shared_ptr<Control> control;
    if (auto table = std::dynamic_pointer_cast<TableView>(keyViewOf(*host))) {
        if (table->selectedRow() >= 0) control = firstControlIn(table->rowViewAtRow(table->selectedRow(), true));
        // Return chooses the row and closes: an unticked box is ticked, a ticked one stays (a
        // list never falls back to another control, that would undo what was just chosen).
        if (returnKey) {
            auto box = std::dynamic_pointer_cast<Button>(control);
            if (box && box->isCheckbox() && !box->isOn()) box->performClick();
            if (popUp_) closeMenu(nullptr);
            return;
        }
    } else {
        control = firstControlIn(host->contentView());
    }
    if (control) control->performClick();
    if (!popUp_) return;
    auto menu = popUp_->menu.lock();
    if (!menu || !menu->isTracking()) closeMenu(nullptr);
    else paintMenu();
}

void X11Display::focusItemView(int row, int step) {
    auto host = popUp_->hosts[size_t(row)];
    if (!host || keyViewOf(*host)) return;
    auto view = firstKeyViewIn(host->contentView());
    if (!view) return;
    host->makeFirstResponder(view);
    // A list entered with the keyboard starts at the end it was entered from.
    if (auto table = std::dynamic_pointer_cast<TableView>(view); table && table->numberOfRows() > 0 && table->selectedRow() < 0) {
        int first = step < 0 ? table->numberOfRows() - 1 : 0;
        table->selectRowIndexes({first});
        table->scrollRowToVisible(first);
    }
}

void X11Display::menuKey(const KeyInput &key) {
    PopUpMenu &p = *popUp_;
    auto selectable = [&](int i) { return !p.items[size_t(i)]->isSeparatorItem() && p.items[size_t(i)]->isEnabled(); };
    int count = int(p.items.size());
    // The arrows stop at the first and the last item (they do not wrap round).
    auto move = [&](int step) {
        for (int i = p.highlighted + step; i >= 0 && i < count; i += step) {
            if (selectable(i)) {
                highlightMenuRow(i);
                if (!popUp_) return;
                focusItemView(i, step);
                break;
            }
        }
        paintMenu();
    };
    // A highlighted row's view with the keyboard takes the keys: a list its arrows until its
    // last row (then the menu moves on), a field everything but Escape and Tab.
    if (p.highlighted >= 0 && p.hosts[size_t(p.highlighted)] && key.characters != Key::Escape && key.characters != Key::Tab) {
        auto &host = p.hosts[size_t(p.highlighted)];
        if (auto view = keyViewOf(*host)) {
            auto table = std::dynamic_pointer_cast<TableView>(view);
            const bool down = key.characters == Key::DownArrow, up = key.characters == Key::UpArrow;
            const bool atEdge = table && ((down && table->selectedRow() >= table->numberOfRows() - 1) || (up && table->selectedRow() <= 0));
            const bool toView = table ? (down || up) && !atEdge : !(down || up || key.characters == Key::Return);
            if (toView) {
                Application::shared().sendEvent(Event::key(EventType::KeyDown, key.characters, key.keyCode, key.modifiers, host,
                                                           key.charactersIgnoringModifiers));
                if (popUp_) paintMenu();
                return;
            }
        }
    }
    if (key.characters == Key::DownArrow || key.characters == Key::Tab) {
        if (p.highlighted < 0) p.highlighted = -1;
        move(1);
    } else if (key.characters == Key::UpArrow) {
        if (p.highlighted < 0) p.highlighted = count;
        move(-1);
    } else if ((key.characters == Key::Escape || key.characters == Key::LeftArrow) && !p.submenus.empty()) {
        showSubmenu(nullptr);
    } else if (key.characters == Key::Escape) {
        closeMenu(nullptr);
    } else if (key.characters == Key::Return || key.characters == Key::Enter || key.characters == " " ||
               key.characters == Key::RightArrow) {
        if (p.highlighted < 0 || !selectable(p.highlighted)) return;
        auto item = p.items[size_t(p.highlighted)];
        if (item->hasSubmenu())
            showSubmenu(item->submenu());
        else if (key.characters != Key::RightArrow && p.hosts[size_t(p.highlighted)])
            activateItemView(p.highlighted, key.characters != " ");
        else if (key.characters != Key::RightArrow)
            closeMenu(item);
    } else {
        // A letter moves to the next item whose title starts with it.
        for (int n = 1; n <= count; ++n) {
            int i = (std::max(p.highlighted, -1) + n) % count;
            const std::string title = p.items[size_t(i)]->displayTitle();
            if (selectable(i) && !title.empty() && key.charactersIgnoringModifiers.size() == 1 &&
                std::tolower(static_cast<unsigned char>(title[0])) ==
                    std::tolower(static_cast<unsigned char>(key.charactersIgnoringModifiers[0]))) {
                highlightMenuRow(i);
                paintMenu();
                break;
            }
        }
    }
}

int X11Display::menuRowAt(int x, int y) const {
    const PopUpMenu &p = *popUp_;
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return -1;
    for (size_t i = 0; i < p.items.size(); ++i) {
        auto view = p.hosts[i] ? p.hosts[i]->contentView() : nullptr;
        double h = p.items[i]->isSeparatorItem() ? kMenuSeparator : view ? view->frame().height() : kMenuRow;
        if (y >= p.tops[i] && y < p.tops[i] + h && !p.items[i]->isSeparatorItem() && p.items[i]->isEnabled()) return int(i);
    }
    return -1;
}

void X11Display::menuPointer(int rootX, int rootY, bool release, bool press, bool held) {
    PopUpMenu &p = *popUp_;
    // The menu has the pointer wherever it goes: where it is stays known (a window beside the
    // menu may ask).
    setMouseLocation({double(rootX), double(screen_->height_in_pixels - rootY)});
    auto c = xcb_translate_coordinates(connection_, screen_->root, p.id, std::int16_t(rootX), std::int16_t(rootY));
    xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(connection_, c, nullptr);
    if (!reply) return;
    int x = reply->dst_x, y = reply->dst_y;
    std::free(reply);
    bool inside = x >= 0 && y >= 0 && x < p.width && y < p.height;
    int row = menuRowAt(x, y);
    if (press && !inside) {
        closeMenu(nullptr);
        return;
    }
    if (press) p.pressed = true;
    if (p.openedRow == -2) p.openedRow = row;
    else if (row != p.openedRow) p.dragged = true;
    if (row != p.highlighted) {
        highlightMenuRow(row);
        if (!popUp_) return;
        paintMenu();
    }
    // A row with a view of its own: the pointer goes to its views through the host, as in a
    // window (the press, the drags and the release to the view that took the press).
    const int viewRow = p.pressedRow >= 0 ? p.pressedRow : row >= 0 && p.hosts[size_t(row)] ? row : -1;
    auto hostPoint = [&](int r) {
        auto &host = p.hosts[size_t(r)];
        double h = host->contentView()->frame().height();
        return Point{double(x), h - (y - p.tops[size_t(r)])};
    };
    if (p.pointerRow >= 0 && p.pointerRow != viewRow) {
        auto old = p.hosts[size_t(p.pointerRow)];
        p.pointerRow = -1;
        if (old) old->sendEvent(Event::mouse(EventType::MouseMoved, {-1e6, -1e6}, old, 0));  // exits its tracking areas
    }
    if (viewRow >= 0) {
        p.pointerRow = viewRow;
        auto host = p.hosts[size_t(viewRow)];
        EventType type = press     ? EventType::LeftMouseDown
                         : release ? EventType::LeftMouseUp
                         : held    ? EventType::LeftMouseDragged
                                   : EventType::MouseMoved;
        if (press) p.pressedRow = viewRow;
        if (release) p.pressedRow = -1;
        Application::shared().sendEvent(Event::mouse(type, hostPoint(viewRow), host, press || release ? 1 : 0));
        if (!popUp_) return;
        auto menu = popUp_->menu.lock();
        if (!menu || !menu->isTracking()) closeMenu(nullptr);
        else paintMenu();
        return;
    }
    if (release && row >= 0 && (p.pressed || p.dragged)) {
        auto item = p.items[size_t(row)];
        if (item->hasSubmenu())
            showSubmenu(item->submenu());
        else
            closeMenu(item);
    }
}

void X11Display::showSubmenu(const std::shared_ptr<Menu> &submenu) {
    PopUpMenu &p = *popUp_;
    auto root = p.menu.lock();
    if (!root) return;
    if (submenu) {
        submenu->update();
        p.submenus.push_back(submenu);
    } else if (!p.submenus.empty()) {
        p.submenus.pop_back();
    }
    Menu &shown = p.submenus.empty() ? *root : *p.submenus.back();
    layOutMenu(p, shown);
    std::uint32_t size[] = {std::uint32_t(p.width), std::uint32_t(p.height)};
    xcb_configure_window(connection_, p.id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    cairo_xcb_surface_set_size(p.surface, p.width, p.height);
    reportMenuFrame();
    paintMenu();
    xcb_flush(connection_);
}

void X11Display::reportMenuFrame() {
    if (!popUp_) return;
    const PopUpMenu &p = *popUp_;
    if (auto menu = p.menu.lock()) {
        Point bottomLeft = toXScreen({double(p.x), double(p.y)}, p.height);
        menu->setFrameOnScreen({bottomLeft.x, bottomLeft.y, double(p.width), double(p.height)});
    }
}

void X11Display::highlightMenuRow(int row) {
    PopUpMenu &p = *popUp_;
    p.highlighted = row;
    // The menu shown (a submenu opened in place, else the menu itself) tells its delegate.
    auto shown = p.submenus.empty() ? p.menu.lock() : p.submenus.back();
    if (shown) shown->highlightItem(row >= 0 ? p.items[size_t(row)] : nullptr);
}

void X11Display::closeMenu(const std::shared_ptr<MenuItem> &chosen) {
    if (!popUp_) return;
    auto menu = popUp_->menu.lock();
    xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
    xcb_ungrab_pointer(connection_, XCB_CURRENT_TIME);
    if (popUp_->surface) cairo_surface_destroy(popUp_->surface);
    xcb_destroy_window(connection_, popUp_->id);
    unhostItemViews(*popUp_);
    popUp_.reset();
    // The chosen item's action runs before the server's requests to draw what the menu covered
    // are read: a long one would leave an empty patch there meanwhile. Our windows are drawn
    // now, after the menu's destruction in the request stream, so the server shows them there.
    const bool acting = chosen && menu && menu->isTracking();
    if (acting) repaintShownWindows();
    xcb_flush(connection_);
    if (!menu || !menu->isTracking()) return;
    if (chosen)
        menu->chooseItem(chosen);
    else
        menu->cancelTracking();
}

void X11Display::repaintShownWindows() {
    // Sent whole: what a closed menu covered is lost on the server, though nothing changed in
    // the windows' own drawing. Drawing lays views out, which may add or remove windows: the
    // list is taken first.
    std::vector<std::weak_ptr<Window>> shown;
    for (auto &[window, n] : windows_)
        if (n.mapped && n.exposed && !n.iconic) shown.push_back(n.window);
    for (auto &weak : shown) {
        auto w = weak.lock();
        auto it = w ? windows_.find(w.get()) : windows_.end();
        if (it != windows_.end() && it->second.mapped && it->second.exposed && !it->second.iconic) paint(it->second, true);
    }
}

}  // namespace appkit::display
