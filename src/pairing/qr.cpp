#include "pairing/qr.hpp"

#include <fmt/format.h>
#include <qrcodegen/qrcodegen.hpp>

namespace drovix::pairing {
namespace {

qrcodegen::QrCode encode(std::string_view payload) {
    try {
        // boostEcl lets the encoder raise the level above M when the symbol has room.
        return qrcodegen::QrCode::encodeText(std::string(payload).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    } catch (const std::exception& e) {
        throw QrUnavailable(fmt::format("the qr renderer could not draw this link ({}); the "
                                        "pairing url still works when typed",
                                        e.what()));
    }
}

}  // namespace

std::string qr_svg(std::string_view payload, int scale, int border, std::string_view dark,
                   std::string_view light) {
    const auto qr = encode(payload);
    const int size = qr.getSize();
    const int extent = (size + 2 * border) * scale;
    std::string path;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (qr.getModule(x, y))
                path += fmt::format("M{},{}h{}v{}h-{}z", (x + border) * scale, (y + border) * scale,
                                    scale, scale, scale);
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect width=\"{0}\" height=\"{0}\" fill=\"{1}\"/><path d=\"{2}\" fill=\"{3}\"/></svg>",
        extent, light, path, dark);
}

std::string qr_ascii(std::string_view payload, int border) {
    const auto qr = encode(payload);
    const int size = qr.getSize();
    auto dark = [&](int x, int y) {
        return x >= 0 && y >= 0 && x < size && y < size && qr.getModule(x, y);
    };
    // Dark modules are blanks and light ones (the quiet zone included) are blocks: on the
    // usual light-on-dark terminal that draws dark modules on a light square.
    std::string out;
    for (int y = -border; y < size + border; y += 2) {
        if (!out.empty()) out += '\n';
        for (int x = -border; x < size + border; ++x) {
            const bool top_light = !dark(x, y);
            const bool bottom_light = (y + 1 < size + border) ? !dark(x, y + 1) : false;
            if (top_light && bottom_light) out += "\u2588";
            else if (top_light) out += "\u2580";
            else if (bottom_light) out += "\u2584";
            else out += " ";
        }
    }
    return out;
}

}  // namespace drovix::pairing
