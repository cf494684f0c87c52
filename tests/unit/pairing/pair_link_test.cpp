/*
 * Checks the pairing link format: form encoding of values, the fixed-order fragment that
 * PairingInfo writes, which hosts count as local, and parse_pair_url reading links back. Writing
 * and parsing are tested as inverses. The parser is then shown to accept loose layouts, to refuse
 * links whose host, version, port or token is unusable, and to turn malformed input of any size
 * into nullopt without throwing. The last tests cover the controller-page URL built from the same
 * fragment and the printed form of PairingInfo, which must hide the token.
 */
#include "pairing/pair_link.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace drovix::pairing {
namespace {

const std::string kToken = "Zk3_q-9xY2bLm0PqRsTuVw";  // 22 characters, like new_token()

// Fills every optional field so the fragment carries all of its keys.
PairingInfo deck_info() {
    PairingInfo info;
    info.host = "192.168.1.20";
    info.ws_port = 8765;
    info.http_port = 8080;
    info.name = "deck";
    info.token = kToken;
    return info;
}

// A link whose fragment is `fragment`, behind the usual landing page.
std::string link(const std::string& fragment) { return std::string(PAIR_URL_BASE) + "#" + fragment; }

// The three keys every link needs; the optional http, n and t follow them.
const std::string kBase = "v=1&h=192.168.1.20&ws=8765";

TEST(FormEncode, UnreservedStandBlankIsPlusEverythingElseUpperHex) {
    // Letters, digits and _ . - ~ pass through, a space becomes '+', and every other byte,
    // including NUL, 0xFF and each byte of a UTF-8 sequence, becomes %XX with uppercase hex.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"AZaz09_.-~", "AZaz09_.-~"},
        {"my deck", "my+deck"},
        {"&=#+%/?", "%26%3D%23%2B%25%2F%3F"},
        {"d\xc3\xa9" "ck", "d%C3%A9ck"},
        {std::string("\x00\x0a\x7f\xff", 4), "%00%0A%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
}

TEST(Fragment, FixedOrderWithOptionalPartsLeftOutWhenEmpty) {
    const PairingInfo info = deck_info();
    const std::string f = info.fragment();
    EXPECT_TRUE(f.starts_with("v=1&h=192.168.1.20&ws=8765&http=8080&n=deck")) << f;
    EXPECT_TRUE(f.ends_with("&t=" + kToken)) << f;
    // Key order is fixed: v, h, ws, http, n, t.
    EXPECT_EQ(f, "v=1&h=192.168.1.20&ws=8765&http=8080&n=deck&t=" + kToken);
    EXPECT_EQ(info.url(), std::string(PAIR_URL_BASE) + "#" + f);
    EXPECT_EQ(info.url("https://example.test/pair"), "https://example.test/pair#" + f);

    // A zero http port and an empty name or token are left out exactly as if they were absent.
    PairingInfo bare = info;
    bare.http_port = 0;
    bare.name = "";
    bare.token = "";
    EXPECT_EQ(bare.fragment(), kBase);
    bare.http_port.reset();
    bare.name.reset();
    bare.token.reset();
    EXPECT_EQ(bare.fragment(), kBase);

    PairingInfo named = info;
    named.host = "deck.local";
    named.name = "Ana's deck #2";
    named.token.reset();
    // Values are form-encoded: the apostrophe becomes %27, spaces '+', and '#' %23, so it cannot
    // end the fragment early.
    EXPECT_EQ(named.fragment(), "v=1&h=deck.local&ws=8765&http=8080&n=Ana%27s+deck+%232");
}

TEST(IsLocalHost, PrivateLinkLocalLoopbackLiteralsAndSingleLabels) {
    // IPv4 literals pass only inside 10/8, 172.16/12, 192.168/16, 169.254/16 and 127/8, with no
    // leading zeros and octets up to 255. Anything that is not four digit runs is judged as a
    // name: one label of letters, digits and inner hyphens, optionally followed by a lowercase
    // '.local'.
    const struct {
        const char* host;
        bool local;
    } cases[] = {
        {"", false},
        // private, link-local and loopback ranges, with their edges
        {"10.0.0.1", true},
        {"10.255.255.255", true},
        {"172.16.0.1", true},
        {"172.31.255.254", true},
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"192.168.1.20", true},
        {"192.169.1.20", false},
        {"169.254.3.4", true},
        {"169.253.3.4", false},
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        // every other literal is refused, however well formed
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"11.0.0.1", false},
        {"224.0.0.251", false},
        // malformed literals
        {"010.0.0.1", false},
        {"10.0.0.01", false},
        {"10.00.0.1", false},
        {"10.0.0.256", false},
        {"10.0.0.1000", false},
        {"10.0.0.99999999999999999999", false},
        {"10.0.0.0", true},
        // not four runs of digits: judged as a name, and a dotted one never passes
        {"10.0.0", false},
        {"10.0.0.1.2", false},
        {"10..0.1", false},
        {"10.0.0.1.local", false},
        {"10.0.0.-1", false},
        {"10.0.0.1 ", false},
        // names
        {"deck", true},
        {"deck.local", true},
        {"Deck-PC-2", true},
        {"DECK.local", true},
        {"1", true},
        {"a", true},
        {"deck.lan", false},
        {"deck.local.", false},
        {"a.b.local", false},
        {"deck.LOCAL", false},
        {".local", false},
        {"local", true},
        {"deck.", false},
        {".deck", false},
        {"-deck", false},
        {"deck-", false},
        {"deck-.local", false},
        {"de_ck", false},
        {"de ck", false},
        {"d\xc3\xa9" "ck", false},
        {"localhost", true},
        {"deck:8765", false},
        {"[::1]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_host(c.host), c.local) << '"' << c.host << '"';

    // Labels are limited to 63 bytes, with or without the .local suffix; an embedded NUL fails
    // even as the last byte.
    EXPECT_TRUE(is_local_host(std::string(63, 'a')));
    EXPECT_TRUE(is_local_host(std::string(63, 'a') + ".local"));
    EXPECT_FALSE(is_local_host(std::string(64, 'a')));
    EXPECT_FALSE(is_local_host(std::string(64, 'a') + ".local"));
    EXPECT_FALSE(is_local_host(std::string("deck\0", 5)));
}

TEST(ParsePairUrl, ReadsBackWhatUrlWrote) {
    PairingInfo info = deck_info();
    info.name = "Ana's deck #2 & \xc3\xa9 100%";
    // Round trip: a name mixing an apostrophe, '#', '&', a UTF-8 letter and '%' must survive url()
    // and then parse_pair_url() unchanged.
    const auto parsed = parse_pair_url(info.url());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, info);

    const auto example = parse_pair_url(link("v=1&h=192.168.1.20&ws=8765&http=8080&n=deck&t=" + kToken));
    ASSERT_TRUE(example);
    EXPECT_EQ(example->host, "192.168.1.20");
    EXPECT_EQ(example->ws_port, 8765);
    EXPECT_EQ(example->http_port, 8080);
    EXPECT_EQ(example->name, "deck");
    EXPECT_EQ(example->token, kToken);
}

TEST(ParsePairUrl, OptionalPartsAbsentAndTheFragmentComesBackUnchanged) {
    // With only the required keys, the optional fields come back absent, and writing the result
    // reproduces the same fragment and link.
    const auto parsed = parse_pair_url(link(kBase));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host, "192.168.1.20");
    EXPECT_EQ(parsed->ws_port, 8765);
    EXPECT_EQ(parsed->http_port, std::nullopt);
    EXPECT_EQ(parsed->name, std::nullopt);
    EXPECT_EQ(parsed->token, std::nullopt);
    EXPECT_EQ(parsed->fragment(), kBase);
    EXPECT_EQ(parsed->url(), link(kBase));
}

TEST(ParsePairUrl, AcceptsAndReadsValuesAsWritten) {
    const struct {
        std::string fragment;
        PairingInfo expected;
    } cases[] = {
        {"v=1&h=169.254.3.4&ws=1", {"169.254.3.4", 1, {}, {}, {}}},
        {"v=1&h=deck.local&ws=65535", {"deck.local", 65535, {}, {}, {}}},
        {"v=1&h=deck&ws=00080", {"deck", 80, {}, {}, {}}},
        // http carries no range test; an empty one is no http port
        {kBase + "&http=0", {"192.168.1.20", 8765, 0, {}, {}}},
        {kBase + "&http=70000", {"192.168.1.20", 8765, 70000, {}, {}}},
        {kBase + "&http=", {"192.168.1.20", 8765, {}, {}, {}}},
        // an empty name is no name; '+' and %XX decode, in any key's value
        {kBase + "&n=", {"192.168.1.20", 8765, {}, {}, {}}},
        {kBase + "&n=my+deck%2b%C3%A9%7e", {"192.168.1.20", 8765, {}, "my deck+\xc3\xa9~", {}}},
        {"v=%31&h=deck%2Elocal&ws=%38765", {"deck.local", 8765, {}, {}, {}}},
        // order is free, the later duplicate wins, strangers and pieces without '=' are ignored
        {"t=" + kToken + "&ws=8765&h=deck&v=1", {"deck", 8765, {}, {}, kToken}},
        {"v=2&h=8.8.8.8&ws=0&" + kBase, {"192.168.1.20", 8765, {}, {}, {}}},
        {kBase + "&ws=9000", {"192.168.1.20", 9000, {}, {}, {}}},
        {kBase + "&x=%41&&junk&=&extra=1", {"192.168.1.20", 8765, {}, {}, {}}},
        {kBase + "&n=a=b", {"192.168.1.20", 8765, {}, "a=b", {}}},
        // only the first '#' splits; the rest belongs to the fragment
        {kBase + "&n=a#b", {"192.168.1.20", 8765, {}, "a#b", {}}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_pair_url(link(c.fragment));
        ASSERT_TRUE(parsed) << c.fragment;
        EXPECT_EQ(*parsed, c.expected) << c.fragment;
    }
    // Whatever precedes the '#' is not looked at.
    EXPECT_TRUE(parse_pair_url("#" + kBase));
    EXPECT_TRUE(parse_pair_url("http://192.168.1.20:8080/#" + kBase));
}

TEST(ParsePairUrl, RefusesLinksThatNameNoUsableCompanion) {
    // Refused when the host is absent or not local, even after decoding; when v, under a literal v
    // key, is anything but exactly 1, the last v counting; when ws is not plain decimal from 1 to
    // 65535, with huge values not wrapping; when http has non-digits or reaches 2^31; or when t is
    // present but not a valid token, a '+' decoding to a space.
    const std::string cases[] = {
        // host
        "v=1&h=8.8.8.8&ws=8765",
        "v=1&h=010.0.0.1&ws=8765",
        "v=1&h=10.0.0.256&ws=8765",
        "v=1&h=deck.lan&ws=8765",
        "v=1&h=&ws=8765",
        "v=1&ws=8765",
        "v=1&h=deck%2Elan&ws=8765",
        // version
        "v=2&h=192.168.1.20&ws=8765",
        "h=192.168.1.20&ws=8765",
        "v=&h=192.168.1.20&ws=8765",
        "v=1.0&h=192.168.1.20&ws=8765",
        "v=01&h=192.168.1.20&ws=8765",
        "v=1+&h=192.168.1.20&ws=8765",
        "%76=1&h=192.168.1.20&ws=8765",
        kBase + "&v=2",
        // control port
        "v=1&h=192.168.1.20",
        "v=1&h=192.168.1.20&ws=",
        "v=1&h=192.168.1.20&ws=0",
        "v=1&h=192.168.1.20&ws=65536",
        "v=1&h=192.168.1.20&ws=-1",
        "v=1&h=192.168.1.20&ws=+8765",
        "v=1&h=192.168.1.20&ws=8765x",
        "v=1&h=192.168.1.20&ws=87+65",
        "v=1&h=192.168.1.20&ws=0x10",
        "v=1&h=192.168.1.20&ws=4294975061",  // 2^32 + 8765
        "v=1&h=192.168.1.20&ws=99999999999999999999999999",
        // http port
        kBase + "&http=80a",
        kBase + "&http=-1",
        kBase + "&http=+",
        kBase + "&http=2147483648",
        kBase + "&http=99999999999999999999999999",
        // token
        kBase + "&t=",
        kBase + "&t=short",
        kBase + "&t=" + kToken + "!",
        kBase + "&t=" + kToken.substr(0, 8) + "+" + kToken.substr(9),
        kBase + "&t=" + std::string(129, 'a'),
    };
    for (const auto& fragment : cases) EXPECT_EQ(parse_pair_url(link(fragment)), std::nullopt) << fragment;
}

TEST(ParsePairUrl, GarbageOfAnyShapeIsNulloptNeverAnException) {
    // parse_pair_url is declared noexcept, so a throw inside would terminate the program; every
    // case below must simply return nullopt.
    static_assert(noexcept(parse_pair_url(std::string_view{})));
    // A bad %-escape anywhere, even under an unknown key, invalid UTF-8 after decoding, a NUL in
    // the host or a port of thousands of digits each makes the whole link fail.
    std::vector<std::string> cases = {
        "",
        "#",
        std::string(PAIR_URL_BASE),
        std::string(PAIR_URL_BASE) + "#",
        kBase,  // no '#': a fragment without its link is not a link
        "###",
        "#&&&&",
        "#====",
        "#%",
        "#v=1&h=192.168.1.20&ws=8765&n=%",
        "#v=1&h=192.168.1.20&ws=8765&n=%4",
        "#v=1&h=192.168.1.20&ws=8765&n=%zz",
        "#v=1&h=192.168.1.20&ws=8765&n=%%41",
        "#v=1&h=192.168.1.20&ws=8765&foo=%g0",  // a value is decoded whoever reads it
        "#v=1&h=192.168.1.20&ws=" + std::string(5000, '9'),
        "#v=1&h=192.168.1.20&ws=8765&http=" + std::string(5000, '9'),
        // invalid UTF-8, raw or %-encoded: stray continuation, truncated, overlong, surrogate,
        // beyond U+10FFFF
        "#v=1&h=192.168.1.20&ws=8765&n=%80",
        "#v=1&h=192.168.1.20&ws=8765&n=%C3",
        "#v=1&h=192.168.1.20&ws=8765&n=%C3%28",
        "#v=1&h=192.168.1.20&ws=8765&n=%C0%AF",
        "#v=1&h=192.168.1.20&ws=8765&n=%E0%80%AF",
        "#v=1&h=192.168.1.20&ws=8765&n=%ED%A0%80",
        "#v=1&h=192.168.1.20&ws=8765&n=%F4%90%80%80",
        "#v=1&h=192.168.1.20&ws=8765&n=%FF",
        "#v=1&h=192.168.1.20&ws=8765&n=\xff\xfe",
        "#v=1&h=192.168.1.20&ws=8765&n=d\xc3",
        std::string("#v=1&h=192.168.1.20\0&ws=8765", sizeof "#v=1&h=192.168.1.20\0&ws=8765" - 1),
        std::string(100 * 1024, '#'),
        std::string(100 * 1024, '%'),
        std::string(100 * 1024, '\xff'),
        "#" + std::string(100 * 1024, '&'),
        "#v=1&h=192.168.1.20&ws=8765&n=" + std::string(100 * 1024, '%'),
        "#v=1&h=" + std::string(100 * 1024, 'a') + "&ws=8765",
    };
    std::string binary(256, '\0');
    for (int i = 0; i < 256; ++i) binary[static_cast<std::size_t>(i)] = static_cast<char>(i);
    // Every byte value from 0 to 255, alone and after a '#'.
    cases.push_back(binary);
    cases.push_back("#" + binary);
    for (const auto& url : cases) {
        std::optional<PairingInfo> parsed;
        // Output is cut to 80 characters so the 100 KB cases stay readable in failure messages.
        EXPECT_NO_THROW(parsed = parse_pair_url(url)) << url.substr(0, 80);
        EXPECT_EQ(parsed, std::nullopt) << url.substr(0, 80);
    }

    // Size alone is no fault: a 100 KB value that decodes is read.
    const auto huge_name = parse_pair_url(link(kBase + "&n=" + std::string(100 * 1024, 'x')));
    ASSERT_TRUE(huge_name);
    // The name keeps all 102400 bytes.
    EXPECT_EQ(huge_name->name->size(), 100u * 1024u);
}

TEST(DemoPageUrl, ControllerPageWithThePairingFragment) {
    const PairingInfo info = deck_info();
    EXPECT_EQ(demo_page_url(info), "http://192.168.1.20:8080/#" + info.fragment());

    PairingInfo named = info;
    named.host = "deck.local";
    named.http_port = 70000;
    EXPECT_EQ(demo_page_url(named), "http://deck.local:70000/#" + named.fragment());

    PairingInfo no_http = info;
    no_http.http_port = 0;
    EXPECT_EQ(demo_page_url(no_http), std::nullopt);
    no_http.http_port.reset();
    EXPECT_EQ(demo_page_url(no_http), std::nullopt);
}

TEST(PairingInfoText, ShowsEverythingButTheToken) {
    PairingInfo info = deck_info();
    std::ostringstream with_token;
    with_token << info;
    // The token must appear neither in operator<< output nor in gtest's printing of the value or
    // of an optional holding it, so failure messages never show it; a present token prints as
    // <set>.
    EXPECT_EQ(with_token.str().find(kToken), std::string::npos) << with_token.str();
    EXPECT_NE(with_token.str().find("<set>"), std::string::npos) << with_token.str();
    EXPECT_NE(with_token.str().find("192.168.1.20"), std::string::npos) << with_token.str();
    EXPECT_EQ(::testing::PrintToString(info).find(kToken), std::string::npos);
    EXPECT_EQ(::testing::PrintToString(std::optional<PairingInfo>(info)).find(kToken), std::string::npos);

    info.token.reset();
    std::ostringstream without_token;
    without_token << info;
    EXPECT_EQ(without_token.str().find("<set>"), std::string::npos) << without_token.str();
}

}  // namespace
}  // namespace drovix::pairing
