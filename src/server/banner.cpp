// The start-up banner: where to point the phone, the simulator and the browser.
#include <fmt/format.h>

#include "pairing/pairing_report.hpp"
#include "server/companion.hpp"
#include "server/local_address.hpp"
#include "server/telemetry.hpp"

namespace drovix::server {

// Builds the start-up banner as lines framed by a rule of 62 '=' characters. The addresses shown
// use host_name_ip(), while the pairing report is given local_ip(). The controller line appears
// only when an HTTP port is known. The telemetry line appears only when a UDP address was
// configured, and it prefers the bound port over the configured one. The pairing report is split
// at every newline into separate lines, so a report ending in '\n' adds one empty line.
std::vector<std::string> Companion::banner_lines() {
    const std::string rule(62, '=');
    const std::string ip = host_name_ip();
    std::vector<std::string> lines{rule};
    if (const auto http = http_port()) lines.push_back(fmt::format("  controller:  http://{}:{}/", ip, *http));
    lines.push_back(fmt::format("  control ws:  ws://{}:{}   (exactly one writer)", ip, ws_port()));
    if (options_.udp_addr) {
        lines.push_back(fmt::format("  telemetry:   udp ('{}', {})  {}-byte frames", options_.udp_addr->first,
                                    udp_port().value_or(options_.udp_addr->second), FRAME_BYTES));
    }
    lines.push_back("  mdns:        unavailable (disabled) -- type the ip manually");

    pairing::PairingInfo info;
    info.host = local_ip();
    info.ws_port = ws_port();
    info.http_port = http_port();
    info.token = pair_token();
    std::optional<std::string> code;
    if (const auto current = pair_code()) code = current->display();
    const bool allow = options_.secrets_may_be_written ? options_.secrets_may_be_written()
                                                       : pairing::secrets_may_be_written();
    const std::string report = pairing::headless_pairing_report(info, code, allow);
    std::size_t start = 0;
    for (;;) {
        const auto end = report.find('\n', start);
        lines.push_back(report.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    lines.push_back(rule);
    return lines;
}

}  // namespace drovix::server
