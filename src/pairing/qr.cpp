#include "pairing/qr.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <qrcodegen/qrcodegen.hpp>

namespace drovix::pairing {
namespace {

qrcodegen::QrCode encode(std::string_view payload) {
    try {
        // makeSegments picks the densest single mode (numeric, alphanumeric or byte) but reads
        // a C string, so a payload holding a NUL byte goes in as raw bytes instead of being
        // cut short. encodeSegments takes the smallest version and, with boostEcl (its
        // default), raises the level above M whenever that version has room.
        std::vector<qrcodegen::QrSegment> segments;
        if (payload.find('\0') == std::string_view::npos) {
            segments = qrcodegen::QrSegment::makeSegments(std::string(payload).c_str());
        } else {
            segments.push_back(qrcodegen::QrSegment::makeBytes(
                std::vector<std::uint8_t>(payload.begin(), payload.end())));
        }
        return qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM);
    } catch (const std::length_error&) {  // qrcodegen::data_too_long: beyond version 40
        throw QrUnavailable("the qr renderer is not available for a link this long; the pairing "
                            "url still works when typed");
    }
}

// Colours go into attribute values; escape what would end the attribute or start markup.
std::string xml_attribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string qr_svg(std::string_view payload, int scale, int border, std::string_view dark,
                   std::string_view light) {
    if (scale < 1) throw std::invalid_argument("qr_svg: scale must be at least 1");
    if (border < 0) throw std::invalid_argument("qr_svg: border must not be negative");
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
        extent, xml_attribute(light), path, xml_attribute(dark));
}

std::string qr_ascii(std::string_view payload, int border) {
    if (border < 0) throw std::invalid_argument("qr_ascii: border must not be negative");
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
