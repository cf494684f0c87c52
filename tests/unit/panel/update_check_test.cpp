/*
 * Tests the update check: version comparison, the user agent text, the JSON form of an
 * UpdateCheck, reading a manifest, and the fetch path. Data moves from a Fetcher's FetchResult
 * (status and body) through fetch_manifest, which yields a parsed object or nothing, into
 * read_manifest, which builds the UpdateCheck that check_for_update returns. Most tests drive that
 * path with FakeServer, which records every call. The expected result is kEmpty whenever a step
 * fails, and that failure prints nothing. The last two tests run the real https_fetcher against
 * local endpoints only: one refuses the connection, and one presents a certificate that nobody
 * signed.
 */
#include "panel/update_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/json.hpp"

namespace drovix::panel {
namespace {

using core::json::Value;
using ::testing::IsEmpty;

// A parse failure records a test failure that names the text, but the helper still returns a
// default Value. The test then fails on its own comparison instead of crashing.
Value must_parse(const std::string& text) {
    auto value = core::json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(Value());
}

// The default UpdateCheck: latest and url are null, is_newer and checked are false. Every failure
// case below expects exactly this value.
const UpdateCheck kEmpty{};

TEST(UpdateVersion, ComparesThreeNumbersAndRefusesAnythingElse) {
    // A pair counts as newer only when both sides are exactly three dot-separated runs of ASCII
    // digits and the candidate is numerically larger. For example, "0.02.6" against "0.2.6"
    // compares as equal, so the answer is false. The 21-digit patch number means the comparison
    // must not overflow a 64-bit integer.
    const struct {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"1.10.0", "1.9.9", true},  // numeric, not textual
        {"1.9.9", "1.10.0", false},
        {"0.2.7", "0.2.6", true},
        {"0.3.0", "0.2.99", true},
        {"2.0.0", "1.99.99", true},
        {"0.2.6", "0.2.6", false},
        {"0.2.5", "0.2.6", false},
        {"00.2.10", "0.2.9", true},  // leading zeros are the same number
        {"0.02.6", "0.2.6", false},
        {"0.2.100000000000000000000", "0.2.99999999999999999999", true},  // beyond 64 bits
        {"0.3.0-beta", "0.2.6", false},
        {"0.3.0", "0.2.6-dev", false},
        {"1.2", "0.0.1", false},
        {"1.2.3.4", "0.0.1", false},
        {"1..3", "0.0.1", false},
        {"1.2.", "0.0.1", false},
        {".1.2", "0.0.1", false},
        {" 1.2.3", "0.0.1", false},
        {"1.2.3 ", "0.0.1", false},
        {"v1.2.3", "0.0.1", false},
        {"+1.2.3", "0.0.1", false},
        {"\xef\xbc\x91.2.3", "0.0.1", false},  // a fullwidth digit is not ASCII
        {"", "0.0.1", false},
    };
    // Both strings are streamed into the failure message, so a failing row names itself.
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
    }
}

TEST(UpdateVersion, UserAgentIsTheFixedTextAndTheVersion) {
    EXPECT_EQ(user_agent("0.2.6"), "Skyrill-Companion/0.2.6");
}

TEST(UpdateResult, EmptyResultHasAllFourKeys) {
    EXPECT_EQ(core::json::dump(kEmpty.to_json()),
              R"({"latest": null, "url": null, "is_newer": false, "checked": false})");
    // The aggregate fields run in the order latest, url, is_newer, checked, and to_json emits the
    // keys in that same order.
    const UpdateCheck full{"0.3.0", "https://x.example/a.zip", true, true};
    EXPECT_EQ(core::json::dump(full.to_json()),
              R"({"latest": "0.3.0", "url": "https://x.example/a.zip", "is_newer": true, "checked": true})");
}

TEST(UpdateManifest, UrlComesOnlyFromThisPlatformsOwnEntry) {
    const std::string full = R"({"latest": "0.3.0", "notes": [1, 2],
        "platforms": {"windows": {"url": "https://d.example/win.exe"},
                      "macos": {"url": "https://d.example/mac.dmg", "sha256": "ab"},
                      "linux": {"url": "https://d.example/linux.tar.gz"}}})";
    // The url comes only from platforms[platform].url, and only when each level has the expected
    // type. Any mismatch leaves url empty but keeps latest and sets checked. A nullopt platform
    // never gets a url. Only a latest that is not a three-number text, or a manifest that is not
    // an object, gives kEmpty.
    const struct {
        const char* what;
        std::string manifest;
        std::optional<std::string_view> platform;
        UpdateCheck expected;
    } cases[] = {
        {"windows", full, "windows", {"0.3.0", "https://d.example/win.exe", true, true}},
        {"macos", full, "macos", {"0.3.0", "https://d.example/mac.dmg", true, true}},
        {"no platform key elsewhere", full, std::nullopt, {"0.3.0", std::nullopt, true, true}},
        {"equal version", R"({"latest": "0.2.6", "platforms": {"macos": {"url": "u"}}})", "macos",
         {"0.2.6", "u", false, true}},
        {"no platforms", R"({"latest": "0.3.0"})", "windows", {"0.3.0", std::nullopt, true, true}},
        {"not yet for this platform", R"({"latest": "0.3.0", "platforms": {"macos": {"url": "u"}}})", "windows",
         {"0.3.0", std::nullopt, true, true}},
        {"platforms not an object", R"({"latest": "0.3.0", "platforms": ["windows"]})", "windows",
         {"0.3.0", std::nullopt, true, true}},
        {"entry not an object", R"({"latest": "0.3.0", "platforms": {"windows": "https://u"}})", "windows",
         {"0.3.0", std::nullopt, true, true}},
        {"url not a text", R"({"latest": "0.3.0", "platforms": {"windows": {"url": 7}}})", "windows",
         {"0.3.0", std::nullopt, true, true}},
        {"pre-release latest", R"({"latest": "0.3.0-beta", "platforms": {"windows": {"url": "u"}}})", "windows",
         kEmpty},
        {"latest a number", R"({"latest": 3, "platforms": {"windows": {"url": "u"}}})", "windows", kEmpty},
        {"no latest", R"({"platforms": {"windows": {"url": "u"}}})", "windows", kEmpty},
        {"not an object", R"(["0.3.0"])", "windows", kEmpty},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_manifest(must_parse(c.manifest), "0.2.6", c.platform), c.expected) << c.what;
    }
    // "0.2.6-dev" is not in three-number form, so is_newer stays false even against 0.3.0. Latest
    // and url are still filled, and checked is still true.
    EXPECT_EQ(read_manifest(must_parse(full), "0.2.6-dev", "windows"),
              (UpdateCheck{"0.3.0", "https://d.example/win.exe", false, true}))
        << "a running version out of form never announces an update";
}

// A fetcher that records its calls and answers what it is told.
struct FakeServer {
    // The answer is fixed at construction, and every call returns a copy of it.
    explicit FakeServer(FetchResult a) : answer(std::move(a)) {}

    FetchResult answer;
    std::vector<std::pair<std::string, double>> calls;

    // The returned Fetcher captures this, so the FakeServer must outlive every call made through
    // it. Each call appends the url and timeout before answering.
    Fetcher fetcher() {
        return [this](const std::string& url, double timeout) {
            calls.emplace_back(url, timeout);
            return answer;
        };
    }
};

TEST(UpdateCheckTest, FetchesTheManifestOnceWithTheTimeout) {
    FakeServer server{{200, R"({"latest": "1.10.0", "platforms": {"windows": {"url": "https://w"},
                                                                  "macos": {"url": "https://m"}}})"}};
    const UpdateCheck result = check_for_update("1.9.9", DEFAULT_TIMEOUT, server.fetcher());
    ASSERT_EQ(server.calls.size(), 1u);
    EXPECT_EQ(server.calls[0].first, std::string(MANIFEST_URL));
    EXPECT_EQ(server.calls[0].second, 3.0);
    EXPECT_EQ(result.latest, "1.10.0");
    EXPECT_TRUE(result.is_newer);
    EXPECT_TRUE(result.checked);
    // The expected url comes from read_manifest with platform_key(), so the check holds on any
    // build. On builds other than Windows and macOS the url is empty, because the manifest has
    // only windows and macos entries.
    EXPECT_EQ(result.url, read_manifest(must_parse(server.answer.body), "1.9.9", platform_key()).url);
#if !defined(_WIN32) && !defined(__APPLE__)
    EXPECT_EQ(result.url, std::nullopt);
#endif

    // A second call checks that a non-default timeout reaches the fetcher unchanged.
    check_for_update("1.9.9", 0.5, server.fetcher());
    EXPECT_EQ(server.calls.back().second, 0.5);
}

TEST(UpdateCheckTest, AcceptsEverySuccessStatus) {
    // Together with 199 and 301 failing in the next test, these cases bound the accepted statuses
    // to 200 through 299.
    for (const int status : {200, 203, 299}) {
        FakeServer server{{status, R"({"latest": "0.2.6"})"}};
        EXPECT_TRUE(check_for_update("0.2.6", DEFAULT_TIMEOUT, server.fetcher()).checked) << status;
    }
}

TEST(UpdateCheckTest, EveryFailureIsTheSilentEmptyResult) {
    const std::string good = R"({"latest": "9.9.9"})";
    // The cases cover status 0 (no response, even when a body is present), non-2xx statuses, a
    // body that is not exactly one JSON object, and a body padded with MAX_MANIFEST_BYTES
    // characters, which is therefore certainly over the limit.
    const struct {
        const char* what;
        FetchResult answer;
    } cases[] = {
        {"no response", {0, ""}},
        {"no response with a body", {0, good}},
        {"not found", {404, good}},
        {"server error", {500, good}},
        {"redirect", {301, good}},
        {"informational", {199, good}},
        {"not JSON", {200, "<html>hello</html>"}},
        {"trailing garbage", {200, good + "x"}},
        {"empty body", {200, ""}},
        {"JSON array", {200, R"(["9.9.9"])"}},
        {"JSON text", {200, R"("9.9.9")"}},
        {"oversize", {200, R"({"latest": "9.9.9", "pad": ")" + std::string(MAX_MANIFEST_BYTES, 'x') + "\"}"}},
    };
    // Standard output and standard error are captured around both calls and must stay empty, so a
    // failure is silent as well as empty.
    for (const auto& c : cases) {
        FakeServer server{c.answer};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(fetch_manifest("0.2.6", DEFAULT_TIMEOUT, server.fetcher()), std::nullopt) << c.what;
        EXPECT_EQ(check_for_update("0.2.6", DEFAULT_TIMEOUT, server.fetcher()), kEmpty) << c.what;
        EXPECT_THAT(::testing::internal::GetCapturedStdout(), IsEmpty()) << c.what;
        EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty()) << c.what;
    }

    // A fetcher that throws must also yield kEmpty, so check_for_update must not let the exception
    // escape.
    const Fetcher throws = [](const std::string&, double) -> FetchResult {
        throw std::runtime_error("boom");
    };
    EXPECT_EQ(check_for_update("0.2.6", DEFAULT_TIMEOUT, throws), kEmpty);
}

// The parsed object is returned whole, unknown keys included. Dumping it reproduces the body text
// exactly.
TEST(UpdateCheckTest, FetchManifestGivesTheObject) {
    FakeServer server{{200, R"({"latest": "0.3.0", "extra": {"a": 1}})"}};
    const auto manifest = fetch_manifest("0.2.6", DEFAULT_TIMEOUT, server.fetcher());
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(core::json::dump(*manifest), R"({"latest": "0.3.0", "extra": {"a": 1}})");
}

// The real fetcher against a loopback port that refuses connections: a bound socket that is
// not listening. No other address is ever contacted.
TEST(HttpsFetcher, RefusedConnectionIsAQuietFailure) {
    // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads it back.
    // The socket never listens, so a connection to it is refused.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/skyrill/manifest.json";

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The socket is closed only after the fetch, so the port stays reserved while the fetch runs.
    // Status 0 with an empty body is the same no-response form that the fake cases use.
    const FetchResult result = https_fetcher(user_agent("0.2.6"))(url, 1.0);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), IsEmpty());
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty());
    ::close(sock);
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.body, IsEmpty());
}

}  // namespace
// The real fetcher against a local TLS server whose certificate nobody signed: the fetch
// must be refused by verification, although the server is there and answers TLS.
TEST(HttpsFetcher, SelfSignedCertificateIsRefused) {
    // The folder name carries the process id, so concurrent test processes do not share
    // certificate files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("drovix-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                             " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "openssl is needed (scripts/setup installs it)";

    // A free loopback port for the server.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A probe socket bound to port 0 finds a free port and is closed again so the server can take
    // that port. addr keeps the address for the connect polling below.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(probe);

    // The child sends its standard streams to /dev/null and replaces itself with openssl s_server.
    // If exec fails, _exit ends the child without running the parent's exit handlers or static
    // destructors.
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string accept = "127.0.0.1:" + std::to_string(port);
        ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(),
                 "-key", key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait (bounded) until the server listens, so a refusal cannot be a missing server.
    bool listening = false;
    // The loop polls with plain connects every 20 ms for up to 10 seconds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listening && std::chrono::steady_clock::now() < give_up) {
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        listening = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(c);
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/skyrill/manifest.json";
    // The fetch runs only once the server is listening. The server is stopped and the folder
    // removed before any assertion, because a failing ASSERT returns from the test and would
    // otherwise leave both behind.
    const FetchResult result = listening ? https_fetcher(user_agent("0.2.6"))(url, 3.0) : FetchResult{};
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(listening) << "the TLS server did not come up";
    EXPECT_EQ(result.status, 0) << "an unverifiable certificate must be refused";
    EXPECT_THAT(result.body, IsEmpty());
}

}  // namespace drovix::panel
