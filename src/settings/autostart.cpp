/*
 * Turns start-with-OS on or off with the platform's own mechanism: a per-user Run registry value
 * on Windows, a LaunchAgent plist on macOS, an XDG autostart .desktop file elsewhere.
 * set_autostart first refuses to enable outside an installed layout. It then builds the command
 * (absolute executable path plus AUTOSTART_FLAG), checks it can be written as text, renders it for
 * the backend, and writes it through a temp file and rename, or removes it. AutostartHost supplies
 * the backend, an optional folder override and the installed/executable callbacks. Every outcome
 * is an AutostartResult: an "on"/"off" confirmation or a message starting with FAILURE_PREFIX.
 */
#include "settings/autostart.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <plist/plist.h>

#include "core/utf8.hpp"
#include "settings/settings.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace drovix::settings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view FAILURE_PREFIX = "could not change start-with-OS: ";
constexpr std::string_view NOT_INSTALLED =
    "start with the OS is only available in the installed build: install the packaged "
    "companion, or start it from a shell when you want to fly";

// Every failure shares FAILURE_PREFIX so the message reads as one sentence about the setting.
AutostartResult failure(std::string_view error) {
    return {false, fmt::format("{}{}", FAILURE_PREFIX, error)};
}

// u8string gives UTF-8 on every platform, where string() would use the native narrow encoding on
// Windows.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}


// Why the command cannot go into a UTF-8 text entry, if it cannot: both file formats forbid
// control characters (XML 1.0 outright; an XML reader would also turn a CR into a LF).
// The path is left out of the message, which must stay printable.
std::optional<std::string> unwritable(const std::vector<std::string>& command) {
    // Invalid UTF-8 is rejected before the byte scan, so every byte below is checked as part of
    // valid text.
    for (const std::string& part : command) {
        if (!core::valid_utf8(part)) return "the program's path is not valid UTF-8";
        for (const char c : part) {
            const auto byte = static_cast<unsigned char>(c);
            // Tab and LF pass, since XML allows them and desktop_exec_argument escapes them. Any
            // other byte below 0x20, including CR, and DEL fail.
            if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F) {
                return "the program's path holds a control character";
            }
        }
    }
    return std::nullopt;
}

// Only &, < and > are escaped; the result goes into element content, never into an attribute, so
// quotes can stay.
std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Reads a LaunchAgent back with libplist: its ProgramArguments when the file is a dict with
// our label and RunAtLoad true. Guards the hand-laid-out XML against an escaping slip.
std::optional<std::vector<std::string>> read_back_plist(const std::string& xml) {
    plist_t raw = nullptr;
    // On a parse failure raw stays null, the unique_ptr holds nothing, and the type check below
    // returns nullopt.
    plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &raw);
    const std::unique_ptr<void, decltype(&plist_free)> root(raw, &plist_free);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    const auto text = [](plist_t node) -> std::optional<std::string> {
        if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
        std::uint64_t length = 0;
        const char* data = plist_get_string_ptr(node, &length);
        if (data == nullptr) return std::nullopt;
        return std::string(data, static_cast<std::size_t>(length));
    };
    // A missing or non-string Label yields nullopt, which compares unequal, so such a file is
    // rejected like a wrong label.
    if (text(plist_dict_get_item(root.get(), "Label")) != LAUNCH_AGENT_LABEL) return std::nullopt;
    plist_t run = plist_dict_get_item(root.get(), "RunAtLoad");
    std::uint8_t run_at_load = 0;
    if (run == nullptr || plist_get_node_type(run) != PLIST_BOOLEAN) return std::nullopt;
    plist_get_bool_val(run, &run_at_load);
    // RunAtLoad must be present, boolean and true; false rejects the file as not an enabled entry.
    if (run_at_load == 0) return std::nullopt;
    plist_t array = plist_dict_get_item(root.get(), "ProgramArguments");
    if (array == nullptr || plist_get_node_type(array) != PLIST_ARRAY) return std::nullopt;
    std::vector<std::string> arguments;
    // A single non-string element rejects the whole array rather than being skipped.
    for (std::uint32_t i = 0; i < plist_array_get_size(array); ++i) {
        auto argument = text(plist_array_get_item(array, i));
        if (!argument) return std::nullopt;
        arguments.push_back(std::move(*argument));
    }
    return arguments;
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Replaces `path` with `content` through a temp file and a rename, so a crash never leaves
// half an entry. The temp name does not end in .desktop or .plist, so no session reads it.
std::optional<std::string> write_file(const fs::path& path, const std::string& content) {
    std::random_device random;
    // The temp file sits beside the target so the rename stays within one directory. For
    // "a.desktop" the name looks like ".a.desktop.0000002a.tmp": eight hex digits from
    // random_device.
    const fs::path temp = path.parent_path() /
                          fmt::format(".{}.{:08x}.tmp", utf8(path.filename()), random());
    {
        // errno is cleared first so a stale value is not reported. EIO stands in when the stream
        // failed without setting errno.
        errno = 0;
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            const int error = errno != 0 ? errno : EIO;
            return fmt::format("cannot write {}: {}", utf8(temp), std::generic_category().message(error));
        }
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        // The explicit close flushes the buffer, so a write that fails only at flush is still
        // caught before the rename.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            return fmt::format("cannot write {}: {}", utf8(temp),
                               std::generic_category().message(errno != 0 ? errno : EIO));
        }
    }
    std::error_code ec;
    // rename replaces an existing entry in place, so readers see either the old file or the new
    // one.
    fs::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fmt::format("cannot replace {}: {}", utf8(path), error_text(ec));
    }
    return std::nullopt;
}

std::optional<std::string> remove_file(const fs::path& path) {
    std::error_code ec;
    // symlink_status inspects a link itself, so a symlink under the entry name is removed without
    // touching its target.
    const fs::file_status status = fs::symlink_status(path, ec);
    // This test comes before the error check because a missing path also sets ec; missing counts
    // as already off.
    if (status.type() == fs::file_type::not_found) return std::nullopt;  // already off
    if (ec) return fmt::format("cannot read {}: {}", utf8(path), error_text(ec));
    // fs::remove would delete an empty folder; a folder under our name is not our entry.
    if (fs::is_directory(status)) return fmt::format("{} is a folder, not an entry file", utf8(path));
    fs::remove(path, ec);
    if (ec) return fmt::format("cannot remove {}: {}", utf8(path), error_text(ec));
    return std::nullopt;
}

std::string_view os_word(AutostartBackend backend) {
    switch (backend) {
        case AutostartBackend::registry: return "windows";
        case AutostartBackend::launch_agent: return "macos";
        case AutostartBackend::xdg: break;
    }
    return "session";
}

AutostartResult changed(AutostartBackend backend, bool enabled) {
    return {true, fmt::format("start with {}: {}", os_word(backend), enabled ? "on" : "off")};
}

#ifdef _WIN32
// Two passes: the first asks for the wide length, the second converts. Empty input, or a length of
// zero or less, gives an empty string.
std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

bool registry_enabled() {
    HKEY key = nullptr;
    // Enabled means only that the Run value exists; its content is not compared with the current
    // command.
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, widen(RUN_KEY_PATH).c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    const LONG rc = ::RegQueryValueExW(key, widen(RUN_VALUE_NAME).c_str(), nullptr, nullptr, nullptr, nullptr);
    ::RegCloseKey(key);
    return rc == ERROR_SUCCESS;
}

// Writes the Run value, or deletes it when `value` is empty; the error text on failure.
std::optional<std::string> registry_change(const std::optional<std::string>& value) {
    HKEY key = nullptr;
    LONG rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, widen(RUN_KEY_PATH).c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        return fmt::format("cannot open HKCU\\{}: {}", RUN_KEY_PATH, std::system_category().message(rc));
    }
    const std::wstring name = widen(RUN_VALUE_NAME);
    if (value) {
        const std::wstring data = widen(*value);
        // The byte count includes the terminating null, as REG_SZ data is stored with it.
        rc = ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    } else {
        rc = ::RegDeleteValueW(key, name.c_str());
        // Deleting a value that is not there counts as success, so turning off twice is not an
        // error.
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;  // already off
    }
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        return fmt::format("cannot {} {}: {}", value ? "write" : "delete", RUN_VALUE_NAME,
                           std::system_category().message(rc));
    }
    return std::nullopt;
}
#endif

}  // namespace

AutostartBackend native_autostart_backend() noexcept {
#if defined(_WIN32)
    return AutostartBackend::registry;
#elif defined(__APPLE__)
    return AutostartBackend::launch_agent;
#else
    return AutostartBackend::xdg;
#endif
}

std::string_view autostart_backend_name(AutostartBackend backend) noexcept {
    switch (backend) {
        case AutostartBackend::registry: return "registry Run key (HKCU)";
        case AutostartBackend::launch_agent: return "LaunchAgent";
        case AutostartBackend::xdg: break;
    }
    return "XDG autostart entry";
}

std::optional<fs::path> current_executable() {
    std::error_code ec;
#if defined(_WIN32)
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // When the path does not fit, GetModuleFileNameW returns the full buffer size, so the
        // buffer doubles up to the 32768 cap.
        const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (size == 0) return std::nullopt;
        if (size < buffer.size()) {
            buffer.resize(size);
            return fs::path(buffer);
        }
        if (buffer.size() >= 32768) return std::nullopt;  // the longest path Windows allows
        buffer.resize(buffer.size() * 2);
    }
#elif defined(__APPLE__)
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (size == 0 || ::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    // The reported size may exceed the path, so the string is cut at its first null.
    buffer.resize(std::strlen(buffer.c_str()));
    fs::path exe = fs::weakly_canonical(buffer, ec);
    if (ec) return std::nullopt;
    return exe;
#else
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    // A package upgrade replaces the file under a running program; the new one is the entry.
    constexpr std::string_view deleted = " (deleted)";
    const std::string text = exe.string();
    // The suffix is stripped only when the path carrying it does not exist, so a real file whose
    // name ends that way is kept.
    if (text.ends_with(deleted) && !fs::exists(exe, ec)) exe = text.substr(0, text.size() - deleted.size());
    return exe;
#endif
}

// Three layouts count as installed: <prefix>/bin/<exe> with <prefix>/share/drovix-companion; that
// data folder next to the executable; or a bundle such as X.app/Contents/MacOS/<exe> that has
// Contents/Resources.
bool installed_layout(const fs::path& executable) {
    std::error_code ec;
    const fs::path dir = executable.parent_path();
    const fs::path data = fs::path("share") / "drovix-companion";
    if (fs::is_directory(dir.parent_path() / data, ec)) return true;  // <prefix>/bin/<exe>
    if (fs::is_directory(dir / data, ec)) return true;                // flat install folder
    const fs::path contents = dir.parent_path();
    return dir.filename() == "MacOS" && contents.filename() == "Contents" &&
           contents.parent_path().extension() == ".app" && fs::is_directory(contents / "Resources", ec);
}

bool installed_build() {
    const auto exe = current_executable();
    return exe && installed_layout(*exe);
}

fs::path xdg_autostart_dir() {
    // A relative XDG_CONFIG_HOME is ignored, and ~/.config is used as when it is unset.
    if (auto xdg = env_path("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) return *xdg / "autostart";
    return home_dir() / ".config" / "autostart";
}

fs::path launch_agents_dir() { return home_dir() / "Library" / "LaunchAgents"; }

std::vector<std::string> launch_command(const fs::path& executable) {
    std::error_code ec;
    // If the absolute path cannot be formed, the path as given is used.
    fs::path full = fs::absolute(executable, ec);
    if (ec) full = executable;
    return {utf8(full), std::string(AUTOSTART_FLAG)};
}

// Each part is wrapped in double quotes and joined with spaces. For example, C:\a b\c.exe and a
// flag become "C:\a b\c.exe" "<flag>".
std::string run_value(const std::vector<std::string>& command) {
    std::string value;
    for (const std::string& part : command) {
        if (!value.empty()) value += ' ';
        value += '"';
        value += part;
        value += '"';
    }
    return value;
}

// Quotes the argument when it is empty or holds a reserved character; an empty argument must still
// count as one argument. A '%' is doubled whether quoted or not, so the launcher expands no field
// code.
std::string desktop_exec_argument(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\r\"'\\><~|&;$*?#()`";
    const bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (const char c : argument) {
        switch (c) {
            // Inside quotes these four take a backslash; the string-value rule then doubles
            // every backslash, so `$` becomes `\\$` in the file.
            case '"': out += "\\\\\""; break;
            case '`': out += "\\\\`"; break;
            case '$': out += "\\\\$"; break;
            case '\\': out += "\\\\\\\\"; break;
            // Newline, tab and CR become the string-value escapes \n, \t and \r.
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '%': out += "%%"; break;  // no field code
            default: out += c;
        }
    }
    if (quote) out += '"';
    return out;
}

// Arguments are escaped one by one and joined with single spaces into the Exec line.
std::string desktop_entry(const std::vector<std::string>& command) {
    std::string exec;
    for (const std::string& part : command) {
        if (!exec.empty()) exec += ' ';
        exec += desktop_exec_argument(part);
    }
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Veltrane Companion\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec);
}

// The XML is laid out by hand. set_autostart parses it back with read_back_plist before writing,
// so an escaping slip fails instead of reaching disk.
std::string launch_agent_plist(const std::vector<std::string>& command) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n";
    out += fmt::format("  <key>Label</key><string>{}</string>\n", xml_text(LAUNCH_AGENT_LABEL));
    out += "  <key>ProgramArguments</key><array>\n";
    for (const std::string& part : command) out += fmt::format("    <string>{}</string>\n", xml_text(part));
    out += "  </array>\n";
    out += "  <key>RunAtLoad</key><true/>\n";
    out += "</dict></plist>\n";
    return out;
}

fs::path autostart_entry_path(const AutostartHost& host) {
    switch (host.backend) {
        // The registry backend has no file, so it gets an empty path. The callers here reach this
        // only with file-based backends.
        case AutostartBackend::registry: return {};
        case AutostartBackend::launch_agent:
            return (host.folder.empty() ? launch_agents_dir() : host.folder) / LAUNCH_AGENT_FILENAME;
        case AutostartBackend::xdg: break;
    }
    return (host.folder.empty() ? xdg_autostart_dir() : host.folder) / DESKTOP_ENTRY_FILENAME;
}

std::string autostart_backend(const AutostartHost& host) {
    return std::string(autostart_backend_name(host.backend));
}

// For file backends, enabled means only that a regular file exists at the entry path; its content
// is not checked.
bool autostart_enabled(const AutostartHost& host) {
    if (host.backend == AutostartBackend::registry) {
#ifdef _WIN32
        return registry_enabled();
#else
        return false;
#endif
    }
    std::error_code ec;
    return fs::is_regular_file(autostart_entry_path(host), ec);
}

AutostartResult set_autostart(bool enabled, const AutostartHost& host) {
    try {
        // Only enabling needs an installed build, and a missing installed callback counts as not
        // installed. Disabling works anywhere, so an old entry can still be removed.
        if (enabled && !(host.installed && host.installed())) return {false, std::string(NOT_INSTALLED)};

        std::optional<std::vector<std::string>> command;
        if (enabled) {
            // A missing executable callback, no path or an empty path all end in the same failure.
            const auto exe = host.executable ? host.executable() : std::nullopt;
            if (!exe || exe->empty()) return failure("the program's own path is unknown");
            command = launch_command(*exe);
        }

        if (host.backend == AutostartBackend::registry) {
#ifdef _WIN32
            std::optional<std::string> value;
            if (command) value = run_value(*command);
            if (auto error = registry_change(value)) return failure(*error);
            return changed(host.backend, enabled);
#else
            return failure("the registry Run key exists only on Windows");
#endif
        }

        const fs::path path = autostart_entry_path(host);
        // No command means disabling, which only removes the entry; the command checks below apply
        // only when enabling.
        if (!command) {
            if (auto error = remove_file(path)) return failure(*error);
            return changed(host.backend, false);
        }
        if (auto error = unwritable(*command)) return failure(*error);
        std::string content;
        if (host.backend == AutostartBackend::launch_agent) {
            content = launch_agent_plist(*command);
            // The plist is parsed back and must yield the exact argument list, or nothing is
            // written.
            if (read_back_plist(content) != *command) return failure("the LaunchAgent would not read back as written");
        } else {
            content = desktop_entry(*command);
        }
        std::error_code ec;
        // create_directories reports no error when the folder already exists.
        fs::create_directories(path.parent_path(), ec);
        if (ec) return failure(fmt::format("cannot create {}: {}", utf8(path.parent_path()), error_text(ec)));
        if (auto error = write_file(path, content)) return failure(*error);
        return changed(host.backend, true);
    } catch (const std::exception& e) {  // allocation failure or an injected callback
        return failure(e.what());
    }
}

}  // namespace drovix::settings
