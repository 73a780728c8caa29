#include "platform/foundation/PropertyList.h"

#include "platform/foundation/FileWriting.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace foundation {

namespace {

// Cocoa codes for property-list failures.
constexpr long kPropertyListReadCorruptError = 3840;
constexpr long kPropertyListWriteInvalidError = 3852;

// Deeper nesting than any real document has; a guard against stack exhaustion on hostile input.
constexpr int kMaxPlistDepth = 512;

struct PlistDeleter {
    void operator()(void *p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

Error readError(const std::string &reason) {
    return Error::make(kCocoaErrorDomain, kPropertyListReadCorruptError,
                       "The data couldn\u2019t be read because it isn\u2019t in the correct format. (" + reason + ")");
}

Error writeError(const std::string &reason) {
    return Error::make(kCocoaErrorDomain, kPropertyListWriteInvalidError,
                       "The data couldn\u2019t be written because it isn\u2019t in the correct format. (" + reason + ")");
}

// libplist's date API works in whole seconds and microseconds since 2001 and truncates the
// microseconds when it reads, so a value it stored as sec + usec/1e6 can come back one
// microsecond short, and the sign of a value between -1 and 0 is lost. We rebuild the value
// from the candidates that libplist itself would have stored and keep the one that matches.
std::optional<double> dateCandidate(plist_t node, double candidate) {
    double sec = std::floor(candidate);
    double usec = std::round((candidate - sec) * 1e6);
    if (usec >= 1e6) {
        sec += 1;
        usec -= 1e6;
    }
    if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max()) return std::nullopt;
    PlistPtr probe(plist_new_date(int32_t(sec), int32_t(usec)));
    if (probe && plist_compare_node_value(node, probe.get())) return sec + usec / 1e6;
    return std::nullopt;
}

double readDate(plist_t node) {
    int32_t sec = 0, usec = 0;
    plist_get_date_val(node, &sec, &usec);
    double fraction = std::abs(double(usec)) / 1e6;
    double step = 1e-6;
    // sec is truncated toward zero, so a negative sec means a negative value; at zero the sign
    // is unknown and both are tried.
    const int signs[2] = {sec < 0 ? -1 : 1, sec < 0 ? 1 : -1};
    for (int i = 0; i < (sec == 0 ? 2 : 1); ++i) {
        double s = signs[i];
        for (double extra : {0.0, step}) {
            if (auto v = dateCandidate(node, double(sec) + s * (fraction + extra))) return *v;
        }
    }
    return double(sec) + (sec < 0 ? -fraction : fraction);
}

Expected<Value> fromPlist(plist_t node, int depth) {
    if (depth > kMaxPlistDepth) return readError("nesting too deep");
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
    }
    case PLIST_UINT: {
        // libplist keeps every integer as 64 bits; negative numbers come back as their two's
        // complement, which the cast restores.
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        return Value(static_cast<long long>(static_cast<std::int64_t>(u)));
    }
    case PLIST_UID: {
        uint64_t u = 0;
        plist_get_uid_val(node, &u);
        return Value(static_cast<long long>(static_cast<std::int64_t>(u)));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char *p = plist_get_string_ptr(node, &length);
        return Value(std::string(p ? p : "", p ? size_t(length) : 0));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char *p = plist_get_data_ptr(node, &length);
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(p);
        return Value(p ? Data(bytes, bytes + length) : Data());
    }
    case PLIST_DATE: return Value(Date::fromReferenceDate(readDate(node)));
    case PLIST_ARRAY: {
        Array out;
        uint32_t n = plist_array_get_size(node);
        out.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            plist_t item = plist_array_get_item(node, i);
            if (!item) return readError("missing array element");
            auto v = fromPlist(item, depth + 1);
            if (!v) return v;
            out.push_back(std::move(*v));
        }
        return Value(std::move(out));
    }
    case PLIST_DICT: {
        Dictionary out;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it) return readError("unreadable dictionary");
        std::optional<Error> failure;
        for (;;) {
            char *key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            auto v = fromPlist(item, depth + 1);
            if (!v) {
                std::free(key);
                failure = v.error();
                break;
            }
            out.set(key ? key : "", std::move(*v));
            std::free(key);
        }
        std::free(it);
        if (failure) return *failure;
        return Value(std::move(out));
    }
    default: return readError("unsupported element");
    }
}

bool hasNul(const std::string &s) {
    return s.find('\0') != std::string::npos;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
    return n;
}

// Property-list text is Unicode: libplist would cut a string short at the first invalid
// UTF-8 byte in the binary format, so invalid bytes become U+FFFD in both formats.
std::string validUTF8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t n = utf8SequenceLength(s, i);
        if (n == 0) break;
        i += n;
    }
    if (i == s.size()) return s;
    std::string out(s, 0, i);
    while (i < s.size()) {
        size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

Expected<PlistPtr> toPlist(const Value &value, int depth) {
    if (depth > kMaxPlistDepth) return writeError("nesting too deep");
    switch (value.type()) {
    case ValueType::Null: return writeError("a property list cannot hold null");
    case ValueType::Bool: return PlistPtr(plist_new_bool(*value.asBool() ? 1 : 0));
    case ValueType::Integer: return PlistPtr(plist_new_uint(static_cast<uint64_t>(*value.asInteger())));
    case ValueType::Real: return PlistPtr(plist_new_real(*value.asReal()));
    case ValueType::String:
        // libplist takes C strings: an embedded NUL would silently cut the text short.
        if (hasNul(*value.asString())) return writeError("string contains a NUL character");
        return PlistPtr(plist_new_string(validUTF8(*value.asString()).c_str()));
    case ValueType::Data: {
        const Data &d = *value.asData();
        return PlistPtr(plist_new_data(reinterpret_cast<const char *>(d.data()), d.size()));
    }
    case ValueType::Date: {
        double t = value.asDate()->secondsSinceReferenceDate();
        if (!std::isfinite(t)) return writeError("date is not finite");
        double sec = std::floor(t);
        double usec = std::round((t - sec) * 1e6);
        if (usec >= 1e6) {
            sec += 1;
            usec -= 1e6;
        }
        // libplist holds dates as 32-bit seconds since 2001 (about 1933 to 2069).
        if (sec < std::numeric_limits<int32_t>::min() || sec > std::numeric_limits<int32_t>::max())
            return writeError("date out of range");
        return PlistPtr(plist_new_date(int32_t(sec), int32_t(usec)));
    }
    case ValueType::Array: {
        PlistPtr out(plist_new_array());
        for (const Value &item : *value.asArray()) {
            auto child = toPlist(item, depth + 1);
            if (!child) return child.error();
            plist_array_append_item(out.get(), child->release());
        }
        return out;
    }
    case ValueType::Dictionary: {
        PlistPtr out(plist_new_dict());
        for (const auto &[key, item] : *value.asDictionary()) {
            if (hasNul(key)) return writeError("key contains a NUL character");
            auto child = toPlist(item, depth + 1);
            if (!child) return child.error();
            plist_dict_set_item(out.get(), validUTF8(key).c_str(), child->release());
        }
        return out;
    }
    }
    return writeError("unknown value");
}

std::uint64_t readBigEndian(const std::uint8_t *p, size_t size) {
    std::uint64_t v = 0;
    for (size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}

// libplist aborts the process (an assertion) when it reads a dictionary key that holds a NUL
// character, which a crafted binary document can contain. This scan finds any string object
// with a NUL in it so that such a document is refused before libplist sees it. Structural
// faults are left for libplist to report.
bool binaryHasStringWithNul(const std::uint8_t *p, size_t n) {
    constexpr size_t kHeader = 8, kTrailer = 32;
    if (n < kHeader + kTrailer || std::memcmp(p, "bplist00", 8) != 0) return false;
    const std::uint8_t *trailer = p + n - kTrailer;
    size_t offsetSize = trailer[6];
    std::uint64_t count = readBigEndian(trailer + 8, 8);
    std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    size_t limit = n - kTrailer;
    if (offsetSize < 1 || offsetSize > 8 || tableOffset >= limit) return false;
    if (count > (limit - tableOffset) / offsetSize) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t offset = readBigEndian(p + tableOffset + i * offsetSize, offsetSize);
        if (offset >= limit) continue;  // libplist follows offsets into the header too
        std::uint8_t marker = p[offset];
        unsigned type = marker >> 4;
        if (type != 0x5 && type != 0x6) continue;
        std::uint64_t length = marker & 0x0f;
        std::uint64_t pos = offset + 1;
        if (length == 0x0f) {
            if (pos >= limit || (p[pos] >> 4) != 0x1) continue;
            size_t intSize = size_t(1) << (p[pos] & 0x0f);
            if (intSize > 8 || pos + 1 + intSize > limit) continue;
            length = readBigEndian(p + pos + 1, intSize);
            pos += 1 + intSize;
        }
        if (type == 0x6) {
            if (length > (limit - pos) / 2) continue;
            for (std::uint64_t j = 0; j < length; ++j) {
                if (p[pos + 2 * j] == 0 && p[pos + 2 * j + 1] == 0) return true;
            }
        } else {
            if (length > limit - pos) continue;
            if (std::memchr(p + pos, 0, size_t(length))) return true;
        }
    }
    return false;
}

Expected<Value> parse(const char *bytes, size_t size) {
    if (size == 0) return readError("empty");
    if (size > std::numeric_limits<uint32_t>::max()) return readError("too large");
    if (binaryHasStringWithNul(reinterpret_cast<const std::uint8_t *>(bytes), size))
        return readError("text with a NUL character");
    plist_t root = nullptr;
    plist_from_memory(bytes, uint32_t(size), &root);
    if (!root) return readError("not a property list");
    PlistPtr owner(root);
    return fromPlist(root, 0);
}


}  // namespace

Expected<Value> readPropertyList(const Data &bytes) {
    return parse(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

Expected<Value> readPropertyList(std::string_view bytes) {
    return parse(bytes.data(), bytes.size());
}

Expected<Value> readPropertyListFile(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileError(errno, path);
    Data bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(size_t(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fileError(err, path);
        }
        if (r == 0) break;
        bytes.insert(bytes.end(), buf, buf + r);
    }
    ::close(fd);
    return readPropertyList(bytes);
}

Expected<Data> writePropertyList(const Value &value, PropertyListFormat format) {
    auto root = toPlist(value, 0);
    if (!root) return root.error();
    char *out = nullptr;
    uint32_t length = 0;
    if (format == PropertyListFormat::Binary) {
        plist_to_bin(root->get(), &out, &length);
    } else {
        plist_to_xml(root->get(), &out, &length);
    }
    if (!out) return writeError("serialisation failed");
    const auto *p = reinterpret_cast<const std::uint8_t *>(out);
    Data result(p, p + length);
    if (format == PropertyListFormat::Binary) plist_to_bin_free(out);
    else plist_to_xml_free(out);
    return result;
}

Expected<void> writePropertyListFile(const std::string &path, const Value &value, PropertyListFormat format,
                                     int mode) {
    auto bytes = writePropertyList(value, format);
    if (!bytes) return bytes.error();
    return writeFileAtomically(path, *bytes, mode);
}

}  // namespace foundation
