#pragma once
// The whole network service in one object: it owns the control core, the telemetry store
// and the pairing state, binds the LAN listeners, runs the periodic loops on one event
// loop, and stops everything again in a fixed order.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control/arbiter.hpp"
#include "control/pad_writer.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "gamepad/gamepad.hpp"
#include "pairing/credentials.hpp"
#include "pairing/pairing_window.hpp"
#include "server/browser_http.hpp"
#include "server/link_connection.hpp"
#include "server/ports.hpp"
#include "server/telemetry.hpp"

namespace drovix::server {

inline constexpr double TELEMETRY_HZ = 30.0;
inline constexpr double REPORT_INTERVAL_S = 5.0;
inline constexpr double SNAPSHOT_HZ = 2.0;
inline constexpr int USB_DEVICE_PORT = 8767;

struct CompanionOptions {
    int ws_port = DEFAULT_WS_PORT;
    std::optional<int> http_port = DEFAULT_HTTP_PORT;
    std::optional<std::pair<std::string, int>> udp_addr =
        std::make_pair(std::string(DEFAULT_UDP_HOST), DEFAULT_UDP_PORT);
    std::string host = LISTEN_HOST;
    double pad_hz = control::DEFAULT_HZ;
    double telemetry_hz = TELEMETRY_HZ;
    core::Clock clock = core::monotonic_seconds;
    bool verbose = true;
    bool mdns = true;
    std::optional<std::string> instance_name;
    std::optional<std::string> pair_token;  // absent: the token gate is off
    std::optional<std::string> mdns_interface;
    bool usb = true;
    int usb_port = USB_DEVICE_PORT;
    // Whether the start-up banner may print the pairing token (a terminal, not a file).
    std::function<bool()> secrets_may_be_written;
};

struct ClientRecord {
    std::string id;
    std::shared_ptr<LinkConnection> conn;
    std::string role;
    std::string peer;
    std::optional<std::string> refusal;
    std::uint64_t ignored = 0;
};

class Companion {
public:
    Companion(gamepad::Gamepad& gamepad, boost::asio::io_context& loop, CompanionOptions options = {});
    ~Companion();
    Companion(const Companion&) = delete;
    Companion& operator=(const Companion&) = delete;

    // On the event loop. start() throws PortInUse or std::system_error after undoing
    // what it had started; stop() is safe on a partly started or never started service.
    void start();
    boost::asio::awaitable<void> stop();
    // start, banner, wait for the shutdown signal, stop.
    boost::asio::awaitable<void> serve_forever();

    // From any thread; nothing happens before start.
    void request_shutdown();
    void request_disconnect_all();

    // Serves one connection from its opening handshake to its end; the LAN listener and
    // the cable transport both hand their streams here.
    template <class Stream>
    boost::asio::awaitable<void> serve_stream(Stream stream, std::string peer, bool wired);

    // On the event loop.
    std::size_t disconnect_all();
    core::json::Value status();
    std::pair<std::string, std::string> link_state() const;
    std::optional<std::string> ignored_cause() const;
    std::vector<std::string> banner_lines();

    // Any thread.
    core::json::Value control_snapshot() const;
    std::shared_ptr<const core::json::Value> snapshot() const { return snapshot_.load(); }
    std::optional<pairing::PairCode> pair_code();
    std::optional<pairing::PairCode> new_pair_code();
    std::optional<core::json::Value> open_pairing_window();
    std::optional<std::string> pair_token() const;
    void set_pair_token(std::optional<std::string> token);

    int ws_port() const;
    std::optional<int> udp_port() const;
    std::optional<int> http_port() const;

    control::ControlArbiter& arbiter() { return arbiter_; }
    control::PadWriter& pad() { return pad_; }
    TelemetryStore& telemetry() { return telemetry_; }
    pairing::PairingWindow& pairing_window() { return pairing_window_; }
    std::size_t client_count() const { return clients_.size(); }

    void log(const std::string& line) const;

private:
    struct Task;
    void on_writer_change(const std::optional<std::string>& previous,
                          const std::optional<std::string>& next);
    boost::asio::awaitable<void> handle_connection(std::shared_ptr<LinkConnection> conn);
    void evict(const std::string& new_id, const std::string& evicted_id);
    bool redeem_code(const std::string& offered);
    void spawn_task(std::function<boost::asio::awaitable<void>()> body);
    void bind_udp();
    void bind_ws();
    boost::asio::awaitable<void> wait_until(std::function<bool()> done, double timeout_s);
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> udp_loop();
    boost::asio::awaitable<void> broadcast_loop();
    boost::asio::awaitable<void> snapshot_loop();
    boost::asio::awaitable<void> report_loop();
    void remove_client(const std::string& id);
    std::string report_line(const core::json::Value& status);

    gamepad::Gamepad& gamepad_;
    boost::asio::io_context& loop_;
    CompanionOptions options_;
    TelemetryStore telemetry_;
    control::ControlArbiter arbiter_;
    control::PadWriter pad_;
    pairing::PairingWindow pairing_window_;

    // Guards pair_token_: written by the panel's thread, read once per connection.
    mutable std::mutex token_lock_;
    std::optional<std::string> pair_token_;
    // Guards the pairing code slot: read, minted, redeemed and replaced from the loop and
    // the panel's thread.
    std::mutex code_lock_;
    std::optional<pairing::PairCode> code_;
    // Guards last_eviction_: written from the arbiter's callback, read by the status.
    mutable std::mutex eviction_lock_;
    std::optional<std::string> last_eviction_;

    // Event-loop data.
    std::vector<std::shared_ptr<ClientRecord>> clients_;  // connection order
    std::vector<std::weak_ptr<LinkConnection>> live_;      // every open connection
    std::uint64_t next_id_ = 1;
    std::uint64_t refused_control_ = 0;
    std::array<std::uint64_t, 4> refusals_{};
    std::optional<core::json::Value> last_refusal_;
    std::uint64_t ignored_packets_ = 0;
    std::uint64_t handlers_running_ = 0;
    std::list<std::shared_ptr<Task>> tasks_;
    std::optional<boost::asio::ip::tcp::acceptor> ws_acceptor_;
    std::optional<boost::asio::ip::udp::socket> udp_socket_;
    std::optional<boost::asio::steady_timer> shutdown_signal_;
    std::atomic<bool> started_{false};
    int bound_ws_port_ = 0;
    // The control port as the HTTP request threads may read it: configured, then bound.
    std::atomic<int> published_ws_port_{0};
    std::unique_ptr<BrowserHttpServer> http_;
    std::optional<int> bound_udp_port_;
    std::uint64_t last_report_packets_ = 0;
    std::string address_ = "127.0.0.1";

    std::atomic<std::shared_ptr<const core::json::Value>> snapshot_;
};

template <class Stream>
boost::asio::awaitable<void> Companion::serve_stream(Stream stream, std::string peer, bool wired) {
    auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream));
    conn->peer = std::move(peer);
    conn->wired = wired;
    ++handlers_running_;
    struct Done {
        std::uint64_t& n;
        ~Done() { --n; }
    } done{handlers_running_};
    if (co_await conn->accept()) co_return;  // not a WebSocket client, or it went away
    live_.push_back(conn);
    co_await handle_connection(conn);
}

}  // namespace drovix::server
