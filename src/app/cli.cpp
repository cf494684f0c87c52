#include "app/cli.hpp"

#include <cerrno>
#include <csignal>

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "gamepad/gamepad.hpp"
#include "pairing/credentials.hpp"
#include "server/companion.hpp"
#include "server/ports.hpp"

namespace drovix::app {
namespace {

// Binds and closes one IPv4 socket; true when the address is already in use. Other bind
// failures (a host that is not local, a privileged port) are left to the real listener,
// which reports them in full.
bool port_busy(int type, const std::string& host, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (type == SOCK_STREAM) {
        // Matches the real listener, so a port in TIME_WAIT does not count as busy.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return false;
    }
    const bool busy = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return busy;
}

std::optional<server::CompanionOptions> companion_options(const Options& o, std::optional<std::string> token) {
    server::CompanionOptions c;
    c.ws_port = o.ws_port;
    // The browser controller's server is not built into this service yet; a fresh
    // installation leaves it off too.
    c.http_port = std::nullopt;
    c.udp_addr = std::make_pair(o.udp_host, o.udp_port);
    c.pad_hz = o.pad_hz;
    c.mdns = !o.no_mdns;
    c.instance_name = o.mdns_name;
    c.mdns_interface = o.mdns_interface;
    c.usb = !o.no_usb;
    c.usb_port = o.usb_port;
    c.pair_token = std::move(token);
    return c;
}

}  // namespace

std::optional<std::string> preflight_ports(const Options& o) {
    using server::Listener;
    if (o.ws_port != 0 && port_busy(SOCK_STREAM, server::LISTEN_HOST, o.ws_port))
        return server::port_in_use_sentence(o.ws_port, Listener::control_link);
    // The browser controller is not served yet, so its port is not checked.
    if (o.udp_port != 0 && port_busy(SOCK_DGRAM, o.udp_host, o.udp_port))
        return server::port_in_use_sentence(o.udp_port, Listener::telemetry);
    return std::nullopt;
}

void notify_pilot(const std::string& message) { core::log_line(message); }

int main(int argc, char** argv) {
    CLI::App cli{fmt::format("{}: the desktop half of the Skyrill phone transmitter. it turns the "
                             "phone's sticks into a virtual gamepad for your simulator. on windows, "
                             "when started over ssh, run it in the foreground: the windows ssh server "
                             "ends background processes when the connection closes.",
                             DISPLAY_NAME),
                 PROGRAM_NAME};
    Options o;
    const auto port = CLI::Range(0, 65535);
    cli.add_option("--ws-port", o.ws_port, "control link port (0: the system chooses)")->check(port)->capture_default_str();
    cli.add_option("--http-port", o.http_port, "browser-controller port")->check(port)->capture_default_str();
    cli.add_flag("--no-http", o.no_http, "do not serve the browser controller");
    cli.add_option("--udp-host", o.udp_host, "telemetry listener address")->capture_default_str();
    cli.add_option("--udp-port", o.udp_port, "telemetry listener port")->check(port)->capture_default_str();
    cli.add_option("--pad-hz", o.pad_hz, "pad writer rate, reports per second")
        ->check(CLI::Range(1.0, 1000.0))->capture_default_str();
    cli.add_option("--gamepad", o.gamepad, "gamepad backend")
        ->check(CLI::IsMember({"auto", "vgamepad", "uinput", "macos", "mock"}))->capture_default_str();
    cli.add_flag("--no-mdns", o.no_mdns, "do not advertise over mDNS; typed-address entry still works");
    cli.add_option("--mdns-name", o.mdns_name, "mDNS instance name (default: the machine's host name)");
    cli.add_option("--mdns-interface", o.mdns_interface,
                   "force the announcing interface: an IPv4 address or an adapter name");
    cli.add_flag("--no-usb", o.no_usb, "do not look for a phone on the USB cable; Wi-Fi is unaffected");
    cli.add_option("--usb-port", o.usb_port,
                   "the port the phone app listens on at its end of the cable; it must match the phone app's")
        ->check(CLI::Range(1, 65535))->capture_default_str();
    cli.add_flag("--no-pair-token", o.no_pair_token,
                 "turn the token gate off: anything on the LAN that connects may fly and arm");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli.exit(e) == 0 ? 0 : 0;
    } catch (const CLI::ParseError& e) {
        cli.exit(e);
        return 2;
    }

    // Until a settings file keeps it, the token lives for this run only.
    std::optional<std::string> token;
    if (!o.no_pair_token) token = pairing::new_token();

    std::unique_ptr<gamepad::Gamepad> pad;
    try {
        pad = gamepad::make_gamepad(o.gamepad);
    } catch (const gamepad::ViGEmBusUnavailable& e) {
        notify_pilot(fmt::format("[pad] {}", e.what()));
        return 1;
    } catch (const gamepad::UInputUnavailable& e) {
        notify_pilot(fmt::format("[pad] {}", e.what()));
        return 1;
    } catch (const gamepad::MacOSGamepadUnavailable& e) {
        notify_pilot(fmt::format("[pad] {}", e.what()));
        return 1;
    }

    if (const auto busy = preflight_ports(o)) {
        try {
            pad->close();
        } catch (...) {
        }
        notify_pilot(fmt::format("[port] {}", *busy));
        return 1;
    }

    boost::asio::io_context loop(1);
    server::Companion companion(*pad, loop, *companion_options(o, token));
    boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) companion.request_shutdown();
    });
    int status = 0;
    boost::asio::co_spawn(loop, companion.serve_forever(), [&](std::exception_ptr error) {
        signals.cancel();
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const server::PortInUse& e) {
            notify_pilot(fmt::format("[port] {}", e.sentence()));
            status = 1;
        } catch (const std::exception& e) {
            notify_pilot(fmt::format("[port] the companion could not start: {}", e.what()));
            status = 1;
        }
    });
    loop.run();
    return status;
}

}  // namespace drovix::app
