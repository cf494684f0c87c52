/*
 * Reads, checks and writes the settings file, with one table of rows (name, rule, member pointer)
 * driving parsing, serialising and comparison. from_mapping walks that table and hands each
 * present key to read_field, which converts the value under the row's rule and either stores it or
 * returns a reason that becomes a problem line naming the default. load_result reads the file with
 * a size cap, checks UTF-8 and JSON, and falls back to machine-seeded defaults only when the file
 * is missing. save writes a uniquely named temporary file beside the target, syncs it and renames
 * it over the target, so readers see either the old file or the new one.
 */
#include "settings/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "pairing/credentials.hpp"
#include "core/utf8.hpp"

namespace drovix::settings {

namespace fs = std::filesystem;

namespace {

// ---- the field table: one row per setting, in the file's declaration order ----

enum class Rule { port, port_or_zero, rate, gamepad, gui, token, flag, text };

using Member = std::variant<int Settings::*, double Settings::*, bool Settings::*,
                            std::string Settings::*, std::optional<std::string> Settings::*>;

// The rule decides which variant alternative read_field takes with std::get, so each row pairs its
// rule with a member of the matching type: ports take int, rate takes double, flag takes bool,
// gamepad and gui take std::string, and token and text take std::optional<std::string>. A
// mismatched row would throw std::bad_variant_access the first time that key is read.
struct Field {
    std::string_view name;
    Rule rule;
    Member member;
};

// The row order is the order in which from_mapping reads keys and reports field problems. The
// array size must equal the number of rows listed.
const std::array<Field, 19> kFields = {{
    {"ws_port", Rule::port, &Settings::ws_port},
    {"http_port", Rule::port, &Settings::http_port},
    {"http_enabled", Rule::flag, &Settings::http_enabled},
    {"udp_host", Rule::text, &Settings::udp_host},
    {"udp_port", Rule::port, &Settings::udp_port},
    {"pad_hz", Rule::rate, &Settings::pad_hz},
    {"gamepad", Rule::gamepad, &Settings::gamepad},
    {"mdns_enabled", Rule::flag, &Settings::mdns_enabled},
    {"mdns_name", Rule::text, &Settings::mdns_name},
    {"mdns_interface", Rule::text, &Settings::mdns_interface},
    {"gui", Rule::gui, &Settings::gui},
    {"gui_enabled", Rule::flag, &Settings::gui_enabled},
    {"panel_enabled", Rule::flag, &Settings::panel_enabled},
    {"panel_port", Rule::port_or_zero, &Settings::panel_port},
    {"panel_open_on_start", Rule::flag, &Settings::panel_open_on_start},
    {"require_pair_token", Rule::flag, &Settings::require_pair_token},
    {"pair_token", Rule::token, &Settings::pair_token},
    {"start_with_os", Rule::flag, &Settings::start_with_os},
    {"update_check", Rule::flag, &Settings::update_check},
}};

// A linear scan over the table. A null answer is what makes from_mapping report a key as an
// unknown setting.
const Field* find_field(std::string_view name) {
    for (const Field& f : kFields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// Lets field_json tell optional members apart at compile time, so an empty optional becomes JSON
// null instead of failing to convert.
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// Reads the member the row points at from `s` and returns it as JSON. to_json uses it for every
// field, operator== uses the same member pointers, and from_mapping uses it to show a field's
// default in problem lines.
Value field_json(const Settings& s, const Field& f) {
    return std::visit(
        [&](auto member) -> Value {
            const auto& v = s.*member;
            if constexpr (is_optional<std::remove_cvref_t<decltype(v)>>::value) {
                return v ? Value(*v) : Value(nullptr);
            } else {
                return Value(v);
            }
        },
        f.member);
}

// ---- how values read in problem sentences: numbers as written, 'text', True, None ----

// Long texts are cut so one odd value cannot flood the pilot's log.
constexpr std::size_t kMaxQuoted = 64;

// Produces a single-quoted, escaped form for problem sentences. Past 64 bytes the cut steps back
// over UTF-8 continuation bytes: if a two-byte character fills bytes 63 and 64, text[64] is a
// continuation byte, so n drops to 63 and the character is left out whole. The "..." goes after
// the closing quote.
std::string quote(std::string_view text) {
    bool cut = false;
    if (text.size() > kMaxQuoted) {
        std::size_t n = kMaxQuoted;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // whole characters
        text = text.substr(0, n);
        cut = true;
    }
    std::string out = "'";
    for (const char c : text) {
        switch (c) {
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Other control bytes become \xNN. Casting to unsigned char keeps bytes of 0x80
                // and above (UTF-8) from reading as negative, so they pass through unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '\'';
    if (cut) out += "...";
    return out;
}

// Renders a value the way problem lines show it: None, True/False, integers as digits, strings
// through quote, arrays and objects as dumped JSON. A float always shows a point or an exponent,
// so 100.0 prints as "100.0" and 1e300 keeps its "e".
std::string shown(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "None";
        case Value::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Value::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case Value::value_t::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) return "nan";
            if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
            std::string text = fmt::format("{}", d);
            if (text.find_first_of(".e") == std::string::npos) text += ".0";  // 100.0, not 100
            return text;
        }
        case Value::value_t::string: return quote(v.get_ref<const std::string&>());
        default: return core::json::dump(v);
    }
}

// ---- conversions, each failing with its own reason ----

constexpr std::string_view kBlanks = " \t\n\r\f\v";

// An all-blank or empty input gives an empty view. Otherwise the result runs from the first to the
// last non-blank character, so "  42\n" becomes "42".
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Reached only from the default branches of to_int and to_double, so null, array and object get
// their own words and any other type reaching there reads "this value".
std::string type_phrase(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::array: return "an array";
        case Value::value_t::object: return "an object";
        default: return "this value";
    }
}

struct IntOrError {
    // Saturated to the long long range, which is far outside every port range, so an
    // enormous number still reads as "out of range" rather than as a conversion failure.
    long long value = 0;
    std::string error;  // empty when converted
};

constexpr long long kMaxLL = std::numeric_limits<long long>::max();
constexpr long long kMinLL = std::numeric_limits<long long>::min();

// Converts in the manner of an int() call. Booleans give 0 or 1, and floats are truncated toward
// zero, so 80.9 gives 80 and -0.5 gives 0. Strings are trimmed and may carry one sign, then must
// be all digits: " +8080 " gives 8080, while "80.0" or "0x50" fail with the original text quoted.
// Results too big for long long saturate instead of failing.
IntOrError to_int(const Value& v) {
    switch (v.type()) {
        case Value::value_t::boolean: return {v.get<bool>() ? 1 : 0, {}};
        case Value::value_t::number_integer: return {v.get<std::int64_t>(), {}};
        case Value::value_t::number_unsigned: {
            const std::uint64_t u = v.get<std::uint64_t>();
            return {u > static_cast<std::uint64_t>(kMaxLL) ? kMaxLL : static_cast<long long>(u), {}};
        }
        case Value::value_t::discarded:  // an integer literal too wide even for a double
            return {kMaxLL, {}};
        case Value::value_t::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) return {0, "cannot convert float NaN to integer"};
            if (std::isinf(d)) return {0, "cannot convert float infinity to integer"};
            const double t = std::trunc(d);
            // 9.2e18 is just below 2^63 (about 9.22e18), so every truncated value that passes both
            // checks fits long long and the cast cannot overflow.
            if (t >= 9.2e18) return {kMaxLL, {}};
            if (t <= -9.2e18) return {kMinLL, {}};
            return {static_cast<long long>(t), {}};
        }
        case Value::value_t::string: {
            const std::string& original = v.get_ref<const std::string&>();
            std::string_view text = trim(original);
            const bool negative = !text.empty() && text.front() == '-';
            if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
            if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
                return {0, "invalid literal for int(): " + quote(original)};
            }
            long long value = 0;
            for (const char c : text) {
                const int digit = c - '0';
                // The check comes before value * 10 + digit, so the sum never overflows. A
                // 19-nines string saturates to kMaxLL, or to kMinLL with a leading minus, and then
                // fails the port range check as out of range.
                if (value > (kMaxLL - digit) / 10) return {negative ? kMinLL : kMaxLL, {}};
                value = value * 10 + digit;
            }
            return {negative ? -value : value, {}};
        }
        default: return {0, "cannot convert " + type_phrase(v) + " to int"};
    }
}

struct DoubleOrError {
    double value = 0.0;
    std::string error;  // empty when converted
};

// sign? (digits (. digits?)? | . digits) ([eE] sign? digits)?
bool decimal_number(std::string_view t) {
    std::size_t i = 0;
    // Advances i over a run of digits and reports whether at least one digit was taken.
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        return i > start;
    };
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const bool whole = digits();
    bool fraction = false;
    if (i < t.size() && t[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (!whole && !fraction) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

// Integers and floats pass through as doubles. Too-wide integer literals are refused here, whereas
// to_int saturates them. For strings, decimal_number alone decides what is accepted, and
// from_chars only computes the value of text already matched.
DoubleOrError to_double(const Value& v) {
    switch (v.type()) {
        case Value::value_t::boolean: return {v.get<bool>() ? 1.0 : 0.0, {}};
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: return {v.get<double>(), {}};
        case Value::value_t::discarded: return {0.0, "integer too large to convert to float"};
        case Value::value_t::string: {
            const std::string& original = v.get_ref<const std::string&>();
            std::string_view text = trim(original);
            if (!decimal_number(text)) {
                return {0.0, "could not convert string to float: " + quote(original)};
            }
            if (text.front() == '+') text.remove_prefix(1);  // from_chars takes no plus sign
            double d = 0.0;
            const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
            // Overflow or underflow: either way far outside any rate we accept.
            if (r.ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
            return {d, {}};
        }
        default: return {0.0, "cannot convert " + type_phrase(v) + " to float"};
    }
}

// Builds the refusal text, for example "expected one of ('a', 'b')" for the two choices a and b,
// each shown through quote.
template <std::size_t N>
std::string choices_phrase(const std::array<std::string_view, N>& choices) {
    std::string out = "expected one of (";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) out += ", ";
        out += quote(choices[i]);
    }
    return out + ")";
}

// An exact, case-sensitive match. Non-strings never match.
template <std::size_t N>
bool member_of(const Value& v, const std::array<std::string_view, N>& choices) {
    if (!v.is_string()) return false;
    const std::string& text = v.get_ref<const std::string&>();
    return std::find(choices.begin(), choices.end(), text) != choices.end();
}

// Stores the value in `s` and returns nothing, or returns why it was refused (s untouched).
std::optional<std::string> read_field(const Field& f, const Value& v, Settings& s) {
    switch (f.rule) {
        case Rule::port:
        case Rule::port_or_zero: {
            const IntOrError c = to_int(v);
            if (!c.error.empty()) return c.error;
            // Port rows need 1-65535; port_or_zero rows also allow 0. The value 70000 is refused
            // with "out of range 1-65535", and 8080.7 is truncated to 8080 and stored.
            const long long low = f.rule == Rule::port ? 1 : 0;
            if (c.value < low || c.value > 65535) return fmt::format("out of range {}-65535", low);
            s.*std::get<int Settings::*>(f.member) = static_cast<int>(c.value);
            return std::nullopt;
        }
        case Rule::rate: {
            const DoubleOrError c = to_double(v);
            if (!c.error.empty()) return c.error;
            if (!(c.value >= 1.0 && c.value <= 1000.0)) return "out of range 1-1000";  // NaN fails too
            s.*std::get<double Settings::*>(f.member) = c.value;
            return std::nullopt;
        }
        case Rule::gamepad:
        case Rule::gui: {
            const bool gamepad = f.rule == Rule::gamepad;
            if (!(gamepad ? member_of(v, GAMEPAD_CHOICES) : member_of(v, GUI_CHOICES))) {
                return gamepad ? choices_phrase(GAMEPAD_CHOICES) : choices_phrase(GUI_CHOICES);
            }
            s.*std::get<std::string Settings::*>(f.member) = v.get<std::string>();
            return std::nullopt;
        }
        case Rule::token: {
            // Null clears the token. On refusal the member keeps whatever it held before, which
            // under from_mapping is the default.
            auto& token = s.*std::get<std::optional<std::string> Settings::*>(f.member);
            if (v.is_null()) {
                token.reset();
                return std::nullopt;
            }
            // The reason never quotes the value: it may be a real token with a typo.
            if (!v.is_string() || !pairing::valid_token(v.get_ref<const std::string&>())) {
                return "not a url-safe token of 16-128 chars";
            }
            token = v.get<std::string>();
            return std::nullopt;
        }
        case Rule::flag:
            if (!v.is_boolean()) return "expected true or false";
            s.*std::get<bool Settings::*>(f.member) = v.get<bool>();
            return std::nullopt;
        case Rule::text: {
            // Null and "" both clear the member, so to_json writes null for either and the two
            // forms load the same.
            auto& text = s.*std::get<std::optional<std::string> Settings::*>(f.member);
            if (v.is_null()) {
                text.reset();
                return std::nullopt;
            }
            if (!v.is_string()) return "expected a string";
            const std::string& given = v.get_ref<const std::string&>();
            if (given.empty()) {
                text.reset();
            } else {
                text = given;
            }
            return std::nullopt;
        }
    }
    // Reached only for a Rule value outside the listed enumerators.
    return std::nullopt;
}

// Numbers and booleans (true is 1, as in the field conversions); nothing for other types.
std::optional<double> numeric(const Value& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

// ---- the file system ----


enum class ReadOutcome { ok, missing, unreadable, too_large };

// Reads at most MAX_FILE_BYTES + 1 bytes: one more than allowed tells "too large" apart.
ReadOutcome read_capped(const fs::path& file, std::string& out) {
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (status.type() == fs::file_type::not_found) return ReadOutcome::missing;
    if (ec) return ReadOutcome::unreadable;
    // A folder, a FIFO or a device is not a settings file; a FIFO would also block start-up.
    if (status.type() != fs::file_type::regular) return ReadOutcome::unreadable;
    std::ifstream in(file, std::ios::binary);
    if (!in) return ReadOutcome::unreadable;
    out.assign(MAX_FILE_BYTES + 1, '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    if (in.bad()) return ReadOutcome::unreadable;
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out.size() > MAX_FILE_BYTES ? ReadOutcome::too_large : ReadOutcome::ok;
}

// The state is not_json, plain defaults are used (not machine-seeded ones), and one problem line
// names the reason.
LoadResult not_json(std::string_view message) {
    LoadResult r{Settings{}, LoadResult::State::not_json};
    r.settings.problems.push_back(
        fmt::format("settings file is not valid json ({}); using defaults", message));
    return r;
}

// generic_category matches errno values, so the system_error message carries the OS's text
// followed by the action and the path.
[[noreturn]] void throw_errno(int error, std::string_view what, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

// Returns ".settings-" plus 12 characters from the 36-character alphabet, then ".tmp". sizeof
// kAlphabet is 37 with the NUL, so the top index is 35. The generator is thread_local, so each
// thread seeds its own without locking.
std::string random_name() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator = [] {
        std::uint64_t seed = static_cast<std::uint64_t>(
            std::chrono::high_resolution_clock::now().time_since_epoch().count());
        try {
            std::random_device device;
            seed ^= (static_cast<std::uint64_t>(device()) << 32) | device();
        } catch (...) {
            // The clock alone will do: O_EXCL, not the name, keeps two writers apart.
        }
        return std::mt19937_64(seed);
    }();
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string name = ".settings-";
    for (int i = 0; i < 12; ++i) name += kAlphabet[pick(generator)];
    return name + ".tmp";
}

#ifdef _WIN32
// _O_EXCL makes the call fail with EEXIST when the name is taken, which is the signal TempFile's
// loop retries on.
int open_exclusive(const fs::path& p) {
    return ::_wopen(p.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
// Each call writes at most 1 GiB so the count fits the int return; TempFile::write loops for the
// rest.
int write_some(int fd, const char* data, std::size_t size) {
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
// Windows has no mode bits to set: the folder under the profile is already private.
bool sync_and_protect(int fd) { return ::_commit(fd) == 0; }
int close_fd(int fd) { return ::_close(fd); }
// Errors are ignored because this runs from a destructor, which must not throw.
void remove_quietly(const fs::path& p) { ::_wunlink(p.c_str()); }
// MOVEFILE_REPLACE_EXISTING lets the new file take the place of an existing target. On failure,
// GetLastError's code goes into a system_error with the system category.
void replace(const fs::path& from, const fs::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                fmt::format("cannot replace {}", to.string()));
    }
}
void sync_folder(const fs::path&) {}  // MOVEFILE_WRITE_THROUGH already flushed the rename
#else
// O_EXCL refuses an existing name, mode 0600 keeps the file to its owner, and O_CLOEXEC keeps the
// descriptor out of child processes.
int open_exclusive(const fs::path& p) {
    return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}
int write_some(int fd, const char* data, std::size_t size) {
    return static_cast<int>(::write(fd, data, std::min<std::size_t>(size, 1u << 30)));
}
// The umask may have narrowed the mode at creation; fchmod states it outright.
bool sync_and_protect(int fd) { return ::fsync(fd) == 0 && ::fchmod(fd, 0600) == 0; }
int close_fd(int fd) { return ::close(fd); }
void remove_quietly(const fs::path& p) { ::unlink(p.c_str()); }
// rename replaces the target in one step only within one file system, which is why save creates
// the temporary file in the target's own folder.
void replace(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) throw_errno(errno, "cannot replace", to);
}
// So the rename itself survives a power cut; a failure here loses nothing already written.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened is skipped, since the file itself was already synced.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}
#endif

// The temp file until it is renamed: closed and removed on every way out but success.
class TempFile {
public:
    // Tries up to 100 fresh names. Any error other than EEXIST stops at once, and the throw
    // reports the errno of the last attempt. A throwing constructor runs no destructor, which is
    // fine here because no descriptor is open at that point.
    explicit TempFile(const fs::path& folder) {
        constexpr int kAttempts = 100;
        for (int i = 0; i < kAttempts; ++i) {
            path_ = folder / random_name();
            fd_ = open_exclusive(path_);
            if (fd_ >= 0) return;
            if (errno != EEXIST) break;
        }
        throw_errno(errno, "cannot create a temporary file in", folder);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // After a successful commit_to, fd_ is -1 and renamed_ is true, so this does nothing. After
    // any failure it closes the descriptor if still open and deletes the temporary file, leaving
    // the target as it was.
    ~TempFile() {
        if (fd_ >= 0) close_fd(fd_);
        if (!renamed_) remove_quietly(path_);
    }

    // Writes can be partial, so the loop drops what was written and goes on. EINTR retries; any
    // other error throws and leaves cleanup to the destructor.
    void write(std::string_view text) {
        while (!text.empty()) {
            const int n = write_some(fd_, text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_errno(errno, "cannot write", path_);
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The order matters. Data and mode are synced before the rename, so the target name never
    // points at contents still in the cache, and the rename comes last, so a failure at any
    // earlier step leaves the old file in place.
    void commit_to(const fs::path& target) {
        if (!sync_and_protect(fd_)) throw_errno(errno, "cannot sync", path_);
        // The descriptor is taken out before close, so a failing close is not followed by a second
        // close in the destructor.
        const int fd = std::exchange(fd_, -1);
        // Delayed write errors (NFS, a full disk) can first show up at close.
        if (close_fd(fd) != 0) throw_errno(errno, "cannot close", path_);
        replace(path_, target);
        renamed_ = true;
    }

private:
    fs::path path_;
    int fd_ = -1;
    bool renamed_ = false;
};

}  // namespace

// The variable's value when set and non-empty.
std::optional<fs::path> env_path(const char* name) {
#ifdef _WIN32
    // Each byte of the name becomes one wide character, which is correct for the ASCII variable
    // names passed in this file.
    const std::wstring wide(name, name + std::strlen(name));
    const wchar_t* value = ::_wgetenv(wide.c_str());  // wide, so non-ASCII user folders survive
#else
    const char* value = std::getenv(name);
#endif
    // An empty value counts as unset, so a blank variable falls through to the next source.
    if (value == nullptr || *value == 0) return std::nullopt;
    return fs::path(value);
}

// Windows tries USERPROFILE, then HOMEDRIVE with HOMEPATH; POSIX tries HOME, then the password
// entry for the real user id through a 16 KiB buffer. With nothing found it returns ".", which
// makes every derived path relative to the working folder.
fs::path home_dir() {
#ifdef _WIN32
    if (auto home = env_path("USERPROFILE")) return *home;
    if (auto drive = env_path("HOMEDRIVE")) {
        if (auto rest = env_path("HOMEPATH")) return *drive / rest->relative_path();
    }
#else
    if (auto home = env_path("HOME")) return *home;
    // Services and some sandboxes start without HOME; the password database still knows.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != 0) {
        return fs::path(found->pw_dir);
    }
#endif
    return fs::path(".");
}

// ---- Settings ----

Settings Settings::from_mapping(const Value& data) {
    // Starts from plain defaults and only adds to them. Problems come in a fixed order: the
    // version line, then dropped version-1 keys, then unknown keys sorted, then field refusals in
    // table order. A non-object yields defaults and one problem.
    Settings s;
    if (!data.is_object()) {
        s.problems.emplace_back("settings file is not a json object; ignoring all of it");
        return s;
    }

    bool version_1 = false;
    // A missing or null version skips the check entirely. A mismatch is reported, but known keys
    // are still read.
    if (const auto it = data.find("version"); it != data.end() && !it->is_null()) {
        const std::optional<double> version = numeric(*it);
        if (version != static_cast<double>(SETTINGS_VERSION)) {
            s.problems.push_back(fmt::format(
                "settings file version {} != {}; unknown keys ignored, known keys still read",
                shown(*it), SETTINGS_VERSION));
        }
        // numeric turns true into 1.0, so "version": true is handled as a version 1 file, just
        // like 1 or 1.0.
        version_1 = version == 1.0;
    }
    // In a version 1 file, keys listed in V1_DROPPED_KEYS are skipped while reading, so their
    // fields keep the default.
    const auto dropped = [&](std::string_view key) {
        return version_1 &&
               std::find(V1_DROPPED_KEYS.begin(), V1_DROPPED_KEYS.end(), key) != V1_DROPPED_KEYS.end();
    };

    if (version_1) {
        // Sorted into a copy, so the report order is independent of how the list is declared.
        std::vector<std::string_view> keys(V1_DROPPED_KEYS.begin(), V1_DROPPED_KEYS.end());
        std::sort(keys.begin(), keys.end());
        for (const std::string_view key : keys) {
            if (data.contains(key)) {
                s.problems.push_back(fmt::format(
                    "{}: not carried over from a version 1 settings file; using the current default. "
                    "set it again in the panel to keep it",
                    key));
            }
        }
    }

    std::vector<std::string_view> unknown;
    // "version" is expected but is not a table row, so it is excluded by name. Dropped keys that
    // are still fields are not reported as unknown.
    for (const auto& member : data.get_ref<const Value::object_t&>()) {
        const std::string& key = member.first;
        if (key != "version" && find_field(key) == nullptr) unknown.push_back(key);
    }
    std::sort(unknown.begin(), unknown.end());
    for (const std::string_view key : unknown) {
        s.problems.push_back(fmt::format("{}: unknown setting, ignored", key));
    }

    // read_field leaves `s` untouched on refusal, and `s` began as defaults, so the default named
    // in the problem line is the value actually kept.
    const Settings defaults;
    for (const Field& f : kFields) {
        const auto it = data.find(f.name);
        if (it == data.end() || dropped(f.name)) continue;
        if (auto reason = read_field(f, *it, s)) {
            s.problems.push_back(fmt::format("{}: {}; using default {}", f.name, *reason,
                                             shown(field_json(defaults, f))));
        }
    }
    return s;
}

// Writes every table field, with empty optionals as null, and then the current version, whatever
// version the file was read from.
Value Settings::to_json() const {
    Value out = Value::object();
    for (const Field& f : kFields) out[std::string(f.name)] = field_json(*this, f);
    out["version"] = SETTINGS_VERSION;
    return out;
}

// Only a non-empty token is masked as "<set>"; an absent token stays null, so the output still
// shows whether one is set.
Value Settings::redacted() const {
    Value out = to_json();
    if (pair_token && !pair_token->empty()) out["pair_token"] = "<set>";
    return out;
}

// Compares only table fields, so two Settings with different problem lists still compare equal.
bool Settings::operator==(const Settings& other) const {
    return std::all_of(kFields.begin(), kFields.end(), [&](const Field& f) {
        return std::visit([&](auto member) { return this->*member == other.*member; }, f.member);
    });
}

// ---- where the file lives ----

fs::path config_dir() {
    // DROVIX_CONFIG_DIR overrides the folder on every OS. Without it: APPDATA or the home folder
    // on Windows, Library/Application Support on macOS, and XDG_CONFIG_HOME or ~/.config
    // elsewhere, each ending in APP_DIR_NAME.
    if (auto dir = env_path("DROVIX_CONFIG_DIR")) return *dir;
    const fs::path app(APP_DIR_NAME);
#if defined(_WIN32)
    if (auto appdata = env_path("APPDATA")) return *appdata / app;
    return home_dir() / app;
#elif defined(__APPLE__)
    return home_dir() / "Library" / "Application Support" / app;
#else
    if (auto xdg = env_path("XDG_CONFIG_HOME")) return *xdg / app;
    return home_dir() / ".config" / app;
#endif
}

// Read from the environment at each call, so changes to these variables apply to the next load or
// save.
fs::path settings_path() { return config_dir() / SETTINGS_FILENAME; }

// ---- machine defaults ----

#ifdef _WIN32
namespace {

// The first call passes no buffer and returns the needed size; the second fills a string of that
// size. Failure to size the text yields an empty string.
std::string narrow(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
}

// One value of the open key as a number or a text; nothing when missing or of another type.
std::optional<Value> registry_value(HKEY key, std::string_view name) {
    // Asks for the type and size first, then reads into a buffer of the right type. The type is
    // checked again on the second read, since the value can change between the two calls. Types
    // other than DWORD and REG_SZ give nothing.
    const std::wstring wname(name.begin(), name.end());
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (type == REG_DWORD) {
        DWORD number = 0;
        size = sizeof number;
        if (::RegQueryValueExW(key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&number),
                               &size) != ERROR_SUCCESS ||
            type != REG_DWORD) {
            return std::nullopt;
        }
        return Value(static_cast<std::int64_t>(number));
    }
    if (type == REG_SZ) {
        // The stored text need not end in a NUL; one spare character guarantees it does.
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        // The spare character is left out of the size passed in, so the registry can never
        // overwrite the final NUL. A 10-byte value gets a 6-character buffer and a request of 10
        // bytes.
        DWORD bytes = static_cast<DWORD>((text.size() - 1) * sizeof(wchar_t));
        if (::RegQueryValueExW(key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                               &bytes) != ERROR_SUCCESS ||
            type != REG_SZ) {
            return std::nullopt;
        }
        // Keeps only the characters actually read, then strips the NULs stored with the value.
        text.resize(bytes / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') text.pop_back();
        return Value(narrow(text));
    }
    return std::nullopt;
}

// Reads only the names in MACHINE_DEFAULT_FIELDS. If the key cannot be opened, it returns an empty
// object, which seeded_defaults treats as no machine defaults.
Value registry_defaults() {
    const std::wstring subkey(MACHINE_DEFAULTS_SUBKEY.begin(), MACHINE_DEFAULTS_SUBKEY.end());
    HKEY key = nullptr;
    // The 64-bit view, where the installer writes, whatever this build's bitness.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS) {
        return Value::object();
    }
    Value out = Value::object();
    for (const std::string_view name : MACHINE_DEFAULT_FIELDS) {
        std::optional<Value> value = registry_value(key, name);
        if (!value) continue;
        if (name == "http_enabled") {
            // The registry has no boolean type: any non-zero number or non-empty text is on.
            const bool on = value->is_string() ? !value->get_ref<const std::string&>().empty()
                                               : value->get<std::int64_t>() != 0;
            out[std::string(name)] = on;
        } else {
            out[std::string(name)] = std::move(*value);
        }
    }
    ::RegCloseKey(key);
    return out;
}

}  // namespace
#endif

// The environment variable takes priority: when it is set, the registry is not read even if its
// JSON fails to parse, and a bad parse yields an empty object. Values are copied unchecked and
// checked later through from_mapping.
Value machine_defaults() {
    try {
        if (const char* text = std::getenv(std::string(MACHINE_DEFAULTS_ENV).c_str())) {
            const std::optional<Value> parsed = core::json::parse(text);
            Value out = Value::object();
            if (!parsed || !parsed->is_object()) return out;
            for (const std::string_view name : MACHINE_DEFAULT_FIELDS) {
                if (const auto it = parsed->find(name); it != parsed->end()) out[std::string(name)] = *it;
            }
            return out;
        }
#ifdef _WIN32
        return registry_defaults();
#else
        return Value::object();
#endif
    } catch (...) {
        // Only allocation failure gets here; plain defaults are the safe answer.
        return Value::object();
    }
}

// Stamps the current version so the version check passes and no version-1 keys are dropped. Each
// problem is prefixed so the log tells machine defaults apart from the user's file.
Settings seeded_defaults() {
    Value seed = machine_defaults();
    if (seed.empty()) return Settings{};
    seed["version"] = SETTINGS_VERSION;
    Settings s = Settings::from_mapping(seed);
    for (std::string& problem : s.problems) problem.insert(0, "machine default: ");
    return s;
}

// ---- reading and writing ----

LoadResult load_result(const std::optional<fs::path>& path) {
    // Only a missing file gets machine-seeded defaults; an unreadable file, invalid UTF-8 or
    // allocation failure gives plain defaults with state unreadable. Text that is blank after
    // trimming is reported as empty. A parsed non-object gets state not_object and carries
    // from_mapping's single problem.
    try {
        const fs::path file = path ? *path : settings_path();
        std::string text;
        switch (read_capped(file, text)) {
            case ReadOutcome::missing: return {seeded_defaults(), LoadResult::State::missing};
            case ReadOutcome::unreadable: return {Settings{}, LoadResult::State::unreadable};
            case ReadOutcome::too_large: return not_json("file larger than 1 MiB");
            case ReadOutcome::ok: break;
        }
        if (!core::valid_utf8(text)) return {Settings{}, LoadResult::State::unreadable};
        const std::optional<Value> data = core::json::parse(text);
        if (!data) {
            return not_json(trim(text).empty() ? "the file is empty" : "could not parse the document");
        }
        return {Settings::from_mapping(*data),
                data->is_object() ? LoadResult::State::ok : LoadResult::State::not_object};
    } catch (...) {
        // Allocation failure: a pilot with defaults can still fly.
        return {Settings{}, LoadResult::State::unreadable};
    }
}

// Drops the state and keeps only the settings and their problem lines.
Settings load(const std::optional<fs::path>& path) { return load_result(path).settings; }

// Creates the folder first, and a relative bare filename writes into ".". Any throw before
// commit_to leaves the old target intact, because the TempFile destructor removes the partial
// file. Returns the path actually written.
fs::path save(const Settings& settings, const std::optional<fs::path>& path) {
    const fs::path target = path ? *path : settings_path();
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    fs::create_directories(folder);  // filesystem_error is a std::system_error
    const std::string text = core::json::dump_settings(settings.to_json());
    TempFile temp(folder);
    temp.write(text);
    temp.commit_to(target);
    sync_folder(folder);
    return target;
}

// The new name is the file name plus ".unreadable-" and a local-time stamp shaped YYYYMMDD-HHMMSS.
// If that name is taken, "-1", "-2" and so on are tried in turn.
fs::path set_aside(const fs::path& file, std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
#ifdef _WIN32
    ::localtime_s(&local, &seconds);
#else
    ::localtime_r(&seconds, &local);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);

    fs::path name = file.filename();
    name += ".unreadable-";
    name += stamp;
    const fs::path base = file.parent_path() / name;
    fs::path candidate = base;
    // symlink_status, so a dangling link still counts as taken and is never replaced.
    for (int n = 1; fs::exists(fs::symlink_status(candidate)); ++n) {
        // Each try restarts from base, so the suffix becomes "-2" rather than "-1-2".
        candidate = base;
        candidate += "-" + std::to_string(n);
    }
    // fs::rename throws on failure, and the file then stays where it was.
    fs::rename(file, candidate);
    return candidate;
}

}  // namespace drovix::settings
