/*
 * Mints and checks the pairing secrets with libsodium. Tokens are random bytes as unpadded
 * base64url, and pair codes are a uniform draw over the nine-digit space written with leading
 * zeros. Every secret comparison goes through constant_time_equal, and libsodium is initialised
 * once through sodium_ready: minting raises if that failed, while comparisons just report no
 * match. PairCode ties a code to its expiry, attempt budget and used flag, and redeem checks alive
 * before comparing.
 */
#include "pairing/credentials.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include <sodium.h>

namespace drovix::pairing {

namespace {

constexpr std::size_t kTokenMinChars = 16;
constexpr std::size_t kTokenMaxChars = 128;

// This is 10^PAIR_CODE_DIGITS: 10^9 = 1000000000, which fits in uint32_t (at most 4294967295),
// while a tenth digit would not.
constexpr std::uint32_t pair_code_space() {
    std::uint32_t space = 1;
    for (std::size_t i = 0; i < PAIR_CODE_DIGITS; ++i) space *= 10;
    return space;
}

bool sodium_ready() noexcept {
    // A failed sodium_init is cached as well, so every later call reports false without retrying.
    static const bool ready = sodium_init() >= 0;  // thread-safe, runs once
    return ready;
}

void require_sodium() {
    if (!sodium_ready()) throw std::runtime_error("libsodium failed to initialise");
}

// Hashing both sides first gives two equal-length digests, so the time taken depends only on
// the input lengths, never on how long a prefix the offer shares with the secret.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    if (!sodium_ready()) return false;  // fail closed
    std::array<unsigned char, crypto_generichash_BYTES> ha{};
    std::array<unsigned char, crypto_generichash_BYTES> hb{};
    // Unkeyed generic hash with the default digest size; sodium_memcmp then compares the two
    // digests in constant time, and both are wiped afterwards.
    crypto_generichash(ha.data(), ha.size(), reinterpret_cast<const unsigned char*>(a.data()),
                       a.size(), nullptr, 0);
    crypto_generichash(hb.data(), hb.size(), reinterpret_cast<const unsigned char*>(b.data()),
                       b.size(), nullptr, 0);
    const bool equal = sodium_memcmp(ha.data(), hb.data(), ha.size()) == 0;
    sodium_memzero(ha.data(), ha.size());
    sodium_memzero(hb.data(), hb.size());
    return equal;
}

constexpr bool is_token_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

}  // namespace

std::string new_token() {
    require_sodium();
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::array<unsigned char, TOKEN_BYTES> raw{};
    // ENCODED_LEN counts the terminating NUL, so 16 bytes give 22 characters plus the NUL, and the
    // string built below stops at that NUL.
    std::array<char, sodium_base64_ENCODED_LEN(TOKEN_BYTES, variant)> text{};
    randombytes_buf(raw.data(), raw.size());
    sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), variant);
    std::string token(text.data());
    // Leave no copy of the secret behind on the stack.
    sodium_memzero(raw.data(), raw.size());
    sodium_memzero(text.data(), text.size());
    return token;
}

bool valid_token(std::string_view text) noexcept {
    if (text.size() < kTokenMinChars || text.size() > kTokenMaxChars) return false;
    for (const char c : text) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

bool tokens_match(const std::optional<std::string>& expected,
                  std::optional<std::string_view> offered) noexcept {
    // With no token configured the gate is open, unlike pair_codes_match, which rejects every
    // offer when no code is expected.
    if (!expected) return true;
    if (!offered) return false;
    return constant_time_equal(*expected, *offered);
}

std::string new_pair_code() {
    require_sodium();
    std::uint32_t value = randombytes_uniform(pair_code_space());
    std::string digits(PAIR_CODE_DIGITS, '0');
    // Digits are filled from the right: 4112900 gives "004112900", and the untouched leading slots
    // keep their '0'.
    for (std::size_t i = PAIR_CODE_DIGITS; i-- > 0; value /= 10) {
        digits[i] = static_cast<char>('0' + value % 10);
    }
    return digits;
}

std::string format_pair_code(std::string_view digits) {
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 3 == 0) out.push_back(' ');
        out.push_back(digits[i]);
    }
    return out;
}

std::optional<std::string> normalise_pair_code(std::string_view typed) {
    std::string digits;
    digits.reserve(PAIR_CODE_DIGITS);
    // Byte-wise on purpose: every byte of a multi-byte UTF-8 character (dashes, non-ASCII
    // digits) is >= 0x80 and so is discarded along with spaces and punctuation.
    for (const char c : typed) {
        if (c < '0' || c > '9') continue;
        // Stops at the tenth digit, so "0041129001" gives nullopt rather than its first nine
        // digits.
        if (digits.size() == PAIR_CODE_DIGITS) return std::nullopt;  // too many digits
        digits.push_back(c);
    }
    if (digits.size() != PAIR_CODE_DIGITS) return std::nullopt;
    return digits;
}

bool pair_codes_match(const std::optional<std::string>& expected, std::string_view offered) {
    if (!expected) return false;
    const std::optional<std::string> normalised = normalise_pair_code(offered);
    if (!normalised) return false;
    return constant_time_equal(*expected, *normalised);
}

PairCode PairCode::mint(double now, double ttl) {
    return PairCode{new_pair_code(), now + ttl};
}

std::string PairCode::display() const { return format_pair_code(digits); }

bool PairCode::alive(double now) const noexcept {
    // The comparison is strict, so at now == expires_at the code is already dead; five wrong
    // redeems bring attempts_left to 0.
    return !used && attempts_left > 0 && now < expires_at;
}

long PairCode::seconds_left(double now) const noexcept {
    const double remaining = expires_at - now;
    if (!(remaining > 0.0)) return 0;  // expired, or NaN
    constexpr long kMax = std::numeric_limits<long>::max();
    // A value at or beyond the range of long would make the conversion undefined, so it is clamped
    // to the maximum; e.g. 12.7 s left gives 12.
    if (remaining >= static_cast<double>(kMax)) return kMax;
    return static_cast<long>(remaining);
}

bool PairCode::redeem(std::string_view offered, double now) {
    if (!alive(now)) return false;
    if (pair_codes_match(digits, offered)) {
        used = true;
        return true;
    }
    // Only wrong offers on a live code reach here; the fifth one leaves 0, and alive then fails.
    --attempts_left;
    return false;
}

}  // namespace drovix::pairing
