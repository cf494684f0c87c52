#pragma once
// The LAN-facing HTTP server of the browser controller: the page from the document root
// and "/config.json", which tells the page the control link's port. It holds no secret:
// the page learns the token from its own URL fragment, which browsers never send.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace drovix::server {

inline constexpr const char* CONTROLLER_CONFIG_PATH = "/config.json";

struct HttpAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Cache-Control
    std::string body;
};

// The answer to one request; the control port is asked for at that moment (0: none).
// Never leaves the document root, whatever the target or the links inside the root say.
HttpAnswer answer_request(std::string_view method, std::string_view target,
                          const std::filesystem::path& root, const std::function<int()>& ws_port);

// The installed "static" folder, or the source tree's when running from a build folder.
std::filesystem::path default_static_root();

class BrowserHttpServer {
public:
    // Binds (host, port) with address reuse; throws PortInUse or std::system_error.
    BrowserHttpServer(const std::string& host, int port, std::filesystem::path root,
                      std::function<int()> ws_port);
    ~BrowserHttpServer();
    BrowserHttpServer(const BrowserHttpServer&) = delete;
    BrowserHttpServer& operator=(const BrowserHttpServer&) = delete;

    int port() const noexcept { return port_; }
    // Serves on a thread named "http", each request on a thread of its own.
    void start();
    // Ends the accept loop, closes the socket, waits up to timeout for the "http" thread.
    void stop(double timeout = 2.0);

private:
    struct Shared;
    void accept_loop();

    int fd_ = -1;
    int port_ = 0;
    std::shared_ptr<Shared> shared_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace drovix::server
