#include "panel/single_instance.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace drovix::panel {
namespace {

namespace fs = std::filesystem;

// A loopback listener whose port is bound but nobody accepts: connecting works, reading
// never gives an answer.
int listen_loopback(int port = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A port that nothing listens on (bound once, then released).
int closed_port() {
    const int fd = listen_loopback();
    const int port = port_of(fd);
    ::close(fd);
    return port;
}

// A stand-in HTTP server that answers every request with a canned response and records what
// it was sent; it checks for the end of the test every 20 ms.
class CannedServer {
public:
    explicit CannedServer(std::string response) : response_(std::move(response)) {
        fd_ = listen_loopback();
        port_ = port_of(fd_);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~CannedServer() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    std::vector<std::string> requests() {
        std::lock_guard lock(lock_);
        return requests_;
    }

private:
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            std::string request;
            char chunk[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd c{client, POLLIN, 0};
                if (::poll(&c, 1, 2000) <= 0) break;
                const auto n = ::recv(client, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(lock_);
                requests_.push_back(request);
            }
            ::send(client, response_.data(), response_.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::mutex lock_;
    std::vector<std::string> requests_;
    std::jthread thread_;
};

const std::string kOurAnswer =
    "HTTP/1.1 500 Internal Server Error\r\nServer: drovix-companion-panel\r\nContent-Type: text/plain\r\n"
    "Content-Length: 36\r\nConnection: close\r\n\r\n";
const std::string kStrangerAnswer =
    "HTTP/1.1 200 OK\r\nServer: nginx/1.22\r\nContent-Length: 5\r\nConnection: close\r\n\r\n";

class UrlFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("drovix-url-file-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        file = dir / "nested" / URL_FILENAME;
    }
    void TearDown() override { fs::remove_all(dir); }
    void put(const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    std::string contents() const {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir, file;
};

TEST(LoopbackUrl, AcceptsOnlyPlainHttpToALoopbackName) {
    const struct {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:8766/", true},
        {"http://localhost/", true},
        {"http://localhost:8766", true},
        {"http://[::1]:8766/", true},
        {"http://[::1]/", true},
        {"http://127.0.0.1:8766/api/state?x=1", true},
        {"https://127.0.0.1:8766/", false},
        {"HTTP://127.0.0.1:8766/", false},
        {"http://192.168.1.20:8766/", false},
        {"http://evil.example/", false},
        {"http://127.0.0.1.evil.example:8766/", false},
        {"http://[::2]:8766/", false},
        {"http://::1/", false},  // an unbracketed IPv6 address reads as host ":" and port "1"
        {"http://[::1/", false},
        // What a browser would read as userinfo, sending it to the host after the "@".
        {"http://127.0.0.1:8766@evil.example/", false},
        {"http://localhost:80\\@evil.example/", false},
        {"ftp://localhost/", false},
        {"garbage", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(UrlFilePath, IsPanelUrlInTheSettingsFolder) {
    EXPECT_EQ(url_file_path().filename(), "panel-url");
}

TEST_F(UrlFile, WritesTheUrlWithALineBreakAndReadsItBackTrimmed) {
    write_url_file("http://127.0.0.1:40001/", file);  // creates the missing folders
    EXPECT_EQ(contents(), "http://127.0.0.1:40001/\n");
    EXPECT_EQ(read_url_file(file), "http://127.0.0.1:40001/");
    put("  \r\n http://localhost:9/ \r\n\n");
    EXPECT_EQ(read_url_file(file), "http://localhost:9/");
}

TEST_F(UrlFile, ForeignOrDamagedRecordsCountAsNoRecord) {
    EXPECT_EQ(read_url_file(file), std::nullopt);  // missing
    for (const char* text : {"http://192.168.1.20:8766/\n", "https://127.0.0.1:8766/\n", "\x01\xffgarbage", "",
                             "   \n"}) {
        put(text);
        EXPECT_EQ(read_url_file(file), std::nullopt) << text;
    }
    fs::remove(file);
    fs::create_directories(file);  // a folder where the file should be
    EXPECT_EQ(read_url_file(file), std::nullopt);
}

TEST_F(UrlFile, ClearingLeavesARecordOfAnotherInstanceAlone) {
    put("http://127.0.0.1:40002/\n");
    clear_url_file(std::string("http://127.0.0.1:40001/"), file);
    EXPECT_EQ(contents(), "http://127.0.0.1:40002/\n");
    clear_url_file(std::string("http://127.0.0.1:40002/"), file);
    EXPECT_FALSE(fs::exists(file));
    clear_url_file(std::string("http://127.0.0.1:40002/"), file);  // already gone: fine
    put("anything\n");
    clear_url_file(std::nullopt, file);  // no url: the record goes whatever it says
    EXPECT_FALSE(fs::exists(file));
}

TEST(ProbePanel, RecognisesOurServerHeaderWhateverTheStatus) {
    CannedServer ours(kOurAnswer);
    EXPECT_TRUE(probe_panel(ours.url(), 2.0));
    const auto sent = ours.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].starts_with("HEAD / HTTP/1.1\r\n")) << sent[0];
    EXPECT_NE(sent[0].find("Host: 127.0.0.1:" + std::to_string(ours.port()) + "\r\n"), std::string::npos) << sent[0];

    // The host-and-port part of the URL is what the Host header carries.
    const std::string by_name = "http://localhost:" + std::to_string(ours.port()) + "/";
    EXPECT_TRUE(probe_panel(by_name, 2.0));
    EXPECT_NE(ours.requests().back().find("Host: localhost:" + std::to_string(ours.port()) + "\r\n"),
              std::string::npos);
}

TEST(ProbePanel, AnythingButOurAnswerIsFalse) {
    CannedServer stranger(kStrangerAnswer);
    EXPECT_FALSE(probe_panel(stranger.url(), 2.0));

    CannedServer garbage("not http at all\r\n\r\n");
    EXPECT_FALSE(probe_panel(garbage.url(), 2.0));

    EXPECT_FALSE(probe_panel("http://127.0.0.1:" + std::to_string(closed_port()) + "/", 2.0));

    // Accepted by the kernel, never answered: the timeout ends the probe.
    const int silent = listen_loopback();
    EXPECT_FALSE(probe_panel("http://127.0.0.1:" + std::to_string(port_of(silent)) + "/", 0.2));
    ::close(silent);
}

TEST(ProbePanel, NeverContactsANonLoopbackUrl) {
    CannedServer ours(kOurAnswer);
    const std::string port = std::to_string(ours.port());
    EXPECT_FALSE(probe_panel("https://127.0.0.1:" + port + "/", 2.0));
    EXPECT_FALSE(probe_panel("http://127.0.0.1:" + port + "@evil.example/", 2.0));
    EXPECT_TRUE(ours.requests().empty());
}

TEST_F(UrlFile, FindRunningPanelPrefersTheRecordThenTheDefaultPort) {
    CannedServer recorded(kOurAnswer);
    CannedServer at_port(kOurAnswer);
    CannedServer stranger(kStrangerAnswer);

    put(recorded.url() + "\n");
    EXPECT_EQ(find_running_panel(at_port.port(), file, 2.0), recorded.url());
    EXPECT_TRUE(at_port.requests().empty());

    // A stale record (nothing there any more) falls through to the port.
    put("http://127.0.0.1:" + std::to_string(closed_port()) + "/\n");
    EXPECT_EQ(find_running_panel(at_port.port(), file, 2.0), at_port.url());

    // The port is not probed a second time when it is the record itself.
    put(stranger.url() + "\n");
    EXPECT_EQ(find_running_panel(stranger.port(), file, 2.0), std::nullopt);
    EXPECT_EQ(stranger.requests().size(), 1u);

    // Port 0 means "no default port": only the record counts.
    fs::remove(file);
    EXPECT_EQ(find_running_panel(0, file, 2.0), std::nullopt);
}

TEST(OpenUrl, HandsOnlyLoopbackUrlsToTheLauncher) {
    std::vector<std::string> launched;
    const UrlLauncher record = [&](const std::string& url) {
        launched.push_back(url);
        return true;
    };
    EXPECT_TRUE(open_url("http://127.0.0.1:8766/", record));
    EXPECT_FALSE(open_url("http://evil.example/", record));
    EXPECT_FALSE(open_url("https://127.0.0.1:8766/", record));
    EXPECT_EQ(launched, std::vector<std::string>{"http://127.0.0.1:8766/"});

    EXPECT_FALSE(open_url("http://localhost/", [](const std::string&) { return false; }));
    EXPECT_FALSE(open_url("http://localhost/", [](const std::string&) -> bool { throw std::runtime_error("no"); }));
    EXPECT_FALSE(open_url("http://localhost/", UrlLauncher{}));
}

}  // namespace
}  // namespace drovix::panel
