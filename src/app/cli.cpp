/*
 * Runs the companion from the command line. It parses the options, folds the settings file under
 * them and makes sure a pairing token exists, then hands off to an already running copy if one
 * answers. Otherwise it creates the gamepad, probes the LAN ports, and runs the companion service,
 * the control panel and signal handling on one single-threaded io_context. Settings must be
 * resolved first, because the folded options decide the panel port, which listeners are probed and
 * whether the token gate is on. When serve_forever completes, its handler cancels the signal wait
 * and turns any exception into exit status 1; after loop.run returns, the panel server is stopped.
 */
#include "app/cli.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "app/settings_fold.hpp"
#include "core/log.hpp"
#include "gamepad/gamepad.hpp"
#include "pairing/credentials.hpp"
#include "pairing/pairing_report.hpp"
#include "panel/panel_server.hpp"
#include "panel/panel_state.hpp"
#include "panel/single_instance.hpp"
#include "panel/update_check.hpp"
#include "server/companion.hpp"
#include "server/ports.hpp"
#include "settings/settings.hpp"

namespace drovix::app {
namespace {

namespace fs = std::filesystem;

// Binds and closes one IPv4 socket; true when the address is already in use. Other bind
// failures (a host that is not local, a privileged port) are left to the real listener,
// which reports them in full.
bool port_busy(int type, const std::string& host, int port) {
    // The probe socket is close-on-exec, so it never reaches a child process. If the socket cannot
    // be created, the port counts as free and the real listener reports the problem.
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
    // A host that is not a dotted IPv4 address cannot be probed and counts as free.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        return false;
    }
    // errno is read only after bind has failed, and only EADDRINUSE counts as busy.
    const bool busy = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return busy;
}

// Copies the options into the service's options. With --no-http, http_port is nullopt instead of a
// number. main leaves token empty when the gate is off.
server::CompanionOptions companion_options(const Options& o, std::optional<std::string> token) {
    server::CompanionOptions c;
    c.ws_port = o.ws_port;
    if (o.no_http) c.http_port = std::nullopt;
    else c.http_port = o.http_port;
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

// An installed copy lives next to its data folder; a development build does not.
bool packaged_build() {
    // The installed layout is checked by going two levels up from the running binary, from
    // prefix/bin/exe to prefix/share/drovix-companion. Any error, such as /proc/self/exe being
    // unreadable, counts as a development build.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return !ec && fs::is_directory(exe.parent_path().parent_path() / "share" / "drovix-companion", ec);
}

// Each option writes straight into its field of o, so after parsing every field holds either the
// typed value or the struct default. Port options accept 0 so the system can choose, but
// --usb-port starts at 1 because it names the phone's own end.
void build_parser(CLI::App& cli, Options& o) {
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
    cli.add_option("--gui", o.gui,
                   "tray backend: auto is the notification-area tray on windows, the menu-bar item on "
                   "macos, no tray elsewhere")
        ->check(CLI::IsMember({"auto", "win32", "macos", "none"}))->capture_default_str();
    cli.add_flag("--no-gui", o.no_gui, "no tray icon and no status window");
    cli.add_option("--panel-port", o.panel_port,
                   "control panel port on 127.0.0.1 only; 0 lets the system choose; on a conflict the "
                   "panel falls back to a free port and says so")
        ->check(port)->capture_default_str();
    cli.add_flag("--no-panel", o.no_panel,
                 "no control panel; the companion still flies, and pairing uses the printed link");
    cli.add_flag("--open-panel", o.open_panel, "open the control panel in the default browser at start");
    cli.add_flag("--autostart", o.autostart,
                 "declares that the operating system started this copy at login; suppresses opening "
                 "the browser at start (a typed --open-panel still opens it)");
    cli.add_flag("--allow-second-instance", o.allow_second_instance,
                 "start even if a companion is already running");
    cli.add_flag("--no-pair-token", o.no_pair_token,
                 "turn the token gate off: anything on the LAN that connects may fly and arm");
    cli.add_flag("--no-update-check", o.no_update_check,
                 "do not ask the maker's download server for a newer version at start (the only "
                 "network request the companion makes on its own)");
}

// Folds the settings file under the typed options, and makes sure a token exists while
// the gate is on. A file that could not be read is never overwritten: it is set aside
// under a clear name first, so the pilot's settings and the token their phones hold
// survive, and the new file starts from defaults.
settings::Settings resolve_settings(Options& o, const std::vector<std::string>& argv) {
    const fs::path path = settings::settings_path();
    settings::LoadResult loaded = settings::load_result(path);
    settings::Settings s = std::move(loaded.settings);
    apply_to_namespace(s, o, argv);
    // When the gate is off or a token already exists, nothing is minted and the file is not
    // written.
    if (o.no_pair_token || s.pair_token) return s;

    // Minting a token also turns the gate on in the settings, so the saved file records both
    // together.
    s.pair_token = pairing::new_token();
    s.require_pair_token = true;
    using State = settings::LoadResult::State;
    // Only a file that exists but cannot be used is set aside first. Other load states go straight
    // on to saving.
    if (loaded.state == State::unreadable || loaded.state == State::not_json || loaded.state == State::not_object) {
        try {
            const fs::path aside = settings::set_aside(path);
            core::log_line(fmt::format("[settings] {} could not be used, so it was kept as {} and a new "
                                       "settings file was started",
                                       path.string(), aside.string()));
        } catch (const std::exception& e) {
            // Leave the pilot's file alone; the new token serves this run only.
            core::log_line(fmt::format("[settings] {} could not be used and was left as it is; the "
                                       "pairing token lasts for this run only (detail: {})",
                                       path.string(), e.what()));
            // Returning here skips the save, so the unusable file is never overwritten.
            return s;
        }
    }
    // A problem starting with "pair_token:" means the file's token was rejected while loading, so
    // the phones paired with it must pair again.
    for (const auto& problem : s.problems) {
        if (problem.rfind("pair_token:", 0) == 0) {
            core::log_line("[settings] the saved pairing token was not usable, so a new one was minted; "
                           "phones paired with the old one must pair again");
        }
    }
    // Reached only when the set-aside succeeded or was not needed.
    try {
        settings::save(s, path);
    } catch (const std::exception&) {
        // The new token still serves this run.
    }
    return s;
}

// The control panel: its state and server live as long as the companion runs.
struct Panel {
    // Both are held by pointer so the state keeps a fixed address: the site's lambdas capture the
    // raw pointer, and moving a Panel does not invalidate it.
    std::unique_ptr<panel::PanelState> state;
    std::unique_ptr<panel::PanelServer> server;
};

Panel start_panel(const Options& o, const settings::Settings& loaded, server::Companion& companion,
                  const std::optional<panel::UpdateCheck>& update) {
    Panel p;
    // With --no-panel the Panel is empty; main checks for a server before stopping it.
    if (o.no_panel) return p;
    panel::PanelOptions po;
    // The callbacks hold companion by reference. main declares the companion before the Panel, so
    // the companion outlives it.
    po.status_provider = [&companion] { return companion.snapshot(); };
    po.sticks_provider = [&companion] { return companion.control_snapshot(); };
    po.tray_offers_quit = false;  // no tray on this platform
    po.on_settings_saved = [&companion](const settings::Settings& updated) {
        // Only the token takes effect live; ports and backends need a restart.
        companion.set_pair_token(updated.require_pair_token ? updated.pair_token : std::nullopt);
    };
    po.on_quit = [&companion] {
        companion.pad().failsafe_now();  // parked before the service starts to stop
        companion.request_shutdown();
    };
    po.app_version = APP_VERSION;
    po.on_disconnect_all = [&companion] { companion.request_disconnect_all(); };
    po.on_new_pair_code = [&companion] { companion.new_pair_code(); };
    po.on_pairing_open = [&companion] { return companion.open_pairing_window(); };
    po.update_check = update;
    p.state = std::make_unique<panel::PanelState>(loaded, std::move(po));
    panel::PanelSite site;
    site.handle = [state = p.state.get()](const panel::PanelRequest& r) { return state->handle(r); };
    site.csrf_token = p.state->csrf();
    site.add_note = [state = p.state.get()](const std::string& note) { state->add_note(note); };
    p.server = std::make_unique<panel::PanelServer>(std::move(site), o.panel_port);
    // A panel that fails to start is not fatal. The server is dropped so main skips stop, and the
    // state is kept.
    if (!p.server->start()) {
        notify_pilot(fmt::format("[panel] could not start the control panel ({}). the companion is still "
                                 "running; pair from the url printed in the log.",
                                 p.server->reason().value_or("unknown reason")));
        p.server.reset();
        return p;
    }
    core::log_line("[panel] " + p.server->announcement());
    // If the panel had to move off its usual port, it is opened even without --open-panel, but
    // never at autostart. Otherwise only --open-panel opens it.
    if (p.server->fell_back() && !o.autostart) {
        p.server->open_in_browser();  // the pilot's shortcut would not find it
    } else if (o.open_panel) {
        p.server->open_in_browser();
    }
    return p;
}

// A second launch opens the running companion's panel instead of creating a second pad.
bool hand_off_to_running_instance(const Options& o) {
    // Skipped when this copy has no panel or a second copy is allowed. find_running_panel looks
    // for a panel at the configured panel port.
    if (o.no_panel || o.allow_second_instance) return false;
    const auto url = panel::find_running_panel(o.panel_port);
    if (!url) return false;
    core::log_line(fmt::format("[panel] a companion is already running; opening {}", *url));
    // If no browser opens, the URL is shown to the pilot. Either way the function returns true, so
    // this copy exits.
    if (!panel::open_url(*url)) {
        notify_pilot(fmt::format("{} is already running.\n\nits control panel is at {}\n\nopen that in a "
                                 "browser, or use --allow-second-instance to start another copy.",
                                 DISPLAY_NAME, *url));
    }
    return true;
}

}  // namespace

// Probes the WebSocket, HTTP and telemetry ports in that order and returns the sentence for the
// first busy one. Port 0 is skipped because the system picks a free one, and HTTP is skipped under
// --no-http. Telemetry is probed on its own host and the others on LISTEN_HOST.
std::optional<std::string> preflight_ports(const Options& o) {
    using server::Listener;
    if (o.ws_port != 0 && port_busy(SOCK_STREAM, server::LISTEN_HOST, o.ws_port))
        return server::port_in_use_sentence(o.ws_port, Listener::control_link);
    if (!o.no_http && o.http_port != 0 && port_busy(SOCK_STREAM, server::LISTEN_HOST, o.http_port))
        return server::port_in_use_sentence(o.http_port, Listener::http);
    if (o.udp_port != 0 && port_busy(SOCK_DGRAM, o.udp_host, o.udp_port))
        return server::port_in_use_sentence(o.udp_port, Listener::telemetry);
    return std::nullopt;
}

// Here the message only goes to the log.
void notify_pilot(const std::string& message) { core::log_line(message); }

fs::path default_log_dir() { return settings::config_dir() / "logs"; }

// Applies only to a packaged build where stdout or stderr is not a terminal. stdout is appended to
// logs/companion.log with line buffering, and stderr is made to share that file.
void redirect_streams_when_frozen() {
    if (!packaged_build()) return;
    if (pairing::is_a_terminal(stdout) && pairing::is_a_terminal(stderr)) return;
    std::error_code ec;
    const fs::path dir = default_log_dir();
    fs::create_directories(dir, ec);
    const std::string file = (dir / "companion.log").string();
    // If the log cannot be opened the streams stay as they are: nothing is lost that
    // would not have been lost anyway.
    if (std::FILE* out = std::freopen(file.c_str(), "a", stdout)) {
        std::setvbuf(out, nullptr, _IOLBF, 0);
        ::dup2(::fileno(out), STDERR_FILENO);
    }
}

int main(int argc, char** argv) {
    // This runs first so that all later output, including parse errors, lands in the log.
    redirect_streams_when_frozen();
    CLI::App cli{fmt::format("{}: the desktop half of the Skyrill phone transmitter. it turns the "
                             "phone's sticks into a virtual gamepad for your simulator. on windows, "
                             "when started over ssh, run it in the foreground: the windows ssh server "
                             "ends background processes when the connection closes.",
                             DISPLAY_NAME),
                 PROGRAM_NAME};
    Options o;
    build_parser(cli, o);
    try {
        // Help exits with 0 and a parse error with 2, after cli.exit has printed the message.
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        cli.exit(e);
        return 0;
    } catch (const CLI::ParseError& e) {
        cli.exit(e);
        return 2;
    }

    // The raw arguments are kept so the settings fold can tell typed options from defaults.
    const std::vector<std::string> args(argv + 1, argv + argc);
    const settings::Settings loaded = resolve_settings(o, args);
    std::optional<std::string> token;
    if (!o.no_pair_token) token = loaded.pair_token;

    // The hand-off happens before the gamepad is made, so a second launch never creates a second
    // virtual pad.
    if (hand_off_to_running_instance(o)) return 0;

    std::unique_ptr<gamepad::Gamepad> pad;
    try {
        // Each known backend-unavailable error is reported and exits with 1; any other exception
        // propagates.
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

    // The pad already exists at this point, so it is closed before exiting. Any error from closing
    // is ignored because the program is exiting anyway.
    if (const auto busy = preflight_ports(o)) {
        try {
            pad->close();
        } catch (...) {
        }
        notify_pilot(fmt::format("[port] {}", *busy));
        return 1;
    }

    // A concurrency hint of 1 tells Asio that only this thread runs the loop.
    boost::asio::io_context loop(1);
    server::Companion companion(*pad, loop, companion_options(o, token));
    // The update check runs only if it was not turned off, and its result goes to the panel.
    const std::optional<panel::UpdateCheck> update =
        o.no_update_check ? std::nullopt : std::optional(panel::check_for_update(APP_VERSION));
    Panel panel = start_panel(o, loaded, companion, update);
    boost::asio::signal_set signals(loop, SIGINT, SIGTERM);
    // SIGINT or SIGTERM requests an orderly shutdown. When the wait is cancelled, ec is set and
    // the handler does nothing.
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) companion.request_shutdown();
    });
    int status = 0;
    // When the service ends, the signal wait is cancelled so it does not keep the loop running. A
    // port clash prints its own sentence, any other exception prints its detail, and both set exit
    // status 1.
    boost::asio::co_spawn(loop, companion.serve_forever(), [&](std::exception_ptr error) {
        signals.cancel();
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const server::PortInUse& e) {
            notify_pilot(fmt::format("[port] {}", e.sentence()));
            status = 1;
        } catch (const std::exception& e) {
            notify_pilot(fmt::format("[port] the companion could not start (detail: {})", e.what()));
            status = 1;
        }
    });
    loop.run();
    // The panel server is stopped only after the loop has returned, and only if it started.
    if (panel.server) panel.server->stop();
    return status;
}

}  // namespace drovix::app
