#pragma once
// UTF-8 well-formedness, shared by every reader of outside text.
#include <cstddef>
#include <string_view>

namespace drovix::core {

// Length of the well-formed UTF-8 sequence starting at `p` (whose first byte is >= 0x80), or 0
// if it is not one: stray continuation bytes, overlong forms, encoded surrogates, code points
// above U+10FFFF and sequences cut short by `end` are all rejected. The code point is stored
// when `code_point` is not null.
std::size_t utf8_sequence_length(const char* p, const char* end, char32_t* code_point);

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) noexcept;

}  // namespace drovix::core
