#pragma once
// The pilot's settings file: what the panel changed, read back on the next start.
//
// Reading never fails: a missing, damaged or foreign file gives defaults plus sentences in
// `problems` saying what was ignored, so a bad file can never keep the companion from flying.
// Writing is atomic and private (mode 0600): the file may hold the pairing token.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace drovix::settings {

using core::json::Value;

inline constexpr std::string_view APP_DIR_NAME = "drovix-companion";
inline constexpr std::string_view DISPLAY_NAME = "Skyrill Companion";
inline constexpr std::string_view SETTINGS_FILENAME = "settings.json";
inline constexpr int SETTINGS_VERSION = 2;
inline constexpr std::array<std::string_view, 3> GAMEPAD_CHOICES = {"auto", "vgamepad", "mock"};
inline constexpr std::array<std::string_view, 3> GUI_CHOICES = {"auto", "win32", "none"};
// Under HKEY_LOCAL_MACHINE: an installer or an administrator seeds a fresh user's ports here.
inline constexpr std::string_view MACHINE_DEFAULTS_SUBKEY = "Software\\drovix-companion";
inline constexpr std::array<std::string_view, 3> MACHINE_DEFAULT_FIELDS = {"ws_port", "http_port",
                                                                           "http_enabled"};
// When set (even empty), replaces the registry as the source of machine defaults.
inline constexpr std::string_view MACHINE_DEFAULTS_ENV = "DROVIX_MACHINE_DEFAULTS";
// Version 1 wrote these with a different meaning; reading them back would surprise the pilot.
inline constexpr std::array<std::string_view, 2> V1_DROPPED_KEYS = {"panel_open_on_start",
                                                                    "panel_port"};
// Files above this are not ours; reading them whole would only waste memory.
inline constexpr std::size_t MAX_FILE_BYTES = 1024 * 1024;

struct Settings {
    int ws_port = 8765;
    int http_port = 8080;
    bool http_enabled = false;
    std::optional<std::string> udp_host = "127.0.0.1";
    int udp_port = 9001;
    double pad_hz = 100.0;
    std::string gamepad = "auto";
    bool mdns_enabled = true;
    std::optional<std::string> mdns_name;
    std::optional<std::string> mdns_interface;
    std::string gui = "auto";
    bool gui_enabled = true;
    bool panel_enabled = true;
    int panel_port = 8766;  // 0: the system chooses
    bool panel_open_on_start = true;
    bool require_pair_token = true;
    std::optional<std::string> pair_token;
    bool start_with_os = false;
    bool update_check = true;

    // What was ignored while reading, one sentence each; never written back.
    std::vector<std::string> problems;

    // Every field checked on its own: a bad value falls back to its default and adds a
    // problem, the rest of the file still counts. Never throws.
    static Settings from_mapping(const Value& data);

    // All fields in declaration order, then "version"; absent values are null. Holds the
    // pairing token: for the file only, never for a log.
    Value to_json() const;
    // to_json() with the token replaced by "<set>": the form for logs and status pages.
    Value redacted() const;

    // Compares the fields; `problems` is history, not state.
    bool operator==(const Settings& other) const;
};

// An environment variable's value as a path, when it is set and not empty.
std::optional<std::filesystem::path> env_path(const char* name);
// The user's home folder: HOME (USERPROFILE on Windows), else the password database.
std::filesystem::path home_dir();

// DROVIX_CONFIG_DIR when set and non-empty, else the platform's per-user config folder.
std::filesystem::path config_dir();
std::filesystem::path settings_path();

// Values an installer left for every user of the machine, limited to MACHINE_DEFAULT_FIELDS.
// An empty object when there are none or they cannot be read. Never throws.
Value machine_defaults();
// Defaults with the machine defaults on top; their problems start with "machine default: ".
Settings seeded_defaults();

struct LoadResult {
    enum class State {
        missing,     // no file: seeded defaults
        ok,          // parsed and read field by field
        unreadable,  // no permission, a folder, not UTF-8: defaults, no problem
        not_json,    // too large or not valid JSON: defaults and one problem
        not_object,  // valid JSON but not an object: defaults and one problem
    };
    Settings settings;
    State state = State::missing;
};

// Reads the settings file (settings_path() by default) and says how that went, so a caller
// can set a damaged file aside before saving over it. Never throws.
LoadResult load_result(const std::optional<std::filesystem::path>& path = std::nullopt);
// load_result(path).settings.
Settings load(const std::optional<std::filesystem::path>& path = std::nullopt);

// Writes atomically: a private temp file in the same folder, synced, then renamed over the
// target, so a crash leaves the old file or the new one, never half of one. Creates missing
// folders. Returns the path written; throws std::system_error and leaves no temp file behind.
std::filesystem::path save(const Settings& settings,
                           const std::optional<std::filesystem::path>& path = std::nullopt);

// Renames a bad settings file to "<name>.unreadable-YYYYMMDD-HHMMSS" (local time of `now`,
// "-1", "-2", ... appended when taken) in the same folder, so the pilot's original survives
// the next save. Returns the new path; throws std::filesystem::filesystem_error.
std::filesystem::path set_aside(
    const std::filesystem::path& file,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace drovix::settings
