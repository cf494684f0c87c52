/*
 * Checks that outside text is well-formed UTF-8. valid_utf8 steps over ASCII bytes one at a time
 * and hands each byte of 0x80 or more to utf8_sequence_length, which validates one multibyte
 * sequence and, when asked, decodes it.
 */
#include "core/utf8.hpp"

namespace drovix::core {

std::size_t utf8_sequence_length(const char* p, const char* end, char32_t* code_point) {
    const auto b0 = static_cast<unsigned char>(p[0]);
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0;  // below is overlong
        if (b0 == 0xED) hi = 0x9F;  // above is a surrogate
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;  // below is overlong
        if (b0 == 0xF4) hi = 0x8F;  // above is beyond U+10FFFF
    } else {
        return 0;
    }
    // This length check runs before any continuation byte is read, so a sequence cut short by end
    // is rejected without reading past end.
    if (end - p < static_cast<std::ptrdiff_t>(len)) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        // Only the second byte gets the narrowed lo/hi range. For example, ED A0 80 would decode
        // to U+D800, but it fails here because A0 is above hi 0x9F.
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (code_point != nullptr) *code_point = cp;
    return len;
}

bool valid_utf8(std::string_view text) noexcept {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        const std::size_t len = utf8_sequence_length(p, end, nullptr);
        if (len == 0) return false;
        p += len;
    }
    return true;
}

}  // namespace drovix::core
