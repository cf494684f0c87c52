/*
 * Tests for the JSON reader and its two writers. parse() returns an empty optional on malformed
 * text and otherwise a Value whose numbers keep an integer, unsigned or float type. An integer
 * literal too large for a double becomes a discarded value rather than an error. dump() writes one
 * line in member order with ", " and ": " separators, while dump_settings() writes sorted keys,
 * two-space indentation and a trailing newline. Both writers accept NaN and the infinities as bare
 * tokens, and round-trip tests tie reader and writers together.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace drovix::core::json {
namespace {

using namespace std::string_literals;
using Type = Value::value_t;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Fails the test on unparsable text but still returns a default Value, so the caller's later
// checks run.
Value must_parse(const std::string& text) {
    auto value = parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : Value();
}

// ---- reading ----

TEST(Parse, ControlPacket) {
    // A number with a fraction becomes number_float even when it is zero, and bare integers in the
    // array become number_integer. The exact double comparisons require the parser to round to the
    // same double as the compiler.
    const Value v = must_parse(R"({"t": 0.42, "y": 0.0, "p": -0.1, "r": 0.05, "a": [1, 0, 0, 0, 0]})");
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(v["t"].type(), Type::number_float);
    EXPECT_EQ(v["t"].get<double>(), 0.42);
    EXPECT_EQ(v["y"].type(), Type::number_float);
    EXPECT_EQ(v["p"].get<double>(), -0.1);
    EXPECT_EQ(v["r"].get<double>(), 0.05);
    EXPECT_EQ(v["a"], Value::array({1, 0, 0, 0, 0}));
    EXPECT_EQ(v["a"][0].type(), Type::number_integer);
}

struct NumberCase {
    std::string text;
    Type type;
    double as_double;  // compared for every type; exact for the integers used here
};

TEST(Parse, NumberTypesAndBoundaries) {
    // The type depends on the text's form and range. No fraction or exponent and within int64
    // gives number_integer; above int64 but within uint64 gives number_unsigned; anything else,
    // including one past either 64-bit end, gives number_float. "-0" stays an integer 0, while
    // "-0.0" keeps its sign bit, as checked below.
    const NumberCase cases[] = {
        {"0", Type::number_integer, 0},
        {"-0", Type::number_integer, 0},
        {"-42", Type::number_integer, -42},
        {"999999999999999999", Type::number_integer, 999999999999999999.0},
        {"-1000000000000000000", Type::number_integer, -1e18},
        {"1e2", Type::number_float, 100},
        {"1E+2", Type::number_float, 100},
        {"25e-2", Type::number_float, 0.25},
        {"-0.5", Type::number_float, -0.5},
        {"0.1", Type::number_float, 0.1},
        {"5e-324", Type::number_float, 5e-324},
        {"1.7976931348623157e308", Type::number_float, 1.7976931348623157e308},
        {"9223372036854775808", Type::number_unsigned, 9223372036854775808.0},
        {"18446744073709551616", Type::number_float, 18446744073709551616.0},
        {"-9223372036854775809", Type::number_float, -9223372036854775809.0},
        {"123456789012345678901234567890", Type::number_float, 1.2345678901234568e29},
    };
    for (const auto& c : cases) {
        const Value v = must_parse(c.text);
        EXPECT_EQ(v.type(), c.type) << c.text;
        EXPECT_EQ(v.get<double>(), c.as_double) << c.text;
    }
    EXPECT_EQ(must_parse("9223372036854775807").get<std::int64_t>(),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(must_parse("-9223372036854775808").get<std::int64_t>(),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(must_parse("18446744073709551615").get<std::uint64_t>(),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(std::signbit(must_parse("-0.0").get<double>()));
}

TEST(Parse, IntegersBeyondDoubleRangeAreUnrepresentable) {
    const std::string huge(400, '9');
    // A 400-digit literal parses successfully but holds a discarded value, which dump writes as
    // null.
    EXPECT_TRUE(must_parse(huge).is_discarded());
    EXPECT_TRUE(must_parse("-" + huge).is_discarded());
    // 10^309 is just past the largest double, 10^308 is not.
    EXPECT_TRUE(must_parse("1" + std::string(309, '0')).is_discarded());
    const Value near_max = must_parse("1" + std::string(308, '0'));
    EXPECT_EQ(near_max.type(), Type::number_float);
    // A 1 followed by 308 zeros is still finite and must equal the double 1e308 exactly.
    EXPECT_EQ(near_max.get<double>(), 1e308);
    // The same magnitude written with an exponent is an ordinary overflow to infinity.
    EXPECT_EQ(must_parse("1e309").get<double>(), kInf);

    // A discarded element does not spoil its container: neighbouring values keep their types and
    // the whole document still parses.
    const Value inside = must_parse("{\"n\": [" + huge + ", 1]}");
    EXPECT_TRUE(inside["n"][0].is_discarded());
    EXPECT_EQ(inside["n"][1], 1);
    EXPECT_EQ(dump(inside), R"({"n": [null, 1]})");
}

TEST(Parse, FloatRangeErrorsFollowStrtod) {
    struct Case {
        std::string text;
        double expected;
    };
    // Exponent forms overflow to infinity and underflow to zero with the sign kept. Mantissa and
    // exponent are combined before the range is judged: "0.1e309" is 1e308 and stays finite, while
    // "0.01e311" is 1e309 and overflows. Exponents too long for any integer type still settle to
    // infinity or zero, and a zero mantissa stays zero whatever its exponent.
    const Case cases[] = {
        {"1e400", kInf},
        {"-1e400", -kInf},
        {"10e308", kInf},
        {"0.01e311", kInf},
        {"1e99999999999999999999999", kInf},
        {"0.1e309", 1e308},
        {"0.001e310", 1e307},
        {"1e-400", 0.0},
        {"123.456e-400", 0.0},
        {"3e-324", 5e-324},  // rounds up to the smallest subnormal
        {"1e-99999999999999999999999", 0.0},
        {"0e99999999999999999999999", 0.0},
    };
    for (const auto& c : cases) {
        const Value v = must_parse(c.text);
        EXPECT_EQ(v.type(), Type::number_float) << c.text;
        EXPECT_EQ(v.get<double>(), c.expected) << c.text;
    }
    EXPECT_TRUE(std::signbit(must_parse("-1e-400").get<double>()));
}

TEST(Parse, NonFiniteTokens) {
    // NaN, Infinity and -Infinity are read as bare tokens and written back with the same spelling
    // by both writers.
    const Value v = must_parse("[NaN, Infinity, -Infinity]");
    ASSERT_EQ(v.size(), 3u);
    EXPECT_TRUE(std::isnan(v[0].get<double>()));
    EXPECT_EQ(v[1].get<double>(), kInf);
    EXPECT_EQ(v[2].get<double>(), -kInf);
    EXPECT_TRUE(std::isnan(must_parse(" NaN ").get<double>()));
    EXPECT_EQ(dump(v), "[NaN, Infinity, -Infinity]");
    EXPECT_EQ(dump_settings(v), "[\n  NaN,\n  Infinity,\n  -Infinity\n]\n");
}

TEST(Parse, StringEscapesAndUtf8) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("a\u0041\u00e9\u00E9\u20ac")", "aA\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
        {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
        {R"("x\u0000y")", "x\0y"s},
        {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F\"",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F"},
    };
    for (const auto& c : cases) {
        const Value v = must_parse(c.text);
        ASSERT_TRUE(v.is_string()) << c.text;
        EXPECT_EQ(v.get<std::string>(), c.expected) << c.text;
    }
    // Keys go through the same decoding.
    EXPECT_EQ(must_parse(R"({"\u00e9\n": 1})").begin().key(), "\xC3\xA9\n");
}

TEST(Parse, DuplicateKeysLastValueWinsAtFirstPosition) {
    // A repeated key replaces the earlier value but keeps the first key's position. The replaced
    // value is dropped whole, so the nested "x" object vanishes entirely.
    EXPECT_EQ(dump(must_parse(R"({"a": 1, "b": 2, "a": 3, "a": [4]})")), R"({"a": [4], "b": 2})");
    EXPECT_EQ(dump(must_parse(R"({"o": {"x": 1, "x": 2}, "o": {"y": 3}})")), R"({"o": {"y": 3}})");

    // Enough members that duplicates are found by sorting rather than pairwise.
    std::string text = "{";
    std::string expected = "{";
    // Builds k0..k39 with values 0..39, then appends k5 twice and k39 once more. The expected
    // output keeps 40 members in their first order, with k5 "late" and k39 -1.
    for (int i = 0; i < 40; ++i) {
        const std::string member = "\"k" + std::to_string(i) + "\": ";
        text += member + std::to_string(i) + ", ";
        expected += member + (i == 5 ? "\"late\"" : i == 39 ? "-1" : std::to_string(i));
        expected += i == 39 ? "}" : ", ";
    }
    text += R"("k5": "early", "k39": -1, "k5": "late"})";
    const Value v = must_parse(text);
    EXPECT_EQ(v.size(), 40u);
    EXPECT_EQ(dump(v), expected);
}

TEST(Parse, WhitespaceAroundAndBetweenTokens) {
    // Space, tab, CR and LF are allowed before, after and between every token, and dump normalises
    // the layout.
    const Value v = must_parse(" \t\r\n{ \"a\" :\n[ 1 ,\t2 ] , \"b\"\r: { } }\n ");
    EXPECT_EQ(dump(v), R"({"a": [1, 2], "b": {}})");
}

TEST(Parse, RejectsMalformedInput) {
    // Every text here must give an empty optional. The cases cover broken structure and trailing
    // bytes after a complete value, including a trailing zero byte. They also cover number forms
    // outside the JSON grammar and misspelled or differently cased literals. Other whitespace
    // bytes and a leading byte order mark are rejected, as are bad escapes, surrogate escapes
    // without a proper partner and raw control bytes in strings. The last group is byte sequences
    // that are not well-formed UTF-8, whether in values, in keys or outside strings.
    const std::string cases[] = {
        // empty, truncated and unbalanced documents
        "", "   ", "[", "]", "{", "}", "[1,", "[1,]", "[,1]", "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}",
        "{\"a\":}", "{1: 2}", "{a: 1}", "[1 2]", "{\"a\": 1 \"b\": 2}", "[}", "{]", "\"abc", "\"\\",
        "\"\\\"",
        // trailing garbage
        "1 2", "[] x", "{}}", "[1]]", "nullx", "truefalse", "NaNa", "\"a\"\"b\"", "[1]\0"s,
        // numbers
        "01", "-01", "00", "-", "-a", "- 1", "+1", "1.", ".5", "1.e5", "1e", "1e+", "1e-", "0x10",
        "1_000", "--1",
        // literals are case-sensitive and complete
        "tru", "nul", "True", "NULL", "nan", "-NaN", "+Infinity", "Inf", "-Inf", "infinity",
        // whitespace is only space, tab, CR and LF; no byte order mark
        "\f1", "\v1", "1\xC2\xA0", "\xEF\xBB\xBF{}",
        // escapes
        "\"\\x\"", "\"\\u12\"", "\"\\u12G4\"", "\"\\U0041\"", "\"\\'\"",
        // lone or mismatched surrogate escapes
        R"("\ud800")", R"("\udc00")", R"("\udfff")", R"("\ud800\u0041")", R"("\ud800x")",
        R"("\ud800\ud800")", R"("\udc00\ud800")", R"("\ud800\")", R"("\ud800\n")",
        // raw control characters in strings
        "\"a\tb\"", "\"a\nb\"", "\"\x01\"", "\"\x1f\"", "\"a\0b\""s,
        // invalid UTF-8: overlong, encoded surrogates, beyond U+10FFFF, truncated, stray bytes
        "\"\xC0\xAF\"", "\"\xC1\xBF\"", "\"\xE0\x80\xAF\"", "\"\xE0\x9F\xBF\"", "\"\xF0\x80\x80\xAF\"",
        "\"\xF0\x8F\xBF\xBF\"", "\"\xED\xA0\x80\"", "\"\xED\xBF\xBF\"", "\"\xF4\x90\x80\x80\"",
        "\"\xF5\x80\x80\x80\"", "\"\xFF\"", "\"\xFE\"", "\"\x80\"", "\"\xBF\"", "\"\xC3\"",
        "\"\xE2\x82\"", "\"\xF0\x9F\x98\"", "\"\xC3\x41\"", "\xC3\xA9", "[1]\xFF",
        "{\"\xC3\": 1}",
    };
    for (const auto& text : cases) {
        EXPECT_EQ(parse(text), std::nullopt) << testing::PrintToString(text);
    }
}

TEST(Parse, EveryTruncationOfADocumentIsRejected) {
    // The document mixes escapes, raw multi-byte text, every literal and number type, and nested
    // empty containers, so a cut anywhere lands inside some token or container.
    const std::string doc =
        R"({"s": "a\"\u00e9\ud83d\ude00)"
        "\xE2\x82\xAC"
        R"(", "n": [-1.5e-3, 0, 18446744073709551615, true, false, null, NaN, -Infinity],)"
        R"( "o": {"k": {}, "l": []}})";
    ASSERT_TRUE(parse(doc).has_value());
    // Every proper prefix must fail, from the empty one up to one byte short.
    for (std::size_t n = 0; n < doc.size(); ++n) {
        // A copy sized exactly to the prefix, so that reading past it is a sanitizer error.
        const std::vector<char> prefix(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(parse(std::string_view(prefix.data(), prefix.size())), std::nullopt) << n;
    }
}

TEST(Parse, NestingIsCappedAt512) {
    auto arrays = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // 512 levels of arrays parse and 513 do not, and the same limit holds for objects.
    EXPECT_TRUE(parse(arrays(512)).has_value());
    EXPECT_EQ(parse(arrays(513)), std::nullopt);

    std::string objects;
    for (int i = 0; i < 513; ++i) objects += "{\"a\": ";
    objects += "0" + std::string(513, '}');
    EXPECT_EQ(parse(objects), std::nullopt);

    // Far deeper input must also fail: closed, unclosed, or mixing arrays with open object keys.
    EXPECT_EQ(parse(arrays(100000)), std::nullopt);
    EXPECT_EQ(parse(std::string(100000, '[')), std::nullopt);
    std::string mixed;
    for (int i = 0; i < 50000; ++i) mixed += "[{\"k\":";
    EXPECT_EQ(parse(mixed), std::nullopt);
}

// ---- writing ----

TEST(Dump, ScalarForms) {
    struct Case {
        Value value;
        std::string expected;
    };
    // Floats always show a fraction or an exponent so they read back as floats, as in "100.0". The
    // exponent form starts at 1e16 and uses a sign and at least two digits. Digits stop once the
    // same double reads back: 0.42 stays short while 0.1 + 0.2 needs 17. Integers print exactly
    // across both 64-bit ranges, and a discarded value writes as null.
    const Case cases[] = {
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1e-5, "1e-05"},
        {0.42, "0.42"},
        {-1.5, "-1.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {kInf, "Infinity"},
        {-kInf, "-Infinity"},
        {100, "100"},
        {-7, "-7"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {true, "true"},
        {false, "false"},
        {nullptr, "null"},
        {Value(Type::discarded), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump(c.value), c.expected) << c.expected;
        EXPECT_EQ(dump_settings(c.value), c.expected + "\n") << c.expected;
    }
}

TEST(Dump, StringEscaping) {
    struct Case {
        std::string raw;
        std::string expected;  // without the surrounding quotes
    };
    const Case cases[] = {
        {"plain / text ~", "plain / text ~"},
        {"\"\\", R"(\"\\)"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {"\x01\x1f\x7f"s + '\0', R"(\u0001\u001f\u007f\u0000)"},
        {"\xC3\xA9", R"(\u00e9)"},
        {"\xE2\x82\xAC\xEF\xBF\xBF", R"(\u20ac\uffff)"},
        {"\xF0\x9F\x98\x80", R"(\ud83d\ude00)"},
        {"\xF4\x8F\xBF\xBF", R"(\udbff\udfff)"},
        // Bytes that are not UTF-8 cannot come from parse(), but must still write as JSON.
        {"a\xFF" "b", R"(a\ufffdb)"},
        {"\xE2\x82", R"(\ufffd\ufffd)"},
        {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump(Value(c.raw)), "\"" + c.expected + "\"") << c.expected;
    }
    Value keyed = Value::object();
    // Keys are escaped the same way as string values.
    keyed["\xC3\xA9\n"] = "\"";
    EXPECT_EQ(dump(keyed), R"({"\u00e9\n": "\""})");
}

TEST(Dump, CompactLayoutKeepsMemberOrder) {
    // Members come out in insertion order, not sorted, and empty containers write as {} and [].
    Value v = Value::object();
    v["z"] = 1;
    v["a"] = Value::array({1.5, "x", nullptr, Value::object(), Value::array()});
    v["m"] = {{"y", false}, {"b", Value::array({Value::array({2})})}};
    EXPECT_EQ(dump(v), R"({"z": 1, "a": [1.5, "x", null, {}, []], "m": {"y": false, "b": [[2]]}})");
    EXPECT_EQ(dump(Value::object()), "{}");
    EXPECT_EQ(dump(Value::array()), "[]");
}

TEST(Dump, RoundTrips) {
    const std::string canonical[] = {
        R"({"t": 0.42, "y": 0.0, "p": -0.1, "r": 0.05, "a": [1, 0, 0, 0, 0]})",
        R"([1.5, -2, 18446744073709551615, -9223372036854775808, 1e+300, 5e-324, -0.0, 100.0])",
        R"({"s": "\u00e9\ud83d\ude00\n\"", "n": null, "b": [true, false], "e": {}, "z": []})",
        R"([NaN, Infinity, -Infinity, 1e-05, 1e+16])",
    };
    for (const auto& text : canonical) {
        // These texts are already in dump's own form, so parse followed by dump must reproduce
        // them byte for byte. That includes -0.0, 100.0 and the 64-bit integer ends.
        EXPECT_EQ(dump(must_parse(text)), text);
    }

    // Doubles survive dump -> parse bit for bit.
    const double doubles[] = {0.1 + 0.2, 1.0 / 3.0, 1e-320, 2.2250738585072014e-308,
                              1.7976931348623157e308, -123456.789, 4503599627370497.0, 1e22};
    for (const double d : doubles) {
        // Each double must come back as number_float with the identical value, not merely a close
        // one.
        const Value back = must_parse(dump(Value(d)));
        EXPECT_EQ(back.type(), Type::number_float) << d;
        EXPECT_EQ(back.get<double>(), d) << dump(Value(d));
    }

    const Value v = must_parse(R"({"k": "\u0001 \u00ff", "v": [{"x": -0.0}, 7, "\ud800\udc00"]})");
    // A round trip must give an equal Value even with escaped control bytes, a negative zero
    // inside an object and a surrogate-pair escape. For dump_settings, writing, parsing and
    // writing again must be stable.
    EXPECT_EQ(must_parse(dump(v)), v);
    EXPECT_EQ(dump_settings(must_parse(dump_settings(v))), dump_settings(v));
}

TEST(DumpSettings, SortedIndentedLayout) {
    // Keys come out sorted at every depth, with each element on its own line indented two spaces
    // per level.
    EXPECT_EQ(dump_settings(must_parse(R"({"b": 1, "a": [1, 2]})")),
              "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}\n");

    const Value nested = must_parse(
        R"({"z": {"y": [{"d": 1.0, "c": "\u00e9"}, [], {}], "x": {}}, "a": [[true]], "m": null})");
    EXPECT_EQ(dump_settings(nested),
              "{\n"
              "  \"a\": [\n"
              "    [\n"
              "      true\n"
              "    ]\n"
              "  ],\n"
              "  \"m\": null,\n"
              "  \"z\": {\n"
              "    \"x\": {},\n"
              "    \"y\": [\n"
              "      {\n"
              "        \"c\": \"\\u00e9\",\n"
              "        \"d\": 1.0\n"
              "      },\n"
              "      [],\n"
              "      {}\n"
              "    ]\n"
              "  }\n"
              "}\n");
    // Sorting happens in the output only.
    EXPECT_EQ(nested.begin().key(), "z");

    EXPECT_EQ(dump_settings(Value::object()), "{}\n");
    EXPECT_EQ(dump_settings(Value::array()), "[]\n");
}

TEST(DumpSettings, KeysSortByByteValue) {
    // Sorting compares raw bytes, so "10" comes before "9" because '1' is below '9'. Uppercase
    // sorts before '_' before lowercase, and the non-ASCII key comes last.
    const Value v = must_parse(R"({"b": 0, "\u00e9": 0, "B": 0, "_": 0, "a": 0, "9": 0, "10": 0, "ab": 0})");
    EXPECT_EQ(dump_settings(v),
              "{\n  \"10\": 0,\n  \"9\": 0,\n  \"B\": 0,\n  \"_\": 0,\n  \"a\": 0,\n  \"ab\": 0,\n"
              "  \"b\": 0,\n  \"\\u00e9\": 0\n}\n");
}

}  // namespace
}  // namespace drovix::core::json
