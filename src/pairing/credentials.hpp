#pragma once
// The two secrets that let a phone in: a long-lived bearer token for the control link, and a
// short-lived nine-digit code the user reads off the desktop and types on the phone to fetch
// that token. Pure functions over libsodium; no clock reads, no I/O.
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace drovix::pairing {

inline constexpr std::size_t TOKEN_BYTES = 16;
inline constexpr std::size_t PAIR_CODE_DIGITS = 9;
inline constexpr double PAIR_CODE_TTL_S = 600.0;
// Wrong guesses one code survives: 5 in 10^9 keeps online guessing hopeless.
inline constexpr int PAIR_CODE_MAX_ATTEMPTS = 5;

// TOKEN_BYTES secure random bytes as unpadded base64url (22 characters). Throws
// std::runtime_error only if libsodium cannot initialise.
std::string new_token();

// 16..128 characters, each from A-Z a-z 0-9 - _ (so it survives URLs, QR codes and settings
// files untouched).
bool valid_token(std::string_view text) noexcept;

// Whether a peer may pass the token gate. No expected token means the gate is off and
// everyone passes, whatever they offered. Otherwise the offer must be text equal to the
// expected token; the comparison takes the same time wherever the first difference lies.
// An absent offer counts as "not text".
bool tokens_match(const std::optional<std::string>& expected,
                  std::optional<std::string_view> offered) noexcept;
// As above, for a JSON value of any type. The JSON overloads here are templates that accept
// only core::json::Value: as plain overloads, a string argument would convert equally well
// to either parameter and every text call would be ambiguous.
template <std::same_as<core::json::Value> V>
bool tokens_match(const std::optional<std::string>& expected, const V& offered) noexcept {
    if (!offered.is_string()) return !expected;
    return tokens_match(expected, std::optional<std::string_view>(
                                      offered.template get_ref<const std::string&>()));
}

// Uniform over 000000000..999999999, always PAIR_CODE_DIGITS digits. Throws
// std::runtime_error only if libsodium cannot initialise.
std::string new_pair_code();

// Groups of three from the left joined by single spaces: "004112900" -> "004 112 900".
std::string format_pair_code(std::string_view digits);

// Keeps only the ASCII digits of what the user typed, so "004 112 900", "004-112-900" and
// "004–112–900" all read as "004112900". Nullopt unless exactly PAIR_CODE_DIGITS remain: a
// mistyped code is never truncated or padded into a different one.
std::optional<std::string> normalise_pair_code(std::string_view typed);
// As above; anything but a JSON string gives nullopt.
template <std::same_as<core::json::Value> V>
std::optional<std::string> normalise_pair_code(const V& typed) {
    if (!typed.is_string()) return std::nullopt;
    return normalise_pair_code(std::string_view(typed.template get_ref<const std::string&>()));
}

// False without an expected code or when the offer does not normalise; otherwise a
// constant-time comparison of the normalised offer with the expected digits.
bool pair_codes_match(const std::optional<std::string>& expected, std::string_view offered);

// One minted code and what is left of it.
struct PairCode {
    std::string digits;
    double expires_at;
    int attempts_left = PAIR_CODE_MAX_ATTEMPTS;
    bool used = false;

    static PairCode mint(double now, double ttl = PAIR_CODE_TTL_S);

    std::string display() const;
    bool alive(double now) const noexcept;
    // Whole seconds until expiry, truncated toward zero; never negative.
    long seconds_left(double now) const noexcept;
    // A live code and a matching offer: the code is used up and true. A live code and a
    // wrong offer: one attempt spent and false. A dead code: false and nothing changes, so
    // probing an expired code cannot burn attempts or reveal anything.
    bool redeem(std::string_view offered, double now);
};

}  // namespace drovix::pairing
