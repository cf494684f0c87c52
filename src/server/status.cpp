// The companion's description of itself: the status map the panel and the tray read, the
// live stick snapshot, the link diagnostics and the periodic status line.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "server/companion.hpp"
#include "server/control_link.hpp"
#include "server/local_address.hpp"

namespace drovix::server {

using core::json::Value;

namespace {

Value optional_text(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value(nullptr);
}

Value aux_array(const control::ControlState& state) {
    Value aux = Value::array();
    for (auto position : state.aux()) aux.push_back(position);
    return aux;
}

// No refusal means another writer holds the slot; a "watch" refusal and any other refusal get
// their own explanations.
std::string_view ignored_text(const std::optional<std::string>& refusal) {
    if (!refusal) return "another device holds the control slot";
    if (*refusal == "watch") return "it is sending stick input on a watch-only connection";
    return "it is still sending stick input after being refused control";
}

}  // namespace

// Precedence: a current writer wins, then "no clients", then a refused client. Credential refusals
// are preferred over other refusals, and ties go to the first in clients_ order. Example: a watch
// client followed by a client refused for its credential yields the credential client's refusal
// text.
std::pair<std::string, std::string> Companion::link_state() const {
    if (arbiter_.writer()) return {"controlling", "a device holds the control slot"};
    if (clients_.empty()) return {"discovered", "nothing has connected yet"};
    const ClientRecord* first_refused = nullptr;
    const ClientRecord* first_watcher = nullptr;
    for (const auto& rec : clients_) {
        if (!rec->refusal) continue;
        if (is_credential_refusal(*rec->refusal)) {
            if (!first_refused) first_refused = rec.get();
        } else if (!first_watcher) {
            first_watcher = rec.get();
        }
    }
    // Falls back to the first non-credential refusal only when no credential refusal exists.
    if (const ClientRecord* pick = first_refused ? first_refused : first_watcher)
        return {"read_only", std::string(refusal_text(*pick->refusal))};
    return {"read_only", "connected, but no device has claimed the control slot"};
}

// Null while no packet has been ignored. Otherwise the cause comes from the client with the most
// ignored packets.
std::optional<std::string> Companion::ignored_cause() const {
    if (ignored_packets_ == 0) return std::nullopt;
    const ClientRecord* loudest = nullptr;
    for (const auto& rec : clients_)
        if (rec->ignored > 0 && (!loudest || rec->ignored > loudest->ignored)) loudest = rec.get();
    // The counter can be non-zero while no current client has ignored packets, for example after
    // that client left, so the generic text is used.
    if (!loudest) return std::string(ignored_text(std::nullopt));
    return std::string(ignored_text(loudest->refusal));
}

// Builds the whole status object from one arbiter snapshot, so writer, stale, packet count and aux
// come from the same moment.
Value Companion::status() {
    const control::ArbiterStatus arbiter = arbiter_.status();
    const auto code = pair_code();

    Value ids = Value::array();
    std::vector<std::string> sorted;
    Value details = Value::array();
    std::size_t watchers = 0;
    for (const auto& rec : clients_) {
        // Ids are sorted separately so client_ids has a stable order, while clients_detail keeps
        // clients_ order.
        sorted.push_back(rec->id);
        if (rec->role == ROLE_WATCH) ++watchers;
        Value d = Value::object();
        d["id"] = rec->id;
        d["peer"] = rec->peer;
        d["role"] = rec->role;
        // True exactly when no refusal is recorded for this client.
        d["can_control"] = !rec->refusal.has_value();
        d["refusal"] = optional_text(rec->refusal);
        d["refusal_text"] = rec->refusal ? Value(std::string(refusal_text(*rec->refusal))) : Value(nullptr);
        d["ignored"] = rec->ignored;
        details.push_back(std::move(d));
    }
    std::sort(sorted.begin(), sorted.end());
    for (auto& id : sorted) ids.push_back(std::move(id));

    Value refusals = Value::object();
    // refusals_ is indexed in parallel with REFUSAL_CAUSES; each cause name becomes a key holding
    // its counter.
    for (std::size_t i = 0; i < REFUSAL_CAUSES.size(); ++i)
        refusals[std::string(REFUSAL_CAUSES[i])] = refusals_[i];

    const auto [state, reason] = link_state();
    Value s = Value::object();
    s["clients"] = clients_.size();
    s["client_ids"] = std::move(ids);
    s["clients_detail"] = std::move(details);
    s["watchers"] = watchers;
    s["link_state"] = state;
    s["link_reason"] = reason;
    s["refusals"] = std::move(refusals);
    s["last_refusal"] = last_refusal_ ? *last_refusal_ : Value(nullptr);
    s["ignored_reason"] = optional_text(ignored_cause());
    // The injected clock, not the wall clock, decides seconds_left, so expiry follows the same
    // time source as the rest of the companion.
    const double now = options_.clock();
    // With no pair code, all three pair-code fields are null together.
    s["pair_code"] = code ? Value(code->digits) : Value(nullptr);
    s["pair_code_display"] = code ? Value(code->display()) : Value(nullptr);
    s["pair_code_expires_in"] = code ? Value(code->seconds_left(now)) : Value(nullptr);
    s["writer"] = optional_text(arbiter.writer);
    s["control_stale"] = arbiter.stale;
    s["ctrl_packets"] = arbiter.packets;
    s["ignored_packets"] = ignored_packets_;
    s["pair_token_required"] = pair_token().has_value();
    s["refused_control"] = refused_control_;
    {
        // Only last_eviction_ is read under eviction_lock_; the lock is scoped to this one read.
        std::lock_guard lock(eviction_lock_);
        s["last_eviction"] = optional_text(last_eviction_);
    }
    s["pad_ticks"] = pad_.ticks();
    s["pad_backend"] = std::string(gamepad_.name());
    s["pad_ok"] = pad_.ok();
    std::optional<std::string> pad_error = pad_.last_error();
    // The mock backend's degraded reason is shown only when the pad itself reports no error.
    if (!pad_error)
        if (const auto* mock = dynamic_cast<const gamepad::MockGamepad*>(&gamepad_)) pad_error = mock->degraded_reason();
    s["pad_error"] = optional_text(pad_error);
    s["pad_buttons"] = pad_.buttons_supported();
    s["aux"] = aux_array(arbiter.state);
    s["telem_frames"] = telemetry_.frames();
    s["telem_rate"] = round_to(telemetry_.rate(), 1);
    s["telem_alive"] = telemetry_.alive();
    s["telem_dropped"] = telemetry_.dropped();
    s["telem_bad_len"] = telemetry_.last_bad_len() ? Value(*telemetry_.last_bad_len()) : Value(nullptr);
    // udp_addr is a two-element array of the configured host and port, or null when none is set.
    if (options_.udp_addr) {
        Value addr = Value::array();
        addr.push_back(options_.udp_addr->first);
        addr.push_back(options_.udp_addr->second);
        s["udp_addr"] = std::move(addr);
    } else {
        s["udp_addr"] = nullptr;
    }
    s["ws_port"] = ws_port();
    const auto http = http_port();
    s["http_port"] = http ? Value(*http) : Value(nullptr);
    s["address"] = address_;
    // The mDNS responder, the cable transport and the simulator detector are not part of
    // this service yet, so the status shows them as switched off rather than pretending.
    s["mdns_active"] = false;
    // These mDNS and USB fields are fixed values, so readers get a stable shape whatever the
    // runtime state.
    s["mdns_reason"] = "disabled (--no-mdns)";
    s["mdns_name"] = nullptr;
    s["mdns_interfaces"] = Value::array();
    s["mdns_interface_detail"] = "disabled";
    s["sim"] = nullptr;
    s["pairing_window"] = pairing_window_.to_json();
    Value usb = Value::object();
    usb["daemon"] = "disabled";
    usb["devices"] = Value::array();
    usb["connected"] = nullptr;
    usb["port"] = options_.usb_port;
    usb["note"] = "the cable transport is switched off (--no-usb)";
    s["usb"] = std::move(usb);
    return s;
}

Value Companion::control_snapshot() const {
    const control::ArbiterStatus status = arbiter_.status();
    Value s = Value::object();
    s["throttle"] = status.state.throttle();
    s["yaw"] = status.state.yaw();
    s["pitch"] = status.state.pitch();
    s["roll"] = status.state.roll();
    s["aux"] = aux_array(status.state);
    s["writer"] = optional_text(status.writer);
    s["stale"] = status.stale;
    s["packets"] = status.packets;
    s["armed"] = status.state.armed();
    return s;
}

// Each call updates last_report_packets_, so the control rate is the packet increase since the
// previous call divided by REPORT_INTERVAL_S. It is only right when called once per interval. With
// a 5 s interval, going from 1200 to 1500 packets reads as 60/s.
std::string Companion::report_line(const Value& status) {
    const auto packets = status["ctrl_packets"].get<std::uint64_t>();
    const double ctrl_rate = static_cast<double>(packets - last_report_packets_) / REPORT_INTERVAL_S;
    last_report_packets_ = packets;
    std::string ignored = fmt::format("ignored {}", status["ignored_packets"].get<std::uint64_t>());
    if (status["ignored_reason"].is_string())
        ignored += fmt::format(" ({})", status["ignored_reason"].get<std::string>());
    // Rates are rounded with nearbyint, ties to even in the default rounding mode. A null writer
    // prints as "-".
    return fmt::format("[stat] ctrl {}/s  telem_in {}/s  clients {} (watch {})  writer {}  link {}  {}",
                       static_cast<long long>(std::nearbyint(ctrl_rate)),
                       static_cast<long long>(std::nearbyint(status["telem_rate"].get<double>())),
                       status["clients"].get<std::size_t>(), status["watchers"].get<std::size_t>(),
                       status["writer"].is_string() ? status["writer"].get<std::string>() : "-",
                       status["link_state"].get<std::string>(), ignored);
}

}  // namespace drovix::server
