#pragma once
// Start with the OS: the program writes its own login entry into the pilot's profile, so the
// toggle works for the user who clicks it and on machines where no installer ever ran.
//
// Nothing here throws: the panel gets (ok, message) answers, and a state that cannot be read
// counts as "off". The state is read from the OS at every call, never remembered, because an
// uninstall or the pilot's own clean-up changes it behind the settings file's back.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovix::settings {

// Tells the program that the OS started it at login (no browser tab at start).
inline constexpr std::string_view AUTOSTART_FLAG = "--autostart";
// Windows: the REG_SZ value under HKEY_CURRENT_USER\RUN_KEY_PATH.
inline constexpr std::string_view RUN_VALUE_NAME = "drovix-companion";
inline constexpr std::string_view RUN_KEY_PATH = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// macOS: ~/Library/LaunchAgents/<label>.plist.
inline constexpr std::string_view LAUNCH_AGENT_LABEL = "com.ostrel.drovix-companion";
inline constexpr std::string_view LAUNCH_AGENT_FILENAME = "com.ostrel.drovix-companion.plist";
// Other OSes: <XDG config folder>/autostart/<this>.
inline constexpr std::string_view DESKTOP_ENTRY_FILENAME = "drovix-companion.desktop";

enum class AutostartBackend {
    registry,      // Windows only
    launch_agent,  // a file; macOS reads it, but it can be written anywhere
    xdg,           // a file; every other OS
};

struct AutostartResult {
    bool ok = false;
    std::string message;  // for the panel
};

// The backend of the OS this program was built for.
AutostartBackend native_autostart_backend() noexcept;
// The name the panel shows: "registry Run key (HKCU)", "LaunchAgent", "XDG autostart entry".
std::string_view autostart_backend_name(AutostartBackend backend) noexcept;

// The running program's executable as a full path; nothing when the OS will not say.
std::optional<std::filesystem::path> current_executable();
// Whether `executable` sits where a package puts it: <prefix>/bin/<exe> beside
// <prefix>/share/drovix-companion, <dir>/<exe> beside <dir>/share/drovix-companion (an
// installer's flat folder), or <App>.app/Contents/MacOS/<exe> in a bundle with
// Contents/Resources. A build folder or a copied binary is none of these.
bool installed_layout(const std::filesystem::path& executable);
// installed_layout(current_executable()); false when the executable is unknown.
bool installed_build();

// Where the entry files go, from the environment at each call: $XDG_CONFIG_HOME/autostart
// (an absolute XDG_CONFIG_HOME only, as the XDG rules say) or ~/.config/autostart; and
// ~/Library/LaunchAgents. "~" is $HOME, or the password database's home without it.
std::filesystem::path xdg_autostart_dir();
std::filesystem::path launch_agents_dir();

// The executable's full path, then AUTOSTART_FLAG. The path is made absolute; its text is
// UTF-8 on every OS.
std::vector<std::string> launch_command(const std::filesystem::path& executable);

// Windows Run value: every part in double quotes, one space between parts.
std::string run_value(const std::vector<std::string>& command);

// One Exec argument as freedesktop.org's desktop entry rules want it: quoted, with `"`, `` ` ``,
// `$` and `\` backslash-escaped, when it holds a reserved character (or is empty); then the
// string-value escapes (`\\`, `\n`, `\t`, `\r`), and every "%" doubled.
std::string desktop_exec_argument(std::string_view argument);
// The whole .desktop file.
std::string desktop_entry(const std::vector<std::string>& command);
// The whole LaunchAgent XML property list, in the fixed line layout.
std::string launch_agent_plist(const std::vector<std::string>& command);

// What the functions below act on. The defaults are the real OS; tests swap in a folder, an
// executable and the installed-build answer.
struct AutostartHost {
    AutostartBackend backend = native_autostart_backend();
    // The folder holding the entry file (file backends); empty: xdg_autostart_dir() or
    // launch_agents_dir(), read afresh at each call.
    std::filesystem::path folder;
    std::function<std::optional<std::filesystem::path>()> executable = current_executable;
    // Enabling is refused unless this answers true.
    std::function<bool()> installed = installed_build;
};

// The entry file of a file backend (empty for the registry).
std::filesystem::path autostart_entry_path(const AutostartHost& host = {});

// The panel's three operations.
std::string autostart_backend(const AutostartHost& host = {});
// Whether the entry exists now (a regular file, or the Run value); its content is not
// looked at, so an entry naming an old path still counts. False when it cannot be read.
bool autostart_enabled(const AutostartHost& host = {});
// Enabling (re)writes the entry with the current executable, so it also repairs an entry
// after the program moved; it takes effect at the next login and starts nothing now.
// Disabling removes it, a missing entry being fine, and is allowed from any build so a copy
// that registered itself can always clean up.
AutostartResult set_autostart(bool enabled, const AutostartHost& host = {});

}  // namespace drovix::settings
