#pragma once
// The pair link: everything a phone needs to reach this companion, carried in the
// fragment of an https link so that neither the address nor the token ever reaches a
// web server.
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
};

}  // namespace drovix::pairing
