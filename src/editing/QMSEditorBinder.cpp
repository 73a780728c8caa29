/*
 * Copies values between a settings dictionary and the editor's controls through one list of
 * bindings. bind() fills the list, show() walks it from dictionary to controls, and take() looks
 * up a single control and writes its value the other way. The list holds controls weakly, so it
 * keeps no view alive and each use has to lock first. sameSettings() compares two dictionaries
 * without touching the list, evening out the differences that a trip through the controls can
 * introduce.
 */
#include "editing/QMSEditorBinder.h"

#include <algorithm>
#include <any>

#include "platform/appkit/Button.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"

using foundation::Value;

namespace {

std::string representedString(const appkit::MenuItem &item) {
    // The pointer form of any_cast yields null instead of throwing when the item carries no
    // string, and the title then stands in.
    if (auto s = std::any_cast<std::string>(&item.representedObject())) return *s;
    return item.title();
}

}  // namespace

void QMSEditorBinder::bind(const std::shared_ptr<appkit::View> &control, std::string key, Kind kind) {
    if (!control) return;
    // Dropping the earlier entry first keeps one key per control, which find() relies on because
    // it stops at the first match. An entry whose control is gone locks to null, so it does not
    // match here and stays in the list.
    bindings_.erase(std::remove_if(bindings_.begin(), bindings_.end(),
                                   [&](const Binding &b) { return b.control.lock() == control; }),
                    bindings_.end());
    bindings_.push_back({control, std::move(key), kind});
}

bool QMSEditorBinder::isNumberText(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string QMSEditorBinder::textOf(const Value &value) {
    if (value.isString()) return *value.asString();
    if (value.isInteger()) return std::to_string(value.integerValue());
    // The cast drops the fraction, so 2.9 shows as "2".
    if (value.isReal()) return std::to_string(static_cast<long long>(value.doubleValue()));
    return {};
}

namespace {

// A value that says nothing: missing, empty text, off, zero or an empty list.
bool isBlankSetting(const Value &value) {
    if (value.isNull()) return true;
    if (auto s = value.asString()) return s->empty();
    if (auto b = value.asBool()) return !*b;
    if (auto i = value.asInteger()) return *i == 0;
    if (auto a = value.asArray()) return a->empty();
    return false;
}

// Whether two values of one setting mean the same (a port stored as "22" and shown as 22).
bool sameSetting(const Value &a, const Value &b) {
    // Blank forms match across types: a missing key equals "", false or 0.
    if (a == b || (isBlankSetting(a) && isBlankSetting(b))) return true;
    auto textual = [](const Value &v) { return v.isString() || v.isInteger(); };
    // Comparing as text makes "22" equal 22, but "022" and 22 stay different.
    return textual(a) && textual(b) && QMSEditorBinder::textOf(a) == QMSEditorBinder::textOf(b);
}

}  // namespace

bool QMSEditorBinder::sameSettings(const foundation::Dictionary &a, const foundation::Dictionary &b) {
    for (const auto &[key, value] : a)
        if (!sameSetting(value, b[key])) return false;
    // The first loop has already compared each key of a, so only keys found in b alone are left,
    // and these may differ from a only by being blank.
    for (const auto &[key, value] : b)
        if (!a.contains(key) && !isBlankSetting(value)) return false;
    return true;
}

void QMSEditorBinder::show(const foundation::Dictionary &config) const {
    for (const auto &b : bindings_) {
        auto control = b.control.lock();
        if (!control) continue;
        const Value &value = config[b.key];
        switch (b.kind) {
        case Kind::Text:
        case Kind::Number:
            if (auto field = std::dynamic_pointer_cast<appkit::TextField>(control)) field->setStringValue(textOf(value));
            break;
        case Kind::Switch:
            if (auto box = std::dynamic_pointer_cast<appkit::Button>(control)) box->setOn(value.boolValue());
            break;
        case Kind::TextView:
            if (auto view = std::dynamic_pointer_cast<appkit::TextView>(control)) view->setString(value.stringValue());
            break;
        case Kind::Choice:
            if (auto popUp = std::dynamic_pointer_cast<appkit::PopUpButton>(control)) {
                const int index = popUp->indexOfItemWithRepresentedObject(value.stringValue());
                // A stored value that matches no item gives a negative index, and the first item
                // is selected instead.
                popUp->selectItemAtIndex(index >= 0 ? index : 0);
            }
            break;
        }
    }
}

const QMSEditorBinder::Binding *QMSEditorBinder::find(const appkit::View &control) const {
    for (const auto &b : bindings_)
        if (b.control.lock().get() == &control) return &b;
    return nullptr;
}

bool QMSEditorBinder::take(const appkit::View &control, foundation::Dictionary &config) const {
    const Binding *b = find(control);
    if (!b) return false;
    switch (b->kind) {
    case Kind::Text:
        if (auto field = dynamic_cast<const appkit::TextField *>(&control)) config.set(b->key, field->stringValue());
        return true;
    case Kind::Number:
        if (auto field = dynamic_cast<const appkit::TextField *>(&control); field && isNumberText(field->stringValue())) {
            // Cutting to 18 digits keeps stoll within long long, so a very long entry cannot make
            // it throw; a 20-digit entry is stored as its first 18 digits. Leading zeros vanish:
            // "0022" becomes 22.
            config.set(b->key, static_cast<long long>(std::stoll(field->stringValue().substr(0, 18))));
            return true;
        }
        // Empty or non-digit text leaves the key's previous value in config untouched.
        return false;
    case Kind::Switch:
        if (auto box = dynamic_cast<const appkit::Button *>(&control)) config.set(b->key, box->isOn() ? 1 : 0);
        return true;
    case Kind::TextView:
        if (auto view = dynamic_cast<const appkit::TextView *>(&control)) config.set(b->key, view->string());
        return true;
    case Kind::Choice:
        if (auto popUp = dynamic_cast<const appkit::PopUpButton *>(&control)) {
            if (auto item = popUp->selectedItem()) config.set(b->key, representedString(*item));
        }
        return true;
    }
    return false;
}
