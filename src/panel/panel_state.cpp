/*
 * Answers the panel's API routes for the server: handle() sends GET and HEAD to the read-only
 * views (state snapshot, stick sample, controller readback) and checks the CSRF token on every
 * POST before dispatching to an action. Settings and notes are guarded by lock_, the two cached QR
 * squares by qr_lock_, and the readback handle by readback_lock_, so these three concerns never
 * wait on each other. Actions reach the rest of the program only through the callbacks in
 * PanelOptions; any callback may be absent, and the matching action then answers with ok false
 * instead of failing. The readback device is opened lazily on first use and kept until
 * close_readback() clears it.
 */
#include "panel/panel_state.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>

#include <cxxabi.h>
#include <sodium.h>

#include "pairing/credentials.hpp"
#include "pairing/qr.hpp"

namespace drovix::panel {

namespace {

using core::json::Value;

// Both the answer and the note after a successful update_settings start with this text; any
// settings problems are appended after a space.
constexpr std::string_view SAVED_MESSAGE =
    "saved. ports, the controller and the network options apply on restart.";

// Draws CSRF_BYTES random bytes and encodes them as URL-safe base64 without padding; throws when
// libsodium cannot start, which makes the PanelState constructor throw.
std::string make_csrf() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    unsigned char bytes[CSRF_BYTES];
    randombytes_buf(bytes, sizeof bytes);
    // The macro's size includes the terminating NUL that sodium_bin2base64 writes, which is what
    // lets the array convert straight to a std::string on return.
    char text[sodium_base64_ENCODED_LEN(CSRF_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, bytes, sizeof bytes,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return text;
}

// The exception's type as C++ spells it ("std::runtime_error").
std::string error_kind(const std::exception& e) {
    // typeid on a reference to a polymorphic type yields the dynamic type, so a caught
    // std::invalid_argument is named as such, not as std::exception.
    const char* mangled = typeid(e).name();
    int status = 0;
    // __cxa_demangle allocates with malloc, hence std::free as the deleter; when it fails, status
    // is non-zero and the mangled name is used instead.
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

// "<error kind>: <error message>" for the exception being handled.
std::string describe_current_exception() {
    // Must only be called from inside a catch block: a bare throw with no exception being handled
    // calls std::terminate.
    try {
        throw;
    } catch (const std::exception& e) {
        return error_kind(e) + ": " + e.what();
    } catch (...) {
        return "unknown exception: no message";
    }
}

// The {"ok", "message"} shape every action returns to the page.
Value answer(bool ok, std::string_view message) {
    Value out = Value::object();
    out["ok"] = ok;
    out["message"] = message;
    return out;
}

// The {"available": false, "reason"} shape shared by the sticks and readback views.
Value unavailable(std::string_view reason) {
    Value out = Value::object();
    out["available"] = false;
    out["reason"] = reason;
    return out;
}

PanelResponse json_response(int status, const Value& body) {
    return PanelResponse{status, "application/json", core::json::dump(body), {}};
}

// Null for a missing key and for any non-object, so callers may probe a null request body or an
// array without checks.
const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Empty when the key is missing or holds a non-string; an address sent as a number therefore
// counts as absent.
std::string text_member(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A whole number in the port range, or 0.
int port_member(const Value& object, std::string_view key) {
    // For example 8080.0 gives 8080, while 80.5, -1 and 70000 give 0; a real 0 also gives 0, and
    // callers read 0 as "not given".
    const Value* v = member(object, key);
    if (v == nullptr || !v->is_number()) return 0;
    const double d = v->get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < 0 || d > 65535) return 0;
    return static_cast<int>(d);
}

Value copied_or_null(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    return v != nullptr ? *v : Value(nullptr);
}

// JSON truthiness: true, a non-zero number, or a non-empty text, array or object.
bool truthy(const Value& v) {
    // Lets the autostart route accept loose input: "enabled": 1 or "yes" switches on, 0, "" or
    // null switches off, and a missing key falls to the default case as off.
    switch (v.type()) {
        case Value::value_t::boolean: return v.get<bool>();
        case Value::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Value::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Value::value_t::number_float: return v.get<double>() != 0.0;  // NaN counts as on
        case Value::value_t::discarded: return true;  // an integer too large for any number
        case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Value::value_t::array:
        case Value::value_t::object: return !v.empty();
        default: return false;
    }
}

pairing::PairingInfo info_from(const Value& status, const settings::Settings& s) {
    pairing::PairingInfo info;
    const std::string address = text_member(status, "address");
    info.host = address.empty() ? "127.0.0.1" : address;
    const int ws_port = port_member(status, "ws_port");
    info.ws_port = ws_port != 0 ? ws_port : s.ws_port;
    if (const int http_port = port_member(status, "http_port"); http_port != 0) {
        info.http_port = http_port;
    }
    const std::string mdns_name = text_member(status, "mdns_name");
    // The name is the mDNS label before the first dot, so "drovix.local" gives "drovix"; with no
    // dot find returns npos and the whole name is kept, while an empty name or one beginning with
    // "." leaves info.name alone.
    if (std::string label = mdns_name.substr(0, mdns_name.find('.')); !label.empty()) {
        info.name = std::move(label);
    }
    // The token enters the pairing info only while a token is required, so the pairing URL and QR
    // carry it only in that mode.
    if (s.require_pair_token) info.token = s.pair_token;
    return info;
}

// {"a", "b"} with "; " gives "a; b"; an empty leading part is skipped without a separator.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

}  // namespace

// config_path_ reads options_.settings_path, which works only while options_ is declared before
// config_path_, because members initialise in declaration order; csrf_ is made once and lasts for
// the object's life.
PanelState::PanelState(settings::Settings settings, PanelOptions options)
    : options_(std::move(options)),
      csrf_(make_csrf()),
      config_path_(options_.settings_path.empty() ? settings::settings_path()
                                                   : options_.settings_path),
      settings_(std::move(settings)) {}

// The readback handle, if any, is released with the object; it is never closed explicitly at
// run time because the handle lives until the process ends.
PanelState::~PanelState() = default;

// The length check comes first because sodium_memcmp compares a fixed count of bytes; the
// comparison then takes the same time however many leading characters match.
bool PanelState::csrf_matches(std::string_view offered) const noexcept {
    if (offered.size() != csrf_.size()) return false;  // the length is public: always 32
    return sodium_memcmp(offered.data(), csrf_.data(), csrf_.size()) == 0;
}

// ---- reading ----

pairing::PairingInfo PanelState::pairing_info() const {
    // A missing provider or a null result both become an empty object, so info_from falls back to
    // its defaults.
    const auto status = options_.status_provider ? options_.status_provider() : nullptr;
    return info_from(status ? *status : Value::object(), current_settings());
}

settings::Settings PanelState::current_settings() const {
    std::lock_guard guard(lock_);
    return settings_;
}

std::vector<std::string> PanelState::notes() const {
    std::lock_guard guard(lock_);
    return notes_;
}

void PanelState::add_note(std::string note) {
    std::lock_guard guard(lock_);
    add_note_locked(std::move(note));
}

// The caller must hold lock_; only the newest NOTES_SHOWN notes are kept, the oldest dropped
// first.
void PanelState::add_note_locked(std::string note) {
    notes_.push_back(std::move(note));
    if (notes_.size() > NOTES_SHOWN) notes_.erase(notes_.begin());
}

// No payload or an empty one yields neither an SVG nor an error; QrUnavailable becomes error text
// for the page, while any other exception propagates to the caller.
QrSquare PanelState::qr_square(std::optional<std::string_view> payload) {
    if (!payload || payload->empty()) return {};
    try {
        return {options_.qr_renderer ? options_.qr_renderer(*payload) : pairing::qr_svg(*payload),
                std::nullopt};
    } catch (const pairing::QrUnavailable& e) {
        return {std::nullopt, std::string(e.what())};
    }
}

// Each slot keeps its last payload and square, so an unchanged URL is not rendered again on every
// poll; a change, including absent to present, renders anew, under qr_lock_ so rendering never
// holds lock_.
QrSquare PanelState::cached_square(QrSlot slot, const std::optional<std::string>& payload) {
    std::lock_guard guard(qr_lock_);
    CachedSquare& cached = qr_cache_[static_cast<int>(slot)];
    if (!cached.filled || cached.payload != payload) {
        cached.square = qr_square(payload ? std::optional<std::string_view>(*payload) : std::nullopt);
        cached.payload = payload;
        cached.filled = true;
    }
    return cached.square;
}

// Settings and notes are copied under lock_ and the lock is released before the status provider
// and the QR renderer run, so slow callbacks never hold up actions.
Value PanelState::snapshot() {
    settings::Settings s;
    std::vector<std::string> notes;
    {
        std::lock_guard guard(lock_);
        s = settings_;
        notes = notes_;
    }
    const auto status_ptr = options_.status_provider ? options_.status_provider() : nullptr;
    const Value status = status_ptr ? *status_ptr : Value::object();

    const pairing::PairingInfo info = info_from(status, s);
    const std::string pair_url = info.url();
    const std::optional<std::string> demo_url = pairing::demo_page_url(info);
    const QrSquare pair_square = cached_square(QrSlot::pair, pair_url);
    const QrSquare demo_square = cached_square(QrSlot::demo, demo_url);
    const auto or_null = [](const std::optional<std::string>& v) {
        return v ? Value(*v) : Value(nullptr);
    };

    Value pairing = info.to_json();
    pairing["demo_url"] = or_null(demo_url);
    pairing["qr_svg"] = or_null(pair_square.svg);
    pairing["qr_error"] = or_null(pair_square.error);
    pairing["demo_qr_svg"] = or_null(demo_square.svg);
    pairing["demo_qr_error"] = or_null(demo_square.error);
    pairing["code"] = copied_or_null(status, "pair_code");
    pairing["code_display"] = copied_or_null(status, "pair_code_display");
    pairing["code_expires_in"] = copied_or_null(status, "pair_code_expires_in");
    // Tells the page whether the unpair action can work in this build.
    pairing["can_disconnect"] = static_cast<bool>(options_.on_disconnect_all);

    Value autostart = Value::object();
    autostart["enabled"] = settings::autostart_enabled(options_.autostart);
    autostart["backend"] = settings::autostart_backend(options_.autostart);

    Value meta = Value::object();
    meta["tray_offers_quit"] = options_.tray_offers_quit;
    meta["version"] = options_.app_version;
    meta["config_path"] = config_path_.string();
    // The page gets the token here as well, for the X-CSRF header of its POSTs.
    meta["csrf"] = csrf_;
    meta["notes"] = notes;
    meta["update"] = options_.update_check ? options_.update_check->to_json() : Value(nullptr);

    Value out = Value::object();
    out["status"] = status;
    out["pairing"] = std::move(pairing);
    out["settings"] = s.to_json();
    out["settings_problems"] = s.problems;
    out["autostart"] = std::move(autostart);
    out["meta"] = std::move(meta);
    return out;
}

// Provider exceptions become "kind: message" reasons; a null sample counts as an empty object, so
// it still reports available, whereas a non-object such as an array is refused.
Value PanelState::sticks() const {
    if (!options_.sticks_provider) return unavailable("no control arbiter in this build");
    Value sample;
    try {
        sample = options_.sticks_provider();
    } catch (...) {
        return unavailable(describe_current_exception());
    }
    if (sample.is_null()) sample = Value::object();
    if (!sample.is_object()) {
        return unavailable("std::invalid_argument: the control sample is not a json object");
    }
    sample["available"] = true;
    return sample;
}

// The opener runs at most once until close_readback(); its failure reason is remembered, so
// repeated polls do not retry opening the device.
Value PanelState::readback() {
    std::shared_ptr<ReadbackHandle> handle;
    std::optional<std::string> reason;
    {
        std::lock_guard guard(readback_lock_);
        if (!readback_tried_) {
            readback_tried_ = true;
            if (options_.open_readback) {
                try {
                    ReadbackOpen opened = options_.open_readback();
                    readback_handle_ = std::move(opened.handle);
                    readback_reason_ = std::move(opened.reason);
                } catch (...) {
                    readback_reason_ = describe_current_exception();
                }
            }
        }
        // The handle is copied out as a shared_ptr so that sample() runs without readback_lock_
        // and a concurrent close_readback() cannot destroy the handle mid-sample.
        handle = readback_handle_;
        reason = readback_reason_;
    }
    // NO_READBACK_REASON covers a build with no opener and an opener that returned neither handle
    // nor reason.
    if (!handle) return unavailable(reason ? *reason : std::string(NO_READBACK_REASON));

    Value sample;
    try {
        sample = handle->sample();
    } catch (...) {
        return unavailable(describe_current_exception());
    }
    // A non-object sample counts as empty, so it falls into the no-axes branch; without a string
    // reason the text is built from the fields, e.g. source "hidraw" and device 3 give "hidraw
    // device 3 has sent no report yet".
    if (!sample.is_object()) sample = Value::object();
    if (!sample.contains("axes")) {
        const Value source = copied_or_null(sample, "source");
        const Value device = copied_or_null(sample, "device");
        const auto text = [](const Value& v) {
            return v.is_string() ? v.get<std::string>() : core::json::dump(v);
        };
        Value out = unavailable(
            sample.contains("reason") && sample["reason"].is_string()
                ? sample["reason"].get<std::string>()
                : text(source) + " device " + text(device) + " has sent no report yet");
        out["source"] = source;
        out["device"] = device;
        return out;
    }
    sample["available"] = true;
    return sample;
}

// Clearing readback_tried_ makes the next readback() open the device afresh; close() runs after
// the lock is released so a slow close does not block readers.
void PanelState::close_readback() {
    std::shared_ptr<ReadbackHandle> handle;
    {
        std::lock_guard guard(readback_lock_);
        handle = std::move(readback_handle_);
        readback_handle_.reset();
        readback_tried_ = false;
        readback_reason_.reset();
    }
    if (!handle) return;
    try {
        handle->close();
    } catch (...) {
        // Closing is best effort: the handle is gone either way.
    }
}

// ---- actions ----

Value PanelState::update_settings(const Value& patch) {
    // The whole merge, save and adopt runs under lock_, so two patches cannot interleave; a patch
    // key replaces the current value and unknown keys pass through to from_mapping.
    if (!patch.is_object()) return answer(false, "expected a json object");
    std::lock_guard guard(lock_);
    Value merged = settings_.to_json();
    for (const auto& [key, value] : patch.items()) {
        if (key == "pair_token") continue;  // a patch can never set the token
        merged[key] = value;
    }
    settings::Settings candidate = settings::Settings::from_mapping(merged);
    // The token is always carried over from the current settings, and when tokens are required but
    // none exists, a fresh one is minted here.
    candidate.pair_token = settings_.pair_token;
    if (candidate.require_pair_token && !candidate.pair_token) {
        candidate.pair_token = pairing::new_token();
    }
    // Saving precedes adoption: if the write fails, settings_ stays as it was and the answer
    // carries the error.
    try {
        settings::save(candidate, config_path_);
    } catch (const std::exception& e) {
        return answer(false, std::string("could not write settings: ") + e.what());
    }
    settings_ = candidate;
    // Called while lock_ is held; a callback that calls back into any method taking lock_ would
    // deadlock on this non-recursive mutex.
    if (options_.on_settings_saved) options_.on_settings_saved(settings_);
    std::string message(SAVED_MESSAGE);
    if (!candidate.problems.empty()) message += " " + join(candidate.problems, "; ");
    add_note_locked(message);
    return answer(true, message);
}

// The new token is saved before it is adopted, so a write failure leaves the old token in force
// and nothing is disconnected.
Value PanelState::rotate_token() {
    {
        std::lock_guard guard(lock_);
        settings::Settings candidate = settings_;
        candidate.pair_token = pairing::new_token();
        try {
            settings::save(candidate, config_path_);
        } catch (const std::exception& e) {
            return answer(false, std::string("could not write settings: ") + e.what());
        }
        settings_.pair_token = candidate.pair_token;
        if (options_.on_settings_saved) options_.on_settings_saved(settings_);
    }
    // The callbacks run after lock_ is released; add_note takes lock_ itself, so it too must come
    // after the scope above closes.
    if (options_.on_new_pair_code) options_.on_new_pair_code();
    const bool dropped = static_cast<bool>(options_.on_disconnect_all);
    if (dropped) options_.on_disconnect_all();
    add_note("pairing key replaced -- the phone has to pair again");
    return answer(true, dropped ? "new pairing key, new number. connected devices were dropped. "
                                  "pair the phone again."
                                : "new pairing key, new number. pair the phone again.");
}

Value PanelState::unpair_all() {
    if (!options_.on_disconnect_all) return answer(false, "this build cannot drop connections");
    options_.on_disconnect_all();
    add_note("dropped all connected devices");
    return answer(true, "dropped every connected device. the phone can reconnect on its own.");
}

Value PanelState::new_pair_code() {
    if (!options_.on_new_pair_code) return answer(false, "this build has no typed pairing number");
    options_.on_new_pair_code();
    return answer(true, "new number.");
}

// An empty result means pairing is switched off; handle() turns that refusal into a 409.
Value PanelState::open_pairing_window() {
    if (!options_.on_pairing_open) return answer(false, "this build cannot open a pairing window");
    std::optional<Value> window = options_.on_pairing_open();
    if (!window) {
        return answer(false,
                      "pairing is off on this companion, so a window would buy a phone nothing -- "
                      "anything on the network can already fly");
    }
    add_note("pairing window open -- 60 seconds, one phone, one tap");
    Value out = answer(true, "pairing window open for 60 seconds. one phone, one tap.");
    out["pairing_window"] = std::move(*window);
    return out;
}

// The OS entry is changed first, and settings_ and the file are updated only if that worked; the
// note is added either way with the OS's message.
Value PanelState::set_autostart(bool enabled) {
    std::lock_guard guard(lock_);
    const settings::AutostartResult result = settings::set_autostart(enabled, options_.autostart);
    if (result.ok) {
        settings_.start_with_os = enabled;
        try {
            settings::save(settings_, config_path_);
        } catch (const std::exception&) {
            // The OS entry is the truth; the file only remembers it.
        }
    }
    add_note_locked(result.message);
    return answer(result.ok, result.message);
}

// The callback is copied into the thread, so it stays valid even if this object is destroyed.
void PanelState::request_quit() {
    if (!options_.on_quit) return;
    // Detached on purpose: shutdown may end this object, so nothing here may wait for it.
    std::thread(options_.on_quit).detach();
}

// ---- routing ----

PanelResponse PanelState::handle(const PanelRequest& request) {
    // The query is cut off before matching, so "/api/state?x=1" routes as "/api/state"; reads need
    // no CSRF token.
    const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
    const Value no_body;

    if (request.method == "GET" || request.method == "HEAD") {
        if (path == "/api/state") return json_response(200, snapshot());
        if (path == "/api/sticks") return json_response(200, sticks());
        if (path == "/api/readback") return json_response(200, readback());
        return PanelResponse{404, "text/plain", "not found", {}};
    }
    if (request.method != "POST") return PanelResponse{501, "text/plain", "unsupported method", {}};

    // The token is checked before the path, so a POST with a bad token gets 403 even for an
    // unknown action.
    if (!csrf_matches(request.csrf)) {
        return json_response(403, answer(false, "refused: stale panel, reload the page"));
    }
    // A missing body becomes null: update_settings then refuses it, and /api/autostart reads it as
    // enabled false and switches autostart off.
    const Value& body = request.body ? *request.body : no_body;
    if (path == "/api/settings") return json_response(200, update_settings(body));
    if (path == "/api/token/rotate") return json_response(200, rotate_token());
    if (path == "/api/pair/unpair") return json_response(200, unpair_all());
    if (path == "/api/pair/code") return json_response(200, new_pair_code());
    if (path == "/api/autostart") {
        const Value* enabled = member(body, "enabled");
        return json_response(200, set_autostart(enabled != nullptr && truthy(*enabled)));
    }
    if (path == "/api/quit") {
        PanelResponse out = json_response(200, answer(true, "shutting down"));
        // Quitting waits until the answer has been sent so the page sees it; the lambda captures
        // this, so the object must outlive the send.
        out.after_send = [this] { request_quit(); };
        return out;
    }
    if (path == "/api/pairing/open") {
        Value result = open_pairing_window();
        const int status = result["ok"].get<bool>() ? 200 : 409;
        return json_response(status, result);
    }
    return json_response(404, answer(false, "no such action"));
}

}  // namespace drovix::panel
