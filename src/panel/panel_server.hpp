#pragma once
// The control panel's web server: loopback only, because the panel shows the pairing token.
//
// Every request passes admission (a Host check against DNS rebinding, an Origin check against
// cross-site requests) before anything else; every answer carries a Content-Security-Policy
// that lets the page load nothing but itself and no cross-origin permission header, so no
// other site can read the CSRF token. The page and three asset files are served from an
// allowlist; the API routes are answered by the handler (PanelState). Nothing is logged.
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "panel/panel_http.hpp"
#include "panel/single_instance.hpp"

namespace drovix::panel {

inline constexpr std::size_t MAX_BODY_BYTES = 65536;
inline constexpr const char* ASSET_FOLDER = "panel_static";
inline constexpr std::array<std::string_view, 4> ASSET_FILES = {"index.html", "panel.css", "panel.js", "logo.svg"};
inline constexpr const char* CSRF_PLACEHOLDER = "__CSRF_TOKEN__";
inline constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'self'; "
    "form-action 'none'; base-uri 'none'; frame-ancestors 'none'";

// By file suffix; "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view file_name) noexcept;

// Host and Origin admission. Host: cut at its last ":", trimmed, an allowed host name.
// Origin: empty passes; otherwise what follows "://", cut at its last ":", an allowed name.
bool admits(std::string_view host, std::string_view origin) noexcept;

// The installed share/drovix-companion/panel_static, or the source tree's when running from a
// build folder.
std::filesystem::path default_panel_static_root();

// The bytes of one asset file in `root`; nothing for a name with "/" or "\", one beginning
// with ".", or any read error.
std::optional<std::string> read_asset(std::string_view name,
                                      const std::filesystem::path& root = default_panel_static_root());

namespace detail {
struct PanelShared;
}

using PanelHandler = std::function<PanelResponse(const PanelRequest&)>;

// What the server serves and whom it tells; everything but `handle` and `csrf_token` has a
// working default.
struct PanelSite {
    PanelHandler handle;       // the API routes (PanelState::handle); any other path too
    std::string csrf_token;    // filled into the page in place of CSRF_PLACEHOLDER
    std::function<void(const std::string&)> add_note;  // told the announcement after a fallback
    std::filesystem::path asset_root = default_panel_static_root();
    std::optional<std::filesystem::path> url_file;     // url_file_path() when absent
    UrlLauncher launcher = system_url_launcher();
};

class PanelServer {
public:
    explicit PanelServer(PanelSite site, int port = DEFAULT_PANEL_PORT);
    ~PanelServer();
    PanelServer(const PanelServer&) = delete;
    PanelServer& operator=(const PanelServer&) = delete;

    // Binds 127.0.0.1 at the requested port, then (unless 0 was requested) any free port;
    // serves on a thread named "panel" and writes the URL file. False with reason() when
    // nothing could be bound; never throws.
    bool start() noexcept;
    // Ends the accept loop within 20 ms, closes the socket and open connections, waits up to
    // timeout_s for the "panel" thread, and clears the URL file if it still names this panel.
    // Callable from any thread; idempotent.
    void stop(double timeout_s = 2.0) noexcept;

    std::optional<int> port() const;
    std::optional<std::string> url() const;
    int requested_port() const noexcept { return requested_port_; }
    bool active() const noexcept { return active_.load(); }
    bool fell_back() const noexcept { return fell_back_.load(); }
    std::optional<std::string> reason() const;
    // "control panel: <url>", with a sentence on the busy port after a fallback, or
    // "control panel: not running".
    std::string announcement() const;
    bool open_in_browser() const;

private:
    struct AcceptRun;
    std::optional<std::string> url_locked() const;
    std::string announcement_locked() const;

    int requested_port_;
    std::shared_ptr<detail::PanelShared> shared_;
    std::atomic<bool> active_{false};
    std::atomic<bool> fell_back_{false};
    // Guards listen_fd_, port_, reason_ and thread_: start() and stop() may race from
    // different threads (the tray's quit against shutdown).
    mutable std::mutex lock_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::optional<std::string> reason_;
    std::shared_ptr<AcceptRun> run_;
    std::jthread thread_;
};

}  // namespace drovix::panel
