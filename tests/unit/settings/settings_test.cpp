/*
 * Tests the settings record and its file. to_json, equality and redaction fix the record's shape.
 * from_mapping is checked field by field: each bad value falls back to its default and adds one
 * line to problems, and the document-level rules cover a non-object root, the version, problem
 * order and the version 1 carry-over. The SettingsFiles fixture points every config location into
 * a temp folder, then checks config folder lookup, machine defaults taken from an environment
 * variable, the states load_result reports, the size limit, save's private sorted output and
 * set_aside's renaming.
 */
#include "settings/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "core/json.hpp"

namespace drovix::settings {
namespace {

namespace fs = std::filesystem;
using State = LoadResult::State;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// 22 characters from the url-safe set, inside the accepted 16-128 length, so it loads as a valid
// token that redaction must hide.
const std::string kToken = "AbCdEfGhIjKlMnOpQrSt_-";  // 22 url-safe characters

// A parse failure is recorded with its text, and an empty Value is returned so the test can go on.
Value must_parse(const std::string& text) {
    auto value = core::json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : Value();
}

// Every field away from its default, so a field that is lost or swapped shows.
Settings all_changed() {
    Settings s;
    s.ws_port = 9000;
    s.http_port = 9090;
    s.http_enabled = true;
    s.udp_host = "10.0.0.2";
    s.udp_port = 9002;
    // Not a whole number, so a field wrongly stored as an integer would show.
    s.pad_hz = 250.5;
    s.gamepad = "mock";
    s.mdns_enabled = false;
    s.mdns_name = "rig";
    s.mdns_interface = "eth0";
    s.gui = "none";
    s.gui_enabled = false;
    s.panel_enabled = false;
    // 0 is legal here because panel_port's range starts at 0, unlike the other ports.
    s.panel_port = 0;
    s.panel_open_on_start = false;
    s.require_pair_token = false;
    s.pair_token = kToken;
    s.start_with_os = true;
    s.update_check = false;
    return s;
}

// ---- the record ----

TEST(SettingsRecord, ToJsonListsFieldsInDeclarationOrderThenVersion) {
    // Unset optional strings dump as null, pad_hz keeps its ".0", and "version" is appended after
    // the declared fields.
    EXPECT_EQ(core::json::dump(Settings{}.to_json()),
              R"({"ws_port": 8765, "http_port": 8080, "http_enabled": false, "udp_host": "127.0.0.1", )"
              R"("udp_port": 9001, "pad_hz": 100.0, "gamepad": "auto", "mdns_enabled": true, )"
              R"("mdns_name": null, "mdns_interface": null, "gui": "auto", "gui_enabled": true, )"
              R"("panel_enabled": true, "panel_port": 8766, "panel_open_on_start": true, )"
              R"("require_pair_token": true, "pair_token": null, "start_with_os": false, )"
              R"("update_check": true, "version": 2})");
}

// Each non-version key from all_changed is loaded alone. It must load without problems and make
// the record differ from the defaults, which proves every field takes part in ==. The problems
// list is left out of the comparison.
TEST(SettingsRecord, EqualityComparesEveryFieldButNotProblems) {
    const Value changed = all_changed().to_json();
    for (const auto& [name, value] : changed.items()) {
        if (name == "version") continue;
        const Settings one = Settings::from_mapping(Value{{name, value}});
        ASSERT_THAT(one.problems, IsEmpty()) << name;
        EXPECT_FALSE(one == Settings{}) << name;
    }
    Settings with_problem;
    with_problem.problems.push_back("x: unknown setting, ignored");
    EXPECT_TRUE(with_problem == Settings{});
}

// Only pair_token changes: it becomes "<set>" when a token exists and stays null when none does.
// Putting the token back must give the full JSON, and neither dump form may contain the token.
TEST(SettingsRecord, RedactedHidesOnlyTheToken) {
    const Settings s = all_changed();
    const Value full = s.to_json();
    const Value shown = s.redacted();
    EXPECT_EQ(full["pair_token"], kToken);
    EXPECT_EQ(shown["pair_token"], "<set>");
    Value rest = shown;
    rest["pair_token"] = kToken;
    EXPECT_EQ(rest, full);
    EXPECT_THAT(core::json::dump(shown), Not(HasSubstr(kToken)));
    EXPECT_THAT(core::json::dump_settings(shown), Not(HasSubstr(kToken)));

    EXPECT_TRUE(Settings{}.redacted()["pair_token"].is_null());
}

// ---- reading one field ----

struct FieldCase {
    std::string field;
    // The raw JSON value placed under the field in a one-key mapping.
    Value given;
    Value expected;       // the field in to_json() afterwards
    std::string problem;  // the single problem, or empty for none
};

// Ports accept integers, numeric strings with surrounding whitespace and a sign, floats truncated
// toward zero, and true as 1. The range check runs after truncation, so ws_port -0.5 becomes 0 and
// fails, while panel_port -0.9 becomes 0 and passes its 0-65535 range. pad_hz must lie in 1-1000,
// and NaN or infinity fails. Enum names are case-sensitive. Flags accept only real booleans. An
// empty udp_host or mdns_name becomes null. Defaults appear in problems as 'auto', None, True or
// False.
TEST(FromMapping, EachFieldKeepsGoodValuesAndReplacesBadOnesWithItsDefault) {
    const std::string ports = "out of range 1-65535; using default ";
    const std::string flag = ": expected true or false; using default ";
    const FieldCase cases[] = {
        {"ws_port", 9000, 9000, ""},
        {"ws_port", "9000", 9000, ""},
        {"ws_port", " +9000\n", 9000, ""},
        {"ws_port", 9000.7, 9000, ""},
        {"ws_port", 1, 1, ""},
        {"ws_port", 65535, 65535, ""},
        {"ws_port", true, 1, ""},
        {"ws_port", 0, 8765, "ws_port: " + ports + "8765"},
        {"ws_port", 65536, 8765, "ws_port: " + ports + "8765"},
        {"ws_port", -0.5, 8765, "ws_port: " + ports + "8765"},  // truncates to 0
        {"ws_port", false, 8765, "ws_port: " + ports + "8765"},
        {"ws_port", 1e300, 8765, "ws_port: " + ports + "8765"},
        {"ws_port", "99999999999999999999999", 8765, "ws_port: " + ports + "8765"},
        {"ws_port", std::numeric_limits<std::uint64_t>::max(), 8765, "ws_port: " + ports + "8765"},
        {"http_port", "70000", 8080, "http_port: " + ports + "8080"},
        {"udp_port", -1, 9001, "udp_port: " + ports + "9001"},
        {"panel_port", 0, 0, ""},
        {"panel_port", -0.9, 0, ""},
        {"panel_port", -1, 8766, "panel_port: out of range 0-65535; using default 8766"},
        {"pad_hz", "2.5e2", 250.0, ""},
        {"pad_hz", " 50 ", 50.0, ""},
        {"pad_hz", ".5e1", 5.0, ""},
        {"pad_hz", 1, 1.0, ""},
        {"pad_hz", 1000, 1000.0, ""},
        {"pad_hz", true, 1.0, ""},
        {"pad_hz", 0.999, 100.0, "pad_hz: out of range 1-1000; using default 100.0"},
        {"pad_hz", 1000.0001, 100.0, "pad_hz: out of range 1-1000; using default 100.0"},
        {"pad_hz", "1e999", 100.0, "pad_hz: out of range 1-1000; using default 100.0"},
        {"pad_hz", std::numeric_limits<double>::quiet_NaN(), 100.0,
         "pad_hz: out of range 1-1000; using default 100.0"},
        {"pad_hz", std::numeric_limits<double>::infinity(), 100.0,
         "pad_hz: out of range 1-1000; using default 100.0"},
        {"gamepad", "mock", "mock", ""},
        {"gamepad", "vgamepad", "vgamepad", ""},
        {"gamepad", "uinput", "auto", "gamepad: expected one of ('auto', 'vgamepad', 'mock'); using default 'auto'"},
        {"gamepad", "MOCK", "auto", "gamepad: expected one of ('auto', 'vgamepad', 'mock'); using default 'auto'"},
        {"gamepad", 1, "auto", "gamepad: expected one of ('auto', 'vgamepad', 'mock'); using default 'auto'"},
        {"gui", "win32", "win32", ""},
        {"gui", "x11", "auto", "gui: expected one of ('auto', 'win32', 'none'); using default 'auto'"},
        {"pair_token", kToken, kToken, ""},
        {"pair_token", nullptr, nullptr, ""},
        {"pair_token", "short", nullptr, "pair_token: not a url-safe token of 16-128 chars; using default None"},
        // A near-miss token is never echoed back into a problem.
        {"pair_token", kToken + "!", nullptr,
         "pair_token: not a url-safe token of 16-128 chars; using default None"},
        {"pair_token", 1234567890123456789, nullptr,
         "pair_token: not a url-safe token of 16-128 chars; using default None"},
        {"http_enabled", true, true, ""},
        {"http_enabled", "yes", false, "http_enabled" + flag + "False"},
        {"http_enabled", 1, false, "http_enabled" + flag + "False"},
        {"mdns_enabled", 0, true, "mdns_enabled" + flag + "True"},
        {"update_check", nullptr, true, "update_check" + flag + "True"},
        {"udp_host", "10.0.0.2", "10.0.0.2", ""},
        {"udp_host", nullptr, nullptr, ""},
        {"udp_host", "", nullptr, ""},
        {"udp_host", 5, "127.0.0.1", "udp_host: expected a string; using default '127.0.0.1'"},
        {"mdns_name", "rig", "rig", ""},
        {"mdns_name", "", nullptr, ""},
        {"mdns_name", nullptr, nullptr, ""},
        {"mdns_name", 5, nullptr, "mdns_name: expected a string; using default None"},
        {"mdns_interface", Value::array({"eth0"}), nullptr, "mdns_interface: expected a string; using default None"},
    };
    // Each case loads only its one key, so any problem can come only from that key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field + " = " + core::json::dump(c.given));
        const Settings s = Settings::from_mapping(Value{{c.field, c.given}});
        EXPECT_EQ(s.to_json()[c.field], c.expected);
        if (c.problem.empty()) {
            EXPECT_THAT(s.problems, IsEmpty());
        } else {
            EXPECT_THAT(s.problems, ElementsAre(c.problem));
        }
        // Only the named field may move.
        Value others = s.to_json();
        // Resetting the tested field to its default must give back the full default JSON, proving
        // no other field moved.
        others[c.field] = Settings{}.to_json()[c.field];
        EXPECT_EQ(others, Settings{}.to_json());
    }
}

// When conversion itself fails, the problem carries the converter's reason instead of "out of
// range", and the record stays at defaults. The bad input text is quoted in the message.
TEST(FromMapping, ValuesThatCannotConvertGiveTheConvertersReason) {
    const struct {
        std::string field;
        Value given;
        std::string shown_default;
    } cases[] = {
        {"ws_port", "abc", "8765"},
        {"ws_port", "9000.5", "8765"},
        {"ws_port", "", "8765"},
        {"ws_port", nullptr, "8765"},
        {"ws_port", Value::array({9000}), "8765"},
        {"ws_port", Value::object(), "8765"},
        {"ws_port", std::numeric_limits<double>::infinity(), "8765"},
        {"ws_port", std::numeric_limits<double>::quiet_NaN(), "8765"},
        {"panel_port", "1e3", "8766"},
        {"pad_hz", "abc", "100.0"},
        {"pad_hz", "nan", "100.0"},
        {"pad_hz", "1e", "100.0"},
        {"pad_hz", nullptr, "100.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field + " = " + core::json::dump(c.given));
        const Settings s = Settings::from_mapping(Value{{c.field, c.given}});
        EXPECT_EQ(s, Settings{});
        ASSERT_EQ(s.problems.size(), 1u);
        EXPECT_THAT(s.problems[0], StartsWith(c.field + ": "));
        EXPECT_THAT(s.problems[0], EndsWith("; using default " + c.shown_default));
        EXPECT_THAT(s.problems[0], Not(HasSubstr("out of range")));
    }
    // The pilot sees what was wrong.
    EXPECT_THAT(Settings::from_mapping(Value{{"ws_port", "abc"}}).problems[0], HasSubstr("'abc'"));
}

// ---- reading the document ----

TEST(FromMapping, AnythingButAnObjectIsIgnoredWhole) {
    // An array, string, null or number root is rejected as a whole, even an array that wraps a
    // valid object.
    for (const Value& data : {Value::array({Value{{"ws_port", 9000}}}), Value("settings"), Value(nullptr),
                              Value(5)}) {
        SCOPED_TRACE(core::json::dump(data));
        const Settings s = Settings::from_mapping(data);
        EXPECT_EQ(s, Settings{});
        EXPECT_THAT(s.problems, ElementsAre("settings file is not a json object; ignoring all of it"));
    }
}

// 2 and 2.0 match the expected version, and a null or missing version is accepted. Any other value
// gives one problem showing it as written: 3.0 keeps its ".0" and the string is quoted. A mismatch
// still lets known keys load, as the final check shows.
TEST(FromMapping, VersionIsComparedAsANumber) {
    const std::string tail = " != 2; unknown keys ignored, known keys still read";
    const struct {
        std::string document;
        std::string problem;  // empty: none
    } cases[] = {
        {R"({"version": 2})", ""},
        {R"({"version": 2.0})", ""},
        {R"({"version": null})", ""},
        {R"({})", ""},
        {R"({"version": 3})", "settings file version 3" + tail},
        {R"({"version": 2.5})", "settings file version 2.5" + tail},
        {R"({"version": 3.0})", "settings file version 3.0" + tail},
        {R"({"version": "2"})", "settings file version '2'" + tail},
        {R"({"version": 1})", "settings file version 1" + tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        const Settings s = Settings::from_mapping(must_parse(c.document));
        if (c.problem.empty()) {
            EXPECT_THAT(s.problems, IsEmpty());
        } else {
            EXPECT_THAT(s.problems, ElementsAre(c.problem));
        }
    }
    // A file from a newer release still gives us the keys we know.
    EXPECT_EQ(Settings::from_mapping(must_parse(R"({"version": 3, "ws_port": 9000})")).ws_port, 9000);
}

// Whatever order the document uses, the version problem comes first. Unknown keys follow, sorted
// with uppercase before lowercase. Field problems come last, in declaration order, which puts
// ws_port before gui.
TEST(FromMapping, ProblemsComeInAFixedOrder) {
    const Settings s = Settings::from_mapping(
        must_parse(R"({"zeta": 1, "gui": "x11", "alpha": 2, "ws_port": 0, "version": 3, "Beta": 3})"));
    EXPECT_THAT(s.problems,
                ElementsAre("settings file version 3 != 2; unknown keys ignored, known keys still read",
                            "Beta: unknown setting, ignored", "alpha: unknown setting, ignored",
                            "zeta: unknown setting, ignored",
                            "ws_port: out of range 1-65535; using default 8765",
                            "gui: expected one of ('auto', 'win32', 'none'); using default 'auto'"));
}

// A version 1 file skips panel_port and panel_open_on_start. Each skipped key gets its own
// problem, in sorted order, and keeps its default. Other keys such as ws_port are still read.
TEST(FromMapping, VersionOneFileLosesOnlyThePanelKeysItHolds) {
    const std::string version = "settings file version 1 != 2; unknown keys ignored, known keys still read";
    // Builds the exact text of the problem reported for one skipped key.
    const auto dropped = [](const std::string& key) {
        return key + ": not carried over from a version 1 settings file; using the current default. "
                     "set it again in the panel to keep it";
    };

    Settings s = Settings::from_mapping(must_parse(
        R"({"version": 1, "panel_port": 9999, "ws_port": 9000, "panel_open_on_start": false})"));
    EXPECT_THAT(s.problems, ElementsAre(version, dropped("panel_open_on_start"), dropped("panel_port")));
    EXPECT_EQ(s.panel_port, 8766);
    EXPECT_TRUE(s.panel_open_on_start);
    EXPECT_EQ(s.ws_port, 9000);

    // A bad value in a dropped key is not validated either: it is simply not read.
    s = Settings::from_mapping(must_parse(R"({"version": 1, "panel_port": "junk"})"));
    EXPECT_THAT(s.problems, ElementsAre(version, dropped("panel_port")));

    // Version 2 reads the panel keys normally.
    s = Settings::from_mapping(must_parse(R"({"version": 2, "panel_port": 9999, "panel_open_on_start": false})"));
    EXPECT_THAT(s.problems, IsEmpty());
    EXPECT_EQ(s.panel_port, 9999);
    EXPECT_FALSE(s.panel_open_on_start);
}

// ---- the file on disk ----

// Sets or unsets environment variables and puts every one back as it was.
using drovix::test_support::ScopedEnv;

// A private temp folder standing in for the home folder and every config location.
class SettingsFiles : public ::testing::Test {
protected:
    // All three config variables point into the temp folder. The machine defaults variable is
    // unset so the host's environment cannot leak into any test.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "drovix-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        env_.set("DROVIX_CONFIG_DIR", (root_ / "config").string());
        env_.set("XDG_CONFIG_HOME", (root_ / "xdg").string());
        env_.set("HOME", (root_ / "home").string());
        env_.set(std::string(MACHINE_DEFAULTS_ENV), std::nullopt);
    }

    // tzset runs after the environment is restored, so the C library picks up the original TZ
    // again.
    void TearDown() override {
        env_.restore();
        ::tzset();  // in case a test changed TZ
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path folder() const { return root_ / "config"; }
    fs::path file() const { return folder() / "settings.json"; }

    static void write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << path;
    }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Temp files a save left behind.
    static std::vector<std::string> leftovers(const fs::path& dir) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            // rfind at position 0 acts as a prefix test, matching the temp-file names save uses.
            if (name.rfind(".settings-", 0) == 0) found.push_back(name);
        }
        return found;
    }

    fs::path root_;
    ScopedEnv env_;
};

// DROVIX_CONFIG_DIR wins when set. When it is empty, the folder is
// XDG_CONFIG_HOME/drovix-companion. When that is empty or unset too, it is
// HOME/.config/drovix-companion.
TEST_F(SettingsFiles, ConfigFolderFollowsTheEnvironment) {
    EXPECT_EQ(config_dir(), root_ / "config");
    EXPECT_EQ(settings_path(), root_ / "config" / "settings.json");
#if !defined(_WIN32) && !defined(__APPLE__)
    env_.set("DROVIX_CONFIG_DIR", "");
    EXPECT_EQ(config_dir(), root_ / "xdg" / "drovix-companion");
    env_.set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(config_dir(), root_ / "home" / ".config" / "drovix-companion");
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(settings_path(), root_ / "home" / ".config" / "drovix-companion" / "settings.json");
#endif
}

// A missing file gives defaults with no problems, and loading creates no folders.
TEST_F(SettingsFiles, NoFileAndNoMachineDefaultsGivesPlainDefaults) {
    const LoadResult r = load_result();
    EXPECT_EQ(r.state, State::missing);
    EXPECT_EQ(r.settings, Settings{});
    EXPECT_THAT(r.settings.problems, IsEmpty());
    EXPECT_FALSE(fs::exists(folder())) << "reading must not create anything";
}

// machine_defaults keeps only the fields it allows: ws_port and http_enabled survive here, while
// udp_port and unknown keys are dropped. The values stay raw and unvalidated. Text that is empty,
// invalid JSON, or not a JSON object gives an empty object.
TEST_F(SettingsFiles, MachineDefaultsKeepOnlyTheirFieldsAndTheVariableAloneDecides) {
    EXPECT_EQ(machine_defaults(), Value::object());
    env_.set("DROVIX_MACHINE_DEFAULTS", R"({"ws_port": "9000", "udp_port": 5, "http_enabled": 1, "foo": 1})");
    EXPECT_EQ(machine_defaults(), must_parse(R"({"ws_port": "9000", "http_enabled": 1})"));
    for (const char* text : {"", "{", "[1]", "null", R"("ws_port")"}) {
        SCOPED_TRACE(text);
        env_.set("DROVIX_MACHINE_DEFAULTS", text);
        EXPECT_EQ(machine_defaults(), Value::object());
    }
}

// Machine defaults are validated like a file, and their problems are prefixed "machine default: ".
// Only the fields machine_defaults kept take effect, which is why udp_port stays at its default.
TEST_F(SettingsFiles, MachineDefaultsSeedOnlyAMissingFile) {
    env_.set("DROVIX_MACHINE_DEFAULTS", R"({"ws_port": 70000, "foo": 1})");
    LoadResult r = load_result();
    EXPECT_EQ(r.state, State::missing);
    EXPECT_EQ(r.settings, Settings{});
    EXPECT_THAT(r.settings.problems,
                ElementsAre("machine default: ws_port: out of range 1-65535; using default 8765"));

    env_.set("DROVIX_MACHINE_DEFAULTS", R"({"ws_port": "9000", "http_enabled": true, "udp_port": 5000})");
    r = load_result();
    EXPECT_EQ(r.settings.ws_port, 9000);
    EXPECT_TRUE(r.settings.http_enabled);
    EXPECT_EQ(r.settings.udp_port, 9001);
    EXPECT_THAT(r.settings.problems, IsEmpty());

    // The pilot's own file, even one that says nothing about ports, wins over the machine.
    write(file(), R"({"http_port": 9090})");
    r = load_result();
    EXPECT_EQ(r.state, State::ok);
    EXPECT_EQ(r.settings.ws_port, 8765);
    EXPECT_FALSE(r.settings.http_enabled);
    EXPECT_EQ(r.settings.http_port, 9090);

    // An unreadable file is not "missing": it must not be seeded either.
    fs::remove(file());
    // A directory at the file's path makes loading unreadable, and machine defaults do not seed
    // that state.
    fs::create_directories(file());
    r = load_result();
    EXPECT_EQ(r.state, State::unreadable);
    EXPECT_EQ(r.settings, Settings{});
    EXPECT_THAT(r.settings.problems, IsEmpty());
}

// Broken or truncated JSON, trailing text and a byte-order mark all give not_json, with the
// parser's reason inside the parentheses. A valid non-object gives not_object. An invalid UTF-8
// byte inside a string gives unreadable with no problem. Every state other than ok loads plain
// defaults.
TEST_F(SettingsFiles, LoadSaysHowTheFileWent) {
    const std::string not_json = "settings file is not valid json (";
    const struct {
        std::string bytes;
        State state;
        std::string problem_start;  // empty: no problem
    } cases[] = {
        {R"({"ws_port": 9000})", State::ok, ""},
        {"{", State::not_json, not_json},
        {"", State::not_json, not_json},
        {R"({"ws_port": 9000} x)", State::not_json, not_json},
        {"[1, 2]", State::not_object, "settings file is not a json object; ignoring all of it"},
        {"\"hello\"", State::not_object, "settings file is not a json object; ignoring all of it"},
        {"{\"mdns_name\": \"\xff\"}", State::unreadable, ""},
        {"\xef\xbb\xbf{}", State::not_json, not_json},  // a byte-order mark is not JSON
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        write(file(), c.bytes);
        const LoadResult r = load_result(file());
        EXPECT_EQ(r.state, c.state);
        if (c.problem_start.empty()) {
            EXPECT_THAT(r.settings.problems, IsEmpty());
        } else {
            ASSERT_EQ(r.settings.problems.size(), 1u);
            EXPECT_THAT(r.settings.problems[0], StartsWith(c.problem_start));
            if (c.state == State::not_json) {
                EXPECT_THAT(r.settings.problems[0], EndsWith("); using defaults"));
            }
        }
        if (c.state != State::ok) {
            EXPECT_EQ(r.settings, Settings{});
        }
    }
    // Valid multi-byte UTF-8 is kept byte for byte.
    write(file(), "{\"mdns_name\": \"caf\xc3\xa9\"}");
    EXPECT_EQ(load(file()).mdns_name, "caf\xc3\xa9");
}

// Cutting a saved file in half must be caught as not_json rather than half-loaded.
TEST_F(SettingsFiles, TruncatedFileGivesDefaultsAndAProblem) {
    save(all_changed(), file());
    const std::string whole = read(file());
    write(file(), whole.substr(0, whole.size() / 2));
    const LoadResult r = load_result(file());
    EXPECT_EQ(r.state, State::not_json);
    EXPECT_EQ(r.settings, Settings{});
    EXPECT_THAT(r.settings.problems, ElementsAre(StartsWith("settings file is not valid json (")));
}

// The limit is inclusive: exactly 1 MiB is read. One byte more is refused with a fixed reason and
// the file is never parsed.
TEST_F(SettingsFiles, FilesAboveOneMebibyteAreNotRead) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // Valid JSON of an exact size: the padding is an unknown key's text.
    const auto document = [](std::size_t size) {
        const std::string head = R"({"ws_port": 9000, "pad": ")";
        const std::string tail = "\"}";
        // The padding length is size minus head and tail, so the document is exactly size bytes.
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    write(file(), document(kMiB));
    LoadResult r = load_result(file());
    EXPECT_EQ(r.state, State::ok);
    EXPECT_EQ(r.settings.ws_port, 9000);
    EXPECT_THAT(r.settings.problems, ElementsAre("pad: unknown setting, ignored"));

    for (const std::size_t size : {kMiB + 1, 2 * kMiB}) {
        SCOPED_TRACE(size);
        write(file(), document(size));
        r = load_result(file());
        EXPECT_EQ(r.state, State::not_json);
        EXPECT_EQ(r.settings, Settings{});
        EXPECT_THAT(r.settings.problems,
                    ElementsAre("settings file is not valid json (file larger than 1 MiB); using defaults"));
    }
}

// The pre-existing 0644 file must not pass its mode on, and the saved file ends up 0600. The text
// ends in a single newline. The 20 members, the 19 fields plus version, sit at two-space indent in
// sorted order. Loading gives back an equal record, and no ".settings-" temp file remains.
TEST_F(SettingsFiles, SaveWritesAPrivateSortedFileThatLoadsBack) {
    // A pre-existing readable file must not pass its mode on to the new one.
    write(file(), "{}");
    ::chmod(file().c_str(), 0644);

    const Settings changed = all_changed();
    EXPECT_EQ(save(changed), file());

    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string text = read(file());
    EXPECT_THAT(text, EndsWith("}\n"));
    EXPECT_THAT(text, Not(EndsWith("\n\n")));
    std::vector<std::string> keys;
    // Captures the key of each member at two-space indent, which matches the top-level members.
    const std::regex member(R"re(^  "([^"]+)": )re");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, member)) keys.push_back(m[1]);
    }
    EXPECT_EQ(keys.size(), 20u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_THAT(text, HasSubstr("  \"version\": 2"));

    const LoadResult r = load_result();
    EXPECT_EQ(r.state, State::ok);
    EXPECT_EQ(r.settings, changed);
    EXPECT_THAT(r.settings.problems, IsEmpty());
    EXPECT_THAT(leftovers(folder()), IsEmpty());
}

// Every missing folder on the way to the target is created, and no temp file is left.
TEST_F(SettingsFiles, SaveCreatesMissingFolders) {
    const fs::path deep = root_ / "a" / "b" / "c" / "settings.json";
    EXPECT_EQ(save(Settings{}, deep), deep);
    EXPECT_EQ(load_result(deep).state, State::ok);
    EXPECT_THAT(leftovers(deep.parent_path()), IsEmpty());
}

// A folder at the target path lets the temp file be written but makes the final rename fail. save
// must throw system_error, remove its temp file and leave the folder untouched. A plain file where
// the parent folder should be also makes save throw.
TEST_F(SettingsFiles, FailedSaveThrowsAndLeavesNoTempFile) {
    // A folder in the way of the target: the final rename fails after the temp file exists.
    fs::create_directories(file() / "inside");
    EXPECT_THROW(save(all_changed(), file()), std::system_error);
    EXPECT_TRUE(fs::is_directory(file() / "inside"));
    EXPECT_THAT(leftovers(folder()), IsEmpty());

    // A file where the folder should be.
    write(root_ / "blocker", "x");
    EXPECT_THROW(save(Settings{}, root_ / "blocker" / "settings.json"), std::system_error);
}

// set_aside renames the file to settings.json.unreadable- followed by a stamp taken from `when` in
// local time. TZ is set to UTC so the stamp is fixed. If that name is taken, -1, then -2 and so on
// are appended, and the original path no longer exists afterwards.
TEST_F(SettingsFiles, SetAsideMovesTheFileToAFreeDatedName) {
    env_.set("TZ", "UTC0");
    ::tzset();
    const auto when = std::chrono::system_clock::from_time_t(1709647629);  // 2024-03-05 14:07:09 UTC
    const fs::path stamped = folder() / "settings.json.unreadable-20240305-140709";

    std::vector<fs::path> moved;
    for (const std::string bytes : {"first", "second", "third"}) {
        write(file(), bytes);
        moved.push_back(set_aside(file(), when));
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_EQ(read(moved.back()), bytes);
    }
    EXPECT_THAT(moved, ElementsAre(stamped, fs::path(stamped.string() + "-1"), fs::path(stamped.string() + "-2")));

    // With no file left to move, set_aside throws filesystem_error.
    EXPECT_THROW(set_aside(file(), when), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace drovix::settings
