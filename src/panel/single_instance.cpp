/*
 * Finds and reaches an already running panel so that a second launch can hand over to it instead
 * of starting again. A small URL file records where the panel listens. split_loopback_url is the
 * one parser behind is_loopback_url, probe_panel and open_url, so a URL read from that file or
 * built from a port must be http to an exact loopback host with a digits-only port before any
 * socket or browser sees it. find_running_panel tries the recorded URL and then the default-port
 * URL, each through a HEAD probe that accepts only a Server header containing SERVER_ID. Opening a
 * URL goes through a replaceable launcher; the platform one runs the desktop opener directly,
 * without a shell.
 */
#include "panel/single_instance.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "settings/settings.hpp"

namespace drovix::panel {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

namespace {

// Strips spaces, tabs, carriage returns, line breaks, form feeds and vertical tabs from both ends;
// an empty or all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// The fields are views into the URL given to split_loopback_url, so they stay valid only while
// that text lives.
struct Authority {
    std::string_view host_port;  // what follows "http://" up to the first "/"
    std::string_view host;       // with brackets for IPv6 ("[::1]")
    std::string_view port;       // digits, possibly empty
};

std::optional<Authority> split_loopback_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    Authority a;
    const std::string_view rest = url.substr(scheme.size());
    a.host_port = rest.substr(0, rest.find('/'));
    std::string_view after;
    if (a.host_port.starts_with('[')) {
        const auto close = a.host_port.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = a.host_port.substr(0, close + 1);
        after = a.host_port.substr(close + 1);
    } else if (const auto colon = a.host_port.rfind(':'); colon != std::string_view::npos) {
        a.host = a.host_port.substr(0, colon);
        after = a.host_port.substr(colon);
    } else {
        a.host = a.host_port;
    }
    if (!is_allowed_host(a.host)) return std::nullopt;
    // Whatever follows the host may only be a port: anything else ("@", "\", "#") would let
    // a browser read a different host out of the same text.
    if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        a.port = after.substr(1);
        for (char c : a.port)
            if (c < '0' || c > '9') return std::nullopt;
    }
    return a;
}

// A caller passes a path only to redirect the file; with none it is panel-url in the settings
// folder.
fs::path resolve_file(const std::optional<fs::path>& file) { return file ? *file : url_file_path(); }

}  // namespace

bool is_allowed_host(std::string_view host) noexcept {
    for (auto allowed : ALLOWED_HOSTS)
        if (host == allowed) return true;
    return false;
}

bool is_loopback_url(std::string_view url) noexcept { return split_loopback_url(url).has_value(); }

fs::path url_file_path() { return settings::config_dir() / URL_FILENAME; }

void write_url_file(const std::string& url, const std::optional<fs::path>& file) noexcept {
    try {
        const fs::path path = resolve_file(file);
        std::error_code ec;
        // A folder that cannot be created only sets ec; the stream then fails to open, and writing
        // to a closed stream does nothing.
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // trunc replaces any earlier record, so the file holds only the latest writer's URL.
        out << url << '\n';
    } catch (...) {
        // The companion still runs and prints its URL; only the next launch cannot find it.
    }
}

std::optional<std::string> read_url_file(const std::optional<fs::path>& file) noexcept {
    try {
        std::ifstream in(resolve_file(file), std::ios::binary);
        if (!in) return std::nullopt;
        // A pointer file is one short line; a large file is not ours.
        std::string text(4096, '\0');
        // Reads at most 4096 bytes; a shorter file sets eof and fail but not bad, so gcount holds
        // the real length and the read still counts.
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (in.bad()) return std::nullopt;
        const std::string_view url = trim(text);
        // Trimming drops the line break that write_url_file adds after the URL.
        if (url.empty() || !is_loopback_url(url)) return std::nullopt;
        return std::string(url);
    } catch (...) {
        return std::nullopt;
    }
}

void clear_url_file(const std::optional<std::string>& url, const std::optional<fs::path>& file) noexcept {
    try {
        const fs::path path = resolve_file(file);
        // Without a URL the file is removed with no check of its contents.
        if (url) {
            std::ifstream in(path, std::ios::binary);
            if (!in) return;  // missing (fine) or unreadable (not ours to judge)
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (trim(text) != *url) return;
        }
        std::error_code ec;
        // Removing a missing file only sets ec, so clearing twice is harmless.
        fs::remove(path, ec);
    } catch (...) {
    }
}

bool probe_panel(const std::string& url, double timeout_s) noexcept {
    try {
        const auto authority = split_loopback_url(url);
        if (!authority) return false;
        std::string host(authority->host);
        // The resolver wants the bare address, so "[::1]" becomes "::1".
        if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
        const std::string port = authority->port.empty() ? "80" : std::string(authority->port);

        asio::io_context io;
        asio::ip::tcp::resolver resolver(io);
        boost::system::error_code ec;
        // Only loopback names reach this point; resolving them reads the hosts file.
        const auto endpoints = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
        if (ec) return false;

        beast::tcp_stream stream(io);
        beast::flat_buffer buffer;
        http::request<http::empty_body> req{http::verb::head, "/", 11};
        req.set(http::field::host, std::string(authority->host_port));
        req.set(http::field::user_agent, "drovix-companion-probe");
        http::response_parser<http::empty_body> parser;
        parser.skip(true);  // the answer to HEAD has no body, whatever Content-Length says
        bool recognised = false;

        // One deadline for the whole exchange: beast's timeouts apply to async operations.
        stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(timeout_s)));
        // Connect, write and read form a chain in which each step starts only after the previous
        // one succeeded; any error leaves recognised false. The stream's expiry cancels whichever
        // step is pending once the deadline passes.
        stream.async_connect(endpoints, [&](boost::system::error_code connect_ec, const auto&) {
            if (connect_ec) return;
            http::async_write(stream, req, [&](boost::system::error_code write_ec, std::size_t) {
                if (write_ec) return;
                http::async_read(stream, buffer, parser, [&](boost::system::error_code read_ec, std::size_t) {
                    if (read_ec) return;
                    const auto server = parser.get()[http::field::server];
                    // A substring match, so a Server header with more text around SERVER_ID still
                    // counts.
                    recognised = server.find(SERVER_ID) != beast::string_view::npos;
                });
            });
        });
        // Returns once the chain has finished or been cancelled; the handlers capture locals by
        // reference, which holds because none of them outlives this call.
        io.run();
        // Shutdown errors only set ec and are ignored, because the answer is already decided.
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        stream.close();
        return recognised;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> find_running_panel(int port, const std::optional<fs::path>& file,
                                              double timeout_s) noexcept {
    try {
        const auto recorded = read_url_file(file);
        if (recorded && probe_panel(*recorded, timeout_s)) return recorded;
        if (port != 0) {
            std::string fallback = "http://" + std::string(PANEL_HOST) + ":" + std::to_string(port) + "/";
            if (fallback != recorded && probe_panel(fallback, timeout_s)) return fallback;
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

#if !defined(_WIN32)
bool run_and_wait(const char* program, const std::string& url) {
    std::string arg = url;
    std::string prog = program;
    // argv needs writable char pointers, hence the copies; posix_spawnp searches PATH, and no
    // shell ever parses the URL.
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    // A wait interrupted by a signal is retried; any other error counts as failure.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // A child that was killed by a signal or exited with a non-zero status counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

bool desktop_launcher(const std::string& url) {
#if defined(_WIN32)
    (void)url;
    return false;  // the shell's "open" below is the Windows launcher
#elif defined(__APPLE__)
    return run_and_wait("open", url);
#else
    return run_and_wait("xdg-open", url);
#endif
}

}  // namespace

UrlLauncher system_url_launcher() {
    return [](const std::string& url) {
#if defined(_WIN32)
        // The shorter path, and one that works from a process without a window or console.
        const auto result = reinterpret_cast<INT_PTR>(
            ::ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecuteA signals success with a value above 32; anything else falls through to
        // desktop_launcher, which answers false on Windows.
        if (result > 32) return true;
#endif
        return desktop_launcher(url);
    };
}

bool open_url(const std::string& url, const UrlLauncher& launcher) noexcept {
    // A non-loopback URL or an empty launcher returns false without calling anything.
    if (!is_loopback_url(url) || !launcher) return false;
    try {
        return launcher(url);
    } catch (...) {
        return false;
    }
}

}  // namespace drovix::panel
