/*
 * Runs the companion on one asio io_context. Its parts are a WebSocket control link, where each
 * connection is checked and becomes the writer or a watcher, an optional UDP telemetry listener,
 * an optional browser HTTP server, and timed loops. Those loops broadcast telemetry, store status
 * snapshots and log reports. start() starts the pad writer first, then the HTTP server and the
 * listeners, then spawns the coroutines. stop() takes them down in turn: tasks, connections,
 * telemetry socket, HTTP server, and the pad last. The arbiter decides which client drives the pad
 * and calls on_writer_change at every change. The pair token and pair code each sit behind their
 * own mutex.
 */
#include "server/companion.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "server/control_link.hpp"
#include "server/local_address.hpp"

namespace drovix::server {

namespace ip = boost::asio::ip;
using core::json::Value;
using std::chrono::steady_clock;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so every loop tests
// ec itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Converts fractional seconds into the steady clock's duration, for example 1.0/20 = 0.05 s for a
// 20 Hz loop.
steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(s));
}

// Address in use becomes PortInUse naming the listener. Any other failure, including an address
// that does not parse, becomes a system_error that says what was being done.
[[noreturn]] void fail_bind(const boost::system::error_code& ec, int port, Listener listener,
                            const char* doing) {
    const std::error_code cause(ec.value(), std::system_category());
    if (ec == asio::error::address_in_use) throw PortInUse(port, listener, cause);
    throw std::system_error(cause, fmt::format("{} on port {}", doing, port));
}

// Dumped once into a shared immutable string, so one text can be handed to many connections.
Message serialise(const Value& message) {
    return std::make_shared<const std::string>(core::json::dump(message));
}

}  // namespace

// stop() emits signal to cancel the coroutine and then waits until the completion handler sets
// done.
struct Companion::Task {
    asio::cancellation_signal signal;
    bool done = false;
};

// published_ws_port_ starts at the configured port, so the HTTP server reports that port until
// bind_ws stores the bound one.
Companion::Companion(gamepad::Gamepad& gamepad, asio::io_context& loop, CompanionOptions options)
    : gamepad_(gamepad),
      loop_(loop),
      options_(std::move(options)),
      telemetry_(options_.clock),
      arbiter_(options_.clock, control::FAILSAFE_MS,
               [this](const auto& previous, const auto& next) { on_writer_change(previous, next); }),
      pad_(gamepad, arbiter_, options_.pad_hz),
      pairing_window_(options_.clock),
      pair_token_(options_.pair_token),
      published_ws_port_(options_.ws_port) {}

// The pad writer is still running here only when the coroutine stop() was never awaited.
Companion::~Companion() {
    if (pad_.running()) pad_.stop();
}

void Companion::log(const std::string& line) const {
    if (options_.verbose) core::log_line(line);
}

// Runs with the arbiter's lock held, on whichever thread changed the writer.
void Companion::on_writer_change(const std::optional<std::string>& previous,
                                 const std::optional<std::string>& next) {
    // Every change parks the pad at failsafe first, including a first grant and a release. Only a
    // handover between two writers leaves an eviction note.
    pad_.failsafe_now();
    if (previous && next) {
        std::lock_guard lock(eviction_lock_);
        last_eviction_ = fmt::format("{} evicted by {}: {}", *previous, *next, CLOSE_TAKEOVER_REASON);
    }
    log(fmt::format("[ctrl] writer {} -> {} (pad failsafed)", previous.value_or("-"), next.value_or("-")));
}

// ---- credentials ----

std::optional<std::string> Companion::pair_token() const {
    // Returns a copy taken under the lock, so callers never hold a reference to the shared token.
    std::lock_guard lock(token_lock_);
    return pair_token_;
}

void Companion::set_pair_token(std::optional<std::string> token) {
    std::lock_guard lock(token_lock_);
    pair_token_ = std::move(token);
}

// Mints codes lazily. Without a token there is no code, and any old one is dropped. With a token
// the held code is returned while alive, otherwise a fresh one from the clock. The token is read
// before code_lock_ is taken, so the two locks are never held together.
std::optional<pairing::PairCode> Companion::pair_code() {
    const bool gate_on = pair_token().has_value();
    std::lock_guard lock(code_lock_);
    if (!gate_on) {
        code_.reset();
        return std::nullopt;
    }
    const double now = options_.clock();
    if (!code_ || !code_->alive(now)) code_ = pairing::PairCode::mint(now);
    return code_;
}

// Drops the current code, then lets pair_code mint a new one. Without a token this returns
// nothing.
std::optional<pairing::PairCode> Companion::new_pair_code() {
    {
        std::lock_guard lock(code_lock_);
        code_.reset();
    }
    return pair_code();
}

// pair_code() runs first, so an expired code is replaced and a missing token makes the redeem
// fail. code_ is tested again under the lock because it can change between the two steps.
bool Companion::redeem_code(const std::string& offered) {
    if (!pair_code()) return false;
    std::lock_guard lock(code_lock_);
    if (!code_) return false;
    const double now = options_.clock();
    const bool ok = code_->redeem(offered, now);
    if (!code_->alive(now)) code_.reset();  // a spent code is never on display
    return ok;
}

// Without a token there is nothing to hand over, so no window opens and nothing is returned.
std::optional<Value> Companion::open_pairing_window() {
    if (!pair_token()) return std::nullopt;
    pairing_window_.open();
    log("[pair] pairing window open -- 60s, one phone, one tap");
    return pairing_window_.to_json();
}

// ---- lifecycle ----

int Companion::ws_port() const { return ws_acceptor_ ? bound_ws_port_ : options_.ws_port; }

// Once the server exists this is its bound port, which differs from the option when 0 was
// requested. Before that it is the configured port, or nothing.
std::optional<int> Companion::http_port() const {
    if (http_) return http_->port();
    return options_.http_port;
}

std::optional<int> Companion::udp_port() const { return bound_udp_port_; }

// Requires udp_addr to be set. The socket family follows the address, so an IPv6 literal opens a
// v6 socket. The bound port is read back for the case of port 0.
void Companion::bind_udp() {
    const auto& [host, port] = *options_.udp_addr;
    boost::system::error_code ec;
    const auto address = ip::make_address(host, ec);
    if (ec) fail_bind(ec, port, Listener::telemetry, "telemetry address");
    udp_socket_.emplace(loop_);
    udp_socket_->open(address.is_v6() ? ip::udp::v6() : ip::udp::v4(), ec);
    if (!ec) udp_socket_->bind({address, static_cast<unsigned short>(port)}, ec);
    if (ec) fail_bind(ec, port, Listener::telemetry, "binding the telemetry listener");
    bound_udp_port_ = udp_socket_->local_endpoint().port();
}

void Companion::bind_ws() {
    boost::system::error_code ec;
    const auto address = ip::make_address(options_.host, ec);
    if (ec) fail_bind(ec, options_.ws_port, Listener::control_link, "control link address");
    ws_acceptor_.emplace(loop_);
    auto& acceptor = *ws_acceptor_;
    acceptor.open(address.is_v6() ? ip::tcp::v6() : ip::tcp::v4(), ec);
    if (!ec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind({address, static_cast<unsigned short>(options_.ws_port)}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) fail_bind(ec, options_.ws_port, Listener::control_link, "binding the control link");
    bound_ws_port_ = acceptor.local_endpoint().port();
    published_ws_port_.store(bound_ws_port_);
}

void Companion::start() {
    pad_.start();  // from here the pad holds NEUTRAL
    try {
        if (options_.http_port) {
            http_ = std::make_unique<BrowserHttpServer>(options_.host, *options_.http_port, default_static_root(),
                                                        [this] { return published_ws_port_.load(); });
            http_->start();
        }
        // A timer that never expires on its own serves as the shutdown signal. request_shutdown
        // moves its expiry into the past to end the wait.
        shutdown_signal_.emplace(loop_, steady_clock::time_point::max());
        // Set before the listeners are bound. It is cleared again if a bind throws.
        started_ = true;
        if (options_.udp_addr) bind_udp();
        bind_ws();
    } catch (...) {
        // Undo the partial start; the stop needs the loop, so drive it to completion here.
        started_ = false;
        // The listeners, the HTTP server and the pad are released in reverse order of starting.
        ws_acceptor_.reset();
        udp_socket_.reset();
        bound_udp_port_.reset();
        shutdown_signal_.reset();
        if (http_) http_->stop(2.0);
        http_.reset();
        pad_.stop();
        throw;
    }
    address_ = local_ip();
    // accept_loop and udp_loop end on their own when their socket closes, so they are spawned
    // detached. The three timed loops go through spawn_task so stop() can cancel them and wait for
    // them.
    asio::co_spawn(loop_, accept_loop(), asio::detached);
    if (udp_socket_) asio::co_spawn(loop_, udp_loop(), asio::detached);
    spawn_task([this] { return broadcast_loop(); });
    spawn_task([this] { return report_loop(); });
    spawn_task([this] { return snapshot_loop(); });
}

// The task is registered before it is spawned. Its completion handler marks it done, removes it
// from tasks_ and logs any failure except cancellation. Before start or after stop the body is not
// even called.
void Companion::spawn_task(std::function<asio::awaitable<void>()> body) {
    if (!started_) return;  // no loop to run it: discarded
    auto task = std::make_shared<Task>();
    tasks_.push_back(task);
    asio::co_spawn(loop_, body(),
                   asio::bind_cancellation_slot(task->signal.slot(), [this, task](std::exception_ptr error) {
                       task->done = true;
                       // After stop() has swapped tasks_ out, this removes nothing. stop's own
                       // list still holds the task, so done stays readable there.
                       tasks_.remove(task);
                       if (!error) return;
                       try {
                           std::rethrow_exception(error);
                       } catch (const boost::system::system_error& e) {
                           if (e.code() != asio::error::operation_aborted)
                               log(fmt::format("[ws] task failed: {}", e.what()));
                       } catch (const std::exception& e) {
                           log(fmt::format("[ws] task failed: {}", e.what()));
                       }
                   }));
}

// Polls the predicate every 5 ms until it holds or the timeout passes, and returns either way. A 2
// s timeout means at most about 400 polls.
asio::awaitable<void> Companion::wait_until(std::function<bool()> done, double timeout_s) {
    const auto deadline = steady_clock::now() + seconds(timeout_s);
    asio::steady_timer timer(loop_);
    while (!done() && steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(use_tuple);
    }
}

asio::awaitable<void> Companion::stop() {
    // 1. the loops and any fire-and-forget tasks
    std::list<std::shared_ptr<Task>> tasks;
    // Swapped out first, so completing tasks cannot change the list being waited on.
    tasks.swap(tasks_);
    for (auto& task : tasks) task->signal.emit(asio::cancellation_type::all);
    co_await wait_until([&] { return std::all_of(tasks.begin(), tasks.end(), [](auto& t) { return t->done; }); }, 2.0);
    // 4. the control link: every connection closes with going-away and releases its slot
    if (ws_acceptor_) {
        boost::system::error_code ignored;
        ws_acceptor_->close(ignored);
        for (auto& weak : live_)
            if (auto conn = weak.lock()) conn->close(websocket::close_code::going_away, "");
        // handlers_running_ counts connection handlers still running. The first wait gives peers 1
        // s to answer the close; the rest are then aborted and given another second.
        co_await wait_until([this] { return handlers_running_ == 0; }, 1.0);
        for (auto& weak : live_)
            if (auto conn = weak.lock()) conn->abort();  // a peer that never answered the close
        co_await wait_until([this] { return handlers_running_ == 0; }, 1.0);
        live_.clear();
        ws_acceptor_.reset();
    }
    // 5. the telemetry socket
    if (udp_socket_) {
        boost::system::error_code ignored;
        udp_socket_->close(ignored);
        // One pass through the loop lets the cancelled receive complete before the socket object
        // is destroyed.
        co_await asio::post(loop_, asio::use_awaitable);
        udp_socket_.reset();
        bound_udp_port_.reset();
    }
    // 6. the browser controller's server
    if (http_) {
        // Blocks the loop thread for up to 2 s while request threads finish.
        http_->stop(2.0);
        http_.reset();
    }
    // 7. the pad writer, ending on a FAILSAFE report
    pad_.stop(1.0);
    // With started_ cleared, later request_shutdown and request_disconnect_all calls do nothing.
    shutdown_signal_.reset();
    started_ = false;
}

// Covers the whole life of the companion: start (which may throw), the banner in verbose mode, a
// wait until request_shutdown expires the timer, then stop.
asio::awaitable<void> Companion::serve_forever() {
    start();
    for (const auto& line : banner_lines()) log(line);
    if (shutdown_signal_) co_await shutdown_signal_->async_wait(use_tuple);
    co_await stop();
}

// Posts the change to the loop, so the timer is touched only on the loop's thread whatever thread
// asks.
void Companion::request_shutdown() {
    if (!started_) return;
    asio::post(loop_, [this] {
        // An expiry in the past also ends a wait that has not begun yet.
        if (shutdown_signal_) shutdown_signal_->expires_at(steady_clock::time_point::min());
    });
}

void Companion::request_disconnect_all() {
    if (!started_) return;
    asio::post(loop_, [this] { disconnect_all(); });
}

// ---- connections ----

asio::awaitable<void> Companion::accept_loop() {
    while (ws_acceptor_ && ws_acceptor_->is_open()) {
        auto [ec, socket] = co_await ws_acceptor_->async_accept(use_tuple);
        // Exits on cancellation, or once stop() has closed or reset the acceptor during the wait.
        if (ec == asio::error::operation_aborted || !ws_acceptor_ || !ws_acceptor_->is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: pause rather than spin.
            asio::steady_timer pause(loop_, std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        boost::system::error_code peer_ec;
        const auto remote = socket.remote_endpoint(peer_ec);
        // The peer is "?" when the remote address cannot be read, for example because the client
        // has already left.
        std::string peer = peer_ec ? "?" : remote.address().to_string();
        // Turns off Nagle's algorithm so small control packets go out at once.
        socket.set_option(ip::tcp::no_delay(true), peer_ec);
        asio::co_spawn(loop_, serve_stream(std::move(socket), std::move(peer), false), asio::detached);
    }
}

void Companion::remove_client(const std::string& id) {
    std::erase_if(clients_, [&](const auto& rec) { return rec->id == id; });
}

// The order of checks decides the outcome. A wired connection or a matching token passes.
// Otherwise a code is tried, then the pairing window, and the refusal names the first of these
// that was offered. A wrong code and a wrong token together therefore give "bad_code".
asio::awaitable<void> Companion::handle_connection(std::shared_ptr<LinkConnection> conn) {
    auto rec = std::make_shared<ClientRecord>();
    // Ids are "c" followed by a counter that only grows, so each connection's id is distinct for
    // this companion's life.
    rec->id = fmt::format("c{}", next_id_++);
    rec->conn = conn;
    rec->peer = conn->peer;
    const LinkQuery query = parse_link_query(conn->target);
    rec->role = query.watch ? std::string(ROLE_WATCH) : std::string(ROLE_CONTROL);

    // Set only when the client proved itself by code or by pairing window, so only that grant
    // carries the token back. A client that arrived with the token is not sent it again.
    bool hand_over_token = false;
    std::optional<std::string> token;
    if (query.watch) {
        rec->refusal = "watch";
    } else {
        token = pair_token();  // read once per connection
        std::optional<std::string_view> offered;
        if (query.token) offered = *query.token;
        if (conn->wired || pairing::tokens_match(token, offered)) {
        } else if (query.code && redeem_code(*query.code)) {
            hand_over_token = true;
        } else if (query.code) {
            rec->refusal = "bad_code";
        } else if (query.pair && pairing_window_.redeem(rec->id)) {
            hand_over_token = true;
        } else if (query.pair) {
            rec->refusal = "pairing_closed";
        } else if (query.token) {
            rec->refusal = "bad_token";
        } else {
            rec->refusal = "unpaired";
        }
    }
    // A watch request is stored as refusal "watch" but is not counted. Every other cause demotes
    // the client to watcher and raises the counter for that cause.
    const bool refused = rec->refusal && *rec->refusal != "watch";
    if (refused) {
        rec->role = std::string(ROLE_WATCH);
        ++refused_control_;
        // The cause's position in REFUSAL_CAUSES selects its counter in refusals_.
        const auto at = std::find(REFUSAL_CAUSES.begin(), REFUSAL_CAUSES.end(), *rec->refusal);
        ++refusals_[static_cast<std::size_t>(at - REFUSAL_CAUSES.begin())];
        Value last = Value::object();
        last["id"] = rec->id;
        last["peer"] = rec->peer;
        last["cause"] = *rec->refusal;
        last["text"] = std::string(refusal_text(*rec->refusal));
        last_refusal_ = std::move(last);
    }
    clients_.push_back(rec);
    log(fmt::format("[ws] + {} {} role={} (clients={})", rec->id, rec->peer, rec->role, clients_.size()));

    // The hello always comes first, followed by either a refusal or a grant.
    conn->send(serialise(hello_message(rec->id, rec->role)));
    if (refused) {
        log(fmt::format("[ctrl] {} {} refused control: {}", rec->id, rec->peer, *rec->refusal));
        conn->send(serialise(refusal_message(*rec->refusal)));
    } else if (rec->role == ROLE_CONTROL) {
        // The arbiter hands control to the newcomer and names any writer it displaced. The grant
        // is sent before the eviction.
        const auto evicted = arbiter_.acquire(rec->id);
        conn->send(serialise(grant_message(hand_over_token ? token : std::nullopt)));
        if (evicted) evict(rec->id, *evicted);
    } else {
        conn->send(serialise(refusal_message("watch")));
    }

    beast::flat_buffer buffer;
    for (;;) {
        const beast::error_code ec = co_await conn->read(buffer);
        if (ec) {
            if (ec != websocket::error::closed && ec != asio::error::operation_aborted)
                log(fmt::format("[ws] {} error: {}", rec->id, ec.message()));
            break;
        }
        const auto data = buffer.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        // Text that does not parse as a JSON object is dropped without being counted. An object
        // the arbiter rejects counts as ignored, both for the client and in total.
        if (auto packet = core::json::parse(text); packet && packet->is_object()) {
            if (!arbiter_.apply(rec->id, *packet)) {
                ++ignored_packets_;
                ++rec->ignored;
            }
        }
        // Emptied after every frame so the next read starts with an empty buffer.
        buffer.consume(buffer.size());
    }

    // However the read loop ended, the client leaves clients_ and releases control if it held it.
    // Its own entry and any expired entries leave live_.
    remove_client(rec->id);
    arbiter_.release(rec->id);
    std::erase_if(live_, [&](const auto& weak) {
        auto locked = weak.lock();
        return !locked || locked == conn;
    });
    log(fmt::format("[ws] - {} {} (clients={})", rec->id, rec->peer, clients_.size()));
}

// If the evicted client is already gone, nothing is sent. Otherwise it gets the eviction message
// before the takeover close.
void Companion::evict(const std::string& new_id, const std::string& evicted_id) {
    log(fmt::format("[ctrl] {} took control from {}", new_id, evicted_id));
    const auto it = std::find_if(clients_.begin(), clients_.end(),
                                 [&](const auto& rec) { return rec->id == evicted_id; });
    if (it == clients_.end()) return;
    (*it)->conn->send(serialise(eviction_message()));
    (*it)->conn->close(CLOSE_CONTROL_TAKEOVER, std::string(CLOSE_TAKEOVER_REASON));
}

// The list is moved out first, so the returned count is the number dropped. Control is released
// for every client before any connection is closed.
std::size_t Companion::disconnect_all() {
    auto records = std::move(clients_);
    clients_.clear();
    for (const auto& rec : records) arbiter_.release(rec->id);  // the pad is parked first
    // Serialised once and shared by every connection being dropped.
    const Message unpaired = serialise(unpaired_message());
    for (const auto& rec : records) {
        rec->conn->send(unpaired);
        rec->conn->close(CLOSE_UNPAIRED, std::string(CLOSE_UNPAIRED_REASON));
    }
    if (!records.empty()) log(fmt::format("[ctrl] dropped {} client(s) on request", records.size()));
    return records.size();
}

// ---- loops ----

asio::awaitable<void> Companion::udp_loop() {
    // Large enough for any datagram, so an oversized one is counted at its true length.
    std::vector<std::byte> datagram(65536);
    ip::udp::endpoint sender;
    while (udp_socket_ && udp_socket_->is_open()) {
        auto [ec, n] = co_await udp_socket_->async_receive_from(asio::buffer(datagram), sender, use_tuple);
        if (ec == asio::error::operation_aborted || !udp_socket_ || !udp_socket_->is_open()) co_return;
        // Any other receive error is skipped and the loop goes on listening.
        if (ec) continue;
        // Only the n bytes actually received are passed on.
        telemetry_.ingest(std::span<const std::byte>(datagram.data(), n));
    }
}

asio::awaitable<void> Companion::broadcast_loop() {
    // At 20 Hz the period is 50 ms. next advances by exactly one period per tick, so the ticks do
    // not drift. After a stall longer than a period, the schedule restarts from now.
    const auto period = seconds(1.0 / options_.telemetry_hz);
    asio::steady_timer timer(loop_);
    auto next = steady_clock::now() + period;
    for (;;) {
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
        next += period;
        if (next < steady_clock::now()) next = steady_clock::now() + period;  // no catch-up burst
        // With no clients nothing is built, but the timer keeps its schedule.
        if (clients_.empty()) continue;

        const control::ArbiterStatus status = arbiter_.status();
        Value message = telemetry_.payload();
        message["clients"] = clients_.size();
        message["writer"] = status.writer ? Value(*status.writer) : Value(nullptr);
        Value aux = Value::array();
        for (auto position : status.state.aux()) aux.push_back(position);
        message["aux"] = std::move(aux);
        const Message text = serialise(message);  // once per tick, for every screen

        // Iterates over a copy, because remove_client changes clients_ during the loop.
        const auto recipients = clients_;
        for (const auto& rec : recipients) {
            if (!rec->conn->send(text)) {
                // Gone, or not reading: drop it so it cannot hold memory or stall others.
                remove_client(rec->id);
                rec->conn->abort();
            }
        }
    }
}

// Stores a snapshot at once and then at SNAPSHOT_HZ. Each snapshot is a new immutable value that
// replaces the stored one whole.
asio::awaitable<void> Companion::snapshot_loop() {
    const auto period = seconds(1.0 / SNAPSHOT_HZ);
    asio::steady_timer timer(loop_);
    auto next = steady_clock::now();
    for (;;) {
        snapshot_.store(std::make_shared<const Value>(status()));
        next += period;
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
    }
}

// Unlike snapshot_loop, this waits one full interval before its first report.
asio::awaitable<void> Companion::report_loop() {
    const auto period = seconds(REPORT_INTERVAL_S);
    asio::steady_timer timer(loop_);
    auto next = steady_clock::now();
    for (;;) {
        next += period;
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
        log(report_line(status()));
    }
}

}  // namespace drovix::server
