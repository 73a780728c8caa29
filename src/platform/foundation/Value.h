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
#include <vector>

#include "platform/foundation/Lifetime.h"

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

enum class ValueType { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary };

class Value {
public:
    Value() noexcept;
    Value(std::nullptr_t) noexcept;
    Value(bool b);
    Value(int i);
    Value(long i);
    Value(long long i);
    Value(unsigned u);
    Value(unsigned long u);
    Value(unsigned long long u);
    Value(double d);
    Value(const char *s);
    Value(std::string s);
    Value(std::string_view s);
    Value(Data d);
    Value(Date d);
    Value(Array a);
    Value(Dictionary d);
    Value(const Value &o);
    Value(Value &&o) noexcept;
    Value &operator=(const Value &o);
    Value &operator=(Value &&o) noexcept;
    ~Value();

    ValueType type() const;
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
    const bool *asBool() const FOUNDATION_LIFETIMEBOUND;
    const std::int64_t *asInteger() const FOUNDATION_LIFETIMEBOUND;
    const double *asReal() const FOUNDATION_LIFETIMEBOUND;
    const std::string *asString() const FOUNDATION_LIFETIMEBOUND;
    const Data *asData() const FOUNDATION_LIFETIMEBOUND;
    const Date *asDate() const FOUNDATION_LIFETIMEBOUND;
    const Array *asArray() const FOUNDATION_LIFETIMEBOUND;
    const Dictionary *asDictionary() const FOUNDATION_LIFETIMEBOUND;
    Array *asArray() FOUNDATION_LIFETIMEBOUND;
    Dictionary *asDictionary() FOUNDATION_LIFETIMEBOUND;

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
    // The held value lives in Value.cpp's Storage (a std::variant), built in place in this
    // buffer: the variant's code is compiled once there instead of in every file that uses
    // a Value. Value.cpp checks that the size and alignment fit.
    struct Storage;
    Storage &storage() noexcept;
    const Storage &storage() const noexcept;
    alignas(8) unsigned char storage_[40];
};

// A string-keyed dictionary, ordered by key so that output is deterministic.
class Dictionary {
public:
    using Map = std::map<std::string, Value, std::less<>>;
    using iterator = Map::iterator;
    using const_iterator = Map::const_iterator;

    Dictionary();
    Dictionary(std::initializer_list<std::pair<const std::string, Value>> init);
    Dictionary(const Dictionary &o);
    Dictionary(Dictionary &&o) noexcept;
    Dictionary &operator=(const Dictionary &o);
    Dictionary &operator=(Dictionary &&o) noexcept;
    ~Dictionary();

    bool empty() const { return m_.empty(); }
    size_t size() const { return m_.size(); }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The value for key, or nullptr when absent.
    const Value *find(std::string_view key) const FOUNDATION_LIFETIMEBOUND;
    Value *find(std::string_view key) FOUNDATION_LIFETIMEBOUND;
    // The value for key; a null Value when absent.
    const Value &operator[](std::string_view key) const FOUNDATION_LIFETIMEBOUND;
    // Inserts a null value when key is absent (as std::map does): read through a const reference,
    // find() or the typed readers.
    Value &operator[](std::string_view key) FOUNDATION_LIFETIMEBOUND;
    void set(std::string_view key, Value v);
    bool erase(std::string_view key);
    void clear();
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
    const Array *array(std::string_view key) const FOUNDATION_LIFETIMEBOUND;
    const Dictionary *dictionary(std::string_view key) const FOUNDATION_LIFETIMEBOUND;
    const Data *data(std::string_view key) const FOUNDATION_LIFETIMEBOUND;
    std::optional<Date> date(std::string_view key) const;

    iterator begin() { return m_.begin(); }
    iterator end() { return m_.end(); }
    const_iterator begin() const { return m_.begin(); }
    const_iterator end() const { return m_.end(); }

    bool operator==(const Dictionary &o) const;
    bool operator!=(const Dictionary &o) const { return !(*this == o); }

private:
    Map m_;
};

}  // namespace foundation
