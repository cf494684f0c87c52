#pragma once
// The single-instance hand-off: a second launch finds the panel that is already up (through the
// URL file, then the default port), recognises it by its Server header, and opens it in the
// browser instead of failing on a busy port.
//
// Every URL that leaves this file for a socket or a browser first passes is_loopback_url: the
// URL file is outside input (hand-edited, restored from backups), and a doctored one must not
// make the probe fetch, or the opener open, any other address.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace drovix::panel {

inline constexpr const char* PANEL_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PANEL_PORT = 8766;
inline constexpr const char* URL_FILENAME = "panel-url";
inline constexpr std::array<std::string_view, 4> ALLOWED_HOSTS = {"::1", "[::1]", "localhost", "127.0.0.1"};
// What our Server header contains; the probe trusts nothing else.
inline constexpr const char* SERVER_ID = "drovix-companion-panel";
inline constexpr double DEFAULT_PROBE_TIMEOUT = 0.6;

bool is_allowed_host(std::string_view host) noexcept;

// "http://" exactly, then a loopback host name; a port, when present, is digits only, so
// that "http://127.0.0.1:1@elsewhere/" (userinfo, not a port) is refused.
bool is_loopback_url(std::string_view url) noexcept;

// "panel-url" in the settings folder (settings::config_dir()).
std::filesystem::path url_file_path();

// The URL and a line break; creates the folder. Failures are ignored.
void write_url_file(const std::string& url, const std::optional<std::filesystem::path>& file = std::nullopt) noexcept;
// The recorded URL, trimmed; nothing when unreadable, empty or not a loopback URL.
std::optional<std::string> read_url_file(const std::optional<std::filesystem::path>& file = std::nullopt) noexcept;
// Deletes the file, unless `url` is given and the file names another URL (a later instance
// owns the pointer now). Failures are ignored.
void clear_url_file(const std::optional<std::string>& url,
                    const std::optional<std::filesystem::path>& file = std::nullopt) noexcept;

// HEAD "/" at a loopback URL within `timeout_s` seconds; true only when the answer's Server
// header contains SERVER_ID. Any failure is false.
bool probe_panel(const std::string& url, double timeout_s = DEFAULT_PROBE_TIMEOUT) noexcept;

// The recorded URL when it probes true, else "http://127.0.0.1:<port>/" when port is not 0,
// differs from the record and probes true; else nothing.
std::optional<std::string> find_running_panel(int port = DEFAULT_PANEL_PORT,
                                              const std::optional<std::filesystem::path>& file = std::nullopt,
                                              double timeout_s = DEFAULT_PROBE_TIMEOUT) noexcept;

// Hands a URL to the desktop; true when that worked. The seam tests replace.
using UrlLauncher = std::function<bool(const std::string& url)>;
// Windows: the shell's "open", then the launcher below on failure. Elsewhere: "xdg-open"
// (or macOS's "open"), run without a shell, its exit status the answer.
UrlLauncher system_url_launcher();

// Refuses a URL that is not loopback before the launcher ever sees it; a throwing launcher
// counts as false.
bool open_url(const std::string& url, const UrlLauncher& launcher = system_url_launcher()) noexcept;

}  // namespace drovix::panel
