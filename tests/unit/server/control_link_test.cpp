/*
 * Checks the control link's two pure pieces. parse_link_query turns a request target's query
 * string into a LinkQuery holding watch, token, code and pair. The message builders produce the
 * JSON objects sent to a client, and the tests compare them as exact dumped text.
 */
#include "server/control_link.hpp"

#include <gtest/gtest.h>

namespace drovix::server {
namespace {

// Each case pins down one query rule. role matches only the exact lowercase "watch". When a key
// repeats, the first value wins. An empty value counts as absent. pair is set by any non-empty
// value, even "0". "+" decodes to a space, and %XX escapes decode. A malformed escape is kept as
// literal text rather than rejected.
TEST(LinkQuery, DecodesKeysAsAStandardQuery) {
    struct Case {
        const char* target;
        bool watch;
        std::optional<std::string> token, code;
        bool pair;
    };
    const Case cases[] = {
        {"/", false, {}, {}, false},
        {"/?role=watch", true, {}, {}, false},
        {"/?role=WATCH", false, {}, {}, false},
        {"/?role=watch&role=control", true, {}, {}, false},
        {"/?token=&code=&pair=", false, {}, {}, false},
        {"/?pair=0", false, {}, {}, true},
        {"/?code=004+112%2D900&token=a%5Fb", false, "a_b", "004 112-900", false},
        {"/?token=first&token=second", false, "first", {}, false},
        {"/?wired=1&x", false, {}, {}, false},
        {"/?token=%zz%4", false, "%zz%4", {}, false},
    };
    // Each expectation streams the target, so a failing case names its own query string.
    for (const auto& c : cases) {
        const LinkQuery q = parse_link_query(c.target);
        EXPECT_EQ(q.watch, c.watch) << c.target;
        EXPECT_EQ(q.token, c.token) << c.target;
        EXPECT_EQ(q.code, c.code) << c.target;
        EXPECT_EQ(q.pair, c.pair) << c.target;
    }
}

// Output is compared byte for byte, so key order and the spacing after ':' and ',' are part of the
// contract. A grant carries a token only when one is given. A refusal carries reason, cause and
// detail. Eviction and unpairing carry only a reason.
TEST(LinkMessages, AreByteExact) {
    using core::json::dump;
    EXPECT_EQ(dump(hello_message("c1", "control")),
              R"({"type": "hello", "id": "c1", "role": "control", "proto": 1, "aux": {"channels": 5, )"
              R"("positions": 3, "positions_per_channel": [2, 3, 3, 2, 2], "functions": ["arm", "rate", "turtle", "beeper", ""]}})");
    EXPECT_EQ(dump(grant_message(std::nullopt)), R"({"type": "control", "granted": true})");
    EXPECT_EQ(dump(grant_message("tok")), R"({"type": "control", "granted": true, "token": "tok"})");
    EXPECT_EQ(dump(refusal_message("pairing_closed")),
              R"({"type": "control", "granted": false, "reason": "pairing window is not open -- press pair a new phone on the companion", )"
              R"("cause": "pairing_closed", "detail": "this device asked for one-tap pairing while no pairing window was open, or another phone had already taken the one that was. press pair a new phone on the companion and try again"})");
    EXPECT_EQ(dump(eviction_message()),
              R"({"type": "control", "granted": false, "reason": "control taken over by another client"})");
    EXPECT_EQ(dump(unpaired_message()),
              R"({"type": "control", "granted": false, "reason": "disconnected from the companion window -- pair again to fly"})");
}

}  // namespace
}  // namespace drovix::server
