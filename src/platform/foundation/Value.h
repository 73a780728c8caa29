#pragma once
// Property-list values: what a property list can hold, with deep equality.
// bool, integer and real stay distinct types; readers that follow the "booleans are numbers"
// convention use the lenient accessors (boolValue, integerValue, doubleValue).

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace foundation {

class Value;
class Dictionary;

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

// A point in time, stored as seconds since 1970-01-01 00:00:00 UTC.
struct Date {
    double secondsSince1970 = 0;

    // Seconds between 2001-01-01 and 1970-01-01, the epoch of property-list dates.
    static constexpr double kReferenceDateOffset = 978307200.0;

    static Date now();
    static Date fromReferenceDate(double secondsSince2001) { return {secondsSince2001 + kReferenceDateOffset}; }
    double secondsSinceReferenceDate() const { return secondsSince1970 - kReferenceDateOffset; }
    bool operator==(const Date &) const = default;
    auto operator<=>(const Date &) const = default;
};

// A heap box with value semantics, so that Value can hold its own containers.
template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
    Box(const Box &o) : p_(std::make_unique<T>(*o)) {}
    Box(Box &&o) noexcept : p_(std::move(o.p_)) {}
    Box &operator=(const Box &o) { if (this != &o) p_ = std::make_unique<T>(*o); return *this; }
    Box &operator=(Box &&o) noexcept { p_ = std::move(o.p_); return *this; }
    T &operator*() { if (!p_) p_ = std::make_unique<T>(); return *p_; }
    // A moved-from box reads as an empty T.
    const T &operator*() const { return p_ ? *p_ : empty(); }
    T *operator->() { return &**this; }
    const T *operator->() const { return &**this; }
    bool operator==(const Box &o) const { return **this == *o; }
private:
    static const T &empty() { static const T e{}; return e; }
    std::unique_ptr<T> p_;
};

enum class ValueType { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary };

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(std::int64_t(i)) {}
    Value(long i) : v_(std::int64_t(i)) {}
    Value(long long i) : v_(std::int64_t(i)) {}
    Value(unsigned u) : v_(std::int64_t(u)) {}
    Value(unsigned long u) : v_(std::int64_t(u)) {}
    Value(unsigned long long u) : v_(std::int64_t(u)) {}
    Value(double d) : v_(d) {}
    Value(const char *s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(Array a);
    Value(Dictionary d);

    ValueType type() const { return ValueType(v_.index()); }
    bool isNull() const { return type() == ValueType::Null; }
    bool isBool() const { return type() == ValueType::Bool; }
    bool isInteger() const { return type() == ValueType::Integer; }
    bool isReal() const { return type() == ValueType::Real; }
    bool isNumber() const { return isBool() || isInteger() || isReal(); }
    bool isString() const { return type() == ValueType::String; }
    bool isData() const { return type() == ValueType::Data; }
    bool isDate() const { return type() == ValueType::Date; }
    bool isArray() const { return type() == ValueType::Array; }
    bool isDictionary() const { return type() == ValueType::Dictionary; }

    // Exact accessors: a pointer to the held value, or nullptr when the type differs.
    const bool *asBool() const { return std::get_if<bool>(&v_); }
    const std::int64_t *asInteger() const { return std::get_if<std::int64_t>(&v_); }
    const double *asReal() const { return std::get_if<double>(&v_); }
    const std::string *asString() const { return std::get_if<std::string>(&v_); }
    const Data *asData() const { return std::get_if<Data>(&v_); }
    const Date *asDate() const { return std::get_if<Date>(&v_); }
    const Array *asArray() const;
    const Dictionary *asDictionary() const;
    Array *asArray();
    Dictionary *asDictionary();

    // Lenient readers: numbers of any kind convert, a string reads as its number
    // ("YES"/"true" as true), anything else reads as the fallback.
    bool boolValue(bool fallback = false) const;
    std::int64_t integerValue(std::int64_t fallback = 0) const;
    double doubleValue(double fallback = 0) const;
    // The held string, or the fallback for any other type.
    std::string stringValue(std::string_view fallback = {}) const;

    bool operator==(const Value &o) const;
    bool operator!=(const Value &o) const { return !(*this == o); }

    // A short readable form for logs and test failures (not a serialisation format).
    std::string description() const;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Box<Array>, Box<Dictionary>> v_;
};

// A string-keyed dictionary, ordered by key so that output is deterministic.
class Dictionary {
public:
    using Map = std::map<std::string, Value, std::less<>>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    Dictionary() = default;
    Dictionary(std::initializer_list<std::pair<const std::string, Value>> init) : m_(init) {}

    bool empty() const { return m_.empty(); }
    size_t size() const { return m_.size(); }
    bool contains(std::string_view key) const { return m_.find(key) != m_.end(); }
    // The value for key, or nullptr when absent.
    const Value *find(std::string_view key) const;
    Value *find(std::string_view key);
    // The value for key; a null Value when absent.
    const Value &operator[](std::string_view key) const;
    // Inserts a null value when key is absent (as std::map does): read through a const reference,
    // find() or the typed readers.
    Value &operator[](std::string_view key);
    void set(std::string_view key, Value v) { m_.insert_or_assign(std::string(key), std::move(v)); }
    bool erase(std::string_view key);
    void clear() { m_.clear(); }
    std::vector<std::string> keys() const;
    // Copies every entry of other into this dictionary, replacing equal keys.
    void merge(const Dictionary &other);

    // Typed readers with the documented default for a missing key or a value of the wrong type.
    // integer, real and boolean accept any number (bool, integer or real) and convert it;
    // a string is the wrong type for them.
    std::string string(std::string_view key, std::string_view fallback = {}) const;
    std::int64_t integer(std::string_view key, std::int64_t fallback = 0) const;
    double real(std::string_view key, double fallback = 0) const;
    bool boolean(std::string_view key, bool fallback = false) const;
    // nullptr when absent or not of that type.
    const Array *array(std::string_view key) const;
    const Dictionary *dictionary(std::string_view key) const;
    const Data *data(std::string_view key) const;
    std::optional<Date> date(std::string_view key) const;

    iterator begin() { return m_.begin(); }
    iterator end() { return m_.end(); }
    const_iterator begin() const { return m_.begin(); }
    const_iterator end() const { return m_.end(); }

    bool operator==(const Dictionary &o) const { return m_ == o.m_; }
    bool operator!=(const Dictionary &o) const { return !(m_ == o.m_); }

private:
    Map m_;
};

inline Value::Value(Array a) : v_(Box<Array>(std::move(a))) {}
inline Value::Value(Dictionary d) : v_(Box<Dictionary>(std::move(d))) {}

}  // namespace foundation
