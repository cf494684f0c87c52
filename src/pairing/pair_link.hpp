#pragma once
// The pair link: everything a phone needs to reach this companion, carried in the
// fragment of an https link so that neither the address nor the token ever reaches a
// web server.
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

#ifndef DROVIX_PAIR_URL_BASE
#define DROVIX_PAIR_URL_BASE "https://pair.skyrill.app/pair"
#endif

namespace drovix::pairing {

inline constexpr std::string_view PAIR_PAYLOAD_VERSION = "1";
// The maker's landing page, associated with the phone app; set at build time.
inline constexpr std::string_view PAIR_URL_BASE = DROVIX_PAIR_URL_BASE;

// Form encoding of one fragment value: unreserved bytes stand, a blank is '+', every other
// byte is %XX with upper-case hex.
std::string form_encode(std::string_view text);

struct PairingInfo {
    std::string host;
    int ws_port = 0;
    std::optional<int> http_port;
    std::optional<std::string> name;
    std::optional<std::string> token;  // never part of any textual dump

    std::string fragment() const;
    std::string url(std::string_view base = PAIR_URL_BASE) const;
    core::json::Value to_json() const;

    bool operator==(const PairingInfo&) const = default;
};

// For logs and test failure messages: every field but the token, which shows only as
// "<set>" or "<none>".
std::ostream& operator<<(std::ostream& out, const PairingInfo& info);

// Whether a pair link may name this host: a private, link-local or loopback IPv4 literal
// (10/8, 172.16/12, 192.168/16, 169.254/16, 127/8, dotted decimal without leading zeros), or
// a single DNS label, optionally followed by ".local". Anything else is refused.
bool is_local_host(std::string_view host);

// The reverse of url(): nullopt for anything that is not a well-formed version 1 pair link
// naming a local host and a usable control port. Never throws.
std::optional<PairingInfo> parse_pair_url(std::string_view url) noexcept;

// The controller page the companion serves, with the pairing fragment attached; nullopt
// when there is no http port (absent or 0).
std::optional<std::string> demo_page_url(const PairingInfo& info);

}  // namespace drovix::pairing
