#include "app/settings_fold.hpp"

#include <algorithm>
#include <optional>

namespace drovix::app {

namespace {

template <typename T>
void fill(T& option, const T& setting, const std::vector<std::string>& argv, std::string_view flag) {
    if (!explicitly_set(argv, {flag})) option = setting;
}

// An absent setting leaves the option's own default in place.
template <typename Option, typename T>
void fill_unless_absent(Option& option, const std::optional<T>& setting, const std::vector<std::string>& argv,
                        std::string_view flag) {
    if (setting && !explicitly_set(argv, {flag})) option = *setting;
}

// A switch is only ever turned on by typing it, so "not typed" says nothing and the
// setting decides.
void negate(bool& option, bool enabled, const std::vector<std::string>& argv, std::string_view flag) {
    option = explicitly_set(argv, {flag}) || !enabled;
}

}  // namespace

bool explicitly_set(const std::vector<std::string>& argv, std::initializer_list<std::string_view> flags) {
    return std::any_of(argv.begin(), argv.end(), [&](const std::string& arg) {
        const std::string_view name = std::string_view(arg).substr(0, arg.find('='));
        return std::find(flags.begin(), flags.end(), name) != flags.end();
    });
}

Options& apply_to_namespace(const settings::Settings& s, Options& o, const std::vector<std::string>& argv) {
    fill(o.ws_port, s.ws_port, argv, "--ws-port");
    fill(o.http_port, s.http_port, argv, "--http-port");
    fill_unless_absent(o.udp_host, s.udp_host, argv, "--udp-host");
    fill(o.udp_port, s.udp_port, argv, "--udp-port");
    fill(o.pad_hz, s.pad_hz, argv, "--pad-hz");
    fill(o.gamepad, s.gamepad, argv, "--gamepad");
    fill_unless_absent(o.mdns_name, s.mdns_name, argv, "--mdns-name");
    fill_unless_absent(o.mdns_interface, s.mdns_interface, argv, "--mdns-interface");
    fill(o.gui, s.gui, argv, "--gui");
    fill(o.panel_port, s.panel_port, argv, "--panel-port");

    negate(o.no_http, s.http_enabled, argv, "--no-http");
    negate(o.no_mdns, s.mdns_enabled, argv, "--no-mdns");
    negate(o.no_gui, s.gui_enabled, argv, "--no-gui");
    negate(o.no_panel, s.panel_enabled, argv, "--no-panel");
    negate(o.no_pair_token, s.require_pair_token, argv, "--no-pair-token");
    negate(o.no_update_check, s.update_check, argv, "--no-update-check");

    if (!explicitly_set(argv, {"--open-panel"})) {
        // Started with the OS, the pilot did not ask for a window: never pop one up at login.
        o.open_panel = !o.autostart && s.panel_open_on_start;
    }
    return o;
}

}  // namespace drovix::app
