/*
 * Exercises the pairing credentials: random tokens with their validity and comparison rules,
 * nine-digit pair codes with their formatting and normalisation, and the PairCode record that
 * tracks expiry, remaining attempts and single use. Tokens are checked against libsodium's own
 * URL-safe base64 decoder, and randomness is checked statistically over a few hundred draws.
 * tokens_match and pair_codes_match take the expected value as an optional but treat its absence
 * in opposite ways: no expected token lets anything through, while no expected code matches
 * nothing. PairCode tests pass explicit times so expiry edges can be checked exactly.
 */
#include "pairing/credentials.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <sodium.h>

namespace drovix::pairing {
namespace {

using core::json::Value;

// True for the empty string too, since no character falls outside the set.
bool all_digits(const std::string& s) {
    return s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(NewToken, IsSixteenRandomBytesAsUnpaddedBase64Url) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string token = new_token();
        // 16 bytes are 128 bits, and unpadded base64 needs ceil(128 / 6) = 22 characters for them.
        ASSERT_EQ(token.size(), 22u);
        ASSERT_TRUE(valid_token(token));
        // One spare byte, so a decode longer than TOKEN_BYTES would still succeed and be caught by
        // the length check below rather than by the decoder.
        unsigned char raw[TOKEN_BYTES + 1];
        std::size_t len = 0;
        ASSERT_EQ(sodium_base642bin(raw, sizeof raw, token.data(), token.size(), nullptr, &len,
                                    nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  0);
        ASSERT_EQ(len, TOKEN_BYTES);
        seen.insert(token);
    }
    // All 200 must differ; a repeat among 128-bit random values would mean the draws are not
    // independent.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(ValidToken, LengthAndAlphabet) {
    // Valid tokens are 16 to 128 characters from A-Z, a-z, 0-9, '-' and '_'; padding, standard
    // base64 symbols, spaces, non-ASCII bytes and an embedded NUL all fail.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {std::string(15, 'a'), false},
        {std::string(16, 'a'), true},
        {std::string(128, 'Z'), true},
        {std::string(129, 'Z'), false},
        {"", false},
        {"AZaz09-_AZaz09-_", true},
        {"AZaz09-_AZaz09-+", false},  // standard base64, not url-safe
        {"AZaz09-_AZaz09-/", false},
        {"AZaz09-_AZaz09-_==", false},
        {"AZaz09-_ AZaz09-_", false},
        {"AZaz09-_AZaz09-\xc3\xa9", false},
        {std::string("AZaz09-_\0Zaz09-_", 16), false},
    };
    // The NUL case is built with an explicit length of 16 so the NUL stays inside the string.
    for (const auto& c : cases) {
        EXPECT_EQ(valid_token(c.text), c.valid) << '"' << c.text << "\" (" << c.text.size() << ")";
    }
}

TEST(TokensMatch, GateOffPassesEveryOffer) {
    // An absent expected token turns the check off: every offer passes, whatever its JSON type,
    // and so does no offer at all.
    const std::optional<std::string> off;
    for (const Value& offer : {Value("anything"), Value(nullptr), Value(7), Value::array(),
                               Value::object(), Value(Value::value_t::discarded)}) {
        EXPECT_TRUE(tokens_match(off, offer)) << offer.type_name();
    }
    EXPECT_TRUE(tokens_match(off, std::nullopt));
    EXPECT_TRUE(tokens_match(off, std::string_view("x")));
}

TEST(TokensMatch, GateOnNeedsExactText) {
    // Comparison is exact on bytes through both the JSON and string_view overloads, so no prefix,
    // extension or case-changed offer passes.
    const std::optional<std::string> expected = "AbCdEfGhIjKlMnOpQrStUv";
    const struct {
        const char* offer;
        bool ok;
    } texts[] = {
        {"AbCdEfGhIjKlMnOpQrStUv", true},
        {"XbCdEfGhIjKlMnOpQrStUv", false},   // differs first
        {"AbCdEfGhIjKlMnOpQrStUX", false},   // differs last
        {"AbCdEfGhIjKlMnOpQrStU", false},    // prefix
        {"AbCdEfGhIjKlMnOpQrStUvw", false},  // extension
        {"abcdefghijklmnopqrstuv", false},   // case matters
        {"", false},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(tokens_match(expected, Value(t.offer)), t.ok) << t.offer;
        EXPECT_EQ(tokens_match(expected, std::string_view(t.offer)), t.ok) << t.offer;
    }
    EXPECT_FALSE(tokens_match(expected, std::nullopt));
    // JSON values that are not strings fail even when they contain the token, so offers are
    // neither searched nor converted.
    for (const Value& offer : {Value(nullptr), Value(0), Value::array({*expected}),
                               Value::object({{"token", *expected}}),
                               Value(Value::value_t::discarded)}) {
        EXPECT_FALSE(tokens_match(expected, offer)) << offer.type_name();
    }
}

TEST(TokensMatch, EmbeddedNulIsCompared) {
    const std::optional<std::string> expected = std::string("AbCdEfGh\0jKlMnOpQ", 17);
    // expected is 17 bytes with a NUL at index 8; the literal below gives an 8-byte view, which a
    // C-string comparison would wrongly accept.
    EXPECT_TRUE(tokens_match(expected, std::string_view(*expected)));
    EXPECT_FALSE(tokens_match(expected, std::string_view("AbCdEfGh")));
}

TEST(NewPairCode, NineUniformDigitsWithLeadingZeros) {
    std::set<std::string> seen;
    std::set<char> first_digits;
    for (int i = 0; i < 400; ++i) {
        const std::string code = new_pair_code();
        // Every code has the full length, so codes with leading zeros keep them.
        ASSERT_EQ(code.size(), PAIR_CODE_DIGITS);
        ASSERT_TRUE(all_digits(code)) << code;
        seen.insert(code);
        first_digits.insert(code.front());
    }
    // Every leading digit turns up (including the zero-padded ones), so the whole range is
    // drawn from; missing one by chance is about 10 * 0.9^400.
    EXPECT_EQ(first_digits.size(), 10u);
    // A few repeats are tolerated among 400 draws, though with 10^9 possible codes even one is
    // unlikely.
    EXPECT_GE(seen.size(), 395u);
}

TEST(FormatPairCode, GroupsOfThreeFromTheLeft) {
    // Groups run from the left, so only the last group can be short and there is no trailing
    // space: 12345 gives 123 45.
    EXPECT_EQ(format_pair_code("004112900"), "004 112 900");
    EXPECT_EQ(format_pair_code("000000000"), "000 000 000");
    EXPECT_EQ(format_pair_code("12345"), "123 45");
    EXPECT_EQ(format_pair_code("123"), "123");
    EXPECT_EQ(format_pair_code(""), "");
}

TEST(NormalisePairCode, KeepsOnlyAsciiDigitsAndNeedsExactlyNine) {
    // Every byte other than ASCII 0-9 is dropped, then exactly nine digits must remain, with
    // nothing padded or cut. Arabic-Indic and fullwidth digits are multibyte UTF-8 and vanish, so
    // the U+0661 case keeps nine ASCII digits and the fullwidth one keeps none.
    const struct {
        std::string typed;
        std::optional<std::string> digits;
    } cases[] = {
        {"004112900", "004112900"},
        {"004 112 900", "004112900"},
        {"004-112-900", "004112900"},
        {"004\u2013112\u2013900", "004112900"},  // en dashes
        {"  004 112 900\n", "004112900"},
        {"a004b112c900d", "004112900"},
        {"004\u0661112900", "004112900"},  // Arabic-Indic one is not a digit here
        {"000000000", "000000000"},
        {"04112900", std::nullopt},    // 8 digits: never padded
        {"0041129001", std::nullopt},  // 10 digits: never truncated
        {"004 112 900 1", std::nullopt},
        {"\uff10\uff10\uff14\uff11\uff11\uff12\uff19\uff10\uff10", std::nullopt},  // fullwidth
        {"", std::nullopt},
        {"--- --- ---", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalise_pair_code(c.typed), c.digits) << c.typed;
        // The JSON string overload must give the same result as the plain string one.
        EXPECT_EQ(normalise_pair_code(Value(c.typed)), c.digits) << c.typed;
    }
}

TEST(NormalisePairCode, NonTextJsonIsRejected) {
    // JSON numbers are refused even with nine digits, so a code sent as a number, with its leading
    // zeros lost, never matches.
    for (const Value& v : {Value(4112900), Value(123456789), Value(nullptr),
                           Value::array({"004112900"}),
                           Value(Value::value_t::discarded)}) {
        EXPECT_EQ(normalise_pair_code(v), std::nullopt) << v.type_name();
    }
}

TEST(PairCodesMatch, ComparesNormalisedOffer) {
    const std::optional<std::string> expected = "004112900";
    EXPECT_TRUE(pair_codes_match(expected, "004112900"));
    EXPECT_TRUE(pair_codes_match(expected, "004 112 900"));
    EXPECT_TRUE(pair_codes_match(expected, "004\u2013112\u2013900"));
    EXPECT_FALSE(pair_codes_match(expected, "004112901"));
    EXPECT_FALSE(pair_codes_match(expected, "04112900"));
    EXPECT_FALSE(pair_codes_match(expected, "0041129000"));
    EXPECT_FALSE(pair_codes_match(expected, ""));
    // Unlike tokens_match, an absent expected code matches nothing, not even an empty offer.
    EXPECT_FALSE(pair_codes_match(std::nullopt, "004112900"));
    EXPECT_FALSE(pair_codes_match(std::nullopt, ""));
}

TEST(PairCodeMint, FreshCode) {
    const PairCode code = PairCode::mint(100.0);
    EXPECT_EQ(code.digits.size(), PAIR_CODE_DIGITS);
    EXPECT_TRUE(all_digits(code.digits)) << code.digits;
    // The default lifetime is 600 seconds, so a code minted at 100 expires at 700; the second
    // argument overrides it, giving 130 for 30.
    EXPECT_EQ(code.expires_at, 700.0);
    EXPECT_EQ(code.attempts_left, PAIR_CODE_MAX_ATTEMPTS);
    EXPECT_FALSE(code.used);
    EXPECT_EQ(code.display(), format_pair_code(code.digits));
    EXPECT_EQ(PairCode::mint(100.0, 30.0).expires_at, 130.0);
}

TEST(PairCodeMint, SecondsLeftTruncatesAndStopsAtZero) {
    const PairCode code = PairCode::mint(0.0);
    // Whole seconds, rounded down and clamped at zero: at 0.4, 599.6 remain and show as 599; at
    // 599.5 only 0.5 remains and shows as 0.
    EXPECT_EQ(code.seconds_left(0.0), 600);
    EXPECT_EQ(code.seconds_left(0.4), 599);
    EXPECT_EQ(code.seconds_left(599.5), 0);
    EXPECT_EQ(code.seconds_left(600.0), 0);
    EXPECT_EQ(code.seconds_left(10'000.0), 0);
}

// A code with known digits, minted at 0.
struct PairCodeFixture : ::testing::Test {
    // The second field is the expiry time, so this code lives until PAIR_CODE_TTL_S.
    PairCode code{"004112900", PAIR_CODE_TTL_S};
};

TEST_F(PairCodeFixture, RightCodeRedeemsOnceWithoutSpendingAnAttempt) {
    // The offer is normalised first, so the spaced form redeems; a correct offer costs no attempt
    // but marks the code used, after which even the right digits are refused.
    EXPECT_TRUE(code.redeem("004 112 900", 10.0));
    EXPECT_TRUE(code.used);
    EXPECT_EQ(code.attempts_left, PAIR_CODE_MAX_ATTEMPTS);
    EXPECT_FALSE(code.alive(10.0));
    EXPECT_FALSE(code.redeem("004112900", 11.0));
    EXPECT_EQ(code.attempts_left, PAIR_CODE_MAX_ATTEMPTS);
}

TEST_F(PairCodeFixture, ExpiredCodeRefusesWithoutSpendingAttempts) {
    // Expiry is exclusive: alive just before 600, dead at 600.
    EXPECT_TRUE(code.alive(599.9));
    for (const double at : {600.0, 900.0}) {
        EXPECT_FALSE(code.alive(at));
        EXPECT_FALSE(code.redeem("004112900", at));
        EXPECT_FALSE(code.redeem("999999999", at));
    }
    // After expiry, neither right nor wrong offers touch the attempt count.
    EXPECT_EQ(code.attempts_left, PAIR_CODE_MAX_ATTEMPTS);
    EXPECT_FALSE(code.used);
}

TEST_F(PairCodeFixture, FiveWrongOffersBurnTheCode) {
    // Unreadable offers count as guesses too.
    const char* wrong[] = {"004112901", "", "12345678", "not a code", "900211400"};
    // Each wrong offer costs one attempt; once none are left the code is dead and even the right
    // digits fail, while used stays false. wrong has five entries, so the loop needs
    // PAIR_CODE_MAX_ATTEMPTS to be at most five.
    for (int i = 0; i < PAIR_CODE_MAX_ATTEMPTS; ++i) {
        EXPECT_FALSE(code.redeem(wrong[i], 1.0));
        EXPECT_EQ(code.attempts_left, PAIR_CODE_MAX_ATTEMPTS - 1 - i);
    }
    EXPECT_FALSE(code.alive(1.0));
    EXPECT_FALSE(code.redeem("004112900", 1.0));
    EXPECT_EQ(code.attempts_left, 0);
    EXPECT_FALSE(code.used);
}

TEST_F(PairCodeFixture, RightCodeAfterFourWrongStillWorks) {
    for (int i = 0; i < PAIR_CODE_MAX_ATTEMPTS - 1; ++i) EXPECT_FALSE(code.redeem("004112901", 1.0));
    EXPECT_TRUE(code.redeem("004-112-900", 1.0));
    // A correct offer does not spend the last remaining attempt.
    EXPECT_EQ(code.attempts_left, 1);
    EXPECT_TRUE(code.used);
}

}  // namespace
}  // namespace drovix::pairing
