/*
 * Holds one property-list value of any supported type, converts it leniently, prints it, and keeps
 * such values in a key-ordered dictionary. Each Value constructor builds a tagged variant inside
 * the object's raw byte buffer, and the accessors, assignments and destructor then reach it
 * through storage(). Arrays and dictionaries sit behind heap boxes that copy deeply, which lets
 * values nest. The lenient readers switch on the type and hand strings to the prefix parsers,
 * while the dictionary's numeric readers look up a key first and refuse strings. description()
 * walks the tree recursively into one output string.
 */
#include "platform/foundation/Value.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <new>
#include <variant>

#include "platform/foundation/Clock.h"

namespace foundation {

// A heap box with value semantics, so that a Value can hold its own containers.
template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
    Box(const Box &o) : p_(std::make_unique<T>(*o)) {}
    // Leaves o with a null pointer, so a move neither allocates nor throws. Both dereference
    // operators therefore have to cope with null.
    Box(Box &&o) noexcept : p_(std::move(o.p_)) {}
    // The new copy is finished before the old object is released, so a copy that throws leaves
    // this box unchanged.
    Box &operator=(const Box &o) { if (this != &o) p_ = std::make_unique<T>(*o); return *this; }
    Box &operator=(Box &&o) noexcept { p_ = std::move(o.p_); return *this; }
    // Mutable access to a moved-from box allocates a fresh T, so a caller never gets a writable
    // reference to the shared object in empty().
    T &operator*() { if (!p_) p_ = std::make_unique<T>(); return *p_; }
    // A moved-from box reads as an empty T.
    const T &operator*() const { return p_ ? *p_ : empty(); }
    T *operator->() { return &**this; }
    const T *operator->() const { return &**this; }
    // Compares contents, not pointers, which gives Value its deep equality. A moved-from box
    // equals one that holds an empty T.
    bool operator==(const Box &o) const { return **this == *o; }
private:
    static const T &empty() { static const T e{}; return e; }
    std::unique_ptr<T> p_;
};

// The alternatives in the order of ValueType.
struct Value::Storage {
    // The boxes also keep the variant small: a container costs one pointer here, whatever its
    // size, which helps Storage fit Value's fixed buffer.
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Box<Array>, Box<Dictionary>> v;
};

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view skipLeadingSpace(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    return s.substr(i);
}

// A double converted to an integer without undefined behaviour: truncated toward zero,
// clamped to the int64 range, NaN as 0.
std::int64_t clampToInteger(double d) {
    // NaN has to be tested first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(d)) return 0;
    // INT64_MAX has no exact double; this literal rounds up to 2^63. The test must be >= because
    // 2^63 itself is already out of range for the cast.
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// Leading whitespace, an optional sign, then decimal digits; stops at the first other
// character; saturates on overflow. nullopt when no digit follows.
std::optional<std::int64_t> parseLeadingInteger(std::string_view s) {
    s = skipLeadingSpace(s);
    bool negative = false;
    size_t i = 0;
    // The comparison uses the sign character and then steps past it, so i points at the first
    // digit candidate afterwards.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN is reachable.
    std::int64_t acc = 0;
    bool overflow = false;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        int digit = s[i] - '0';
        if (!overflow) {
            // Tests before multiplying, since signed overflow is undefined. With acc at
            // -922337203685477580, digit 8 gives the limit -922337203685477580, so it is accepted
            // and yields INT64_MIN; digit 9 gives -922337203685477579, acc is below it, and
            // overflow is set.
            if (acc < (kMin + digit) / 10) overflow = true;
            else acc = acc * 10 - digit;
        }
    }
    if (overflow) return negative ? kMin : std::numeric_limits<std::int64_t>::max();
    if (negative) return acc;
    // INT64_MIN has no positive counterpart, so "9223372036854775808" without a minus sign
    // saturates here instead of overflowing in the negation below.
    if (acc == kMin) return std::numeric_limits<std::int64_t>::max();
    return -acc;
}

// Leading whitespace, then the longest prefix that reads as a decimal floating-point number
// (locale independent). nullopt when there is none.
std::optional<double> parseLeadingDouble(std::string_view s) {
    s = skipLeadingSpace(s);
    bool plus = !s.empty() && s[0] == '+';
    if (plus) s.remove_prefix(1);
    // from_chars accepts a minus sign but no plus, which is why the plus is stripped by hand.
    // Without this test "+-5" would then read as -5.
    if (plus && !s.empty() && s[0] == '-') return std::nullopt;
    double d = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small in magnitude: saturate like strtod.
        bool negative = !s.empty() && s[0] == '-';
        auto rest = s.substr(negative ? 1 : 0);
        // An exponent with a minus sign means underflow.
        bool underflow = rest.find("e-") != std::string_view::npos || rest.find("E-") != std::string_view::npos;
        if (underflow) return negative ? -0.0 : 0.0;
        // from_chars leaves d unmodified when the result is out of range, so the value is chosen
        // from the text: "-1e999" becomes minus infinity.
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (ec != std::errc()) return std::nullopt;
    (void)ptr;
    // Text after the number is ignored, so "1.5pt" reads as 1.5.
    return d;
}

// Whether a string needs quotes in the old-style property-list form that description() uses.
bool needsQuotes(std::string_view s) {
    // An empty string printed bare would be invisible between its neighbours.
    if (s.empty()) return true;
    // The loop variable is unsigned so that c >= 0x80 can hold where plain char is signed. Bytes
    // of non-ASCII UTF-8 text thus count as plain, while a space or a hyphen forces quotes.
    for (unsigned char c : s) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '$' || c == ':' || c == '.' || c == '/' || c >= 0x80;
        if (!plain) return true;
    }
    return false;
}

// Inside the quotes, the quote, backslash, newline, tab and carriage return are escaped; other
// bytes, including other control characters, are copied as they are.
void appendQuotedIfNeeded(std::string &out, std::string_view s) {
    if (!needsQuotes(s)) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    out += '"';
}

void appendDouble(std::string &out, double d) {
    if (std::isnan(d)) {
        out += "nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    // Without a precision argument to_chars writes the shortest text that reads back as the same
    // double, so 0.1 prints as 0.1 and 64 bytes are ample.
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
    if (ec == std::errc()) out.append(buf, ptr);
}

void appendDate(std::string &out, const Date &date) {
    // Rounds down rather than toward zero, so times before 1970 land in the right second: -0.5
    // becomes -1, printed as 1969-12-31 23:59:59.
    double secs = std::floor(date.secondsSince1970);
    // Written as a negated range test so that NaN, which fails both comparisons, also takes this
    // branch and is printed as a plain number instead of being cast to time_t.
    if (!(secs > -6.7e10 && secs < 2.5e11)) {  // beyond what gmtime_r can represent sensibly
        appendDouble(out, date.secondsSince1970);
        return;
    }
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    out.append(buf, n);
}

void appendIndent(std::string &out, int level) {
    out.append(size_t(level) * 4, ' ');
}

// Appends v to out, recursing into containers. level is the depth of the line v starts on: the
// caller has already indented that line, children go one level deeper, and the closing bracket
// returns to level. topLevel is true just for the outermost call, where a string is printed raw,
// without quotes or escapes.
void describe(std::string &out, const Value &v, int level, bool topLevel) {
    switch (v.type()) {
    case ValueType::Null: out += "(null)"; break;
    case ValueType::Bool: out += *v.asBool() ? "1" : "0"; break;
    case ValueType::Integer: out += std::to_string(*v.asInteger()); break;
    case ValueType::Real: appendDouble(out, *v.asReal()); break;
    case ValueType::String:
        if (topLevel) out += *v.asString();
        else appendQuotedIfNeeded(out, *v.asString());
        break;
    case ValueType::Data: {
        static const char kHex[] = "0123456789abcdef";
        const Data &d = *v.asData();
        out += "{length = " + std::to_string(d.size()) + ", bytes = 0x";
        auto hex = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) {
                out += kHex[d[i] >> 4];
                out += kHex[d[i] & 15];
            }
        };
        // The long form shows 16 leading and 8 trailing bytes, 24 in all, so the two ranges cannot
        // overlap. At 25 bytes exactly one byte, at index 16, is left out.
        if (d.size() <= 24) {
            hex(0, d.size());
        } else {
            hex(0, 16);
            out += " ... ";
            hex(d.size() - 8, d.size());
        }
        out += '}';
        break;
    }
    case ValueType::Date: appendDate(out, *v.asDate()); break;
    case ValueType::Array: {
        const Array &a = *v.asArray();
        out += "(\n";
        for (size_t i = 0; i < a.size(); ++i) {
            appendIndent(out, level + 1);
            describe(out, a[i], level + 1, false);
            // Array elements are separated by commas with none after the last, whereas each
            // dictionary entry below ends with a semicolon.
            if (i + 1 < a.size()) out += ',';
            out += '\n';
        }
        appendIndent(out, level);
        out += ')';
        break;
    }
    case ValueType::Dictionary: {
        out += "{\n";
        for (const auto &[key, value] : *v.asDictionary()) {
            appendIndent(out, level + 1);
            appendQuotedIfNeeded(out, key);
            out += " = ";
            describe(out, value, level + 1, false);
            out += ";\n";
        }
        appendIndent(out, level);
        out += '}';
        break;
    }
    }
}

// One shared null with static lifetime, so that a lookup returning a reference has something valid
// to refer to when the key is absent.
const Value &nullValue() {
    static const Value kNull;
    return kNull;
}

}  // namespace

// The reading is stored unconverted in secondsSince1970, so the clock must count seconds from 1970
// UTC.
Date Date::now() {
    return {Clock::current().wallTime()};
}

// Views the raw buffer as the Storage that a constructor placed there, so it may be called only
// between construction and destruction. std::launder is needed because the buffer is declared as
// bytes, not as a Storage. The size check sits here because Storage is incomplete in the header.
Value::Storage &Value::storage() noexcept {
    static_assert(sizeof(Storage) <= sizeof(storage_) && alignof(Storage) <= alignof(Value),
                  "Value's buffer must hold its Storage");
    return *std::launder(reinterpret_cast<Storage *>(storage_));
}

const Value::Storage &Value::storage() const noexcept {
    return *std::launder(reinterpret_cast<const Storage *>(storage_));
}

// An empty Storage holds the variant's first alternative, monostate, which type() reports as Null.
Value::Value() noexcept { new (storage_) Storage{}; }
Value::Value(std::nullptr_t) noexcept : Value() {}
Value::Value(bool b) { new (storage_) Storage{b}; }
// The integer overloads all convert to the one int64_t alternative, so Value(3) and Value(3LL)
// have the same type and compare equal.
Value::Value(int i) { new (storage_) Storage{std::int64_t(i)}; }
Value::Value(long i) { new (storage_) Storage{std::int64_t(i)}; }
Value::Value(long long i) { new (storage_) Storage{std::int64_t(i)}; }
Value::Value(unsigned u) { new (storage_) Storage{std::int64_t(u)}; }
Value::Value(unsigned long u) { new (storage_) Storage{std::int64_t(u)}; }
Value::Value(unsigned long long u) { new (storage_) Storage{std::int64_t(u)}; }
Value::Value(double d) { new (storage_) Storage{d}; }
// s must point to a terminated string, not null. Without this overload a string literal would
// select Value(bool), because pointer to bool is a standard conversion and outranks building a
// std::string.
Value::Value(const char *s) { new (storage_) Storage{std::string(s)}; }
Value::Value(std::string s) { new (storage_) Storage{std::move(s)}; }
Value::Value(std::string_view s) { new (storage_) Storage{std::string(s)}; }
Value::Value(Data d) { new (storage_) Storage{std::move(d)}; }
Value::Value(Date d) { new (storage_) Storage{d}; }
Value::Value(Array a) { new (storage_) Storage{Box<Array>(std::move(a))}; }
Value::Value(Dictionary d) { new (storage_) Storage{Box<Dictionary>(std::move(d))}; }
Value::Value(const Value &o) { new (storage_) Storage(o.storage()); }
// The source keeps its type after the move: a moved-from array value still reports Array and reads
// as an empty one.
Value::Value(Value &&o) noexcept { new (storage_) Storage(std::move(o.storage())); }
// The buffer is plain bytes to the compiler, so the variant has to be destroyed by hand or its
// strings and boxes would leak.
Value::~Value() { storage().~Storage(); }

Value &Value::operator=(const Value &o) {
    storage() = o.storage();
    return *this;
}

Value &Value::operator=(Value &&o) noexcept {
    storage() = std::move(o.storage());
    return *this;
}

// The variant index is cast straight to the enum, for example 6 to Date. A new type must therefore
// be inserted at the same position in both lists.
ValueType Value::type() const { return ValueType(storage().v.index()); }

// The pointers from these accessors point into this Value's own storage and dangle once it is
// destroyed or takes a value of another type.
const bool *Value::asBool() const { return std::get_if<bool>(&storage().v); }
const std::int64_t *Value::asInteger() const { return std::get_if<std::int64_t>(&storage().v); }
const double *Value::asReal() const { return std::get_if<double>(&storage().v); }
const std::string *Value::asString() const { return std::get_if<std::string>(&storage().v); }
const Data *Value::asData() const { return std::get_if<Data>(&storage().v); }
const Date *Value::asDate() const { return std::get_if<Date>(&storage().v); }

const Array *Value::asArray() const {
    auto *b = std::get_if<Box<Array>>(&storage().v);
    // The first star reaches the Box, the second its content; callers never see the box itself.
    return b ? &**b : nullptr;
}

const Dictionary *Value::asDictionary() const {
    auto *b = std::get_if<Box<Dictionary>>(&storage().v);
    return b ? &**b : nullptr;
}

Array *Value::asArray() {
    auto *b = std::get_if<Box<Array>>(&storage().v);
    return b ? &**b : nullptr;
}

Dictionary *Value::asDictionary() {
    auto *b = std::get_if<Box<Dictionary>>(&storage().v);
    return b ? &**b : nullptr;
}

// The fallback applies to null, data, dates and containers. A string that does not read as true
// gives false, even when the fallback is true.
bool Value::boolValue(bool fallback) const {
    switch (type()) {
    case ValueType::Bool: return *asBool();
    case ValueType::Integer: return *asInteger() != 0;
    case ValueType::Real: return *asReal() != 0;  // NaN reads as true, as a non-zero number
    case ValueType::String: {
        // Leading whitespace, then Y/y/T/t or a non-zero digit (leading zeros and a sign allowed).
        std::string_view s = skipLeadingSpace(*asString());
        if (s.empty()) return false;
        char c = s[0];
        if (c == 'Y' || c == 'y' || c == 'T' || c == 't') return true;
        size_t i = 0;
        if (c == '+' || c == '-') ++i;
        while (i < s.size() && s[i] == '0') ++i;
        // After the zeros a digit from 1 to 9 must follow: "-010" is true, while "0" and "0.5" are
        // false, although the real number 0.5 reads as true.
        return i < s.size() && s[i] >= '1' && s[i] <= '9';
    }
    default: return fallback;
    }
}

std::int64_t Value::integerValue(std::int64_t fallback) const {
    switch (type()) {
    case ValueType::Bool: return *asBool() ? 1 : 0;
    case ValueType::Integer: return *asInteger();
    case ValueType::Real: return clampToInteger(*asReal());
    // Parsing stops at the first non-digit, so "3.9" gives 3 and "12px" gives 12, while "px" gives
    // the fallback.
    case ValueType::String: return parseLeadingInteger(*asString()).value_or(fallback);
    default: return fallback;
    }
}

double Value::doubleValue(double fallback) const {
    switch (type()) {
    case ValueType::Bool: return *asBool() ? 1.0 : 0.0;
    // Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold all of them
    // exactly.
    case ValueType::Integer: return double(*asInteger());
    case ValueType::Real: return *asReal();
    case ValueType::String: return parseLeadingDouble(*asString()).value_or(fallback);
    default: return fallback;
    }
}

// Numbers are not formatted: an integer 5 gives the fallback, not "5".
std::string Value::stringValue(std::string_view fallback) const {
    if (auto *s = asString()) return *s;
    return std::string(fallback);
}

bool Value::operator==(const Value &o) const {
    // The variant compares the alternative first, then the content, so true, 1 and 1.0 are three
    // unequal values. A real NaN is unequal even to itself.
    return storage().v == o.storage().v;
}

std::string Value::description() const {
    std::string out;
    describe(out, *this, 0, true);
    return out;
}

Dictionary::Dictionary() = default;
Dictionary::Dictionary(std::initializer_list<std::pair<const std::string, Value>> init) : m_(init) {}
Dictionary::Dictionary(const Dictionary &o) = default;
Dictionary::Dictionary(Dictionary &&o) noexcept = default;
Dictionary &Dictionary::operator=(const Dictionary &o) = default;
Dictionary &Dictionary::operator=(Dictionary &&o) noexcept = default;
Dictionary::~Dictionary() = default;

// Replaces an existing entry. A null v is stored like any other value, so contains() then returns
// true for the key.
void Dictionary::set(std::string_view key, Value v) { m_.insert_or_assign(std::string(key), std::move(v)); }
void Dictionary::clear() { m_.clear(); }
bool Dictionary::operator==(const Dictionary &o) const { return m_ == o.m_; }

const Value *Dictionary::find(std::string_view key) const {
    // The map's transparent comparator lets a string_view be looked up without building a
    // temporary std::string.
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : &it->second;
}

Value *Dictionary::find(std::string_view key) {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : &it->second;
}

const Value &Dictionary::operator[](std::string_view key) const {
    auto *v = find(key);
    // An absent key and a stored null look the same through this operator; find() tells them
    // apart.
    return v ? *v : nullValue();
}

Value &Dictionary::operator[](std::string_view key) {
    auto it = m_.find(key);
    // emplace returns the iterator and an inserted flag; the iterator is what the returned
    // reference needs.
    if (it == m_.end()) it = m_.emplace(std::string(key), Value()).first;
    return it->second;
}

bool Dictionary::erase(std::string_view key) {
    auto it = m_.find(key);
    if (it == m_.end()) return false;
    m_.erase(it);
    return true;
}

std::vector<std::string> Dictionary::keys() const {
    std::vector<std::string> out;
    out.reserve(m_.size());
    for (const auto &kv : m_) out.push_back(kv.first);
    return out;
}

void Dictionary::merge(const Dictionary &other) {
    // Nested dictionaries are replaced whole, not combined: merging {a = {y = 2}} into {a = {x =
    // 1}} leaves {a = {y = 2}}.
    for (const auto &[k, v] : other.m_) m_.insert_or_assign(k, v);
}

std::string Dictionary::string(std::string_view key, std::string_view fallback) const {
    auto *v = find(key);
    return v && v->isString() ? *v->asString() : std::string(fallback);
}

std::int64_t Dictionary::integer(std::string_view key, std::int64_t fallback) const {
    auto *v = find(key);
    // The isNumber() test must come first, because integerValue() alone would turn the string "7"
    // into 7.
    return v && v->isNumber() ? v->integerValue(fallback) : fallback;
}

double Dictionary::real(std::string_view key, double fallback) const {
    auto *v = find(key);
    return v && v->isNumber() ? v->doubleValue(fallback) : fallback;
}

bool Dictionary::boolean(std::string_view key, bool fallback) const {
    auto *v = find(key);
    return v && v->isNumber() ? v->boolValue(fallback) : fallback;
}

const Array *Dictionary::array(std::string_view key) const {
    auto *v = find(key);
    // The result points into the stored entry, so it is valid until that entry is erased or
    // overwritten.
    return v ? v->asArray() : nullptr;
}

const Dictionary *Dictionary::dictionary(std::string_view key) const {
    auto *v = find(key);
    return v ? v->asDictionary() : nullptr;
}

const Data *Dictionary::data(std::string_view key) const {
    auto *v = find(key);
    return v ? v->asData() : nullptr;
}

std::optional<Date> Dictionary::date(std::string_view key) const {
    auto *v = find(key);
    // Returns a copy, so unlike the pointer readers above, the result does not depend on the
    // dictionary staying alive.
    if (v && v->isDate()) return *v->asDate();
    return std::nullopt;
}

}  // namespace foundation
