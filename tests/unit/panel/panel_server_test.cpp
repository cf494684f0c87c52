/*
 * Tests PanelServer end to end over real loopback sockets. The Panel fixture builds a temp folder
 * of assets and a PanelSite. Its handle callback records each PanelRequest under a mutex and
 * answers /api/ paths with JSON that echoes the path; every other path gets a 404. Client keeps
 * one HTTP/1.1 connection per object and turns each response into a Reply whose header names are
 * lower-cased. The tests cover binding and port fallback, the URL file, the asset allowlist, Host
 * and Origin admission, body framing and the after-send hook. The free functions read_asset,
 * content_type_for and default_panel_static_root are checked on their own.
 */
#include "panel/panel_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/json.hpp"

namespace drovix::panel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using core::json::Value;

// The CSRF token handed to the site. Tests look for it where the page's placeholder was, and check
// that it is absent from refused pages.
constexpr const char* kToken = "tok_Secret-0123456789abcdefghijk";
// The exact body of a refused Host or Origin. It is compared byte for byte, so its spacing
// matters.
constexpr const char* kRefused = R"({"ok": false, "message": "refused: cross-origin request"})";

// A flattened response, so the assertions never touch Beast types.
struct Reply {
    int status = 0;
    // Filled by receive. A header that arrives twice keeps only its last value, because the map
    // assignment overwrites.
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool keep_alive = false;

    // Returns a marker rather than an empty string, so a missing header can be told apart from an
    // empty one. The lookup is exact, so callers must pass lower-case names.
    std::string header(const std::string& lower_name) const {
        const auto it = headers.find(lower_name);
        return it == headers.end() ? std::string("<absent>") : it->second;
    }
};

// One persistent loopback connection; every wait for the server is bounded.
class Client {
public:
    // Connects in the constructor without an error_code, so a port with no listener throws
    // straight away.
    explicit Client(int port) : socket_(io_), port_(port) {
        socket_.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
    }

    // Host defaults to the panel's own; pass "-" to send no Host header.
    Reply send(http::verb verb, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "",
               const std::string& host = "") {
        // Version 11 is HTTP/1.1, which makes the connection keep-alive unless a side asks to
        // close it.
        http::request<http::string_body> req{verb, target, 11};
        // An empty host is replaced by the default. A caller that wants an empty Host value must
        // therefore pass something else, such as a space.
        if (host != "-") req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port_) : host);
        for (const auto& [name, value] : headers) req.set(name, value);
        req.body() = body;
        // prepare_payload sets Content-Length, 0 for a POST with no body, so the server can frame
        // the request. A GET with no body gets no length header.
        if (!body.empty() || verb == http::verb::post) req.prepare_payload();
        http::write(socket_, req);
        // A HEAD reply announces a Content-Length but carries no body. The parser must be told to
        // skip the body, or it would wait for bytes that never come.
        return receive(verb == http::verb::head);
    }

    // Writes raw bytes, for framing the client library would not produce.
    Reply send_raw(const std::string& bytes, bool head = false) {
        // The bytes go out exactly as given; receive then parses whatever reply comes back.
        asio::write(socket_, asio::buffer(bytes));
        return receive(head);
    }

    // True when the server closed the connection (within a bounded wait).
    bool closed_by_server() {
        // Reads only after poll reports the socket readable. A server that keeps the connection
        // open therefore yields false after the 5-second bound instead of blocking the test.
        if (!wait_readable()) return false;
        boost::system::error_code ec;
        char byte;
        const auto n = socket_.read_some(asio::buffer(&byte, 1), ec);
        // At end of stream a one-byte read returns 0 with an error set. Any byte that arrives
        // means the connection is still open.
        return n == 0 && ec;
    }

private:
    bool wait_readable() {
        // Bytes already held in buffer_ from an earlier read count as readable, because poll only
        // sees the socket.
        if (buffer_.size() > 0) return true;
        pollfd p{socket_.native_handle(), POLLIN, 0};
        // Waits at most 5000 ms. Both a timeout (0) and an error (-1) return false.
        return ::poll(&p, 1, 5000) > 0;
    }
    Reply receive(bool head) {
        // Throwing here turns a hung server into a failed test instead of a hung one.
        if (!wait_readable()) throw std::runtime_error("no answer within 5 seconds");
        http::response_parser<http::string_body> parser;
        parser.skip(head);
        // Removes Beast's default body cap, so large bodies still parse.
        parser.body_limit(boost::none);
        // buffer_ lives across calls. Bytes read past this response stay there for the next
        // receive, so a stray body after a HEAD would corrupt the next Reply.
        http::read(socket_, buffer_, parser);
        const auto& res = parser.get();
        Reply r;
        r.status = static_cast<int>(res.result_int());
        for (const auto& field : res) {
            std::string name(field.name_string());
            // Lower-casing here is what lets header() look names up in lower case.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers[name] = std::string(field.value());
        }
        r.body = res.body();
        // Reflects HTTP/1.1's keep-alive default and any Connection: close the server sent.
        r.keep_alive = res.keep_alive();
        return r;
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    beast::flat_buffer buffer_;
    int port_;
};

int listen_loopback(int port = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When bind or listen fails, the descriptor is closed before -1 is returned, so no socket is
    // left open.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads back the port the kernel assigned. ntohs turns it from network order into a plain number.
int port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// Makes one blocking connect attempt. A refused connection means nothing is listening on that
// port.
bool can_connect(int port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)}, ec);
    return !ec;
}

// A temp folder with the four asset files (and a stray one), a URL file location, and a fake
// handler that records the requests it is handed and answers with their path.
class Panel : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the pid and the test name, so parallel runs and separate tests
        // never share files.
        dir = fs::temp_directory_path() /
              ("drovix-panel-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left behind by an earlier run that crashed.
        fs::remove_all(dir);
        assets = dir / "panel_static";
        fs::create_directories(assets);
        // The placeholder appears twice, so the tests can check that every occurrence is replaced,
        // not just the first.
        write(assets / "index.html", "<meta name=csrf content=\"__CSRF_TOKEN__\"><p>__CSRF_TOKEN__</p>");
        write(assets / "panel.css", "body{}");
        write(assets / "panel.js", "run()");
        write(assets / "logo.svg", "<svg/>");
        // This file is not allowlisted; tests expect it to stay unreachable.
        write(assets / "notes.txt", "stray");
        // Only the path is set here. The config folder is not created by the fixture.
        url_file = dir / "config" / "panel-url";
    }
    void TearDown() override {
        // The server is reset before the folder is removed, so stop runs while the URL file and
        // assets still exist.
        server.reset();
        fs::remove_all(dir);
    }
    // Binary mode keeps the bytes exactly as written, with no newline translation.
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    PanelSite site() {
        PanelSite s;
        s.csrf_token = kToken;
        s.asset_root = assets;
        s.url_file = url_file;
        // Each callback takes the mutex, because the server calls them from its request threads
        // while the test thread reads the vectors.
        s.add_note = [this](const std::string& note) {
            std::lock_guard lock(mutex);
            notes.push_back(note);
        };
        s.launcher = [this](const std::string& url) {
            std::lock_guard lock(mutex);
            launched.push_back(url);
            // Always reports success, so the launch test only checks which URL was recorded.
            return true;
        };
        s.handle = [this](const PanelRequest& req) {
            std::lock_guard lock(mutex);
            seen.push_back(req);
            // Only /api/ paths get a 200. Asset paths that reach the handler therefore show up
            // both in the log and as a 404.
            if (req.path.starts_with("/api/")) {
                Value v;
                v["path"] = req.path;
                // Copies the fixture's after_send when the request is handled, so a test must set
                // it before sending.
                return PanelResponse{200, "application/json", core::json::dump(v), after_send};
            }
            return PanelResponse{404, "text/plain", "not found", {}};
        };
        return s;
    }
    // Uses EXPECT rather than ASSERT. A failed start still returns the server, and reason()
    // explains the failure in the message.
    PanelServer& start(int port = 0) {
        server = std::make_unique<PanelServer>(site(), port);
        EXPECT_TRUE(server->start()) << server->reason().value_or("");
        return *server;
    }
    // Copies the log under the lock, so callers inspect it without racing the request threads.
    std::vector<PanelRequest> requests() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::string url_file_text() const {
        std::ifstream in(url_file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir, assets, url_file;
    std::mutex mutex;  // guards what the request threads record
    std::vector<std::string> notes, launched;
    std::vector<PanelRequest> seen;
    std::function<void()> after_send;
    std::unique_ptr<PanelServer> server;
};

// Every answer must carry these headers, including errors and refusals. No access-control- header
// may appear at all, so no cross-origin access is granted.
void expect_security_headers(const Reply& r) {
    EXPECT_NE(r.header("server").find("drovix-companion-panel"), std::string::npos);
    EXPECT_NE(r.header("date"), "<absent>");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'self'; "
              "form-action 'none'; base-uri 'none'; frame-ancestors 'none'");
    for (const auto& [name, value] : r.headers) EXPECT_FALSE(name.starts_with("access-control-")) << name;
}

TEST_F(Panel, RunsOnTheRequestedLoopbackPortAndReleasesEverythingAtStop) {
    // Port 0 is one attempt at an OS-chosen port, and that is no fallback.
    PanelServer& s = start(0);
    // start(0) must still bind something, so a port is expected even with no fallback.
    ASSERT_TRUE(s.port().has_value());
    const int port = *s.port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_TRUE(s.active());
    EXPECT_FALSE(s.fell_back());
    EXPECT_EQ(s.reason(), std::nullopt);
    EXPECT_EQ(s.url(), url);
    EXPECT_EQ(s.announcement(), "control panel: " + url);
    // The URL file holds the URL followed by one newline.
    EXPECT_EQ(url_file_text(), url + "\n");
    EXPECT_TRUE(notes.empty());
    // probe_panel, with a bound of 2.0, must recognise the running server at its own URL.
    EXPECT_TRUE(probe_panel(url, 2.0));

    // Only 127.0.0.1 is bound.
    const std::string listing = [] {
        std::ifstream in("/proc/net/tcp");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    char hex_port[8];
    // The port is printed as four upper-case hex digits; 8766, for example, becomes :223E.
    std::snprintf(hex_port, sizeof hex_port, ":%04X", port);
    // Loopback appears in host byte order as 0100007F. The all-zero wildcard must not be bound on
    // this port.
    EXPECT_NE(listing.find(std::string("0100007F") + hex_port), std::string::npos);
    EXPECT_EQ(listing.find(std::string("00000000") + hex_port), std::string::npos);

    // The accept thread carries its name.
    bool named = false;
    // Every thread of the process has a comm file; at least one of them must be named panel.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        named = named || name == "panel";
    }
    EXPECT_TRUE(named);

    s.stop();
    EXPECT_FALSE(s.active());
    EXPECT_EQ(s.port(), std::nullopt);
    EXPECT_EQ(s.url(), std::nullopt);
    EXPECT_EQ(s.announcement(), "control panel: not running");
    EXPECT_FALSE(fs::exists(url_file));
    // After stop, nothing may accept on the old port.
    EXPECT_FALSE(can_connect(port));
    s.stop();  // idempotent
}

TEST_F(Panel, ABusyPortFallsBackAndASecondLaunchFindsThePanel) {
    // Occupies a kernel-picked port, so the panel finds it busy when asked to use it.
    const int busy_fd = listen_loopback();
    const int busy = port_of(busy_fd);
    PanelServer& s = start(busy);
    ASSERT_TRUE(s.port().has_value());
    EXPECT_NE(*s.port(), busy);
    EXPECT_TRUE(s.fell_back());
    const std::string url = *s.url();
    const std::string expected =
        "control panel: " + url + " -- port " + std::to_string(busy) + " was busy, so this launch is on a different one";
    EXPECT_EQ(s.announcement(), expected);
    EXPECT_EQ(notes, std::vector<std::string>{expected});
    EXPECT_EQ(url_file_text(), url + "\n");

    // The default port belongs to someone else; the record leads to the panel.
    EXPECT_EQ(find_running_panel(busy, url_file, 2.0), url);
    ::close(busy_fd);
}

TEST_F(Panel, StopLeavesAUrlFileThatALaterInstanceRewrote) {
    PanelServer& s = start();
    // Stands in for another instance overwriting the record. stop must leave a file that no longer
    // holds its own URL.
    write_url_file("http://127.0.0.1:1/", url_file);
    s.stop();
    EXPECT_EQ(url_file_text(), "http://127.0.0.1:1/\n");
}

TEST_F(Panel, StopEndsOpenKeepAliveConnections) {
    PanelServer& s = start();
    // After one request the connection stays open and idle.
    Client c(*s.port());
    EXPECT_EQ(c.send(http::verb::get, "/panel.css").status, 200);
    s.stop();
    // stop must close idle keep-alive connections itself rather than wait for the client to leave.
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(Panel, ServesThePageWithTheTokenAndTheSecurityHeaders) {
    PanelServer& s = start();
    Client c(*s.port());
    const Reply page = c.send(http::verb::get, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    // Both placeholders are replaced by the token.
    EXPECT_EQ(page.body, std::string("<meta name=csrf content=\"") + kToken + "\"><p>" + kToken + "</p>");
    EXPECT_TRUE(page.keep_alive);
    expect_security_headers(page);

    // HEAD: the same status and headers, the full Content-Length, no body.
    const Reply head = c.send(http::verb::head, "/index.html?reload=1");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(page.body.size()));
    EXPECT_EQ(head.header("content-type"), page.header("content-type"));
    EXPECT_EQ(head.header("content-security-policy"), page.header("content-security-policy"));
    EXPECT_TRUE(head.body.empty());
    // The connection is still in step: the next answer is not polluted by a stray body.
    EXPECT_EQ(c.send(http::verb::get, "/logo.svg").body, "<svg/>");
    // The page and the assets, including under HEAD, are served without ever reaching the handler.
    EXPECT_TRUE(requests().empty());
}

TEST_F(Panel, AMissingPageIs500AndTheProbeStillRecognisesTheServer) {
    // The page is removed before start, so every request for it fails.
    fs::remove(assets / "index.html");
    PanelServer& s = start();
    Client c(*s.port());
    const Reply get = c.send(http::verb::get, "/");
    EXPECT_EQ(get.status, 500);
    EXPECT_EQ(get.header("content-type"), "text/plain");
    EXPECT_EQ(get.body, "panel assets missing from this build");
    expect_security_headers(get);
    const Reply head = c.send(http::verb::head, "/");
    EXPECT_EQ(head.status, 500);
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    // Even a 500 page must leave the server recognisable to probe_panel.
    EXPECT_TRUE(probe_panel(*s.url(), 2.0));
}

TEST_F(Panel, ServesOnlyTheAllowlistedAssets) {
    fs::remove(assets / "panel.js");
    PanelServer& s = start();
    Client c(*s.port());
    // In each case, reaches_handler says whether the handler's log should grow.
    const struct {
        const char* target;
        int status;
        const char* type;
        const char* body;
        bool reaches_handler;
    } cases[] = {
        {"/panel.css", 200, "text/css; charset=utf-8", "body{}", false},
        {"/logo.svg?v=2", 200, "image/svg+xml", "<svg/>", false},
        {"///panel.css", 200, "text/css; charset=utf-8", "body{}", false},
        {"/panel.js", 404, "text/plain", "not found", false},  // allowlisted but missing
        {"/notes.txt", 404, "text/plain", "not found", true},  // a stray file is no route
        {"/panel_static/panel.css", 404, "text/plain", "not found", true},
        {"/../panel_static/panel.css", 404, "text/plain", "not found", true},
        {"/api/state", 200, "application/json", R"({"path": "/api/state"})", true},
    };
    // All cases share one connection, so each answer must also leave the connection in step for
    // the next.
    for (const auto& k : cases) {
        const std::size_t before = requests().size();
        const Reply r = c.send(http::verb::get, k.target);
        EXPECT_EQ(r.status, k.status) << k.target;
        EXPECT_EQ(r.header("content-type"), k.type) << k.target;
        EXPECT_EQ(r.body, k.body) << k.target;
        // Whether a request reached the handler is measured by the request log growing.
        EXPECT_EQ(requests().size() > before, k.reaches_handler) << k.target;
        expect_security_headers(r);
    }
}

TEST_F(Panel, AdmitsOnlyLoopbackHostsAndOrigins) {
    PanelServer& s = start();
    const std::string port = std::to_string(*s.port());
    Client c(*s.port());
    const struct {
        // An empty host, by contrast, means a Host header with an empty value.
        const char* host;  // "-": no Host header
        const char* origin;
        bool admitted;
    } cases[] = {
        {"localhost:8766", "", true},
        {"127.0.0.1", "", true},
        {" 127.0.0.1 :1", "", true},
        {"[::1]:8766", "", true},
        {"localhost", "http://localhost:9999", true},  // port and scheme are not compared
        {"localhost", "https://[::1]:8443", true},
        {"localhost", "127.0.0.1", true},
        {"evil.example", "", false},
        {"127.0.0.1.evil.example:8766", "", false},
        {"-", "", false},
        {"", "", false},
        {"localhost", "null", false},
        {"localhost", "http://evil.example", false},
        {"localhost", "http://localhost.evil.example:8766", false},
    };
    for (const auto& k : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty origin means no Origin header is sent.
        if (*k.origin) headers.emplace_back("Origin", k.origin);
        for (const auto verb : {http::verb::get, http::verb::post}) {
            const std::size_t before = requests().size();
            // An empty host would be replaced by Client::send's default, so a single space is sent
            // to produce an empty Host value.
            const std::string host = std::string(k.host).empty() ? std::string(" ") : std::string(k.host);
            // No CSRF header is sent. The fake handler never checks CSRF, so only Host and Origin
            // decide admission here.
            const Reply r = c.send(verb, "/api/state", headers, "{}", host);
            SCOPED_TRACE(std::string(k.host) + " / " + k.origin + " / " + std::string(http::to_string(verb)));
            // Admission is judged by whether the handler saw the request, for both GET and POST.
            EXPECT_EQ(requests().size() > before, k.admitted);
            if (k.admitted) {
                EXPECT_EQ(r.status, 200);
            } else {
                EXPECT_EQ(r.status, 403);
                EXPECT_EQ(r.header("content-type"), "application/json");
                EXPECT_EQ(r.body, kRefused);
                expect_security_headers(r);
            }
        }
    }
    // The page is refused too: a rebinding page must never read the token.
    const Reply page = c.send(http::verb::get, "/", {}, "", "attacker.example:" + port);
    EXPECT_EQ(page.status, 403);
    EXPECT_EQ(page.body.find(kToken), std::string::npos);
}

TEST_F(Panel, HandsTheHandlerTheRequestWithoutItsQuery) {
    PanelServer& s = start();
    Client c(*s.port());
    // The query is part of the target; the handler must receive the path without it.
    const Reply r = c.send(http::verb::post, "/api/settings?x=1",
                           {{"Origin", "http://localhost:5"}, {"X-Panel-Csrf", kToken}}, R"({"ws_port": 9000})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"path": "/api/settings"})");
    // A HEAD to an /api/ path reaches the handler. The reply's Content-Length is the length of the
    // body it would have had.
    const Reply h = c.send(http::verb::head, "/api/state");
    EXPECT_EQ(h.header("content-length"), std::to_string(std::string(R"({"path": "/api/state"})").size()));
    EXPECT_TRUE(h.body.empty());

    const auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/settings");
    // The Host value is Client::send's default.
    EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(*s.port()));
    EXPECT_EQ(seen[0].origin, "http://localhost:5");
    EXPECT_EQ(seen[0].csrf, kToken);
    ASSERT_TRUE(seen[0].body.has_value());
    // The JSON body arrives already parsed.
    EXPECT_EQ((*seen[0].body)["ws_port"], 9000);
    EXPECT_EQ(seen[1].method, "HEAD");
    // A request without X-Panel-Csrf gives an empty csrf and no body.
    EXPECT_EQ(seen[1].csrf, "");
    EXPECT_FALSE(seen[1].body.has_value());
}

TEST_F(Panel, ReadsBodiesUpToTheLimitAndNeverMistakesOneForTheNextRequest) {
    PanelServer& s = start();
    const std::string host = "Host: 127.0.0.1\r\n";
    // Two quotes plus MAX_BODY_BYTES - 2 letters make a JSON string of exactly MAX_BODY_BYTES
    // bytes.
    const std::string at_limit = "\"" + std::string(MAX_BODY_BYTES - 2, 'a') + "\"";
    const struct {
        std::string name;
        std::string body;
        std::optional<Value> parsed;
    } cases[] = {
        {"object", R"({"enabled": true})", Value{{"enabled", true}}},
        {"exactly the limit", at_limit, Value(std::string(MAX_BODY_BYTES - 2, 'a'))},
        {"not json", "{enabled", std::nullopt},
        {"invalid utf-8", "\"\xff\xfe\"", std::nullopt},
        {"trailing garbage", "{} {}", std::nullopt},
    };
    Client c(*s.port());
    // Each case sends an exact Content-Length. The fake handler answers 200 either way, and the
    // parsed body, or nullopt, shows how the body was read.
    for (const auto& k : cases) {
        const std::size_t before = requests().size();
        const Reply r = c.send_raw("POST /api/autostart HTTP/1.1\r\n" + host +
                                   "Content-Length: " + std::to_string(k.body.size()) + "\r\n\r\n" + k.body);
        EXPECT_EQ(r.status, 200) << k.name;
        const auto seen = requests();
        ASSERT_EQ(seen.size(), before + 1) << k.name;
        EXPECT_EQ(seen.back().body, k.parsed) << k.name;
    }

    // A refused request's body is consumed too: the connection stays in step.
    Client refused(*s.port());
    // The 11-byte body spells the start of a request line. If it were left unread, the server
    // would take it for the next request.
    EXPECT_EQ(refused.send_raw("POST /api/autostart HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 11\r\n\r\n"
                               "GET / HTTP/")
                  .status,
              403);
    // This follow-up gets a 200 only if the refused body was consumed.
    EXPECT_EQ(refused.send(http::verb::get, "/api/state").status, 200);

    // Over the limit: no body, the answer, then the connection ends unread.
    Client big(*s.port());
    // One byte over the limit.
    const std::string over(MAX_BODY_BYTES + 1, ' ');
    const std::size_t before = requests().size();
    const Reply r = big.send_raw("POST /api/settings HTTP/1.1\r\n" + host + "Content-Length: " +
                                 std::to_string(over.size()) + "\r\n\r\n" + over);
    EXPECT_EQ(r.status, 200);
    // The answer tells the client that the connection will close.
    EXPECT_FALSE(r.keep_alive);
    const auto seen = requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_FALSE(seen.back().body.has_value());
    // The server ends the connection without reading the rest of the body.
    EXPECT_TRUE(big.closed_by_server());

    // Chunked: never read as a body, and the connection ends after the answer.
    Client chunked(*s.port());
    // A chunked body holding {}; it must not be handed to the handler as a body.
    const Reply rc = chunked.send_raw("POST /api/settings HTTP/1.1\r\n" + host +
                                      "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    EXPECT_EQ(rc.status, 200);
    EXPECT_FALSE(requests().back().body.has_value());
    EXPECT_TRUE(chunked.closed_by_server());
}

TEST_F(Panel, OtherMethodsAndBrokenRequestsNeverReachTheHandler) {
    PanelServer& s = start();
    Client c(*s.port());
    // Each of these methods is answered with 501 and still carries the security headers.
    for (const auto verb : {http::verb::delete_, http::verb::put, http::verb::options}) {
        const Reply r = c.send(verb, "/api/state");
        EXPECT_EQ(r.status, 501) << http::to_string(verb);
        expect_security_headers(r);
    }
    Client broken(*s.port());
    // An unparseable Content-Length gets a 400, and the connection is closed.
    const Reply r = broken.send_raw("GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: nope\r\n\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(broken.closed_by_server());
    EXPECT_TRUE(requests().empty());
}

TEST_F(Panel, RunsTheAfterSendActionOnceTheAnswerIsOut) {
    std::promise<void> ran;
    // The promise is set when the server runs the action after sending. The wait below is bounded
    // to 5 seconds.
    after_send = [&ran] { ran.set_value(); };
    PanelServer& s = start();
    Client c(*s.port());
    EXPECT_EQ(c.send(http::verb::post, "/api/quit", {{"X-Panel-Csrf", kToken}}).status, 200);
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST_F(Panel, OpensItsOwnUrlOnlyWhileRunning) {
    // This server is built but never started.
    PanelServer idle(site(), 0);
    // With no URL to open, the call fails and the launcher is never called.
    EXPECT_FALSE(idle.open_in_browser());
    EXPECT_TRUE(launched.empty());
    PanelServer& s = start();
    EXPECT_TRUE(s.open_in_browser());
    EXPECT_EQ(launched, std::vector<std::string>{*s.url()});
}

TEST(PanelAssets, ReadAssetRefusesAnythingButAPlainName) {
    // Uses its own folder, not the fixture's.
    const fs::path root = fs::temp_directory_path() / ("drovix-panel-assets-" + std::to_string(::getpid()));
    fs::create_directories(root / "sub");
    std::ofstream(root / "panel.css") << "css";
    std::ofstream(root / ".hidden") << "h";
    std::ofstream(root / "sub" / "x") << "x";
    EXPECT_EQ(read_asset("panel.css", root), "css");
    // Rejected: a hidden name, either slash, a parent or dot prefix, an empty name, a missing file
    // and a folder.
    for (const char* name : {".hidden", "sub/x", "sub\\x", "../panel.css", "./panel.css", "", "missing.js", "sub"})
        EXPECT_EQ(read_asset(name, root), std::nullopt) << name;
    fs::remove_all(root);
}

TEST(PanelAssets, ContentTypesFollowTheSuffix) {
    EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type_for("panel.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type_for("panel.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("logo.svg"), "image/svg+xml");
    // Any suffix that is not known falls back to application/octet-stream.
    EXPECT_EQ(content_type_for("logo.png"), "application/octet-stream");
    EXPECT_EQ(content_type_for("panel.json"), "application/octet-stream");
}

TEST(PanelAssets, DefaultFolderIsTheProgramsPanelFolder) {
    // Only the last path component is checked, not where the folder lives.
    EXPECT_EQ(default_panel_static_root().filename(), "panel_static");
}

}  // namespace
}  // namespace drovix::panel
