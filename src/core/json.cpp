#include "core/json.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace drovix::core::json {

namespace {

using ObjectStorage = Value::object_t::Container;  // the vector under ordered_map

// Deepest nesting of arrays/objects we accept. The reader keeps its own stack, so this is not
// about the call stack: it bounds memory on hostile input and keeps every document we accept
// shallow enough for the recursive writers below. Our documents are a few levels deep.
constexpr std::size_t kMaxDepth = 512;

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Instead of ordered_map's lookup on every insert (quadratic in the member count) the reader
// appends members blindly and settles duplicate keys once, when the object closes: the last
// value wins, kept at the position where the key first appeared.
void resolve_duplicate_keys(ObjectStorage& members) {
    const std::size_t n = members.size();
    if (n < 2) return;
    constexpr std::size_t kSmall = 16;
    if (n <= kSmall) {
        // Packets are small: a pairwise scan without allocating settles the usual no-dup case.
        bool any = false;
        for (std::size_t i = 1; i < n && !any; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (members[i].first == members[j].first) {
                    any = true;
                    break;
                }
            }
        }
        if (!any) return;
    }

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return members[a].first < members[b].first;
    });
    std::vector<std::size_t> first(n);  // index of the first member with the same key
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = order[k];
        if (k > 0 && members[i].first == members[order[k - 1]].first) {
            first[i] = first[order[k - 1]];
            any = true;
        } else {
            first[i] = i;
        }
    }
    if (!any) return;

    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (first[i] == i) {
            ++kept;
        } else {
            members[first[i]].second = std::move(members[i].second);
        }
    }
    // Keys are const inside the pairs, so survivors are copied into a fresh vector.
    ObjectStorage survivors;
    survivors.reserve(kept);
    for (std::size_t i = 0; i < n; ++i) {
        if (first[i] == i) survivors.emplace_back(members[i].first, std::move(members[i].second));
    }
    members = std::move(survivors);
}

// True if the decimal literal (already validated) has magnitude >= 1, so that a from_chars
// range error means overflow rather than underflow.
bool magnitude_at_least_one(const char* int_begin, const char* int_end, const char* frac_begin,
                            const char* frac_end, const char* exp_digits, const char* exp_end,
                            bool exp_negative) {
    std::int64_t base = 0;  // decimal exponent of the leading significant digit
    bool found = false;
    for (const char* p = int_begin; p != int_end; ++p) {
        if (*p != '0') {
            base = int_end - p - 1;
            found = true;
            break;
        }
    }
    if (!found) {
        for (const char* p = frac_begin; p != frac_end; ++p) {
            if (*p != '0') {
                base = -(p - frac_begin + 1);
                found = true;
                break;
            }
        }
    }
    if (!found) return false;
    // Saturate: anything past a trillion is decided by its sign alone.
    constexpr std::int64_t kCap = 1'000'000'000'000;
    std::int64_t exponent = 0;
    for (const char* p = exp_digits; p != exp_end; ++p) {
        exponent = std::min(kCap, exponent * 10 + (*p - '0'));
    }
    return base + (exp_negative ? -exponent : exponent) >= 0;
}

struct Frame {
    Value container;
    std::string key;  // name of the member whose value is being read (objects only)
    bool is_object;
};

// Iterative reader: containers under construction live on `stack_`, never on the call stack.
class Reader {
public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
        stack_.reserve(8);
    }

    std::optional<Value> run() {
        for (;;) {
            // A value is expected here.
            skip_space();
            if (p_ == end_) return std::nullopt;
            Value value;
            const char c = *p_;
            if (c == '{' || c == '[') {
                if (stack_.size() == kMaxDepth) return std::nullopt;
                ++p_;
                const bool is_object = c == '{';
                const Value::value_t type = is_object ? Value::value_t::object : Value::value_t::array;
                skip_space();
                if (p_ != end_ && *p_ == (is_object ? '}' : ']')) {
                    ++p_;
                    value = Value(type);
                } else {
                    stack_.push_back(Frame{Value(type), std::string(), is_object});
                    // Room for a control packet's members up front saves a chain of regrowths.
                    constexpr std::size_t kInitialCapacity = 8;
                    if (is_object) {
                        stack_.back().container.get_ref<Value::object_t&>().reserve(kInitialCapacity);
                        if (!read_key()) return std::nullopt;
                    } else {
                        stack_.back().container.get_ref<Value::array_t&>().reserve(kInitialCapacity);
                    }
                    continue;
                }
            } else if (c == '"') {
                value = Value(Value::value_t::string);
                if (!read_string(value.get_ref<std::string&>())) return std::nullopt;
            } else if (!read_scalar(value)) {
                return std::nullopt;
            }

            // `value` is complete: hand it to its container, closing containers as they end.
            for (;;) {
                if (stack_.empty()) {
                    skip_space();
                    if (p_ != end_) return std::nullopt;
                    return value;
                }
                Frame& top = stack_.back();
                if (top.is_object) {
                    auto& members = static_cast<ObjectStorage&>(top.container.get_ref<Value::object_t&>());
                    members.emplace_back(std::move(top.key), std::move(value));
                } else {
                    top.container.get_ref<Value::array_t&>().push_back(std::move(value));
                }
                skip_space();
                if (p_ == end_) return std::nullopt;
                if (*p_ == ',') {
                    ++p_;
                    if (top.is_object && !read_key()) return std::nullopt;
                    break;
                }
                if (*p_ != (top.is_object ? '}' : ']')) return std::nullopt;
                ++p_;
                if (top.is_object) {
                    resolve_duplicate_keys(top.container.get_ref<Value::object_t&>());
                }
                value = std::move(top.container);
                stack_.pop_back();
            }
        }
    }

private:
    void skip_space() {
        while (p_ != end_ && is_space(*p_)) ++p_;
    }

    bool consume(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0) {
            return false;
        }
        p_ += word.size();
        return true;
    }

    // Reads `"name" :` into the innermost frame's key.
    bool read_key() {
        skip_space();
        if (p_ == end_ || *p_ != '"') return false;
        std::string& key = stack_.back().key;
        key.clear();
        if (!read_string(key)) return false;
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    bool read_hex4(char32_t& out) {
        if (end_ - p_ < 4) return false;
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex_value(p_[i]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<char32_t>(h);
        }
        p_ += 4;
        out = v;
        return true;
    }

    // `p_` is on the opening quote. Appends the decoded text to `out`.
    bool read_string(std::string& out) {
        ++p_;
        for (;;) {
            // Copy runs of plain text (printable ASCII and valid UTF-8) in one go.
            const char* run = p_;
            while (p_ != end_) {
                const auto b = static_cast<unsigned char>(*p_);
                if (b < 0x80) {
                    if (b < 0x20 || b == '"' || b == '\\') break;
                    ++p_;
                } else {
                    const std::size_t len = utf8_sequence_length(p_, end_, nullptr);
                    if (len == 0) return false;
                    p_ += len;
                }
            }
            out.append(run, p_);
            if (p_ == end_) return false;
            const char c = *p_++;
            if (c == '"') return true;
            if (c != '\\') return false;  // a raw control character
            if (p_ == end_) return false;
            switch (*p_++) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    char32_t cp = 0;
                    if (!read_hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // low half with no high half
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        char32_t low = 0;
                        if (!consume("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    bool read_scalar(Value& out) {
        switch (*p_) {
            case 't':
                if (!consume("true")) return false;
                out = true;
                return true;
            case 'f':
                if (!consume("false")) return false;
                out = false;
                return true;
            case 'n':
                if (!consume("null")) return false;
                out = nullptr;
                return true;
            case 'N':
                if (!consume("NaN")) return false;
                out = std::numeric_limits<double>::quiet_NaN();
                return true;
            case 'I':
                if (!consume("Infinity")) return false;
                out = std::numeric_limits<double>::infinity();
                return true;
            default: return read_number(out);
        }
    }

    bool read_number(Value& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) {
            ++p_;
            if (p_ != end_ && *p_ == 'I') {
                if (!consume("Infinity")) return false;
                out = -std::numeric_limits<double>::infinity();
                return true;
            }
        }
        const char* int_begin = p_;
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;  // a following digit ("01") is left for the caller to reject as garbage
        } else if (is_digit(*p_)) {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        } else {
            return false;
        }
        const char* int_end = p_;
        const char* frac_begin = p_;
        const char* frac_end = p_;
        const char* exp_digits = p_;
        const char* exp_end = p_;
        bool exp_negative = false;
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            frac_begin = p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            frac_end = p_;
            integral = false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                exp_negative = *p_ == '-';
                ++p_;
            }
            exp_digits = p_;
            if (p_ == end_ || !is_digit(*p_)) return false;
            while (p_ != end_ && is_digit(*p_)) ++p_;
            exp_end = p_;
            integral = false;
        }

        if (integral) {
            const auto digits = int_end - int_begin;
            if (digits <= 18) {  // cannot overflow: the common case needs no library call
                std::int64_t v = 0;
                for (const char* p = int_begin; p != int_end; ++p) v = v * 10 + (*p - '0');
                out = negative ? -v : v;
                return true;
            }
            std::int64_t i = 0;
            if (auto r = std::from_chars(start, p_, i); r.ec == std::errc{} && r.ptr == p_) {
                out = i;
                return true;
            }
            std::uint64_t u = 0;
            if (!negative) {
                if (auto r = std::from_chars(int_begin, p_, u); r.ec == std::errc{} && r.ptr == p_) {
                    out = u;
                    return true;
                }
            }
        }

        double d = 0.0;
        const auto r = std::from_chars(start, p_, d);
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars leaves `d` alone on range errors; give what strtod would.
            const bool overflow = magnitude_at_least_one(int_begin, int_end, frac_begin, frac_end,
                                                         exp_digits, exp_end, exp_negative);
            d = overflow ? std::numeric_limits<double>::infinity() : 0.0;
            if (negative) d = -d;
        } else if (r.ec != std::errc{} || r.ptr != p_) {
            return false;
        }
        if (integral && !std::isfinite(d)) {
            out = Value(Value::value_t::discarded);  // an integer no number type can hold
        } else {
            out = d;
        }
        return true;
    }

    const char* p_;
    const char* end_;
    std::vector<Frame> stack_;
};

// ---- writing ----

void write_hex4(std::string& out, unsigned v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    out += kHex[(v >> 12) & 0xF];
    out += kHex[(v >> 8) & 0xF];
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
}

void write_string(std::string& out, const std::string& s) {
    out += '"';
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p != end) {
        const char* run = p;
        while (p != end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\') ++p;
        out.append(run, p);
        if (p == end) break;
        const auto b = static_cast<unsigned char>(*p);
        switch (b) {
            case '"': out += "\\\""; ++p; continue;
            case '\\': out += "\\\\"; ++p; continue;
            case '\b': out += "\\b"; ++p; continue;
            case '\f': out += "\\f"; ++p; continue;
            case '\n': out += "\\n"; ++p; continue;
            case '\r': out += "\\r"; ++p; continue;
            case '\t': out += "\\t"; ++p; continue;
            default: break;
        }
        if (b < 0x80) {  // other control characters and DEL
            write_hex4(out, b);
            ++p;
            continue;
        }
        char32_t cp = 0;
        std::size_t len = utf8_sequence_length(p, end, &cp);
        if (len == 0) {
            // Strings built in code may hold bytes that are not UTF-8; writing must not fail,
            // so each such byte becomes U+FFFD.
            cp = 0xFFFD;
            len = 1;
        }
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            write_hex4(out, 0xD800 + (v >> 10));
            write_hex4(out, 0xDC00 + (v & 0x3FF));
        } else {
            write_hex4(out, cp);
        }
        p += len;
    }
    out += '"';
}

void write_double(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
    } else {
        // The shortest round-trip form of a double is at most 24 characters.
        char buf[32];
        const auto r = fmt::format_to_n(buf, sizeof buf, "{}", d);
        const std::string_view text(buf, std::min(r.size, sizeof buf));
        out += text;
        // Keep integral doubles recognisably floating point for readers that care ("100.0").
        if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
    }
}

template <typename Int>
void write_integer(std::string& out, Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Scalars only; the callers handle containers. Discarded and binary values have no JSON
// form and are written as null.
void write_scalar(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
        case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Value::value_t::number_integer: write_integer(out, v.get<std::int64_t>()); break;
        case Value::value_t::number_unsigned: write_integer(out, v.get<std::uint64_t>()); break;
        case Value::value_t::number_float: write_double(out, v.get<double>()); break;
        default: out += "null"; break;
    }
}

// Recursion depth equals the value's nesting, which parse() caps at kMaxDepth.
void write_compact(std::string& out, const Value& v) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
            if (!first) out += ", ";
            first = false;
            write_string(out, key);
            out += ": ";
            write_compact(out, member);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : v.get_ref<const Value::array_t&>()) {
            if (!first) out += ", ";
            first = false;
            write_compact(out, element);
        }
        out += ']';
    } else {
        write_scalar(out, v);
    }
}

void write_indent(std::string& out, std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
}

void write_settings(std::string& out, const Value& v, std::size_t level) {
    if (v.is_object()) {
        const auto& members = v.get_ref<const Value::object_t&>();
        if (members.empty()) {
            out += "{}";
            return;
        }
        std::vector<const Value::object_t::value_type*> sorted;
        sorted.reserve(members.size());
        for (const auto& member : members) sorted.push_back(&member);
        // std::string compares as unsigned bytes, i.e. by code point for UTF-8 keys.
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        out += '{';
        bool first = true;
        for (const auto* member : sorted) {
            if (!first) out += ',';
            first = false;
            write_indent(out, level + 1);
            write_string(out, member->first);
            out += ": ";
            write_settings(out, member->second, level + 1);
        }
        write_indent(out, level);
        out += '}';
    } else if (v.is_array()) {
        const auto& elements = v.get_ref<const Value::array_t&>();
        if (elements.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& element : elements) {
            if (!first) out += ',';
            first = false;
            write_indent(out, level + 1);
            write_settings(out, element, level + 1);
        }
        write_indent(out, level);
        out += ']';
    } else {
        write_scalar(out, v);
    }
}

}  // namespace

std::optional<Value> parse(std::string_view text) noexcept {
    try {
        return Reader(text).run();
    } catch (...) {
        // Only allocation failure can get here; callers asked for "no value", not an abort.
        return std::nullopt;
    }
}

std::string dump(const Value& value) {
    std::string out;
    write_compact(out, value);
    return out;
}

std::string dump_settings(const Value& value) {
    std::string out;
    write_settings(out, value, 0);
    out += '\n';
    return out;
}

}  // namespace drovix::core::json
