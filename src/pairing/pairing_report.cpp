/*
 * Decides whether pairing secrets may be printed and formats the headless start-up report. The
 * report either withholds everything, or shows the link, the optional code and a QR square with
 * each of its lines indented by two spaces. When no QR symbol fits, it shows a one-line notice in
 * place of the square.
 */
#include "pairing/pairing_report.hpp"

#include <unistd.h>

#include "pairing/qr.hpp"

namespace drovix::pairing {

bool is_a_terminal(std::FILE* stream) noexcept {
    if (!stream) return false;
    const int fd = ::fileno(stream);
    // isatty returns 1 only for a terminal; a negative descriptor counts as not a terminal.
    return fd >= 0 && ::isatty(fd) == 1;
}

bool secrets_may_be_written() noexcept { return is_a_terminal(stdout); }

std::string headless_pairing_report(const PairingInfo& info, const std::optional<std::string>& code,
                                    bool allow_secrets) {
    if (!allow_secrets) {
        return "  pair:        (withheld -- this output is being written to a file)\n"
               "  open the control panel to see the pairing link, code and QR.";
    }
    const std::string link = info.url();
    std::string report = "  pair:        " + link;
    if (code) report += "\n  or type:     " + *code;
    std::string square;
    try {
        square = qr_ascii(link, 2);
    } catch (const QrUnavailable& e) {
        // The link and code are already in report, so they still print when the square cannot be
        // drawn.
        return report + "\n  qr:          unavailable (" + e.what() + ")";
    }
    report += "\n";
    std::size_t start = 0;
    // The last line has no '\n'; find then gives npos and substr takes the rest.
    while (start <= square.size()) {
        const auto end = square.find('\n', start);
        report += "\n  " + square.substr(start, end - start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return report;
}

}  // namespace drovix::pairing
