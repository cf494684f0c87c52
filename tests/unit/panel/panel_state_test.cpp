/*
 * Tests PanelState directly by calling handle with hand-built PanelRequests, with no socket
 * involved. PanelFixture gives each test a fresh mkdtemp folder for the settings file and the XDG
 * autostart entry. Its PanelOptions callbacks record saved settings and count disconnects and new
 * codes. status is a shared pointer read through the status provider, so a test can assign it
 * after building the state to change what later snapshots see. Tests run in groups: CSRF and check
 * order, quit, snapshot and QR squares, settings patches, token rotation and the pairing actions,
 * autostart, notes, and the sticks and readback samples.
 */
#include "panel/panel_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pairing/credentials.hpp"
#include "pairing/qr.hpp"

namespace drovix::panel {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A parse failure fails the test, yet an empty Value is still returned, so the caller can carry
// on.
Value parse(const std::string& text) {
    std::optional<Value> v = core::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
}

// A private folder per test for the settings file and the autostart entry.
class TempDir {
public:
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must sit in a writable buffer.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "panel-state-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // The error_code overload keeps the destructor from throwing.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The ports and token differ from the defaults, so tests can tell kept values from reset ones.
settings::Settings starting_settings() {
    settings::Settings s;
    s.ws_port = 9000;
    s.udp_port = 9555;
    s.pair_token = "abcdefghijklmnopqrstuv";
    return s;
}

// Builds a PanelState over a temp folder with every callback recording what it was told.
class PanelFixture : public ::testing::Test {
protected:
    TempDir dir;
    // It stays null until a test assigns it.
    std::shared_ptr<const Value> status;  // what the status provider hands out
    std::vector<settings::Settings> saved;
    int disconnects = 0;
    int new_codes = 0;

    PanelOptions options() {
        PanelOptions o;
        // Captures this and reads status on each call, so a later assignment reaches a state that
        // already exists.
        o.status_provider = [this] { return status; };
        o.on_settings_saved = [this](const settings::Settings& s) { saved.push_back(s); };
        o.on_disconnect_all = [this] { ++disconnects; };
        o.on_new_pair_code = [this] { ++new_codes; };
        o.app_version = "0.2.6";
        o.settings_path = dir.path() / "settings.json";
        // The XDG backend is pointed at the temp folder, and the executable path lies inside it.
        o.autostart.backend = settings::AutostartBackend::xdg;
        o.autostart.folder = dir.path() / "autostart";
        o.autostart.executable = [this] { return std::optional(dir.path() / "bin" / "drovix-companion"); };
        // Reports the program as installed; one test swaps this to false so that enabling fails.
        o.autostart.installed = [] { return true; };
        return o;
    }

    // Moves the options and settings into a new PanelState.
    std::unique_ptr<PanelState> make(PanelOptions o, settings::Settings s = starting_settings()) {
        return std::make_unique<PanelState>(std::move(s), std::move(o));
    }

    // Sends a fixed host, an empty origin and csrf, and no body. The method parameter lets HEAD
    // and PUT use it too.
    static PanelResponse get(PanelState& state, std::string path, std::string method = "GET") {
        return state.handle(PanelRequest{std::move(method), std::move(path), "127.0.0.1:8766", "", "", std::nullopt});
    }
    // A csrf of nullopt sends the state's own token, so requests pass the CSRF check unless a test
    // passes another.
    static PanelResponse post(PanelState& state, std::string path, std::optional<Value> body = std::nullopt,
                              std::optional<std::string> csrf = std::nullopt) {
        return state.handle(PanelRequest{"POST", std::move(path), "127.0.0.1:8766", "",
                                         csrf ? *csrf : state.csrf(), std::move(body)});
    }
};

// ---- CSRF and the order of checks ----

TEST_F(PanelFixture, CsrfTokenIsThirtyTwoUrlSafeCharactersNewEveryRun) {
    auto a = make(options());
    auto b = make(options());
    EXPECT_EQ(a->csrf().size(), 32u);
    // Only letters, digits, - and _ may appear.
    EXPECT_EQ(a->csrf().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(a->csrf(), b->csrf());
    EXPECT_TRUE(a->csrf_matches(a->csrf()));
    EXPECT_FALSE(a->csrf_matches(b->csrf()));
    EXPECT_FALSE(a->csrf_matches(""));
    // One extra character fails, so the comparison covers the length as well as the content.
    EXPECT_FALSE(a->csrf_matches(a->csrf() + "x"));
    EXPECT_EQ(a->snapshot()["meta"]["csrf"], a->csrf());
}

TEST_F(PanelFixture, CsrfIsCheckedBeforeRoutingAndQueriesAreIgnored) {
    auto state = make(options());
    std::string wrong = state->csrf();
    // Changes one character to a different letter, keeping the length equal.
    wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
    const std::string stale = R"({"ok": false, "message": "refused: stale panel, reload the page"})";
    const std::string no_action = R"({"ok": false, "message": "no such action"})";
    const struct {
        std::string method, path;
        std::optional<std::string> csrf;  // nullopt: the right one
        int status;
        std::string type, body;  // body empty: not compared
    } cases[] = {
        {"POST", "/api/settings", "", 403, "application/json", stale},
        {"POST", "/api/quit", wrong, 403, "application/json", stale},
        {"POST", "/api/nothing", "", 403, "application/json", stale},
        {"POST", "/api/nothing", std::nullopt, 404, "application/json", no_action},
        {"POST", "/api/state", std::nullopt, 404, "application/json", no_action},
        {"GET", "/api/nothing", "", 404, "text/plain", "not found"},
        {"GET", "/api/settings", "", 404, "text/plain", "not found"},
        {"HEAD", "/panel.css", "", 404, "text/plain", "not found"},
        {"GET", "/api/state?x=1", "", 200, "application/json", ""},
        {"HEAD", "/api/sticks?y", "", 200, "application/json", ""},
        {"GET", "/api/readback", "", 200, "application/json", ""},
        {"POST", "/api/pair/code?z=1", std::nullopt, 200, "application/json",
         R"({"ok": true, "message": "new number."})"},
    };
    // CSRF is checked only on POST, and before routing: an unknown POST with a bad token gets 403,
    // not 404. GET and HEAD ignore the token, /api/state is no POST action, and queries are
    // dropped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const PanelResponse r = state->handle(
            PanelRequest{c.method, c.path, "127.0.0.1", "", c.csrf ? *c.csrf : state->csrf(), std::nullopt});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.content_type, c.type);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
        // None of these answers carries an after-send action, pair/code included.
        EXPECT_FALSE(r.after_send);
    }
    EXPECT_EQ(new_codes, 1);  // only the request with the right token reached an action
    EXPECT_TRUE(saved.empty());
    // The query on a GET is ignored, and the state route still answers.
    EXPECT_TRUE(parse(get(*state, "/api/state?x=1").body).contains("status"));
}

TEST_F(PanelFixture, HeadAnswersWhatGetAnswers) {
    auto o = options();
    // A provider is set so the body has real content to compare.
    o.sticks_provider = [] { return Value{{"throttle", 0.25}}; };
    auto state = make(std::move(o));
    const PanelResponse g = get(*state, "/api/sticks");
    const PanelResponse h = get(*state, "/api/sticks", "HEAD");
    EXPECT_EQ(h.status, g.status);
    EXPECT_EQ(h.content_type, g.content_type);
    // PanelState returns the body under HEAD as well.
    EXPECT_EQ(h.body, g.body);
    // A method other than GET, HEAD or POST gets 501.
    EXPECT_EQ(get(*state, "/api/sticks", "PUT").status, 501);
}

// ---- quit ----

TEST_F(PanelFixture, QuitAnswersFirstThenRunsOnQuitOnItsOwnThread) {
    // The promise records the id of the thread that ran on_quit.
    std::promise<std::thread::id> ran;
    auto o = options();
    o.on_quit = [&ran] { ran.set_value(std::this_thread::get_id()); };
    auto state = make(std::move(o));
    std::future<std::thread::id> ran_on = ran.get_future();

    PanelResponse r = post(*state, "/api/quit");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok": true, "message": "shutting down"})");
    ASSERT_TRUE(r.after_send);
    // A zero wait proves on_quit had not run when handle returned.
    EXPECT_EQ(ran_on.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "on_quit ran before the answer was sent";

    // Calling after_send is what starts on_quit.
    r.after_send();
    ASSERT_EQ(ran_on.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // on_quit must run on a thread other than the one that called after_send.
    EXPECT_NE(ran_on.get(), std::this_thread::get_id());
}

TEST_F(PanelFixture, QuitWithoutCallbackStillAnswers) {
    auto state = make(options());
    PanelResponse r = post(*state, "/api/quit");
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.after_send);
    r.after_send();  // nothing to run, must not crash
}

// ---- snapshot and pairing ----

TEST_F(PanelFixture, SnapshotBeforeTheFirstStatusFallsBackToSettings) {
    auto state = make(options());
    const Value snap = parse(get(*state, "/api/state").body);

    std::vector<std::string> keys;
    // Keys are collected in order, so the snapshot's key order is fixed as well as its contents.
    for (const auto& [key, value] : snap.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "pairing", "settings", "settings_problems",
                                              "autostart", "meta"}));
    // With no status yet, status is an empty object.
    EXPECT_EQ(snap["status"], Value::object());

    const Value& p = snap["pairing"];
    keys.clear();
    for (const auto& [key, value] : p.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "host", "ws_port", "http_port", "name", "token",
                                              "url", "demo_url", "qr_svg", "qr_error", "demo_qr_svg",
                                              "demo_qr_error", "code", "code_display",
                                              "code_expires_in", "can_disconnect"}));
    // The host falls back to loopback and the port to the settings' ws_port. http_port and name
    // stay null.
    EXPECT_EQ(p["host"], "127.0.0.1");
    EXPECT_EQ(p["ws_port"], 9000);
    EXPECT_TRUE(p["http_port"].is_null());
    EXPECT_TRUE(p["name"].is_null());
    EXPECT_EQ(p["token"], "abcdefghijklmnopqrstuv");
    EXPECT_TRUE(p["demo_url"].is_null());
    // A QR square is drawn for the pair link even without a status.
    EXPECT_THAT(p["qr_svg"].get<std::string>(), StartsWith("<svg"));
    EXPECT_TRUE(p["qr_error"].is_null());
    EXPECT_TRUE(p["demo_qr_svg"].is_null());
    EXPECT_TRUE(p["demo_qr_error"].is_null());
    EXPECT_TRUE(p["code"].is_null());
    EXPECT_TRUE(p["code_display"].is_null());
    EXPECT_TRUE(p["code_expires_in"].is_null());
    EXPECT_EQ(p["can_disconnect"], true);

    EXPECT_EQ(snap["settings"], starting_settings().to_json());
    EXPECT_EQ(snap["settings"]["pair_token"], "abcdefghijklmnopqrstuv");
    EXPECT_EQ(snap["settings_problems"], Value::array());
    // Off, because no entry exists in the temp folder.
    EXPECT_EQ(snap["autostart"], (Value{{"enabled", false}, {"backend", "XDG autostart entry"}}));
    EXPECT_EQ(snap["meta"], (Value{{"tray_offers_quit", false},
                                   {"version", "0.2.6"},
                                   {"config_path", (dir.path() / "settings.json").string()},
                                   {"csrf", state->csrf()},
                                   {"notes", Value::array()},
                                   {"update", nullptr}}));
}

TEST_F(PanelFixture, SnapshotReadsTheStatusAndPassesItThrough) {
    status = std::make_shared<const Value>(Value{{"address", "192.168.1.20"},
                                                 {"ws_port", 8800},
                                                 {"http_port", 8081},
                                                 {"mdns_name", "skyrill-desk._drovix._tcp.local."},
                                                 {"pair_code", "004112900"},
                                                 {"pair_code_display", "004 112 900"},
                                                 {"pair_code_expires_in", 312},
                                                 {"clients", Value::array()}});
    auto o = options();
    // With no disconnect callback, can_disconnect is false.
    o.on_disconnect_all = nullptr;
    o.tray_offers_quit = true;
    o.update_check = UpdateCheck{"0.3.0", "https://example.invalid/dl", true, true};
    settings::Settings s = starting_settings();
    // A token is not required, so none goes into the link.
    s.require_pair_token = false;
    auto state = make(std::move(o), s);

    const Value snap = state->snapshot();
    EXPECT_EQ(snap["status"], *status);
    const Value& p = snap["pairing"];
    // The name is the first label of mdns_name.
    const pairing::PairingInfo expected{"192.168.1.20", 8800, 8081, "skyrill-desk", std::nullopt};
    EXPECT_EQ(state->pairing_info(), expected);
    EXPECT_TRUE(p["token"].is_null()) << "no token is drawn when the settings need none";
    EXPECT_EQ(p["url"], expected.url());
    EXPECT_EQ(p["demo_url"], *pairing::demo_page_url(expected));
    EXPECT_EQ(p["qr_svg"], pairing::qr_svg(expected.url()));
    EXPECT_EQ(p["demo_qr_svg"], pairing::qr_svg(*pairing::demo_page_url(expected)));
    EXPECT_EQ(p["code"], "004112900");
    EXPECT_EQ(p["code_display"], "004 112 900");
    EXPECT_EQ(p["code_expires_in"], 312);
    EXPECT_EQ(p["can_disconnect"], false);
    EXPECT_EQ(snap["meta"]["tray_offers_quit"], true);
    EXPECT_EQ(snap["meta"]["update"], (UpdateCheck{"0.3.0", "https://example.invalid/dl", true, true}.to_json()));
}

TEST_F(PanelFixture, PairingInfoIgnoresEmptyAndZeroStatusValues) {
    // An empty address, zero ports and a name that is only .local. each count as absent.
    status = std::make_shared<const Value>(
        Value{{"address", ""}, {"ws_port", 0}, {"http_port", 0}, {"mdns_name", ".local."}});
    settings::Settings s = starting_settings();
    s.require_pair_token = true;
    auto state = make(options(), s);
    EXPECT_EQ(state->pairing_info(),
              (pairing::PairingInfo{"127.0.0.1", 9000, std::nullopt, std::nullopt, "abcdefghijklmnopqrstuv"}));
}

TEST_F(PanelFixture, BothSquaresDegradeTheSameWayWhenNoSymbolHoldsTheLink) {
    status = std::make_shared<const Value>(
        Value{{"http_port", 8081}, {"mdns_name", std::string(3000, 'a') + ".local."}});
    auto state = make(options());
    const Value p = state->snapshot()["pairing"];
    EXPECT_TRUE(p["qr_svg"].is_null());
    EXPECT_TRUE(p["demo_qr_svg"].is_null());
    ASSERT_TRUE(p["qr_error"].is_string());
    EXPECT_FALSE(p["qr_error"].get<std::string>().empty());
    // The demo square carries the same error text.
    EXPECT_EQ(p["demo_qr_error"], p["qr_error"]);

    // No payload gives neither an SVG nor an error; an empty payload gives no error either.
    EXPECT_EQ(state->qr_square(std::nullopt).svg, std::nullopt);
    EXPECT_EQ(state->qr_square(std::nullopt).error, std::nullopt);
    EXPECT_EQ(state->qr_square("").error, std::nullopt);
}

TEST_F(PanelFixture, SquaresAreDrawnAgainOnlyWhenTheLinkChanges) {
    std::vector<std::string> drawn;
    auto o = options();
    // Records every payload it draws.
    o.qr_renderer = [&drawn](std::string_view payload) {
        drawn.emplace_back(payload);
        return "<svg>" + std::string(payload) + "</svg>";
    };
    auto state = make(std::move(o));
    state->snapshot();
    state->snapshot();
    ASSERT_EQ(drawn.size(), 1u) << "no http port: only the pair link has a square";

    // Adding a ws port and an http port changes the pair link and adds a demo link, which makes
    // two more draws.
    status = std::make_shared<const Value>(Value{{"ws_port", 8800}, {"http_port", 8081}});
    const Value p = state->snapshot()["pairing"];
    state->snapshot();
    // The snapshot that follows draws nothing, because the links are unchanged.
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(p["qr_svg"], "<svg>" + p["url"].get<std::string>() + "</svg>");
    EXPECT_EQ(p["demo_qr_svg"], "<svg>" + p["demo_url"].get<std::string>() + "</svg>");

    // Both squares are drawn again, so the count goes from 3 to 5.
    post(*state, "/api/token/rotate");  // the token is part of the link
    state->snapshot();
    EXPECT_EQ(drawn.size(), 5u);
}

// ---- settings ----

TEST_F(PanelFixture, SettingsPatchIsValidatedAndSaved) {
    auto state = make(options());
    // 70000 is out of range.
    const Value answer = parse(post(*state, "/api/settings", Value{{"ws_port", 70000}, {"http_port", 8090}}).body);
    EXPECT_EQ(answer["ok"], true);
    const std::string message = answer["message"];
    EXPECT_THAT(message, StartsWith("saved. ports, the controller and the network options apply on restart. "));
    // The problem text is appended to the save message.
    EXPECT_THAT(message, EndsWith("ws_port: out of range 1-65535; using default 8765"));

    const settings::Settings now = state->current_settings();
    EXPECT_EQ(now.ws_port, 8765) << "a bad value falls back to the default, not the old 9000";
    EXPECT_EQ(now.http_port, 8090);
    EXPECT_EQ(now.udp_port, 9555) << "fields the patch leaves out are kept";
    EXPECT_EQ(now.pair_token, starting_settings().pair_token);
    // The file on disk loads back equal to the state's settings.
    EXPECT_EQ(settings::load(dir.path() / "settings.json"), now);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], now);
    // The same message becomes the single note.
    EXPECT_EQ(state->notes(), std::vector<std::string>{message});
    // The problems are exposed in the snapshot.
    EXPECT_EQ(state->snapshot()["settings_problems"], Value(now.problems));
}

TEST_F(PanelFixture, SettingsPatchCannotSetTheToken) {
    auto state = make(options());
    // pair_token in the patch is ignored, while gamepad is applied.
    const Value answer = parse(
        post(*state, "/api/settings", Value{{"pair_token", "zzzzzzzzzzzzzzzzzzzzzzzz"}, {"gamepad", "mock"}}).body);
    EXPECT_EQ(answer, (Value{{"ok", true},
                             {"message", "saved. ports, the controller and the network options apply on restart."}}));
    EXPECT_EQ(state->current_settings().pair_token, starting_settings().pair_token);
    EXPECT_EQ(state->current_settings().gamepad, "mock");
    EXPECT_TRUE(state->current_settings().problems.empty());

    // Even an invalid token in the patch is never looked at.
    const Value again = parse(post(*state, "/api/settings", Value{{"pair_token", 5}}).body);
    EXPECT_THAT(again["message"].get<std::string>(), Not(HasSubstr("pair_token")));
}

TEST_F(PanelFixture, SettingsThatNowNeedATokenGetANewOne) {
    settings::Settings s = starting_settings();
    s.require_pair_token = false;
    // The settings start with no token and no need for one.
    s.pair_token.reset();
    auto state = make(options(), s);

    // A patch that still needs no token leaves none.
    post(*state, "/api/settings", Value{{"http_enabled", true}});
    EXPECT_FALSE(state->current_settings().pair_token.has_value());

    // Turning the requirement on creates a valid token and saves it.
    post(*state, "/api/settings", Value{{"require_pair_token", true}});
    const auto token = state->current_settings().pair_token;
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(pairing::valid_token(*token));
    EXPECT_EQ(settings::load(dir.path() / "settings.json").pair_token, token);
}

TEST_F(PanelFixture, SettingsRejectsAnythingButAnObject) {
    auto state = make(options());
    // A missing body, an array, a string and null are all refused.
    for (const std::optional<Value>& body :
         {std::optional<Value>(), std::optional(Value::array({1})), std::optional(Value("ws_port")),
          std::optional(Value(nullptr))}) {
        EXPECT_EQ(parse(post(*state, "/api/settings", body).body),
                  (Value{{"ok", false}, {"message", "expected a json object"}}));
    }
    // Nothing is written, saved or noted.
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
    EXPECT_TRUE(saved.empty());
    EXPECT_TRUE(state->notes().empty());
}

TEST_F(PanelFixture, AFailedWriteChangesNothing) {
    auto o = options();
    // A file named blocker stands where the settings folder would have to be, so every write
    // fails.
    std::ofstream(dir.path() / "blocker") << "a file where the folder should be";
    o.settings_path = dir.path() / "blocker" / "settings.json";
    auto state = make(std::move(o));

    // Both actions write the settings, and both must report the failure.
    for (const auto& [path, body] : {std::pair{"/api/settings", std::optional(Value{{"ws_port", 9100}})},
                                     std::pair{"/api/token/rotate", std::optional<Value>()}}) {
        SCOPED_TRACE(path);
        const Value answer = parse(post(*state, path, body).body);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_THAT(answer["message"].get<std::string>(), StartsWith("could not write settings: "));
    }
    // The settings, the callbacks and the notes are all untouched.
    EXPECT_EQ(state->current_settings(), starting_settings());
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(new_codes, 0);
    EXPECT_TRUE(state->notes().empty());
}

// ---- token rotation and the other pairing actions ----

TEST_F(PanelFixture, RotationReplacesTheTokenAndDropsEveryone) {
    auto state = make(options());
    const Value answer = parse(post(*state, "/api/token/rotate").body);
    EXPECT_EQ(answer, (Value{{"ok", true},
                             {"message", "new pairing key, new number. connected devices were dropped. "
                                         "pair the phone again."}}));
    const auto token = state->current_settings().pair_token;
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(pairing::valid_token(*token));
    EXPECT_NE(token, starting_settings().pair_token);
    EXPECT_EQ(settings::load(dir.path() / "settings.json").pair_token, token);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].pair_token, token);
    // Rotation asks for one new code and drops connections once.
    EXPECT_EQ(new_codes, 1);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(state->notes(), std::vector<std::string>{"pairing key replaced -- the phone has to pair again"});
    // The snapshot shows the new token.
    EXPECT_EQ(state->snapshot()["pairing"]["token"], *token);
}

TEST_F(PanelFixture, RotationWithoutTheGateOrCallbacksStillRotates) {
    auto o = options();
    // With the gate off and no callbacks, the message leaves out the dropped devices.
    o.on_disconnect_all = nullptr;
    o.on_new_pair_code = nullptr;
    settings::Settings s = starting_settings();
    s.require_pair_token = false;
    auto state = make(std::move(o), s);
    // rotate_token is called directly and returns the answer as JSON.
    EXPECT_EQ(state->rotate_token(),
              (Value{{"ok", true}, {"message", "new pairing key, new number. pair the phone again."}}));
    EXPECT_NE(state->current_settings().pair_token, s.pair_token);
}

TEST_F(PanelFixture, UnpairAndNewCodeUseTheirCallbacksOrSaySoWhenMissing) {
    auto state = make(options());
    EXPECT_EQ(parse(post(*state, "/api/pair/unpair").body),
              (Value{{"ok", true}, {"message", "dropped every connected device. the phone can reconnect on its own."}}));
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(parse(post(*state, "/api/pair/code").body), (Value{{"ok", true}, {"message", "new number."}}));
    EXPECT_EQ(new_codes, 1);
    EXPECT_EQ(state->notes(), std::vector<std::string>{"dropped all connected devices"});
    EXPECT_EQ(state->current_settings(), starting_settings()) << "neither action touches the token";

    auto o = options();
    o.on_disconnect_all = nullptr;
    o.on_new_pair_code = nullptr;
    auto bare = make(std::move(o));
    // This state has neither callback.
    const PanelResponse unpair = post(*bare, "/api/pair/unpair");
    EXPECT_EQ(unpair.status, 200);
    // Still a 200, but with ok false.
    EXPECT_EQ(parse(unpair.body), (Value{{"ok", false}, {"message", "this build cannot drop connections"}}));
    const PanelResponse code = post(*bare, "/api/pair/code");
    EXPECT_EQ(code.status, 200);
    EXPECT_EQ(parse(code.body), (Value{{"ok", false}, {"message", "this build has no typed pairing number"}}));
    EXPECT_TRUE(bare->notes().empty());
}

TEST_F(PanelFixture, PairingWindowAnswers200WhenOpenAnd409Otherwise) {
    auto o = options();
    int opened = 0;
    // Counts each open; the count is echoed back in the returned value.
    o.on_pairing_open = [&opened]() -> std::optional<Value> {
        ++opened;
        return Value{{"open", true}, {"seconds_left", 60}, {"opened", opened}};
    };
    auto state = make(std::move(o));
    for (int press = 1; press <= 2; ++press) {
        const PanelResponse r = post(*state, "/api/pairing/open");
        EXPECT_EQ(r.status, 200);
        // pairing_window carries the callback's value unchanged.
        EXPECT_EQ(parse(r.body), (Value{{"ok", true},
                                        {"message", "pairing window open for 60 seconds. one phone, one tap."},
                                        {"pairing_window", {{"open", true}, {"seconds_left", 60}, {"opened", press}}}}));
    }
    // Each press adds the same note.
    EXPECT_EQ(state->notes(), (std::vector<std::string>(2, "pairing window open -- 60 seconds, one phone, one tap")));

    auto gate_off = options();
    // A nullopt from the callback means pairing is off, which gets a 409.
    gate_off.on_pairing_open = []() -> std::optional<Value> { return std::nullopt; };
    auto no_gate = make(std::move(gate_off));
    const PanelResponse off = post(*no_gate, "/api/pairing/open");
    EXPECT_EQ(off.status, 409);
    EXPECT_EQ(parse(off.body),
              (Value{{"ok", false},
                     {"message", "pairing is off on this companion, so a window would buy a phone nothing -- "
                                 "anything on the network can already fly"}}));

    // No callback at all also gets a 409, with a different message.
    auto bare = make(options());
    const PanelResponse none = post(*bare, "/api/pairing/open");
    EXPECT_EQ(none.status, 409);
    EXPECT_EQ(parse(none.body), (Value{{"ok", false}, {"message", "this build cannot open a pairing window"}}));
    EXPECT_TRUE(no_gate->notes().empty());
    EXPECT_TRUE(bare->notes().empty());
}

// ---- autostart ----

TEST_F(PanelFixture, AutostartBodyMeansOnWhenTruthy) {
    auto state = make(options());
    // A non-empty string (even "false"), a nonzero number and a non-empty array or object count as
    // on. Empty values, zero and null count as off, and so do a missing body, a non-object body
    // and a missing key. True cases are interleaved so each off case changes the state.
    const struct {
        std::optional<Value> body;
        bool on;
    } cases[] = {
        {Value{{"enabled", true}}, true},    {Value{{"enabled", false}}, false},
        {Value{{"enabled", "false"}}, true}, {Value{{"enabled", ""}}, false},
        {Value{{"enabled", 2}}, true},       {Value{{"enabled", 0}}, false},
        {Value{{"enabled", -0.5}}, true},    {Value{{"enabled", 0.0}}, false},
        {Value{{"enabled", {0}}}, true},     {Value{{"enabled", Value::array()}}, false},
        {Value{{"enabled", {{"a", 1}}}}, true}, {Value{{"enabled", Value::object()}}, false},
        {Value{{"enabled", true}}, true},    {Value{{"enabled", nullptr}}, false},
        {Value{{"enabled", true}}, true},    {std::nullopt, false},
        {Value{{"enabled", true}}, true},    {Value::array({true}), false},
        {Value{{"enabled", true}}, true},    {Value{{"other", true}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body ? core::json::dump(*c.body) : "no body");
        const Value answer = parse(post(*state, "/api/autostart", c.body).body);
        EXPECT_EQ(answer["ok"], true) << answer["message"];
        // Every case checks the entry on disk, the snapshot, the settings, the saved file and the
        // last note.
        EXPECT_EQ(settings::autostart_enabled(options().autostart), c.on);
        EXPECT_EQ(state->snapshot()["autostart"]["enabled"], c.on);
        EXPECT_EQ(state->current_settings().start_with_os, c.on);
        EXPECT_EQ(settings::load(dir.path() / "settings.json").start_with_os, c.on);
        EXPECT_EQ(state->notes().back(), answer["message"]);
    }
}

TEST_F(PanelFixture, AutostartFailureIsNotedAndLeavesTheSettingAlone) {
    auto o = options();
    // An uninstalled program makes enabling fail.
    o.autostart.installed = [] { return false; };
    auto state = make(std::move(o));
    const Value answer = state->set_autostart(true);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_FALSE(answer["message"].get<std::string>().empty());
    // The setting stays off, and no settings file is written.
    EXPECT_FALSE(state->current_settings().start_with_os);
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
    EXPECT_EQ(state->notes(), std::vector<std::string>{answer["message"].get<std::string>()});
}

// ---- notes ----

TEST_F(PanelFixture, OnlyTheLastEightNotesAreKept) {
    auto state = make(options());
    // Nine notes are added, so the first one is dropped.
    for (int i = 1; i <= 9; ++i) state->add_note("note " + std::to_string(i));
    Value expected = Value::array();
    for (int i = 2; i <= 9; ++i) expected.push_back("note " + std::to_string(i));
    EXPECT_EQ(state->snapshot()["meta"]["notes"], expected);
}

// ---- live samples ----

TEST_F(PanelFixture, SticksAlwaysAnswerAWholeMap) {
    struct Case {
        const char* name;
        std::function<Value()> provider;
        Value expected;
    };
    // A missing provider gives a fixed reason, and an exception becomes its type name and what()
    // joined by a colon. An empty Value gives just available true; a sample gets available
    // appended.
    const Case cases[] = {
        {"no provider", nullptr, {{"available", false}, {"reason", "no control arbiter in this build"}}},
        {"throws", []() -> Value { throw std::runtime_error("arbiter gone"); },
         {{"available", false}, {"reason", "std::runtime_error: arbiter gone"}}},
        {"throws a logic error", []() -> Value { throw std::out_of_range("slot 7"); },
         {{"available", false}, {"reason", "std::out_of_range: slot 7"}}},
        {"gives nothing", [] { return Value(); }, {{"available", true}}},
        {"gives a sample", [] { return Value{{"throttle", -1.0}, {"armed", false}}; },
         {{"throttle", -1.0}, {"armed", false}, {"available", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options();
        o.sticks_provider = c.provider;
        auto state = make(std::move(o));
        EXPECT_EQ(state->sticks(), c.expected);
        EXPECT_EQ(parse(get(*state, "/api/sticks").body), c.expected);
    }
}

// With no open_readback, every request answers the same reason.
TEST_F(PanelFixture, ReadbackWithoutASourceSaysSoEveryTime) {
    auto state = make(options());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(parse(get(*state, "/api/readback").body),
                  (Value{{"available", false}, {"reason", "no readback on this platform"}}));
    }
}

// A handle whose samples the test sets; counts its closes.
class FakeReadback : public ReadbackHandle {
public:
    // closes points at the test's own counter.
    explicit FakeReadback(std::function<Value()> sampler, int* closes) : sampler_(std::move(sampler)), closes_(closes) {}
    Value sample() override { return sampler_(); }
    void close() override {
        ++*closes_;
        throw std::runtime_error("already gone");  // must be ignored
    }

private:
    std::function<Value()> sampler_;
    int* closes_;
};

TEST_F(PanelFixture, ReadbackOpensOnceAndIsNotRetriedAfterAFailure) {
    const struct {
        const char* name;
        std::function<ReadbackOpen()> open;
        std::string reason;
    } cases[] = {
        {"no handle, no reason", [] { return ReadbackOpen{}; }, "no readback on this platform"},
        {"no handle, a reason", [] { return ReadbackOpen{nullptr, "uinput readback needs /dev/input access"}; },
         "uinput readback needs /dev/input access"},
        {"open throws", []() -> ReadbackOpen { throw std::runtime_error("libhid missing"); },
         "std::runtime_error: libhid missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int opens = 0;
        auto o = options();
        // Counts each call to open the source.
        o.open_readback = [&opens, &c] {
            ++opens;
            return c.open();
        };
        auto state = make(std::move(o));
        EXPECT_EQ(opens, 0) << "the source is opened on the first request, not when the panel is built";
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(state->readback(), (Value{{"available", false}, {"reason", c.reason}}));
        }
        // A failed open is remembered: three requests, one open.
        EXPECT_EQ(opens, 1);
        state->close_readback();
        state->readback();
        EXPECT_EQ(opens, 2) << "after close_readback a request opens the source again";
    }
}

TEST_F(PanelFixture, ReadbackReportsTheSampleItGot) {
    Value next;
    bool fail = false;
    int closes = 0;
    int opens = 0;
    auto o = options();
    // Each handle's sampler reads next and fail by reference, so the test steers it between calls.
    o.open_readback = [&] {
        ++opens;
        return ReadbackOpen{std::make_unique<FakeReadback>(
                                [&]() -> Value {
                                    if (fail) throw std::runtime_error("device unplugged");
                                    return next;
                                },
                                &closes),
                            std::nullopt};
    };
    auto state = make(std::move(o));

    // A sample with a source and a device but no reason is unavailable, with a reason built from
    // them.
    next = Value{{"source", "evdev"}, {"device", "/dev/input/event7"}};
    EXPECT_EQ(state->readback(), (Value{{"available", false},
                                        {"reason", "evdev device /dev/input/event7 has sent no report yet"},
                                        {"source", "evdev"},
                                        {"device", "/dev/input/event7"}}));
    // A sample that has its own reason keeps it.
    next = Value{{"reason", "waiting for the pad"}, {"source", "xinput"}, {"device", 0}};
    EXPECT_EQ(state->readback(), (Value{{"available", false},
                                        {"reason", "waiting for the pad"},
                                        {"source", "xinput"},
                                        {"device", 0}}));
    // A sample with axes is available, and the flag is appended to it.
    next = Value{{"axes", {{"lx", 0.5}}}, {"source", "evdev"}};
    EXPECT_EQ(parse(get(*state, "/api/readback").body),
              (Value{{"axes", {{"lx", 0.5}}}, {"source", "evdev"}, {"available", true}}));
    fail = true;
    // A throwing sampler gives an unavailable answer, and the source is not opened again.
    EXPECT_EQ(state->readback(), (Value{{"available", false}, {"reason", "std::runtime_error: device unplugged"}}));
    EXPECT_EQ(opens, 1);

    // The first close counts even though it throws; the second finds nothing to close.
    state->close_readback();
    state->close_readback();
    EXPECT_EQ(closes, 1) << "close_readback is idempotent";
    fail = false;
    state->readback();
    // After a close, the next request opens the source again.
    EXPECT_EQ(opens, 2);
}

}  // namespace
}  // namespace drovix::panel
