/*
 * Checks the QR renderers qr_ascii and qr_svg by reading their output back. The half-block text is
 * parsed into a pixel grid, its quiet zone is verified and the module grid is extracted. That grid
 * is then the reference for the finder patterns, the error correction level in the format
 * information and the squares drawn in the SVG path. Two fixture tests write files to a temporary
 * directory, rasterise them with external tools and require the decoder to return the exact link.
 * Further cases pin the smallest symbol size per payload length, the error for payloads too long
 * for any symbol and the rejection of bad geometry.
 */
#include "pairing/qr.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

#include "pairing/pair_link.hpp"

namespace drovix::pairing {
namespace {

namespace fs = std::filesystem;

// A realistic pair link: the https landing page and a fragment with a 22-character token.
std::string pair_link() {
    PairingInfo info;
    info.host = "192.168.1.20";
    info.ws_port = 8765;
    info.http_port = 8080;
    info.name = "deck";
    info.token = "Zk3_q-9xY2bLm0PqRsTuVw";
    return info.url("https://pair.skyrill.app/pair");
}

// Modules of one symbol, dark[y][x], without any quiet zone.
using Grid = std::vector<std::vector<bool>>;

constexpr std::string_view kFull = "\u2588";   // both halves light
constexpr std::string_view kUpper = "\u2580";  // top half light
constexpr std::string_view kLower = "\u2584";  // bottom half light

// The light pixels of a half-block rendering, two pixel rows per text line. A glyph is light
// (the terminal draws it in its light foreground), a blank is the dark background.
std::vector<std::vector<bool>> ascii_pixels(std::string_view text) {
    std::vector<std::vector<bool>> rows;
    std::size_t width = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::vector<bool> top, bottom;
        // Consumes one glyph per step: a space is one byte and each block character several, yet
        // both add exactly one column, so widths are counted in glyphs rather than bytes.
        while (!line.empty()) {
            bool t = false, b = false;
            if (line.starts_with(' ')) {
                line.remove_prefix(1);
            } else if (line.starts_with(kFull)) {
                t = b = true;
                line.remove_prefix(kFull.size());
            } else if (line.starts_with(kUpper)) {
                t = true;
                line.remove_prefix(kUpper.size());
            } else if (line.starts_with(kLower)) {
                b = true;
                line.remove_prefix(kLower.size());
            } else {
                // The message counts text lines, hence rows.size() / 2, since two pixel rows are
                // pushed per line.
                throw std::runtime_error("unexpected character in line " + std::to_string(rows.size() / 2));
            }
            top.push_back(t);
            bottom.push_back(b);
        }
        // The first line fixes the width; any later line of another width, or an empty first line,
        // is an error.
        if (rows.empty()) width = top.size();
        if (top.size() != width || width == 0)
            throw std::runtime_error("line " + std::to_string(rows.size() / 2) + " has " +
                                     std::to_string(top.size()) + " glyphs, the first had " + std::to_string(width));
        rows.push_back(std::move(top));
        rows.push_back(std::move(bottom));
        // The piece after the last newline is parsed too, so a trailing newline would add an empty
        // line and fail the width check.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return rows;
}

// The symbol drawn by qr_ascii(payload, border), checking the frame on the way: a light quiet
// zone `border` modules wide all round, and below it (the module count is odd) half a line of
// bare background.
Grid ascii_symbol(std::string_view text, int border) {
    const auto pixels = ascii_pixels(text);
    const int width = static_cast<int>(pixels.front().size());
    // For a 21-module symbol with border 2 the text is 25 glyphs wide; size must be 21 plus a
    // multiple of 4, so 21, 25 and 29 pass and 23 does not.
    const int size = width - 2 * border;
    if (size < 21 || (size - 21) % 4 != 0) throw std::runtime_error("no QR size: " + std::to_string(size));
    // An odd count of module rows fills (width + 1) / 2 text lines, leaving one extra pixel row:
    // 25 rows give 13 lines and 26 pixel rows.
    if (static_cast<int>(pixels.size()) != width + 1)
        throw std::runtime_error(std::to_string(pixels.size() / 2) + " lines for " + std::to_string(width) +
                                 " module rows");
    // That extra bottom row must be entirely background.
    for (int x = 0; x < width; ++x)
        if (pixels.back()[static_cast<std::size_t>(x)]) throw std::runtime_error("light pixel below the quiet zone");
    Grid dark(static_cast<std::size_t>(size), std::vector<bool>(static_cast<std::size_t>(size)));
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool light = pixels[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)];
            const int mx = x - border, my = y - border;
            if (mx < 0 || my < 0 || mx >= size || my >= size) {
                if (!light) throw std::runtime_error("dark pixel in the quiet zone");
            } else {
                // Inside the symbol a light pixel is a light module, so dark stores its negation.
                dark[static_cast<std::size_t>(my)][static_cast<std::size_t>(mx)] = !light;
            }
        }
    }
    return dark;
}

// Column x, row y, matching the dark[y][x] layout.
bool at(const Grid& g, int x, int y) { return g[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)]; }

// The three finder patterns with their light separators, where the symbol standard puts them;
// a symbol drawn upside down, mirrored or with interleaved rows fails here.
void expect_finder_patterns(const Grid& g) {
    const int n = static_cast<int>(g.size());
    for (const auto& [cx, cy] : {std::pair{3, 3}, std::pair{n - 4, 3}, std::pair{3, n - 4}}) {
        for (int dy = -4; dy <= 4; ++dy) {
            for (int dx = -4; dx <= 4; ++dx) {
                const int x = cx + dx, y = cy + dy;
                // Separator cells that would fall beyond the symbol edge are skipped, since each
                // finder sits against two edges.
                if (x < 0 || y < 0 || x >= n || y >= n) continue;
                // Chebyshev distance from the centre: rings 0, 1 and 3 must be dark, ring 2 and
                // ring 4 light; for example offset (-3, 1) is ring 3 and must be dark.
                const int ring = std::max(std::abs(dx), std::abs(dy));
                EXPECT_EQ(at(g, x, y), ring != 2 && ring != 4) << "finder at " << cx << "," << cy << " module " << x << "," << y;
            }
        }
    }
}

// The error correction level from the format information: both copies must agree and carry
// a valid BCH(15,5) code word. Returns 'L', 'M', 'Q' or 'H'.
char ecc_level(const Grid& g) {
    const int n = static_cast<int>(g.size());
    int first = 0, second = 0;
    // The first copy runs up column 8 and then left along row 8 near the top-left corner, skipping
    // index 6 in each direction; the second copy takes bits 0 to 7 from row 8 at the right edge
    // and bits 8 to 14 from column 8 at the bottom.
    for (int i = 0; i < 15; ++i) {
        int x1, y1, x2, y2;
        if (i <= 5) x1 = 8, y1 = i;
        else if (i == 6) x1 = 8, y1 = 7;
        else if (i == 7) x1 = 8, y1 = 8;
        else if (i == 8) x1 = 7, y1 = 8;
        else x1 = 14 - i, y1 = 8;
        if (i < 8) x2 = n - 1 - i, y2 = 8;
        else x2 = 8, y2 = n - 15 + i;
        first |= (at(g, x1, y1) ? 1 : 0) << i;
        second |= (at(g, x2, y2) ? 1 : 0) << i;
    }
    if (first != second) throw std::runtime_error("the two copies of the format information differ");
    // Removes the fixed mask, then recomputes the 10 check bits from the 5 data bits by polynomial
    // division and requires them to match the bits read.
    const int bits = first ^ 0x5412;
    const int data = bits >> 10;
    int rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    if (((data << 10) | (rem & 0x3FF)) != bits) throw std::runtime_error("format information fails its BCH check");
    // The top two of the five data bits select the level letter; the other three are not examined
    // here.
    return "MLHQ"[data >> 3];
}

struct Command {
    int status;
    std::string out;
};

// Runs a shell command; its standard output and exit status.
Command run(const std::string& command) {
    // Reads the command's whole standard output until end of file before pclose, then reports the
    // exit code, or -1 if the process did not exit normally.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed for: " + command);
    std::string out;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    const int raw = ::pclose(pipe);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// Wraps the path in single quotes so the shell takes it as one word.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct QrFiles : ::testing::Test {
    fs::path dir;

    void SetUp() override {
        // mkdtemp replaces the trailing X characters in place, which is why the pattern is a
        // writable string.
        std::string pattern = (fs::temp_directory_path() / "drovix-qr-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // The error_code overload keeps cleanup from throwing inside TearDown.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void write(const fs::path& file, std::string_view bytes) {
        std::ofstream out(file, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << file;
    }

    // What zbarimg reads from the image, exactly; a missing zbarimg fails the test.
    void expect_decodes_to(const fs::path& image, const std::string& expected) {
        const fs::path errors = dir / "zbarimg.err";
        // Standard error goes to a file, so a failure message can include it while standard output
        // carries only the decoded data.
        const Command zbar = run("zbarimg --raw -q " + quoted(image) + " 2>" + quoted(errors));
        std::ifstream err(errors);
        const std::string stderr_text{std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
        EXPECT_EQ(zbar.status, 0) << "zbarimg found no symbol (scripts/setup installs zbar-tools): " << stderr_text;
        // The output must be the link and one newline, so any extra text or a second symbol fails
        // the comparison.
        EXPECT_EQ(zbar.out, expected + "\n");
    }
};

TEST_F(QrFiles, SvgRasterisedByRsvgDecodesToTheExactLink) {
    const std::string link = pair_link();
    const fs::path svg = dir / "in.svg";
    const fs::path png = dir / "out.png";
    write(svg, qr_svg(link));
    // The decoder reads the rasterised PNG, not the SVG.
    const Command rsvg = run("rsvg-convert -w 600 -o " + quoted(png) + " " + quoted(svg) + " 2>&1");
    ASSERT_EQ(rsvg.status, 0) << "rsvg-convert failed (scripts/setup installs librsvg2-bin): " << rsvg.out;
    expect_decodes_to(png, link);
}

TEST_F(QrFiles, HalfBlockTextRasterisedDecodesToTheExactLink) {
    const std::string link = pair_link();
    const auto pixels = ascii_pixels(qr_ascii(link));
    // Each pixel becomes an 8x8 square; the terminal's dark background surrounds the text.
    constexpr int kScale = 8;
    constexpr int kMargin = 4;
    // Width and height are counted in pixels before scaling; a glyph is one pixel wide and half a
    // line tall, so each 8x8 square gives a square module.
    const int w = static_cast<int>(pixels.front().size()) + 2 * kMargin;
    const int h = static_cast<int>(pixels.size()) + 2 * kMargin;
    // Binary greymap header: magic P5, width and height in image pixels and maximum value 255,
    // followed by one grey byte per pixel, row by row.
    std::string pgm = "P5\n" + std::to_string(w * kScale) + " " + std::to_string(h * kScale) + "\n255\n";
    for (int y = 0; y < h * kScale; ++y) {
        for (int x = 0; x < w * kScale; ++x) {
            const int px = x / kScale - kMargin, py = y / kScale - kMargin;
            const bool light = px >= 0 && py >= 0 && py < static_cast<int>(pixels.size()) &&
                               px < static_cast<int>(pixels.front().size()) &&
                               pixels[static_cast<std::size_t>(py)][static_cast<std::size_t>(px)];
            // Near-white for light pixels and near-black elsewhere, so the symbol's light quiet
            // zone sits inside a dark surround, as it does on a terminal.
            pgm.push_back(static_cast<char>(light ? 0xF4 : 0x05));
        }
    }
    const fs::path image = dir / "ascii.pgm";
    write(image, pgm);
    expect_decodes_to(image, link);
}

TEST(QrAscii, QuietZoneOfBorderModulesAroundTheSameWellFormedSymbol) {
    const std::string link = pair_link();
    const std::string plain = qr_ascii(link, 0);
    const Grid symbol = ascii_symbol(plain, 0);
    expect_finder_patterns(symbol);
    // Level M, Q or H is accepted; L fails.
    EXPECT_NE(std::string("MQH").find(ecc_level(symbol)), std::string::npos);
    // The default border is 2.
    EXPECT_EQ(qr_ascii(link), qr_ascii(link, 2));

    for (const int border : {1, 2, 4}) {
        const std::string text = qr_ascii(link, border);
        EXPECT_FALSE(text.ends_with('\n'));
        const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
        // Module rows plus border rows, rounded up to whole lines: a 21-module symbol with border
        // 1 has 23 rows, giving (23 + 1) / 2 = 12 lines.
        EXPECT_EQ(lines, (static_cast<int>(symbol.size()) + 2 * border + 1) / 2) << "border " << border;
        // The same symbol must appear whatever the border, compared module by module.
        EXPECT_EQ(ascii_symbol(text, border), symbol) << "border " << border;
    }
}

TEST(QrSvg, OneSvgElementWithViewBoxLightSquareAndDarkModules) {
    const std::string link = pair_link();
    const Grid symbol = ascii_symbol(qr_ascii(link, 0), 0);
    const int size = static_cast<int>(symbol.size());
    // Matches an attribute only when whitespace precedes its name, so asking for x never matches
    // inside a longer name such as rx.
    const auto attr = [](const std::string& tag, const std::string& name) -> std::optional<std::string> {
        std::smatch m;
        if (std::regex_search(tag, m, std::regex("\\s" + name + "=\"([^\"]*)\""))) return m[1].str();
        return std::nullopt;
    };
    // The whole opening tag of the first element with that name, up to its first '>', or empty
    // when there is none.
    const auto tag = [](const std::string& svg, const std::string& name) {
        const auto begin = svg.find("<" + name + " ");
        return begin == std::string::npos ? std::string() : svg.substr(begin, svg.find('>', begin) - begin + 1);
    };

    // The first case relies on the defaults and expects them to be scale 6, border 4 and the
    // QR_DARK and QR_LIGHT colours.
    const struct {
        bool defaults;
        int scale, border;
        std::string dark, light;
    } cases[] = {
        {true, 6, 4, std::string(QR_DARK), std::string(QR_LIGHT)},
        {false, 1, 0, "black", "white"},
        {false, 3, 1, "#123", "rgb(1,2,3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + " border " + std::to_string(c.border));
        const std::string svg = c.defaults ? qr_svg(link) : qr_svg(link, c.scale, c.border, c.dark, c.light);
        // Side of the drawing in user units: for a 21-module symbol at scale 6 with border 4, (21
        // + 8) * 6 = 174.
        const std::string extent = std::to_string((size + 2 * c.border) * c.scale);
        EXPECT_TRUE(svg.starts_with("<svg ")) << svg.substr(0, 60);
        EXPECT_TRUE(svg.ends_with("</svg>"));
        EXPECT_EQ(svg.find("<?xml"), std::string::npos);
        const std::string root = tag(svg, "svg");
        EXPECT_EQ(attr(root, "viewBox"), "0 0 " + extent + " " + extent);
        // No fixed width or height, only the viewBox, so the drawing scales to whatever space it
        // is placed in.
        EXPECT_EQ(attr(root, "width"), std::nullopt);
        EXPECT_EQ(attr(root, "height"), std::nullopt);
        EXPECT_EQ(attr(root, "xmlns"), "http://www.w3.org/2000/svg");

        // The light square first, over everything.
        const std::string rect = tag(svg, "rect");
        ASSERT_FALSE(rect.empty());
        EXPECT_LT(svg.find("<rect "), svg.find("<path "));
        EXPECT_EQ(attr(rect, "fill"), c.light);
        EXPECT_EQ(attr(rect, "width"), extent);
        EXPECT_EQ(attr(rect, "height"), extent);
        // An absent x or y means 0 in SVG, so both an absent and an explicit zero pass.
        EXPECT_EQ(attr(rect, "x").value_or("0"), "0");
        EXPECT_EQ(attr(rect, "y").value_or("0"), "0");

        // Then the dark modules: exactly the symbol's, shifted by the quiet zone.
        const std::string path = tag(svg, "path");
        EXPECT_EQ(attr(path, "fill"), c.dark);
        const std::string d = attr(path, "d").value_or("");
        Grid drawn(symbol.size(), std::vector<bool>(symbol.size()));
        // Each dark run is a rectangle drawn as move, right w, down h, left w, close; the last
        // group must repeat w.
        const std::regex square("M(\\d+),(\\d+)h(\\d+)v(\\d+)h-(\\d+)z");
        std::size_t covered = 0;
        for (auto it = std::sregex_iterator(d.begin(), d.end(), square); it != std::sregex_iterator(); ++it) {
            const auto& m = *it;
            // Summing the match lengths and comparing the total with the whole d string rejects
            // any text between or after the recognised squares.
            covered += static_cast<std::size_t>(m.length());
            const int x = std::stoi(m[1]), y = std::stoi(m[2]), w = std::stoi(m[3]), h = std::stoi(m[4]);
            ASSERT_EQ(std::stoi(m[5]), w);
            ASSERT_TRUE(x % c.scale == 0 && y % c.scale == 0 && w % c.scale == 0 && h % c.scale == 0) << m.str();
            // Converts pixel coordinates back to modules by dividing by scale and subtracting the
            // border; at scale 3 with border 1, M6,3h6v3h-6z covers modules x 1 and 2 on row 0.
            for (int my = y / c.scale - c.border; my < (y + h) / c.scale - c.border; ++my) {
                for (int mx = x / c.scale - c.border; mx < (x + w) / c.scale - c.border; ++mx) {
                    ASSERT_TRUE(mx >= 0 && my >= 0 && mx < size && my < size) << "dark in the quiet zone: " << m.str();
                    drawn[static_cast<std::size_t>(my)][static_cast<std::size_t>(mx)] = true;
                }
            }
        }
        EXPECT_EQ(covered, d.size()) << "path holds more than module squares";
        // Comparing the whole marked grid catches both missing and extra dark modules.
        EXPECT_EQ(drawn, symbol);
    }

    // Colours cannot break out of their attribute.
    const std::string hostile = qr_svg("x", 6, 4, "\"/><script>alert(1)</script><x a=\"", "red\" onload=\"x");
    EXPECT_EQ(hostile.find("<script"), std::string::npos);
    EXPECT_EQ(hostile.find("onload=\""), std::string::npos);
}

TEST(QrEncoding, SmallestVersionAtLevelMOrBetter) {
    // Capacities at level M: byte mode 14 (version 1), 26 (2), 106 (6), 122 (7), 2331 (40);
    // numeric mode 34 (version 1). A lower level or a wasteful mode shows as the wrong size.
    const struct {
        std::string payload;
        int size;
    } cases[] = {
        {"x", 21},
        {std::string(14, 'a'), 21},
        {std::string(15, 'a'), 25},
        {std::string(26, 'a'), 25},
        {std::string(27, 'a'), 29},
        {std::string(106, 'a'), 41},
        {std::string(107, 'a'), 45},
        {std::string(34, '7'), 21},
        {std::string(35, '7'), 25},
        {std::string(2331, 'a'), 177},
        // a NUL byte is data like any other, not the end of the payload
        {std::string("abcdefgh\0ijklmno", 16), 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.payload.size()) + " bytes of '" + c.payload.substr(0, 1) + "'");
        // Size from the text rendering without a border; each step of four modules is one version,
        // so 25 means version 2, and the 16-byte NUL case would give 21 if cut at the NUL.
        const Grid symbol = ascii_symbol(qr_ascii(c.payload, 0), 0);
        EXPECT_EQ(static_cast<int>(symbol.size()), c.size);
        EXPECT_NE(std::string("MQH").find(ecc_level(symbol)), std::string::npos) << ecc_level(symbol);
        std::smatch m;
        // At scale 1 with no border the viewBox equals the module count, so both renderers must
        // pick the same version.
        const std::string svg = qr_svg(c.payload, 1, 0);
        ASSERT_TRUE(std::regex_search(svg, m, std::regex("viewBox=\"0 0 (\\d+) (\\d+)\"")));
        EXPECT_EQ(std::stoi(m[1]), c.size);
    }
}

TEST(QrEncoding, TooLongForAnySymbolIsQrUnavailableSayingTheLinkStillWorks) {
    // 2332 bytes is one more than the byte-mode capacity quoted above; 100 KiB of '%' goes far
    // beyond it.
    for (const std::string& payload : {std::string(2332, 'a'), std::string(100 * 1024, '%')}) {
        // Unary plus turns each captureless lambda into a plain function pointer, giving the
        // initialiser list a single element type.
        for (const auto& render : {+[](const std::string& p) { return qr_svg(p); },
                                   +[](const std::string& p) { return qr_ascii(p); }}) {
            try {
                render(payload);
                ADD_FAILURE() << "no QrUnavailable for " << payload.size() << " bytes";
            } catch (const QrUnavailable& e) {
                std::string message = e.what();
                // Lowercased so the phrase checks ignore capitalisation.
                for (char& ch : message) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                EXPECT_NE(message.find("qr renderer is not available"), std::string::npos) << message;
                EXPECT_NE(message.find("pairing url still works when typed"), std::string::npos) << message;
                EXPECT_EQ(message.find('\n'), std::string::npos) << message;
                // A period followed by a space would mark a second sentence.
                EXPECT_EQ(message.find(". "), std::string::npos) << "more than one sentence: " << message;
            }
        }
    }
}

TEST(QrEncoding, RefusesImpossibleGeometry) {
    // Scale must be positive and border non-negative; qr_ascii rejects a negative border the same
    // way.
    EXPECT_THROW(qr_svg("x", 0), std::invalid_argument);
    EXPECT_THROW(qr_svg("x", -6), std::invalid_argument);
    EXPECT_THROW(qr_svg("x", 6, -1), std::invalid_argument);
    EXPECT_THROW(qr_ascii("x", -1), std::invalid_argument);
}

}  // namespace
}  // namespace drovix::pairing
