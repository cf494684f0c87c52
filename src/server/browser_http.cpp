/*
 * Serves the browser controller over HTTP/1.0. answer_request maps a GET or HEAD target to one of
 * these: the control port as JSON, a file, a folder's index.html, a generated folder listing, or
 * an HTML error page. The constructor binds and listens. start() runs accept_loop on a thread
 * named "http", which hands each accepted connection to a detached thread running serve_one, up to
 * a cap on concurrent threads. Those threads reach root, the port provider and the thread count
 * through a shared_ptr to Shared, so that block outlives the server object. stop() closes the
 * listener, joins the accept thread, withdraws the provider and waits for the count to reach zero.
 */
#include "server/browser_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "server/control_link.hpp"
#include "server/ports.hpp"

namespace drovix::server {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace {

// A request thread per connection, but never more than this many at once: a LAN
// neighbour opening sockets must not be able to exhaust the process's threads.
constexpr int MAX_REQUEST_THREADS = 64;

// Matches the extension case-insensitively against a fixed table, so "INDEX.HTML" still gets
// text/html. An extension not in the table, or no extension, falls back to
// application/octet-stream.
std::string content_type(const fs::path& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
        {".webmanifest", "application/manifest+json"}, {".png", "image/png"},
        {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}, {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
        {".txt", "text/plain; charset=utf-8"}, {".woff2", "font/woff2"},
    };
    std::string ext = file.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : types)
        if (ext == e) return type;
    return "application/octet-stream";
}

// Escapes the characters that could end a text node or a double-quoted attribute. Single quotes
// are left as they are, and every attribute built in this file uses double quotes.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// The message is escaped before it goes into the page. The {0} placeholder is reused, so the
// status appears in both the title and the heading.
HttpAnswer error(int status, std::string_view message) {
    HttpAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    a.body = fmt::format("<!DOCTYPE html>\n<html><head><title>Error {0}</title></head><body>"
                         "<h1>Error {0}</h1><p>{1}</p></body></html>\n",
                         status, html_escape(message));
    return a;
}

// True when `inside` is `root` or lies below it (both canonical).
bool within(const fs::path& root, const fs::path& inside) {
    // Walks both paths component by component, and every component of root must match the one at
    // the same position in inside. So /srv/static matches /srv/static and /srv/static/a.js but not
    // /srv/statics, because whole components are compared, not characters.
    auto r = root.begin(), i = inside.begin();
    for (; r != root.end(); ++r, ++i)
        if (i == inside.end() || *r != *i) return false;
    return true;
}

// Entries are sorted by name, and subfolders get a trailing "/". Errors go to ec instead of
// throwing, so an unreadable folder lists nothing. Each href percent-encodes every byte outside
// letters, digits and "-_.~/" (a space becomes %20). The hrefs are relative, and they resolve
// inside the folder because answer_request lists only URLs that already end in '/'.
HttpAnswer listing(const fs::path& folder, const std::string& url_path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (entry.is_directory(ec)) name += "/";
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::string items;
    for (const auto& n : names) {
        std::string href;
        for (unsigned char c : n) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') href += static_cast<char>(c);
            else href += fmt::format("%{:02X}", c);
        }
        items += fmt::format("<li><a href=\"{}\">{}</a></li>\n", href, html_escape(n));
    }
    HttpAnswer a;
    a.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    a.body = fmt::format("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Directory listing for {0}</title>"
                         "</head><body><h1>Directory listing for {0}</h1><hr><ul>\n{1}</ul><hr></body></html>\n",
                         html_escape(url_path), items);
    return a;
}

}  // namespace

// The order matters: the method check comes first, then the config path, then the file system.
// Only GET is answered at the config path, so a HEAD of /config.json falls through to the file
// lookup. The query and fragment are cut off before any comparison, so "/config.json?x=1" still
// reports the port.
HttpAnswer answer_request(std::string_view method, std::string_view target, const fs::path& root,
                          const std::function<int()>& ws_port) {
    if (method != "GET" && method != "HEAD") return error(501, "Unsupported method");
    std::string_view path = target.substr(0, target.find_first_of("?#"));

    if (method == "GET" && path == CONTROLLER_CONFIG_PATH) {
        // The provider is asked at each request. An empty provider, or a port of 0 (which is what
        // it returns after stop() withdraws it), gives 404 instead of a stale number.
        const int port = ws_port ? ws_port() : 0;
        if (port == 0) return error(404, "no control port to report");
        HttpAnswer a;
        a.headers = {{"Content-Type", "application/json"}};
        // Double braces are fmt's literal braces, so port 8765 gives {"ws_port": 8765}.
        a.body = fmt::format("{{\"ws_port\": {}}}", port);
        return a;
    }

    // Decode, then rebuild the path from its segments: "." and ".." are dropped, so
    // nothing above the root can even be named; the canonical check below then catches
    // links inside the root that point out of it.
    const std::string decoded = url_decode(std::string(path));
    // A decoded NUL byte is refused before any file-system call, because those calls take C
    // strings and would see a shortened name.
    if (decoded.find('\0') != std::string::npos) return error(404, "File not found");
    fs::path relative;
    std::size_t start = 0;
    // The <= makes the loop visit the last segment, including the empty one after a final '/'.
    // Empty segments, ".", ".." and any segment containing a backslash are dropped, not applied.
    // For example, "/a//./../b/" becomes a/b.
    while (start <= decoded.size()) {
        const auto end = decoded.find('/', start);
        const std::string segment = decoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!segment.empty() && segment != "." && segment != ".." && segment.find('\\') == std::string::npos)
            relative /= segment;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::error_code ec;
    // Canonicalising resolves links and fails for a missing path. Either failure gives 404, so a
    // missing file and a link leading outside the root get the same answer.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return error(404, "File not found");
    fs::path file = canonical_root / relative;
    const fs::path real = fs::canonical(file, ec);
    if (ec || !within(canonical_root, real)) return error(404, "File not found");

    // A folder URL without a trailing slash is redirected to the slashed form, keeping any query.
    // For example, "/app?x=1" gets Location "/app/?x=1", and an empty path is sent to "/". This
    // lets the folder page's relative links resolve inside the folder.
    if (fs::is_directory(real, ec)) {
        if (path.empty() || path.back() != '/') {
            HttpAnswer a;
            a.status = 301;
            std::string location(path);
            location += "/";
            if (const auto q = target.find('?'); q != std::string_view::npos) location += target.substr(q);
            a.headers = {{"Location", location}};
            return a;
        }
        // index.html is canonicalised and checked against the root again, because it may itself be
        // a link. If it is missing, leads outside the root or is not a regular file, the folder is
        // listed instead.
        const fs::path index = real / "index.html";
        const fs::path index_real = fs::canonical(index, ec);
        if (ec || !within(canonical_root, index_real) || !fs::is_regular_file(index_real, ec))
            return listing(real, decoded);
        file = index_real;
    } else {
        file = real;
    }
    // This catches what canonicalisation lets through: a device, socket or pipe inside the root
    // resolves fine but is not served.
    if (!fs::is_regular_file(file, ec)) return error(404, "File not found");
    std::ifstream in(file, std::ios::binary);
    if (!in) return error(404, "File not found");
    std::ostringstream body;
    // The whole file is read into memory even for HEAD, because serve_one takes Content-Length
    // from the body's size.
    body << in.rdbuf();
    HttpAnswer a;
    a.headers = {{"Content-Type", content_type(file)}};
    a.body = std::move(body).str();
    return a;
}

// Looks for share/drovix-companion/static two levels above the running executable, found through
// the Linux /proc/self/exe link. For example, /usr/local/bin/x gives
// /usr/local/share/drovix-companion/static. Otherwise it falls back to the source tree's assets
// folder, which is returned without checking that it exists.
fs::path default_static_root() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path installed = exe.parent_path().parent_path() / "share" / "drovix-companion" / "static";
        if (fs::is_directory(installed, ec)) return installed;
    }
    return fs::path(DROVIX_SOURCE_ASSETS) / "static";
}

// Held by the server and by every request thread, so detached threads can still reach the lock,
// the count and idle after the server object is gone.
struct BrowserHttpServer::Shared {
    fs::path root;
    // Guards ws_port and threads: request threads outlive nothing of the companion, because
    // stop() withdraws the provider under this lock before the companion goes away.
    std::mutex lock;
    std::function<int()> ws_port;
    // The number of live request threads. accept_loop raises it before spawning a thread, and each
    // thread lowers it and notifies idle when it finishes.
    int threads = 0;
    std::condition_variable idle;
};

BrowserHttpServer::BrowserHttpServer(const std::string& host, int port, fs::path root,
                                     std::function<int()> ws_port)
    : shared_(std::make_shared<Shared>()) {
    shared_->root = std::move(root);
    shared_->ws_port = std::move(ws_port);
    // SOCK_CLOEXEC keeps the listener out of any child process.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::system_category(), "http socket");
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // Only a literal IPv4 address is accepted. A host name or an IPv6 address fails inet_pton, and
    // the socket is closed before the throw.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::close(fd_);
        throw std::system_error(EINVAL, std::system_category(), "http listen address " + host);
    }
    // errno is saved before close(), which may change it. Address in use becomes PortInUse naming
    // the http listener; any other failure becomes a system_error.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
        const int err = errno;
        ::close(fd_);
        if (err == EADDRINUSE) throw PortInUse(port, Listener::http, {err, std::system_category()});
        throw std::system_error(err, std::system_category(), fmt::format("binding the browser controller on port {}", port));
    }
    // Reads back the bound port, which differs from the requested one when port 0 let the kernel
    // choose.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

BrowserHttpServer::~BrowserHttpServer() { stop(); }

// Call this only once: assigning to a thread_ that is still joinable terminates the program. The
// thread captures this, and the destructor's stop() joins it.
void BrowserHttpServer::start() {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "http");
        accept_loop();
    });
}

namespace {

// Applies separately to the read and to the write, so one client holds a request thread for at
// most about twenty seconds.
constexpr auto REQUEST_DEADLINE = std::chrono::seconds(10);

// Runs one asynchronous step to completion or to the deadline; false when it timed out.
template <class Start>
bool within_deadline(boost::asio::io_context& io, Start start, boost::system::error_code& ec) {
    // restart() clears the stopped state left by the previous run_for. run_for then returns either
    // when the handler has run and no work remains, or at the deadline, and finished tells which
    // of the two happened.
    bool finished = false;
    start([&](boost::system::error_code e, std::size_t) {
        ec = e;
        finished = true;
    });
    io.restart();
    io.run_for(REQUEST_DEADLINE);
    return finished;
}

// keep holds the Shared block alive for the whole request, because root is a reference into it.
void serve_one(int fd, std::shared_ptr<void> keep, const fs::path& root, const std::function<int()>& provider) {
    (void)keep;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    // After a successful assign the socket owns fd and closes it when destroyed. Only a failed
    // assign leaves fd to be closed by hand.
    socket.assign(boost::asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    // Caps the request header at 8 KiB, so a larger header ends as a read error and gets a 400.
    parser.header_limit(8 * 1024);
    // Asio's blocking calls wait past SO_RCVTIMEO, so each step runs on this thread's
    // own loop with a deadline: a client that never finishes is let go.
    if (!within_deadline(io, [&](auto done) { http::async_read(socket, buffer, parser, done); }, ec)) return;
    HttpAnswer answer;
    bool head = false;
    // A read that timed out has already returned without a reply. Errors meaning the peer closed
    // or gave up also end silently. Any other error, such as a malformed request, gets a 400.
    if (ec) {
        if (ec == http::error::end_of_stream || ec == boost::asio::error::eof || ec == boost::asio::error::would_block ||
            ec == boost::asio::error::timed_out)
            return;
        answer = error(400, "Bad request");
    } else {
        const auto& req = parser.get();
        head = req.method() == http::verb::head;
        // The raw target is passed on undecoded, because answer_request strips the query and
        // fragment and decodes the path itself.
        answer = answer_request(std::string(req.method_string()), std::string(req.target()), root, provider);
    }
    http::response<http::string_body> res;
    // HTTP/1.0 without keep-alive, so each connection carries exactly one request.
    res.version(10);
    res.keep_alive(false);
    res.result(static_cast<unsigned>(answer.status));
    res.set(http::field::server, "drovix-companion");
    res.set(http::field::cache_control, "no-store");
    // The answer's headers are set after the defaults, so a header of the same name replaces
    // Server or Cache-Control.
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.content_length(answer.body.size());
    // HEAD writes only the header, yet its Content-Length is the size of the body a GET would get.
    if (head) {
        http::response_serializer<http::string_body> sr(res);
        within_deadline(io, [&](auto done) { http::async_write_header(socket, sr, done); }, ec);
    } else {
        res.body() = std::move(answer.body);
        within_deadline(io, [&](auto done) { http::async_write(socket, res, done); }, ec);
    }
    // Shuts down only the sending side so the client sees the reply end. The socket itself is
    // closed when it leaves scope.
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace

// Blocks in accept4 until stop() shuts the listener down, then sees stopping_ and returns. Any
// connection accepted in that race is closed.
void BrowserHttpServer::accept_loop() {
    for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (stopping_.load()) {
            if (client >= 0) ::close(client);
            return;
        }
        if (client < 0) {
            // Interrupted calls and connections aborted before acceptance are retried at once.
            // Running out of descriptors or memory pauses 50 ms instead of spinning. Any other
            // error ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;
        }
        auto shared = shared_;
        {
            std::lock_guard lock(shared->lock);
            // At the cap the connection is closed unanswered, so threads never exceeds
            // MAX_REQUEST_THREADS.
            if (shared->threads >= MAX_REQUEST_THREADS) {
                ::close(client);
                continue;
            }
            ++shared->threads;
        }
        std::thread([client, shared] {
            // Asked under the lock, so that once stop() has withdrawn it no request can
            // reach the companion any more.
            const std::function<int()> provider = [shared] {
                std::lock_guard lock(shared->lock);
                return shared->ws_port ? shared->ws_port() : 0;
            };
            serve_one(client, shared, shared->root, provider);
            // The decrement and the notify happen under the lock that stop() waits with, so its
            // predicate cannot miss the last thread finishing.
            std::lock_guard lock(shared->lock);
            --shared->threads;
            shared->idle.notify_all();
        }).detach();
    }
}

void BrowserHttpServer::stop(double timeout) {
    // Returns at once when already stopped, since fd_ is then -1. The destructor relies on this
    // after an explicit stop().
    if (fd_ < 0) return;
    // Set before the shutdown so the woken accept_loop sees it and returns.
    stopping_.store(true);
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocking accept
    // The accept thread is joined before the descriptor is closed, so it never blocks on a
    // descriptor number that might be reused.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
    std::unique_lock lock(shared_->lock);
    shared_->ws_port = nullptr;  // requests still in flight answer 404 for the port
    // Waits until every request thread has finished or the timeout passes, whichever comes first.
    // Threads still running afterwards keep Shared alive through their own copies of the pointer.
    shared_->idle.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return shared_->threads == 0; });
}

}  // namespace drovix::server
