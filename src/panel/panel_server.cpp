#include "panel/panel_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/json.hpp"

namespace drovix::panel {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

namespace {

// Loopback only, but a runaway page opening sockets must still not exhaust the threads.
constexpr int MAX_CONNECTION_THREADS = 64;
// How often the accept loop looks for a stop request.
constexpr int STOP_CHECK_MS = 20;
// A keep-alive connection that sends no new request for this long is closed.
constexpr int IDLE_SECONDS = 10;
constexpr std::size_t HEADER_LIMIT = 16 * 1024;
// How long, and how much, a closing connection drops of a body it did not read.
constexpr int LINGER_MS = 2000;
constexpr std::size_t LINGER_MAX_BYTES = 1024 * 1024;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string_view cut_port(std::string_view text) {
    const auto colon = text.rfind(':');
    return colon == std::string_view::npos ? text : text.substr(0, colon);
}

// IMF-fixdate, spelled out so the C library's locale cannot change it.
std::string http_date() {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    ::gmtime_r(&now, &t);
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[t.tm_wday % 7], t.tm_mday, months[t.tm_mon % 12],
                       t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

PanelResponse text_answer(int status, std::string body) {
    return PanelResponse{status, "text/plain", std::move(body), {}};
}

PanelResponse refused_cross_origin() {
    core::json::Value v;
    v["ok"] = false;
    v["message"] = "refused: cross-origin request";
    return PanelResponse{403, "application/json", core::json::dump(v), {}};
}

bool is_served_asset(std::string_view name) {
    return name == "panel.css" || name == "panel.js" || name == "logo.svg";
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Binds 127.0.0.1:port; the listening socket is non-blocking so the accept loop can poll.
int bind_loopback(int port, std::error_code& error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = {errno, std::system_category()};
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // POSIX only; never on Windows
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, PANEL_HOST, &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        error = {errno, std::system_category()};
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string_view content_type_for(std::string_view file_name) noexcept {
    if (file_name.ends_with(".html")) return "text/html; charset=utf-8";
    if (file_name.ends_with(".css")) return "text/css; charset=utf-8";
    if (file_name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (file_name.ends_with(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

bool admits(std::string_view host, std::string_view origin) noexcept {
    if (!is_allowed_host(trim(cut_port(host)))) return false;
    if (origin.empty()) return true;
    if (const auto sep = origin.find("://"); sep != std::string_view::npos) origin = origin.substr(sep + 3);
    return is_allowed_host(cut_port(origin));
}

fs::path default_panel_static_root() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = exe.parent_path().parent_path() / "share" / "drovix-companion" / ASSET_FOLDER;
        if (fs::is_directory(installed, ec)) return installed;
    }
    return fs::path(DROVIX_SOURCE_ASSETS) / ASSET_FOLDER;
}

std::optional<std::string> read_asset(std::string_view name, const fs::path& root) {
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos || name.starts_with('.'))
        return std::nullopt;
    try {
        const fs::path file = root / fs::path(std::string(name));
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return std::nullopt;  // a folder opens, then reads as empty
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        if (in.bad()) return std::nullopt;
        return std::move(bytes).str();
    } catch (...) {
        return std::nullopt;
    }
}

// What the accept loop and the connection threads share; outlives the server object when a
// connection is still open at its end.
namespace detail {
struct PanelShared {
    PanelSite site;
    // Guards connections, threads and closing; taken by the accept thread, every connection
    // thread and stop().
    std::mutex lock;
    std::set<int> connections;  // open client sockets, so stop() can end idle keep-alives
    int threads = 0;
    bool closing = false;
};
}  // namespace detail

// One run of the accept loop, so stop() can wait for it with a time limit.
struct PanelServer::AcceptRun {
    std::mutex lock;
    std::condition_variable finished_cv;
    bool finished = false;
};

namespace {

// Everything but the HTTP framing: admission, the page, the assets, then the handler.
PanelResponse answer(const PanelSite& site, const PanelRequest& req) {
    if (!admits(req.host, req.origin)) return refused_cross_origin();
    if (req.method == "GET" || req.method == "HEAD") {
        if (req.path == "/" || req.path == "/index.html") {
            auto page = read_asset("index.html", site.asset_root);
            if (!page) return text_answer(500, "panel assets missing from this build");
            return PanelResponse{200, std::string(content_type_for("index.html")),
                                 replace_all(std::move(*page), CSRF_PLACEHOLDER, site.csrf_token), {}};
        }
        const std::string_view name = std::string_view(req.path).substr(
            std::min(req.path.find_first_not_of('/'), req.path.size()));
        if (is_served_asset(name)) {
            auto bytes = read_asset(name, site.asset_root);
            if (!bytes) return text_answer(404, "not found");
            return PanelResponse{200, std::string(content_type_for(name)), std::move(*bytes), {}};
        }
    }
    if (!site.handle) return text_answer(404, "not found");
    try {
        return site.handle(req);
    } catch (...) {
        return text_answer(500, "internal error");
    }
}

// Writes one answer; the body is left out for HEAD, the Content-Length is not.
bool write_answer(asio::ip::tcp::socket& socket, const PanelResponse& a, bool head, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(a.status));
    res.set(http::field::server, SERVER_ID);
    res.set(http::field::date, http_date());
    res.set(http::field::content_type, a.content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("X-Frame-Options", "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Content-Security-Policy", CONTENT_SECURITY_POLICY);
    res.keep_alive(keep_alive);
    res.content_length(a.body.size());
    boost::system::error_code ec;
    if (head) {
        http::response_serializer<http::string_body> sr(res);
        http::write_header(socket, sr, ec);
    } else {
        res.body() = a.body;
        http::write(socket, res, ec);
    }
    return !ec;
}

void serve_connection(int fd, const std::shared_ptr<detail::PanelShared>& shared);

}  // namespace

PanelServer::PanelServer(PanelSite site, int port) : requested_port_(port), shared_(std::make_shared<detail::PanelShared>()) {
    shared_->site = std::move(site);
}

PanelServer::~PanelServer() { stop(); }

namespace {

void accept_loop(std::stop_token stop, int listen_fd, const std::shared_ptr<detail::PanelShared>& shared,
                 std::function<void(int)> serve) {
    while (!stop.stop_requested()) {
        pollfd p{listen_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, STOP_CHECK_MS);
        if (ready <= 0 || stop.stop_requested()) continue;
        const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors: wait one stop-check period rather than spin on poll.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                ::poll(nullptr, 0, STOP_CHECK_MS);
            continue;
        }
        {
            std::lock_guard lock(shared->lock);
            if (shared->closing || shared->threads >= MAX_CONNECTION_THREADS) {
                ::close(client);
                continue;
            }
            ++shared->threads;
            shared->connections.insert(client);
        }
        try {
            std::thread([client, serve] {
                pthread_setname_np(pthread_self(), "panel-conn");
                serve(client);
            }).detach();
        } catch (...) {
            std::lock_guard lock(shared->lock);
            --shared->threads;
            shared->connections.erase(client);
            ::close(client);
        }
    }
}

}  // namespace

bool PanelServer::start() noexcept {
    std::optional<std::string> new_url;
    bool fell = false;
    {
        std::lock_guard guard(lock_);
        if (listen_fd_ >= 0) return true;
        std::vector<int> plan{requested_port_};
        if (requested_port_ != 0) plan.push_back(0);
        std::error_code last_error;
        int fd = -1;
        for (std::size_t i = 0; i < plan.size() && fd < 0; ++i) {
            fd = bind_loopback(plan[i], last_error);
            if (fd >= 0) fell = i > 0;
        }
        if (fd < 0) {
            active_ = false;
            reason_ = fmt::format("system_error: {} (binding {} port {})", last_error.message(), PANEL_HOST,
                                  plan.back());
            return false;
        }
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        try {
            {
                std::lock_guard shared_lock(shared_->lock);
                shared_->closing = false;
            }
            auto run = std::make_shared<AcceptRun>();
            auto shared = shared_;
            thread_ = std::jthread([fd, shared, run](std::stop_token stop) {
                pthread_setname_np(pthread_self(), "panel");
                accept_loop(stop, fd, shared, [shared](int client) { serve_connection(client, shared); });
                ::close(fd);
                std::lock_guard lock(run->lock);
                run->finished = true;
                run->finished_cv.notify_all();
            });
            run_ = run;
        } catch (const std::exception& e) {
            ::close(fd);
            active_ = false;
            reason_ = fmt::format("system_error: {}", e.what());
            return false;
        }
        listen_fd_ = fd;
        port_ = ntohs(addr.sin_port);
        fell_back_ = fell;
        reason_.reset();
        active_ = true;
        new_url = url_locked();
    }
    write_url_file(*new_url, shared_->site.url_file);
    if (fell && shared_->site.add_note) {
        try {
            shared_->site.add_note(announcement());
        } catch (...) {
        }
    }
    return true;
}

void PanelServer::stop(double timeout_s) noexcept {
    std::optional<std::string> old_url;
    {
        std::lock_guard guard(lock_);
        if (listen_fd_ < 0) return;
        old_url = url_locked();
        thread_.request_stop();
        {
            std::unique_lock run_lock(run_->lock);
            run_->finished_cv.wait_for(run_lock, std::chrono::duration<double>(timeout_s),
                                       [&] { return run_->finished; });
        }
        // The accept thread closes the listening socket itself as it leaves, so a thread
        // that overran the wait never polls a descriptor that was closed under it.
        if (run_->finished) thread_.join();
        else thread_.detach();
        {
            // Ends idle keep-alive connections; each connection thread closes its own socket.
            std::lock_guard shared_lock(shared_->lock);
            shared_->closing = true;
            for (int fd : shared_->connections) ::shutdown(fd, SHUT_RDWR);
        }
        listen_fd_ = -1;
        port_ = 0;
        active_ = false;
        fell_back_ = false;
    }
    if (old_url) clear_url_file(old_url, shared_->site.url_file);
}

std::optional<int> PanelServer::port() const {
    std::lock_guard guard(lock_);
    if (listen_fd_ < 0) return std::nullopt;
    return port_;
}

std::optional<std::string> PanelServer::url_locked() const {
    if (listen_fd_ < 0) return std::nullopt;
    return fmt::format("http://{}:{}/", PANEL_HOST, port_);
}

std::optional<std::string> PanelServer::url() const {
    std::lock_guard guard(lock_);
    return url_locked();
}

std::optional<std::string> PanelServer::reason() const {
    std::lock_guard guard(lock_);
    return reason_;
}

std::string PanelServer::announcement_locked() const {
    const auto u = url_locked();
    if (!u) return "control panel: not running";
    if (fell_back_)
        return fmt::format("control panel: {} -- port {} was busy, so this launch is on a different one", *u,
                           requested_port_);
    return "control panel: " + *u;
}

std::string PanelServer::announcement() const {
    std::lock_guard guard(lock_);
    return announcement_locked();
}

bool PanelServer::open_in_browser() const {
    const auto u = url();
    if (!u) return false;
    return open_url(*u, shared_->site.launcher);
}

namespace {

// After the last answer, reads and drops what the client is still sending (a body that was
// not read), for a bounded time: closing a socket with unread input resets the connection,
// and the reset can destroy the answer before the client has read it.
void drain_before_close(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LINGER_MS);
    std::size_t dropped = 0;
    char chunk[16 * 1024];
    while (dropped < LINGER_MAX_BYTES) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        dropped += static_cast<std::size_t>(n);
    }
}

// Answers requests on one connection until it closes, goes idle, or cannot be framed. True
// when input may be left unread (a body that was not read, a request that could not be parsed).
bool serve_requests(asio::ip::tcp::socket& socket, const detail::PanelShared& shared) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    for (;;) {
        // Asio's blocking reads wait through SO_RCVTIMEO, so idleness between requests is
        // timed here; stop() shutting the socket down wakes this poll too.
        if (buffer.size() == 0) {
            pollfd p{socket.native_handle(), POLLIN, 0};
            int ready = 0;
            do ready = ::poll(&p, 1, IDLE_SECONDS * 1000);
            while (ready < 0 && errno == EINTR);
            if (ready <= 0) return false;
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);  // judged below, so an over-long body is not a parse error
        http::read_header(socket, buffer, parser, ec);
        if (ec) {
            // A closed, idle or shut-down connection ends quietly; a request that cannot be
            // parsed gets one answer, then the connection ends.
            if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::would_block &&
                ec != asio::error::timed_out && ec != asio::error::connection_reset &&
                ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor)
            {
                write_answer(socket, text_answer(400, "bad request"), false, false);
                return true;
            }
            return false;
        }
        bool keep_alive = parser.get().keep_alive();

        // Only a Content-Length within the limit is read (and kept); a chunked or over-long
        // body is never read, so the connection ends after the answer instead of taking its
        // bytes for the next request.
        std::optional<core::json::Value> body;
        const auto length = parser.content_length();
        if (parser.chunked() || (length && *length > MAX_BODY_BYTES)) {
            keep_alive = false;
        } else if (length && *length > 0) {
            http::read(socket, buffer, parser, ec);
            if (ec) return false;
            body = core::json::parse(parser.get().body());
            if (body && body->is_discarded()) body.reset();
        }

        const auto& req = parser.get();
        const auto verb = req.method();
        PanelResponse reply;
        if (verb != http::verb::get && verb != http::verb::head && verb != http::verb::post) {
            reply = text_answer(501, "unsupported method");
        } else {
            PanelRequest request;
            request.method = std::string(req.method_string());
            const std::string_view target = req.target();
            request.path = std::string(target.substr(0, target.find('?')));
            request.host = std::string(req[http::field::host]);
            request.origin = std::string(req[http::field::origin]);
            request.csrf = std::string(req[CSRF_HEADER]);
            request.body = std::move(body);
            reply = answer(shared.site, request);
        }
        const bool sent = write_answer(socket, reply, verb == http::verb::head, keep_alive);
        if (sent && reply.after_send) {
            try {
                reply.after_send();
            } catch (...) {
            }
        }
        if (!sent) return false;
        if (!keep_alive) return !parser.is_done();
    }
}

void serve_connection(int fd, const std::shared_ptr<detail::PanelShared>& shared) {
    try {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.assign(asio::ip::tcp::v4(), fd, ec);
        if (!ec) {
            bool unread = false;
            try {
                unread = serve_requests(socket, *shared);
            } catch (...) {
            }
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            if (unread) drain_before_close(fd);
            socket.release(ec);  // the descriptor is closed below, after it is unregistered
        }
    } catch (...) {
    }
    // Unregistered before it is closed, so stop() never shuts down a reused descriptor.
    std::lock_guard lock(shared->lock);
    shared->connections.erase(fd);
    ::close(fd);
    --shared->threads;
}

}  // namespace

}  // namespace drovix::panel
