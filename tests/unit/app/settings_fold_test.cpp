/*
 * Tests how the settings file is folded into the command-line Options. explicitly_set decides
 * whether a flag was typed by matching a whole argument, or the text before its first "=", against
 * a list of flag names. apply_to_namespace then lets the file win for every option whose flag is
 * absent from argv, turns each file "enabled" field into the opposite "no_" switch, and decides
 * open_panel from the typed flag, autostart and the file. The cases build a file whose values all
 * differ from the defaults and options as if every valued flag had been typed, then compare whole
 * Options at once through members().
 */
#include "app/settings_fold.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace drovix::app {
namespace {

using Argv = std::vector<std::string>;

// Every member, so a fold that touches the wrong option shows in one comparison.
auto members(const Options& o) {
    // std::tie gives a tuple of references, so EXPECT_EQ on two ties compares every listed member
    // in one assertion and prints both tuples when they differ.
    return std::tie(o.ws_port, o.http_port, o.no_http, o.udp_host, o.udp_port, o.pad_hz, o.gamepad, o.no_mdns,
                    o.mdns_name, o.mdns_interface, o.no_usb, o.usb_port, o.gui, o.no_gui, o.panel_port,
                    o.no_panel, o.open_panel, o.autostart, o.allow_second_instance, o.no_pair_token,
                    o.no_update_check);
}

// Every field set here differs from its Settings default, so a fold that kept a default would
// show; pair_token and start_with_os keep their defaults.
settings::Settings from_file() {
    settings::Settings s;
    s.ws_port = 9000;
    s.http_port = 9090;
    s.http_enabled = true;
    s.udp_host = "10.0.0.2";
    s.udp_port = 9002;
    s.pad_hz = 250.0;
    s.gamepad = "mock";
    s.mdns_enabled = false;
    s.mdns_name = "rig";
    s.mdns_interface = "eth0";
    s.gui = "none";
    s.gui_enabled = false;
    s.panel_enabled = false;
    s.panel_port = 0;
    s.panel_open_on_start = false;
    s.require_pair_token = false;
    s.update_check = false;
    return s;
}

// The options as if every valued flag had been typed, with values unlike the file's.
Options typed() {
    Options o;
    o.ws_port = 9100;
    o.http_port = 9190;
    o.udp_host = "192.168.1.5";
    o.udp_port = 9102;
    o.pad_hz = 500.0;
    o.gamepad = "vgamepad";
    o.mdns_name = "typed-name";
    o.mdns_interface = "wlan0";
    o.gui = "win32";
    o.panel_port = 9166;
    o.no_usb = true;  // flags the file does not know must pass through untouched
    o.usb_port = 9999;
    o.allow_second_instance = true;
    return o;
}

TEST(ExplicitlySet, MatchesTheFlagAloneOrBeforeTheFirstEquals) {
    const struct {
        Argv argv;
        bool expected;
    } cases[] = {
        {{}, false},
        {{"--ws-port"}, true},
        {{"--ws-port", "9100"}, true},
        {{"--ws-port=9100"}, true},
        {{"--ws-port="}, true},
        {{"--ws-port=a=b"}, true},
        {{"--ws-portx"}, false},
        {{"--ws-port-x=1"}, false},
        {{"--ws"}, false},
        {{"--gui=--ws-port"}, false},
        {{"9100", "x=--ws-port", "--gui"}, false},  // only the part before the first "=" counts
        {{"prog", "--http-port=1"}, true},
    };
    // Each case asks about both names at once; the last case shows the match is by position-free
    // search, and that the second name counts as much as the first.
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.argv) joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(explicitly_set(c.argv, {"--ws-port", "--http-port"}), c.expected);
    }
}

// The expected options start from the typed ones and take every file value, because only the flags
// named in argv count as typed, not options that merely differ from a default.
TEST(ApplyToNamespace, ValuedOptionsTakeTheFileUnlessTyped) {
    const settings::Settings s = from_file();
    Options file_wins = typed();
    file_wins.ws_port = 9000;
    file_wins.http_port = 9090;
    file_wins.udp_host = "10.0.0.2";
    file_wins.udp_port = 9002;
    file_wins.pad_hz = 250.0;
    file_wins.gamepad = "mock";
    file_wins.mdns_name = "rig";
    file_wins.mdns_interface = "eth0";
    file_wins.gui = "none";
    file_wins.panel_port = 0;
    // The file turns the browser controller on and everything else here off.
    file_wins.no_http = false;
    // All four switches come out true because mdns_enabled, gui_enabled, panel_enabled,
    // require_pair_token and update_check are false in the file, each mapping to its opposite.
    file_wins.no_mdns = file_wins.no_gui = file_wins.no_panel = true;
    file_wins.no_pair_token = file_wins.no_update_check = true;
    // Nothing typed and panel_open_on_start false in the file, so the panel stays closed.
    file_wins.open_panel = false;

    using Keep = std::function<void(Options&, const Options&)>;
    const struct {
        Argv argv;
        Keep keep;  // copies the typed option over the file's
    } cases[] = {
        {{}, [](Options&, const Options&) {}},
        {{"--ws-port=9100"}, [](Options& o, const Options& t) { o.ws_port = t.ws_port; }},
        {{"--http-port", "9190"}, [](Options& o, const Options& t) { o.http_port = t.http_port; }},
        {{"--udp-host=192.168.1.5"}, [](Options& o, const Options& t) { o.udp_host = t.udp_host; }},
        {{"--udp-port", "9102"}, [](Options& o, const Options& t) { o.udp_port = t.udp_port; }},
        {{"--pad-hz=500"}, [](Options& o, const Options& t) { o.pad_hz = t.pad_hz; }},
        {{"--gamepad", "vgamepad"}, [](Options& o, const Options& t) { o.gamepad = t.gamepad; }},
        {{"--mdns-name=typed-name"}, [](Options& o, const Options& t) { o.mdns_name = t.mdns_name; }},
        {{"--mdns-interface", "wlan0"}, [](Options& o, const Options& t) { o.mdns_interface = t.mdns_interface; }},
        {{"--gui=win32"}, [](Options& o, const Options& t) { o.gui = t.gui; }},
        {{"--panel-port", "9166"}, [](Options& o, const Options& t) { o.panel_port = t.panel_port; }},
    };
    // Each run starts again from typed(), so a case leaks nothing into the next; only the one
    // option named in argv keeps its typed value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "(nothing typed)" : c.argv[0]);
        Options expected = file_wins;
        c.keep(expected, typed());
        Options o = typed();
        Options& returned = apply_to_namespace(s, o, c.argv);
        // The fold edits the options in place and returns the same object, not a copy.
        EXPECT_EQ(&returned, &o);
        EXPECT_EQ(members(o), members(expected));
    }
}

TEST(ApplyToNamespace, AbsentSettingsLeaveTheOptionsAlone) {
    settings::Settings s;
    s.udp_host.reset();
    s.mdns_name.reset();
    s.mdns_interface.reset();
    Options o;
    o.mdns_name = "from-elsewhere";
    apply_to_namespace(s, o, {});
    EXPECT_EQ(o.udp_host, "127.0.0.1");
    EXPECT_EQ(o.mdns_name, "from-elsewhere");
    EXPECT_EQ(o.mdns_interface, std::nullopt);
}

// Member pointers let one loop cover every switch, each paired with the file field it negates.
TEST(ApplyToNamespace, SwitchesAreTypedOrTheFilesOpposite) {
    const struct {
        const char* flag;
        bool Options::*option;
        bool settings::Settings::*enabled;
    } switches[] = {
        {"--no-http", &Options::no_http, &settings::Settings::http_enabled},
        {"--no-mdns", &Options::no_mdns, &settings::Settings::mdns_enabled},
        {"--no-gui", &Options::no_gui, &settings::Settings::gui_enabled},
        {"--no-panel", &Options::no_panel, &settings::Settings::panel_enabled},
        {"--no-pair-token", &Options::no_pair_token, &settings::Settings::require_pair_token},
        {"--no-update-check", &Options::no_update_check, &settings::Settings::update_check},
    };
    for (const auto& sw : switches) {
        SCOPED_TRACE(sw.flag);
        for (const bool enabled : {true, false}) {
            settings::Settings s;
            s.*sw.enabled = enabled;
            Options o;
            o.*sw.option = enabled;  // the opposite of what the file asks for
            apply_to_namespace(s, o, {});
            EXPECT_EQ(o.*sw.option, !enabled);

            // Fresh options, so the typed switch is the only thing set before the fold.
            o = Options{};
            apply_to_namespace(s, o, {sw.flag});
            EXPECT_TRUE(o.*sw.option);
            // The typed switch leaves the other switches to the file.
            for (const auto& other : switches) {
                if (other.option != sw.option) {
                    EXPECT_EQ(o.*other.option, !(s.*other.enabled)) << other.flag;
                }
            }
        }
    }
}

// The typed flag always opens the panel; otherwise the file's panel_open_on_start counts only when
// autostart is off.
TEST(ApplyToNamespace, OpenPanelIsTypedOrNeverAtAutostart) {
    const struct {
        bool typed;
        bool autostart;
        bool open_on_start;
        bool expected;
    } cases[] = {
        {true, true, false, true},
        {true, false, false, true},
        {false, true, true, false},  // a login start never pops the panel up
        {false, false, true, true},
        {false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "typed " << c.typed << " autostart " << c.autostart
                                          << " open_on_start " << c.open_on_start);
        settings::Settings s;
        s.panel_open_on_start = c.open_on_start;
        Options o;
        o.autostart = c.autostart;
        o.open_panel = c.typed;
        // The flag must be in argv as well as set in the options, since the fold decides
        // typed-ness from argv.
        const Argv argv = c.typed ? Argv{"--open-panel"} : Argv{};
        EXPECT_EQ(apply_to_namespace(s, o, argv).open_panel, c.expected);
    }
}

}  // namespace
}  // namespace drovix::app
