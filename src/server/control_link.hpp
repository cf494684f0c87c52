#pragma once
// The control link's vocabulary: roles, refusal causes and their texts, the URL query a
// connection presents, and the exact messages the companion sends.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace drovix::server {

inline constexpr std::string_view ROLE_CONTROL = "control";
inline constexpr std::string_view ROLE_WATCH = "watch";
inline constexpr int PROTO_VERSION = 1;
inline constexpr std::uint16_t CLOSE_CONTROL_TAKEOVER = 4001;
inline constexpr std::string_view CLOSE_TAKEOVER_REASON = "control taken over by another client";
inline constexpr std::uint16_t CLOSE_UNPAIRED = 4002;
inline constexpr std::string_view CLOSE_UNPAIRED_REASON = "unpaired from the companion window";
inline constexpr std::string_view NO_TOKEN_REASON =
    "pairing token required -- scan the qr code in the companion window";
inline constexpr std::string_view PAIRING_CLOSED_REASON =
    "pairing window is not open -- press pair a new phone on the companion";
inline constexpr std::string_view WATCH_REASON = "watch-only connection";
inline constexpr std::string_view UNPAIRED_MESSAGE_REASON =
    "disconnected from the companion window -- pair again to fly";

// The four refusals of a control request, in the order the status lists them.
inline constexpr std::array<std::string_view, 4> REFUSAL_CAUSES = {"unpaired", "bad_token",
                                                                   "bad_code", "pairing_closed"};

// The text sent as "detail" and shown in the status, for a refusal cause or "watch".
std::string_view refusal_text(std::string_view cause) noexcept;
// The "reason" sent with a refusal of that cause.
std::string_view refusal_reason(std::string_view cause) noexcept;
bool is_credential_refusal(std::string_view cause) noexcept;

// What a connection request asks for. Empty values count as absent; a repeated key keeps
// its first value. Nothing here can claim the cable: that is the transport's to say.
struct LinkQuery {
    bool watch = false;
    std::optional<std::string> token;
    std::optional<std::string> code;
    bool pair = false;
};
LinkQuery parse_link_query(std::string_view target);

// Standard URL query decoding of one component: %XX escapes and '+' as a blank.
std::string url_decode(std::string_view text);

core::json::Value hello_message(std::string_view id, std::string_view role);
core::json::Value grant_message(const std::optional<std::string>& token);
core::json::Value refusal_message(std::string_view cause);
core::json::Value eviction_message();
core::json::Value unpaired_message();

}  // namespace drovix::server
