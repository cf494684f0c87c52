#pragma once
// QR renderings of the pair link: an inline SVG element for the panel page and half-block
// text for a terminal.
#include <stdexcept>
#include <string>
#include <string_view>

namespace drovix::pairing {

inline constexpr std::string_view QR_DARK = "#050505";
inline constexpr std::string_view QR_LIGHT = "#f4f4f5";

class QrUnavailable : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Error correction M or better, in the smallest symbol that holds the payload.
std::string qr_svg(std::string_view payload, int scale = 6, int border = 4,
                   std::string_view dark = QR_DARK, std::string_view light = QR_LIGHT);
// Two module rows per text line; a quiet zone of `border` modules; rows joined by '\n'.
std::string qr_ascii(std::string_view payload, int border = 2);

}  // namespace drovix::pairing
