#pragma once
// JSON reading and writing for the control link and the settings file.
//
// We read and write JSON ourselves and only borrow nlohmann's value type: the link's peers send
// NaN/Infinity tokens and integers wider than 64 bits, which nlohmann's parser rejects, and the
// wire and settings forms below must be byte-stable so that peers and diffs of the settings
// file stay predictable.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace drovix::core::json {

using Value = nlohmann::ordered_json;

// Strict JSON plus the bare tokens NaN, Infinity and -Infinity. Returns nullopt for anything
// else: syntax errors, trailing garbage, invalid UTF-8, lone surrogate escapes, raw control
// characters in strings, or nesting deeper than 512 containers.
//
// Integer literals become number_integer, or number_unsigned when only uint64 holds them;
// wider ones become the nearest double, or a discarded Value ("unrepresentable number") when
// even a double cannot hold them. A fraction or exponent literal that overflows reads as
// +/-infinity. With duplicate object keys the last value wins, at the first key's position.
std::optional<Value> parse(std::string_view text) noexcept;

// Compact wire form: `{"a": 1, "b": [true, null]}`. Members keep their stored order, doubles
// use the shortest round-trip form (integral ones end in ".0"), non-finite doubles are written
// as NaN/Infinity/-Infinity, and every non-ASCII code point is \u-escaped so the output is pure
// ASCII. A discarded Value is written as null.
std::string dump(const Value& value);

// Settings-file form: keys sorted by byte order at every level, two-space indent, one member
// or element per line and a final line break. Scalars as in dump().
std::string dump_settings(const Value& value);

}  // namespace drovix::core::json
