/*
 * Checks the text that headless_pairing_report builds from a PairingInfo, an optional typed code
 * and a flag. With the flag false, the output is a fixed two-line notice that reveals neither the
 * token nor the code. With it true, the output is the pair link, the optional code, a blank line
 * and the QR rows from qr_ascii with a border of 2, each indented two spaces. A link too long for
 * any QR symbol still yields the link and the code, with a one-line note in place of the QR.
 */
#include "pairing/pairing_report.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pairing/qr.hpp"

namespace drovix::pairing {
namespace {

const std::string kToken = "Zk3_q-9xY2bLm0PqRsTuVw";

// Fixed connection details; their url() feeds both the expected link line and the QR rows the
// report must contain.
PairingInfo deck_info() {
    PairingInfo info;
    info.host = "192.168.1.20";
    info.ws_port = 8765;
    info.http_port = 8080;
    info.name = "deck";
    info.token = kToken;
    return info;
}

// Splits on every newline and keeps the piece after the last one, so "a\nb" gives {"a","b"} and
// "a\n" gives {"a",""}; a trailing newline in a report therefore shows up as an extra empty line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

TEST(HeadlessPairingReport, WithheldIsTwoFixedLinesAndNoSecret) {
    const std::string withheld =
        "  pair:        (withheld -- this output is being written to a file)\n"
        "  open the control panel to see the pairing link, code and QR.";
    for (const auto& code : {std::optional<std::string>{}, std::optional<std::string>{"004 112 900"}}) {
        const std::string report = headless_pairing_report(deck_info(), code, false);
        EXPECT_EQ(report, withheld);
        EXPECT_EQ(report.find(kToken), std::string::npos);
        EXPECT_EQ(report.find("004"), std::string::npos);
    }
}

TEST(HeadlessPairingReport, AllowedIsLinkThenCodeThenBlankLineThenIndentedQr) {
    const PairingInfo info = deck_info();
    const std::string link = info.url();
    const auto qr_rows = split_lines(qr_ascii(link, 2));
    // More than ten rows shows the helper produced a real symbol rather than a single error line.
    ASSERT_GT(qr_rows.size(), 10u);

    for (const auto& code : {std::optional<std::string>{"004 112 900"}, std::optional<std::string>{}}) {
        SCOPED_TRACE(code ? "with a code" : "without a code");
        const std::string report = headless_pairing_report(info, code, true);
        EXPECT_FALSE(report.ends_with('\n'));
        std::vector<std::string> expected{"  pair:        " + link};
        if (code) expected.push_back("  or type:     " + *code);
        expected.push_back("");
        for (const auto& row : qr_rows) expected.push_back("  " + row);
        EXPECT_EQ(split_lines(report), expected);
    }
}

TEST(HeadlessPairingReport, LinkTooLongForAnyQrIsStillReported) {
    PairingInfo info = deck_info();
    // A 3000-character name makes the link too long for any QR symbol, while the link and code
    // lines must still appear.
    info.name = std::string(3000, 'n');
    std::string report;
    ASSERT_NO_THROW(report = headless_pairing_report(info, "004 112 900", true));
    const auto lines = split_lines(report);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  pair:        " + info.url());
    EXPECT_EQ(lines[1], "  or type:     004 112 900");
    EXPECT_TRUE(lines[2].starts_with("  qr:          unavailable (")) << lines[2];
    EXPECT_NE(lines[2].find("still works when typed"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace drovix::pairing
