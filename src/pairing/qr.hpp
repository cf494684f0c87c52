#pragma once
// QR renderings of the pair link: an inline SVG element for the panel page and half-block
// text for a terminal.
#include <stdexcept>
#include <string>
#include <string_view>

namespace drovix::pairing {

inline constexpr std::string_view QR_DARK = "#050505";
inline constexpr std::string_view QR_LIGHT = "#f4f4f5";

// No QR symbol can hold the payload; the message says so in one sentence and points at the
// typed link.
class QrUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Error correction M or better, in the smallest symbol that holds the payload. Both throw
// QrUnavailable when no symbol does, and std::invalid_argument for a scale below 1 or a
// negative border.
// An <svg> element (no XML prologue, a viewBox, no width or height): a light square over
// the whole area, quiet zone included, and the dark modules on it.
std::string qr_svg(std::string_view payload, int scale = 6, int border = 4,
                   std::string_view dark = QR_DARK, std::string_view light = QR_LIGHT);
// Half blocks for a light-on-dark terminal: a glyph is light, a blank is dark.
// Two module rows per text line; a quiet zone of `border` modules; rows joined by '\n'.
std::string qr_ascii(std::string_view payload, int border = 2);

}  // namespace drovix::pairing
