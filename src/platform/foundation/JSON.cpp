/*
 * Turns JSON text into a Value and a Value back into JSON text. Reading runs the nlohmann event
 * parser over ValueBuilder, which keeps the containers still open on a stack and attaches each
 * finished value to the innermost one; a callback that returns false stops the parse, and
 * parseJSON turns that into an Error. Writing first copies the Value recursively into a library
 * document, then dumps it and optionally escapes slashes.
 */
#include "platform/foundation/JSON.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/foundation/Identifiers.h"

namespace foundation {

namespace {

using json = nlohmann::json;

// Deeper nesting than any real document has; a guard against stack exhaustion when the value
// is later copied or destroyed recursively.
constexpr size_t kMaxDepth = 512;

constexpr long kJSONReadCorruptError = 3840;

// Builds a Value straight from the parser's events, without an intermediate document.
class ValueBuilder : public nlohmann::json_sax<json> {
public:
    bool null() override { return add(Value()); }
    bool boolean(bool val) override { return add(Value(val)); }
    bool number_integer(number_integer_t val) override { return add(Value(static_cast<long long>(val))); }
    // The parser reports non-negative integers here and negative ones to number_integer, so 42 and
    // -42 arrive by different callbacks but both end up as signed integers.
    bool number_unsigned(number_unsigned_t val) override {
        // Beyond the int64 range an integer can only be kept approximately.
        if (val > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return add(Value(double(val)));
        return add(Value(static_cast<long long>(val)));
    }
    bool number_float(number_float_t val, const string_t &) override { return add(Value(double(val))); }
    bool string(string_t &val) override { return add(Value(std::move(val))); }
    bool binary(binary_t &val) override { return add(Value(Data(val.begin(), val.end()))); }
    bool start_object(std::size_t) override { return open(Value(Dictionary())); }
    // The key waits in the slot of the innermost open object until its value arrives, which may be
    // after a whole nested container has been built.
    bool key(string_t &val) override {
        keys_.back() = std::move(val);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value(Array())); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &ex) override {
        error_ = "at offset " + std::to_string(position) + ": " + ex.what();
        return false;
    }

    Value &result() { return root_; }
    const std::string &error() const { return error_; }

private:
    bool add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Value &top = stack_.back();
        if (auto *a = top.asArray()) a->push_back(std::move(v));
        else top.asDictionary()->set(keys_.back(), std::move(v));
        return true;
    }
    // Containers may nest 512 deep; the next one is refused. The parser does not call parse_error
    // when a callback returns false, so the message has to be set here.
    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) {
            error_ = "nesting too deep";
            return false;
        }
        stack_.push_back(std::move(container));
        keys_.emplace_back();
        return true;
    }
    // Both pops must come before add: they make the parent container and its pending key the
    // current ones, so the finished container lands in its parent, or in root_ when it was the
    // outermost.
    bool close() {
        Value done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return add(std::move(done));
    }

    // stack_ and keys_ grow and shrink together, one key slot per open container; the slot of an
    // array stays empty.
    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    Value root_;
    std::string error_;
};

json toDocument(const Value &v) {
    switch (v.type()) {
    case ValueType::Null: return nullptr;
    case ValueType::Bool: return *v.asBool();
    case ValueType::Integer: return *v.asInteger();
    case ValueType::Real: return *v.asReal();  // NaN and infinities are written as null
    case ValueType::String: return *v.asString();
    // Data and dates lose their type here: parsing the output again gives a string and a number.
    case ValueType::Data: return base64Encode(*v.asData());
    case ValueType::Date: return v.asDate()->secondsSince1970;
    case ValueType::Array: {
        // Starting from an explicit array, and likewise an explicit object below, makes empty
        // containers print as [] and {} instead of null.
        json out = json::array();
        for (const Value &item : *v.asArray()) out.push_back(toDocument(item));
        return out;
    }
    case ValueType::Dictionary: {
        json out = json::object();
        for (const auto &[key, item] : *v.asDictionary()) out[key] = toDocument(item);
        return out;
    }
    }
    return nullptr;
}

}  // namespace

Expected<Value> parseJSON(std::string_view text) {
    ValueBuilder builder;
    bool ok = false;
    try {
        // The last two arguments make anything but whitespace after the first value an error, and
        // comments too.
        ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    } catch (const std::exception &e) {
        // The builder reports parse errors itself; this catches anything else the library throws.
        return Error::make(kCocoaErrorDomain, kJSONReadCorruptError,
                           std::string("The data couldn\u2019t be read because it isn\u2019t in the correct format. (") +
                               e.what() + ")");
    }
    if (!ok) {
        return Error::make(kCocoaErrorDomain, kJSONReadCorruptError,
                           "The data couldn\u2019t be read because it isn\u2019t in the correct format. (" +
                               builder.error() + ")");
    }
    // result() returns a reference, so the move is needed to hand the tree over without copying
    // it.
    return std::move(builder.result());
}

std::string toJSON(const Value &value, const JSONWriteOptions &options) {
    json doc = toDocument(value);
    std::string out = doc.dump(options.pretty ? 2 : -1, ' ', false, json::error_handler_t::replace);
    if (options.escapeSlashes) {
        // A '/' can only occur inside a string in JSON text, so every one is escaped.
        std::string escaped;
        escaped.reserve(out.size() + 8);
        for (char c : out) {
            if (c == '/') escaped += "\\/";
            else escaped += c;
        }
        out = std::move(escaped);
    }
    return out;
}

}  // namespace foundation
