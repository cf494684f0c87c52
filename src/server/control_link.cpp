/*
 * Turns a connection's request target into the role and credentials it asks for, and builds the
 * JSON messages the companion sends on the control link. A refusal cause is the single key that
 * picks both the short reason and the longer detail text. Every grant, refusal, eviction and
 * unpairing notice starts from the same control message, so "type" and "granted" are always
 * present.
 */
#include "server/control_link.hpp"

#include <algorithm>

#include "control/control_state.hpp"

namespace drovix::server {

using core::json::Value;

// Any cause not matched here, including "control", yields an empty detail.
std::string_view refusal_text(std::string_view cause) noexcept {
    if (cause == "unpaired")
        return "this device sent no pairing credential at all. it has never been paired with "
               "this computer, or it was paired before the token was rotated";
    if (cause == "bad_token")
        return "this device sent a pairing token this computer does not recognise. almost "
               "always a token left over from before the last rotation";
    if (cause == "bad_code")
        return "this device sent a numeric pairing code that is wrong, already used, or "
               "expired. read the current code off the pairing page and try again";
    if (cause == "pairing_closed")
        return "this device asked for one-tap pairing while no pairing window was open, or "
               "another phone had already taken the one that was. press pair a new phone on "
               "the companion and try again";
    if (cause == "watch")
        return "this device asked for a watch-only connection. it is reading telemetry by its "
               "own choice and was never going to fly";
    return "";
}

// Only "pairing_closed" and "watch" have their own reason; "unpaired", "bad_token", "bad_code" and
// any unknown cause all fall back to NO_TOKEN_REASON.
std::string_view refusal_reason(std::string_view cause) noexcept {
    if (cause == "pairing_closed") return PAIRING_CLOSED_REASON;
    if (cause == "watch") return WATCH_REASON;
    return NO_TOKEN_REASON;
}

// True for exactly the four causes in REFUSAL_CAUSES, so "watch" counts as a refusal but not as a
// credential refusal.
bool is_credential_refusal(std::string_view cause) noexcept {
    return std::find(REFUSAL_CAUSES.begin(), REFUSAL_CAUSES.end(), cause) != REFUSAL_CAUSES.end();
}

namespace {
// Returns -1 for a non-hex character, which lets url_decode reject a malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() &&
                   hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            // For example, "%4A" gives 4 * 16 + 10 = 74.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            // Skips both hex digits; the loop's ++i then moves past the escape. An escape that is
            // cut short fails the i + 2 < size test: in "a%4", i = 1 and 3 < 3 is false, so the
            // '%' is kept as written.
            i += 2;
        } else {
            out.push_back(c);  // a stray '%' stands as written
        }
    }
    return out;
}

LinkQuery parse_link_query(std::string_view target) {
    LinkQuery q;
    const auto mark = target.find('?');
    if (mark == std::string_view::npos) return q;
    std::string_view rest = target.substr(mark + 1);
    // The fragment is cut off first, so '&' or '=' inside it never produces a key.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    bool seen_role = false, seen_token = false, seen_code = false, seen_pair = false;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        // The last piece has no '&' after it, so it consumes the rest and ends the loop.
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const auto eq = piece.find('=');
        const std::string key = url_decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string{} : url_decode(piece.substr(eq + 1));
        // The seen_ flags are set only after this check, so an empty first occurrence does not
        // block a later one: "token=&token=ab" yields the token "ab". A piece with no '=' is
        // skipped the same way.
        if (value.empty()) continue;  // an empty value counts as absent
        if (key == "role" && !seen_role) {
            seen_role = true;
            // The first non-empty role decides; "control" or any unknown role leaves watch false.
            q.watch = value == ROLE_WATCH;
        } else if (key == "token" && !seen_token) {
            seen_token = true;
            q.token = std::move(value);
        } else if (key == "code" && !seen_code) {
            seen_code = true;
            q.code = std::move(value);
        } else if (key == "pair" && !seen_pair) {
            seen_pair = true;
            // Any non-empty value turns pairing on, so even "pair=0" sets it.
            q.pair = true;
        }
    }
    return q;
}

Value hello_message(std::string_view id, std::string_view role) {
    Value positions = Value::array();
    for (int p : control::AUX_POSITIONS_PER_CHANNEL) positions.push_back(p);
    Value functions = Value::array();
    for (auto f : control::AUX_FUNCTIONS) functions.push_back(std::string(f));
    Value aux = Value::object();
    aux["channels"] = control::AUX_CHANNELS;
    aux["positions"] = control::AUX_POSITIONS;
    aux["positions_per_channel"] = std::move(positions);
    aux["functions"] = std::move(functions);
    Value hello = Value::object();
    hello["type"] = "hello";
    hello["id"] = std::string(id);
    hello["role"] = std::string(role);
    hello["proto"] = PROTO_VERSION;
    hello["aux"] = std::move(aux);
    return hello;
}

namespace {
Value control_message(bool granted) {
    Value m = Value::object();
    m["type"] = "control";
    m["granted"] = granted;
    return m;
}
}  // namespace

Value grant_message(const std::optional<std::string>& token) {
    Value m = control_message(true);
    // The "token" key appears only when a token is given; otherwise the grant carries just "type"
    // and "granted".
    if (token) m["token"] = *token;
    return m;
}

Value refusal_message(std::string_view cause) {
    Value m = control_message(false);
    m["reason"] = std::string(refusal_reason(cause));
    m["cause"] = std::string(cause);
    m["detail"] = std::string(refusal_text(cause));
    return m;
}

Value eviction_message() {
    Value m = control_message(false);
    m["reason"] = std::string(CLOSE_TAKEOVER_REASON);
    return m;
}

Value unpaired_message() {
    Value m = control_message(false);
    m["reason"] = std::string(UNPAIRED_MESSAGE_REASON);
    return m;
}

}  // namespace drovix::server
