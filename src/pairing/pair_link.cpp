#include "pairing/pair_link.hpp"

#include <fmt/format.h>

namespace drovix::pairing {

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string PairingInfo::fragment() const {
    // The order is fixed so that a person can read it; the phone app parses the same keys.
    std::string f = fmt::format("v={}&h={}&ws={}", PAIR_PAYLOAD_VERSION, form_encode(host), ws_port);
    if (http_port && *http_port != 0) f += fmt::format("&http={}", *http_port);
    if (name && !name->empty()) f += "&n=" + form_encode(*name);
    if (token && !token->empty()) f += "&t=" + form_encode(*token);
    return f;
}

std::string PairingInfo::url(std::string_view base) const {
    return fmt::format("{}#{}", base, fragment());
}

core::json::Value PairingInfo::to_json() const {
    using core::json::Value;
    Value v = Value::object();
    v["v"] = std::string(PAIR_PAYLOAD_VERSION);
    v["host"] = host;
    v["ws_port"] = ws_port;
    v["http_port"] = http_port ? Value(*http_port) : Value(nullptr);
    v["name"] = name ? Value(*name) : Value(nullptr);
    v["token"] = token ? Value(*token) : Value(nullptr);
    v["url"] = url();
    return v;
}

}  // namespace drovix::pairing
