/*
 * Tests the browser side of the HTTP server. answer_request maps a method, a target, a document
 * root and a port provider to an HttpAnswer with a status, headers and a body. BrowserHttpServer
 * serves the same answers over real sockets. The DocumentRoot fixture builds a fresh temporary
 * tree for each test, with a secret file next to the root and links that point out of it. Tests
 * then check content types, redirects, listings, the config endpoint, attempts to leave the root,
 * and the PortInUse error on a busy port.
 */
#include "server/browser_http.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server/ports.hpp"

namespace drovix::server {
namespace {

namespace fs = std::filesystem;

// A document root with a page, a subfolder without an index, and links that point out of
// the root, next to a secret file outside it.
class DocumentRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // The base name carries the process id and the test name, so tests and parallel runs never
        // share a tree. remove_all first clears anything left behind by an aborted run.
        base = fs::temp_directory_path() / fs::path("drovix-http-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        root = base / "static";
        fs::create_directories(root / "icons");
        fs::create_directories(root / "sub dir");
        write(root / "index.html", "<h1>controller</h1>");
        write(root / "manifest.webmanifest", "{}");
        write(root / "icons" / "a.png", "PNG");
        write(base / "secret.txt", "token");
        // leak.txt points at the secret file outside the root, and up points at the root's parent
        // folder. Neither link may be followed.
        fs::create_symlink(base / "secret.txt", root / "leak.txt");
        fs::create_directory_symlink(base, root / "up");
    }
    void TearDown() override { fs::remove_all(base); }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    // The provider always reports 8765 unless a test passes another port.
    HttpAnswer get(std::string_view target, int port = 8765) {
        return answer_request("GET", target, root, [port] { return port; });
    }
    // Matches header names exactly, including case, and returns the first match, or an empty text
    // when none matches.
    static std::string header(const HttpAnswer& a, const std::string& name) {
        for (const auto& [n, v] : a.headers)
            if (n == name) return v;
        return "";
    }
    fs::path base, root;
};

// The provider is consulted on every request: the same provider reports 0 first (404) and then
// 41234 (200). The query string is ignored. A null provider also gives 404.
TEST_F(DocumentRoot, ConfigReportsTheControlPortAtRequestTime) {
    int port = 0;
    const auto provider = [&] { return port; };
    HttpAnswer a = answer_request("GET", "/config.json?x=1", root, provider);
    EXPECT_EQ(a.status, 404);
    EXPECT_NE(a.body.find("no control port to report"), std::string::npos);
    port = 41234;
    a = answer_request("GET", "/config.json?cache=bust", root, provider);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"ws_port": 41234})");
    EXPECT_EQ(header(a, "Content-Type"), "application/json");
    EXPECT_EQ(answer_request("GET", "/config.json", root, nullptr).status, 404);
}

// "/icons" names a folder without a trailing slash, so the answer is a 301 that adds the slash and
// keeps the query. "%20" is decoded to find "sub dir", which has no index file and so gets a
// listing.
TEST_F(DocumentRoot, ServesFilesFoldersAndRedirects) {
    HttpAnswer a = get("/");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<h1>controller</h1>");
    EXPECT_EQ(header(a, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(get("/manifest.webmanifest"), "Content-Type"), "application/manifest+json");
    EXPECT_EQ(header(get("/icons/a.png"), "Content-Type"), "image/png");
    a = get("/icons?v=2");
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(header(a, "Location"), "/icons/?v=2");
    a = get("/sub%20dir/");
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("Directory listing for /sub dir/"), std::string::npos);
    EXPECT_NE(get("/icons/").body.find("<a href=\"a.png\">a.png</a>"), std::string::npos);
    EXPECT_EQ(get("/missing.js").status, 404);
    EXPECT_EQ(answer_request("POST", "/", root, nullptr).status, 501);
    EXPECT_EQ(answer_request("HEAD", "/", root, nullptr).status, 200);
}

TEST_F(DocumentRoot, NoPathLeavesTheRoot) {
    // The targets try plain and percent-encoded dot segments, encoded slashes, a double slash,
    // both symlinks, a backslash and an embedded NUL. None of them may return the secret text or
    // passwd content.
    const char* targets[] = {
        "/../secret.txt",          "/icons/../../secret.txt", "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",    "/..%2fsecret.txt",        "//etc/passwd",
        "/%2fetc%2fpasswd",        "/leak.txt",               "/up/secret.txt",
        "/..\\secret.txt",         "/icons/%00../../secret.txt",
    };
    for (const char* target : targets) {
        const HttpAnswer a = get(target);
        EXPECT_TRUE(a.status == 404 || a.body.find("token") == std::string::npos) << target;
        EXPECT_EQ(a.body.find("token"), std::string::npos) << target;
        EXPECT_EQ(a.body.find("root:"), std::string::npos) << target;
    }
    EXPECT_EQ(get("/up/").status, 404) << "a folder link out of the root is not listed";
}

TEST_F(DocumentRoot, ServerAnswersOverHttpWithNoStoreEverywhere) {
    // Port 0 lets the server pick a free port, which port() reports back.
    BrowserHttpServer server("127.0.0.1", 0, root, [] { return 8765; });
    server.start();
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    auto fetch = [&](http::verb verb, const std::string& target) {
        boost::asio::ip::tcp::socket s(io);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server.port())});
        // Version 10 is HTTP/1.0 in Beast's encoding.
        http::request<http::empty_body> req(verb, target, 10);
        http::write(s, req);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::response_parser<http::string_body> parser;
        // A HEAD answer carries a Content-Length but no body, so the parser is told to skip the
        // body instead of waiting for it.
        parser.skip(verb == http::verb::head);
        http::read(s, buffer, parser);
        return parser.release();
    };
    for (const std::string target : {"/", "/config.json", "/nope", "/../secret.txt"}) {
        const auto res = fetch(http::verb::get, target);
        EXPECT_EQ(res[http::field::cache_control], "no-store") << target;
    }
    EXPECT_EQ(fetch(http::verb::get, "/config.json").body(), R"({"ws_port": 8765})");
    const auto head = fetch(http::verb::head, "/");
    EXPECT_EQ(head.result_int(), 200);
    // The index file "<h1>controller</h1>" is 19 bytes (4 + 10 + 5), and HEAD reports that length
    // without sending a body.
    EXPECT_EQ(head[http::field::content_length], "19");
    EXPECT_TRUE(head.body().empty());
    const auto post = fetch(http::verb::post, "/");
    EXPECT_EQ(post.result_int(), 501);
    EXPECT_EQ(post[http::field::cache_control], "no-store");
    server.stop();
}

TEST(BrowserHttpServerBind, BusyPortIsPortInUse) {
    // The first server holds a kernel-chosen port on all interfaces. Binding a second server to
    // the same port must throw PortInUse, and its message must name the browser page and the
    // --http-port option.
    BrowserHttpServer first("0.0.0.0", 0, ".", nullptr);
    try {
        BrowserHttpServer second("0.0.0.0", first.port(), ".", nullptr);
        FAIL();
    } catch (const PortInUse& e) {
        EXPECT_NE(std::string(e.what()).find("so the browser controller page cannot start"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("--http-port"), std::string::npos);
    }
}

}  // namespace
}  // namespace drovix::server
