/*
 * Builds the pair link from a PairingInfo and reads it back. fragment() form-encodes each value
 * into fixed-order key=value pairs joined by '&', and url() and demo_page_url() put that text
 * after a '#'. parse_pair_url() splits a link's fragment on '&', form-decodes every value and
 * builds a PairingInfo only when the version, host, ports and token all pass. Hosts are judged by
 * is_local_host, which sends dotted-decimal text to the private-range check and anything else to a
 * single-label test. Parsing runs in an unguarded helper so that the public entry can turn any
 * exception into nullopt.
 */
#include "pairing/pair_link.hpp"

#include <climits>
#include <cstddef>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "pairing/credentials.hpp"
#include "core/utf8.hpp"

namespace drovix::pairing {
namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One or more ASCII digits, no sign, no blanks; nullopt when the value does not fit an int.
std::optional<int> parse_decimal(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const int digit = c - '0';
        // Checked before multiplying: with value 214748364, digit 7 passes because
        // (2147483647-7)/10 is 214748364, but digit 8 fails because (2147483647-8)/10 is
        // 214748363.
        if (value > (INT_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// '+' is a blank and %XX one byte; a '%' without two hex digits or a result that is not
// UTF-8 gives nullopt.
std::optional<std::string> form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // i is below size, so this cannot wrap; "a%4" has size 3 and '%' at i=1, leaving 2
            // bytes, so it is refused.
            if (text.size() - i < 3) return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // "%2F" gives 2*16+15 = 47; i then skips the two hex digits.
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // Checked after decoding, because %XX can produce any byte, including a partial multi-byte
    // sequence.
    if (!core::valid_utf8(out)) return std::nullopt;
    return out;
}

bool is_dns_label(std::string_view label) noexcept {
    if (label.empty() || label.size() > 63) return false;
    for (const char c : label) {
        if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    }
    // Letters, digits and '-' only, at most 63 bytes, with no hyphen at either end.
    return label.front() != '-' && label.back() != '-';
}

// Exactly four non-empty runs of digits separated by dots.
bool looks_like_ipv4(std::string_view host) noexcept {
    int parts = 0;
    std::size_t run = 0;
    for (const char c : host) {
        if (c == '.') {
            if (run == 0) return false;
            ++parts;
            run = 0;
        } else if (is_digit(c)) {
            ++run;
        } else {
            return false;
        }
    }
    if (run == 0) return false;
    return parts + 1 == 4;
}

// For text that looks_like_ipv4.
bool is_local_ipv4(std::string_view host) noexcept {
    int octets[4] = {};
    int index = 0;
    std::size_t start = 0;
    // Runs to i == size so the last octet, which has no trailing dot, is also converted.
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i < host.size() && host[i] != '.') continue;
        const std::string_view part = host.substr(start, i - start);
        // "01" is refused, so each address has a single spelling.
        if (part.size() > 1 && part.front() == '0') return false;
        if (part.size() > 3) return false;  // also keeps the sum below from overflowing
        int value = 0;
        for (const char c : part) value = value * 10 + (c - '0');
        if (value > 255) return false;
        // Guards octets[] against a fifth part.
        if (index == 4) return false;
        octets[index++] = value;
        start = i + 1;
    }
    const int a = octets[0];
    const int b = octets[1];
    // Only the first two octets matter: 10/8, 172.16-31 (the /12), 192.168/16, 169.254/16 and
    // 127/8.
    return a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
           (a == 169 && b == 254) || a == 127;
}

std::optional<PairingInfo> parse_pair_url_unguarded(std::string_view url) {
    const std::size_t hash = url.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    const std::string_view fragment = url.substr(hash + 1);
    // Only the text after the first '#' is read; a link with nothing after '#' is refused.
    if (fragment.empty()) return std::nullopt;

    std::optional<std::string> v, h, ws, http, n, t;
    std::size_t start = 0;
    for (;;) {
        const std::size_t amp = fragment.find('&', start);
        const std::string_view piece =
            fragment.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const std::size_t eq = piece.find('=');
        // A piece without '=' is skipped, and unknown keys are dropped, but a value that fails to
        // decode refuses the whole link whatever its key. For a repeated key the last value wins.
        if (eq != std::string_view::npos) {
            const std::string_view key = piece.substr(0, eq);
            auto value = form_decode(piece.substr(eq + 1));
            if (!value) return std::nullopt;
            if (key == "v") v = std::move(value);
            else if (key == "h") h = std::move(value);
            else if (key == "ws") ws = std::move(value);
            else if (key == "http") http = std::move(value);
            else if (key == "n") n = std::move(value);
            else if (key == "t") t = std::move(value);
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }

    // An absent v compares unequal, so the version key is required.
    if (v != PAIR_PAYLOAD_VERSION) return std::nullopt;
    if (!h || h->empty() || !is_local_host(*h)) return std::nullopt;
    if (!ws) return std::nullopt;
    const auto ws_port = parse_decimal(*ws);
    // The control port must be 1 to 65535.
    if (!ws_port || *ws_port < 1 || *ws_port > 65535) return std::nullopt;
    std::optional<int> http_port;
    // An empty http value counts as absent; any other value must parse as an int, and 0 is kept.
    // demo_page_url treats 0 as no port.
    if (http && !http->empty()) {
        http_port = parse_decimal(*http);
        if (!http_port) return std::nullopt;
    }
    // A token that is present must pass valid_token before anything is built.
    if (t && !valid_token(*t)) return std::nullopt;

    PairingInfo info;
    info.host = std::move(*h);
    info.ws_port = *ws_port;
    info.http_port = http_port;
    // An empty name is left as nullopt.
    if (n && !n->empty()) info.name = std::move(n);
    info.token = std::move(t);
    return info;
}

}  // namespace

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // The cast makes bytes from 0x80 up format as two hex digits: byte 0xC3 becomes "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '.' || c == '-' || c == '~') {
            out.push_back(ch);
        } else if (c == ' ') {
            // A blank becomes '+', the form that form_decode turns back into a blank.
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
    // A port of 0, an empty name and an empty token are left out, as if absent.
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
    // Unlike operator<<, this carries the token in full, both as its own field and inside url.
    v["v"] = std::string(PAIR_PAYLOAD_VERSION);
    v["host"] = host;
    v["ws_port"] = ws_port;
    v["http_port"] = http_port ? Value(*http_port) : Value(nullptr);
    v["name"] = name ? Value(*name) : Value(nullptr);
    v["token"] = token ? Value(*token) : Value(nullptr);
    // Uses the default base, PAIR_URL_BASE.
    v["url"] = url();
    return v;
}

std::ostream& operator<<(std::ostream& out, const PairingInfo& info) {
    out << "PairingInfo{host=\"" << info.host << "\", ws_port=" << info.ws_port << ", http_port=";
    if (info.http_port) out << *info.http_port;
    else out << "<none>";
    out << ", name=";
    if (info.name) out << '"' << *info.name << '"';
    else out << "<none>";
    // An engaged token shows as "<set>" even when it is empty.
    return out << ", token=" << (info.token ? "<set>" : "<none>") << '}';
}

bool is_local_host(std::string_view host) {
    if (host.empty()) return false;
    if (looks_like_ipv4(host)) return is_local_ipv4(host);
    constexpr std::string_view local_suffix = ".local";
    // The length test keeps ".local" on its own from being stripped to nothing; "drone.local"
    // becomes "drone", while "a.b.local" leaves "a.b", which fails the label test.
    if (host.size() > local_suffix.size() && host.ends_with(local_suffix))
        host.remove_suffix(local_suffix.size());
    return is_dns_label(host);
}

std::optional<PairingInfo> parse_pair_url(std::string_view url) noexcept {
    try {
        return parse_pair_url_unguarded(url);
    } catch (...) {  // only allocation can fail; a link that cannot be read is no link
        return std::nullopt;
    }
}

std::optional<std::string> demo_page_url(const PairingInfo& info) {
    if (!info.http_port || *info.http_port == 0) return std::nullopt;
    // The page URL names the host and http port and then repeats them, with the token, in the
    // fragment.
    return fmt::format("http://{}:{}/#{}", info.host, *info.http_port, info.fragment());
}

}  // namespace drovix::pairing
