/*
 * Tests the start-with-session feature in two layers. The first layer covers the pure text
 * builders: Exec argument quoting, the desktop entry, the Windows Run value and the launchd plist,
 * plus the launch command. The second layer uses a private temp folder standing in for HOME and
 * XDG_CONFIG_HOME. There, set_autostart, autostart_enabled and autostart_entry_path run against
 * real files through an AutostartHost whose backend, executable and installed callbacks the test
 * injects. Entry folders follow the environment at call time, so each test's SetUp must point the
 * variables at the temp folder before any call.
 */
#include "settings/autostart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <plist/plist.h>

namespace drovix::settings {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- the entry texts ----

TEST(AutostartText, ExecArgumentsFollowTheDesktopEntryRules) {
    // Arguments made only of ordinary characters pass through unchanged, including non-ASCII
    // bytes. A space, &, ', ~, $, ", `, backslash, tab, newline, or an empty argument forces
    // double quotes. Inside the quotes, $ " ` and backslash get a backslash, and the string escape
    // rule then doubles every backslash, so one literal backslash ends up as four. Tab and newline
    // are written as the two-character escapes \t and \n. % is doubled whether or not the argument
    // is quoted.
    const struct {
        std::string argument;
        std::string written;
    } cases[] = {
        {"/usr/bin/drovix-companion", "/usr/bin/drovix-companion"},
        {"--autostart", "--autostart"},
        {"/opt/\xc3\xbc/drovix", "/opt/\xc3\xbc/drovix"},  // non-ASCII is not reserved
        {"/opt/Sky Rill/drovix", R"("/opt/Sky Rill/drovix")"},
        {"/opt/R&D/drovix", R"("/opt/R&D/drovix")"},
        {"/opt/it's/drovix", R"("/opt/it's/drovix")"},
        {"~/drovix", R"("~/drovix")"},
        // Quoting escapes `$`, `"`, `` ` `` and `\`; the string rule then doubles the backslash.
        {"/opt/a$b/drovix", R"("/opt/a\\$b/drovix")"},
        {R"(/opt/say "hi"/drovix)", R"("/opt/say \\"hi\\"/drovix")"},
        {"/opt/tick`/drovix", R"("/opt/tick\\`/drovix")"},
        {R"(/opt/back\slash/drovix)", R"("/opt/back\\\\slash/drovix")"},
        {"/opt/tab\there", R"("/opt/tab\there")"},
        {"/opt/line\nbreak", R"("/opt/line\nbreak")"},
        {"/opt/100%/drovix", "/opt/100%%/drovix"},
        {"/opt/100% sure", R"("/opt/100%% sure")"},
        {"", R"("")"},
    };
    // The argument is streamed so a failing case shows which input it was.
    for (const auto& c : cases) {
        EXPECT_EQ(desktop_exec_argument(c.argument), c.written) << c.argument;
    }
}

// The entry is exactly six newline-terminated lines. Exec joins the arguments with single spaces,
// each passed through desktop_exec_argument: the path with a space is quoted and the flag is left
// bare.
TEST(AutostartText, DesktopEntryIsTheSixFixedLines) {
    EXPECT_EQ(desktop_entry({"/opt/Sky Rill/drovix-companion", "--autostart"}),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Veltrane Companion\n"
              "Exec=\"/opt/Sky Rill/drovix-companion\" --autostart\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

// Unlike Exec, the Run value quotes every part, even a flag that needs no quoting. Backslashes in
// the Windows path stay single.
TEST(AutostartText, RunValueQuotesEveryPart) {
    EXPECT_EQ(run_value({R"(C:\Program Files\Skyrill\drovix-companion.exe)", "--autostart"}),
              R"("C:\Program Files\Skyrill\drovix-companion.exe" "--autostart")");
}

// An absolute executable passes unchanged, and the flag is always the second element.
TEST(AutostartText, LaunchCommandIsTheAbsoluteExecutableThenTheFlag) {
    EXPECT_EQ(launch_command("/usr/bin/drovix-companion"),
              (std::vector<std::string>{"/usr/bin/drovix-companion", "--autostart"}));
    // A relative executable is resolved against the current working directory when launch_command
    // is called, so the expectation is built from fs::current_path() the same way.
    const auto relative = launch_command("bin/drovix-companion");
    ASSERT_EQ(relative.size(), 2u);
    EXPECT_EQ(fs::path(relative[0]), fs::current_path() / "bin" / "drovix-companion");
}

// What Apple's reader would see: Label, the argument strings and RunAtLoad, read by libplist.
struct AgentFields {
    std::string label;
    std::vector<std::string> arguments;
    // Defaults to false, so a missing RunAtLoad key reads as off.
    bool run_at_load = false;
};

// Parses with libplist and returns nullopt when the text does not parse or its root is not a dict.
// The root is owned by a unique_ptr with plist_free, so it is released on every return path. The
// text helper maps a missing or non-string node to a marker string, so a wrong type shows up as a
// mismatch instead of a crash.
std::optional<AgentFields> parse_agent(const std::string& xml) {
    plist_t raw = nullptr;
    // The return code is not checked. A failed parse leaves raw null, which the root check below
    // catches.
    plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &raw);
    const std::unique_ptr<void, decltype(&plist_free)> root(raw, &plist_free);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;
    const auto text = [](plist_t node) {
        std::uint64_t length = 0;
        const char* data = node ? plist_get_string_ptr(node, &length) : nullptr;
        return data ? std::string(data, length) : std::string("<not a string>");
    };
    AgentFields fields;
    fields.label = text(plist_dict_get_item(root.get(), "Label"));
    plist_t array = plist_dict_get_item(root.get(), "ProgramArguments");
    // Testing array inside the loop condition makes a missing ProgramArguments yield an empty
    // argument list.
    for (std::uint32_t i = 0; array && i < plist_array_get_size(array); ++i) {
        fields.arguments.push_back(text(plist_array_get_item(array, i)));
    }
    std::uint8_t flag = 0;
    // The bool is read only when RunAtLoad exists; otherwise flag stays 0.
    if (plist_t run = plist_dict_get_item(root.get(), "RunAtLoad")) plist_get_bool_val(run, &flag);
    fields.run_at_load = flag != 0;
    return fields;
}

// The layout is fixed text, and &, < and > in an argument become entities. Reading the XML back
// through libplist must return the original unescaped arguments, which shows the escaping
// round-trips.
TEST(AutostartText, LaunchAgentHasTheFixedLayoutAndEscapesMarkup) {
    const std::vector<std::string> command = {"/Applications/R&D <Sky>/drovix", "--autostart"};
    const std::string xml = launch_agent_plist(command);
    EXPECT_EQ(xml,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\"><dict>\n"
              "  <key>Label</key><string>com.ostrel.drovix-companion</string>\n"
              "  <key>ProgramArguments</key><array>\n"
              "    <string>/Applications/R&amp;D &lt;Sky&gt;/drovix</string>\n"
              "    <string>--autostart</string>\n"
              "  </array>\n"
              "  <key>RunAtLoad</key><true/>\n"
              "</dict></plist>\n");
    const auto fields = parse_agent(xml);
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->label, "com.ostrel.drovix-companion");
    EXPECT_EQ(fields->arguments, command);
    EXPECT_TRUE(fields->run_at_load);
}

// On platforms other than Windows and macOS, autostart_backend() must report the XDG backend's
// name.
TEST(AutostartText, BackendNames) {
    EXPECT_EQ(autostart_backend_name(AutostartBackend::registry), "registry Run key (HKCU)");
    EXPECT_EQ(autostart_backend_name(AutostartBackend::launch_agent), "LaunchAgent");
    EXPECT_EQ(autostart_backend_name(AutostartBackend::xdg), "XDG autostart entry");
#if !defined(_WIN32) && !defined(__APPLE__)
    EXPECT_EQ(autostart_backend(), "XDG autostart entry");
#endif
}

// ---- the entry on disk ----

// Sets or unsets environment variables and puts every one back as it was.
using drovix::test_support::ScopedEnv;

// A private temp folder standing in for $HOME and $XDG_CONFIG_HOME.
class AutostartFiles : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, which is why the pattern is a mutable string, and
    // creates a unique folder. HOME and XDG_CONFIG_HOME then point inside it, so no test touches
    // the real user's startup entries.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "drovix-autostart-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        env_.set("HOME", (root_ / "home").string());
        env_.set("XDG_CONFIG_HOME", (root_ / "xdg").string());
    }

    // The environment is put back before the folder is deleted. The error_code overload keeps a
    // failed removal from throwing during teardown.
    void TearDown() override {
        env_.restore();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The installed build at `exe` (by default), writing where the environment says.
    static AutostartHost host(AutostartBackend backend, const fs::path& exe, bool installed = true) {
        AutostartHost h;
        h.backend = backend;
        // exe is captured by value, so the callback stays valid after the caller's path is gone.
        h.executable = [exe] { return std::optional<fs::path>(exe); };
        h.installed = [installed] { return installed; };
        return h;
    }

    // The expected XDG entry lies under the XDG_CONFIG_HOME that SetUp chose.
    fs::path xdg_entry() const { return root_ / "xdg" / "autostart" / "drovix-companion.desktop"; }
    // The expected launch agent lies under HOME/Library/LaunchAgents, with HOME as SetUp chose it.
    fs::path agent_entry() const {
        return root_ / "home" / "Library" / "LaunchAgents" / "com.ostrel.drovix-companion.plist";
    }

    // The file is read in binary so line endings compare exactly. A missing file yields an empty
    // string rather than an error.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Parent folders are created first, and the file is truncated so no earlier contents remain.
    static void write(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << path;
    }

    // directory_iterator gives no set order, so callers only compare against single-entry lists.
    static std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
        return names;
    }

    fs::path root_;
    ScopedEnv env_;
};

// XDG_CONFIG_HOME is used only when it holds an absolute path. Empty, unset or relative values all
// fall back to HOME/.config. launch_agents_dir depends on HOME alone.
TEST_F(AutostartFiles, EntryFoldersFollowTheEnvironment) {
    const fs::path home_autostart = root_ / "home" / ".config" / "autostart";
    const struct {
        std::optional<std::string> xdg;
        fs::path expected;
    } cases[] = {
        {(root_ / "xdg").string(), root_ / "xdg" / "autostart"},
        {"", home_autostart},
        {std::nullopt, home_autostart},
        {"relative/config", home_autostart},  // XDG: a relative value is invalid and ignored
    };
    for (const auto& c : cases) {
        // Passing nullopt unsets the variable instead of setting it to empty.
        env_.set("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(xdg_autostart_dir(), c.expected) << c.xdg.value_or("<unset>");
    }
    EXPECT_EQ(launch_agents_dir(), root_ / "home" / "Library" / "LaunchAgents");
}

// autostart_enabled starts false in the empty folder. Enabling then writes exactly one file, and
// that file equals desktop_entry of the executable plus the flag.
TEST_F(AutostartFiles, XdgEntryIsWrittenAndTheStateIsReadFromDisk) {
    const fs::path exe = "/opt/Sky Rill/bin/drovix-companion";
    const AutostartHost h = host(AutostartBackend::xdg, exe);
    EXPECT_FALSE(autostart_enabled(h));

    const AutostartResult on = set_autostart(true, h);
    EXPECT_TRUE(on.ok);
    EXPECT_EQ(on.message, "start with session: on");
    EXPECT_EQ(autostart_entry_path(h), xdg_entry());
    EXPECT_EQ(read(xdg_entry()), desktop_entry({exe.string(), "--autostart"}));
    EXPECT_THAT(read(xdg_entry()), HasSubstr("\nExec=\"/opt/Sky Rill/bin/drovix-companion\" --autostart\n"));
    EXPECT_EQ(names_in(xdg_entry().parent_path()), std::vector<std::string>{"drovix-companion.desktop"});
    EXPECT_TRUE(autostart_enabled(h));

    // The pilot cleans up startup items by hand: the OS state wins over any memory of it.
    fs::remove(xdg_entry());
    // The state is read from disk on every call, so deleting the file by hand turns it off.
    // Disabling an entry that is already gone still reports success.
    EXPECT_FALSE(autostart_enabled(h));

    const AutostartResult off = set_autostart(false, h);
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.message, "start with session: off");
}

// Any existing entry counts as on, whatever path it names. Enabling again rewrites the whole file
// with the current executable.
TEST_F(AutostartFiles, EnablingAgainRepairsAnEntryForAMovedProgram) {
    write(xdg_entry(), "[Desktop Entry]\nExec=/old/place/drovix-companion --autostart\n");
    EXPECT_TRUE(autostart_enabled(host(AutostartBackend::xdg, "/new/place/drovix-companion")))
        << "an entry naming an old path still counts as on";

    ASSERT_TRUE(set_autostart(true, host(AutostartBackend::xdg, "/new/place/drovix-companion")).ok);
    EXPECT_EQ(read(xdg_entry()), desktop_entry({"/new/place/drovix-companion", "--autostart"}));
}

// The launch agent is checked through libplist rather than as text, so only its parsed argument
// list has to match.
TEST_F(AutostartFiles, LaunchAgentGoesToTheLibraryFolderOfHome) {
    const fs::path exe = "/Applications/R&D.app/Contents/MacOS/drovix-companion";
    const AutostartHost h = host(AutostartBackend::launch_agent, exe);

    const AutostartResult on = set_autostart(true, h);
    EXPECT_TRUE(on.ok) << on.message;
    EXPECT_EQ(on.message, "start with macos: on");
    EXPECT_EQ(autostart_entry_path(h), agent_entry());
    const auto fields = parse_agent(read(agent_entry()));
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->arguments, (std::vector<std::string>{exe.string(), "--autostart"}));
    EXPECT_TRUE(autostart_enabled(h));

    const AutostartResult off = set_autostart(false, h);
    EXPECT_TRUE(off.ok);
    EXPECT_EQ(off.message, "start with macos: off");
    EXPECT_FALSE(fs::exists(agent_entry()));
    // Disabling twice succeeds with the same message, because a missing file counts as already
    // off.
    EXPECT_EQ(set_autostart(false, h).message, "start with macos: off") << "missing file is fine";
}

// An explicit folder overrides the default location, missing parent folders are created, and the
// default location stays untouched.
TEST_F(AutostartFiles, AGivenFolderIsCreatedAndUsed) {
    AutostartHost h = host(AutostartBackend::launch_agent, "/usr/local/bin/drovix-companion");
    h.folder = root_ / "agents" / "nested";
    ASSERT_TRUE(set_autostart(true, h).ok);
    EXPECT_TRUE(fs::is_regular_file(root_ / "agents" / "nested" / "com.ostrel.drovix-companion.plist"));
    EXPECT_FALSE(fs::exists(agent_entry()));
}

// A build that is not installed is refused before any folder is made, and the message points to
// the installed build and to the shell. Disabling works from any build, so an entry left by the
// installed one can still be removed. The folders are wiped between backends so each loop starts
// empty.
TEST_F(AutostartFiles, OnlyTheInstalledBuildMayEnableButAnyBuildMayDisable) {
    for (const auto backend : {AutostartBackend::xdg, AutostartBackend::launch_agent}) {
        const AutostartHost dev = host(backend, root_ / "build" / "drovix-companion", false);
        const AutostartResult refused = set_autostart(true, dev);
        EXPECT_FALSE(refused.ok);
        EXPECT_THAT(refused.message, HasSubstr("installed build"));
        EXPECT_THAT(refused.message, HasSubstr("shell"));
        EXPECT_FALSE(fs::exists(root_ / "xdg"));
        EXPECT_FALSE(fs::exists(root_ / "home"));

        ASSERT_TRUE(set_autostart(true, host(backend, "/usr/bin/drovix-companion")).ok);
        const AutostartResult off = set_autostart(false, dev);
        EXPECT_TRUE(off.ok) << off.message;
        EXPECT_FALSE(autostart_enabled(dev));
        fs::remove_all(root_ / "xdg");
        fs::remove_all(root_ / "home");
    }
}

// Every failure message starts with the shared prefix. A file where the autostart folder should be
// makes creating the folder fail.
TEST_F(AutostartFiles, FailuresAnswerWithTheReasonAndWriteNothing) {
    const std::string prefix = "could not change start-with-OS: ";

    // The autostart folder's place is taken by a file.
    write(root_ / "xdg" / "autostart", "not a folder");
    AutostartResult r = set_autostart(true, host(AutostartBackend::xdg, "/usr/bin/drovix-companion"));
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.message, StartsWith(prefix + "cannot create "));
    fs::remove(root_ / "xdg" / "autostart");

    // A folder under the entry's name is neither "on" nor removed.
    fs::create_directories(xdg_entry() / "keep");
    // A directory at the entry's path is not a regular file, so it reads as off. Disabling then
    // fails rather than deleting it, and its contents survive.
    EXPECT_FALSE(autostart_enabled(host(AutostartBackend::xdg, "/usr/bin/drovix-companion")));
    r = set_autostart(false, host(AutostartBackend::xdg, "/usr/bin/drovix-companion"));
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.message, StartsWith(prefix));
    EXPECT_TRUE(fs::exists(xdg_entry() / "keep"));
    fs::remove_all(root_ / "xdg");

    const struct {
        const char* what;
        AutostartBackend backend;
        std::optional<fs::path> exe;
    } cases[] = {
        {"unknown executable", AutostartBackend::xdg, std::nullopt},
        {"control character", AutostartBackend::xdg, fs::path("/opt/bad\x01name/drovix")},
        {"carriage return in a plist", AutostartBackend::launch_agent, fs::path("/opt/bad\rname/drovix")},
        {"not UTF-8", AutostartBackend::launch_agent, fs::path("/opt/bad\xff/drovix")},
#ifndef _WIN32
        {"registry off Windows", AutostartBackend::registry, fs::path("/usr/bin/drovix-companion")},
#endif
    };
    // Each case swaps in an executable callback returning c.exe, or nullopt for an unknown
    // executable. set_autostart must refuse before anything is created under xdg or home.
    for (const auto& c : cases) {
        AutostartHost h = host(c.backend, "/unused");
        h.executable = [exe = c.exe] { return exe; };
        r = set_autostart(true, h);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_THAT(r.message, StartsWith(prefix)) << c.what;
        EXPECT_FALSE(autostart_enabled(h)) << c.what;
        EXPECT_FALSE(fs::exists(root_ / "xdg")) << c.what;
        EXPECT_FALSE(fs::exists(root_ / "home")) << c.what;
    }
}

// An executable counts as installed when share/drovix-companion exists beside it or beside its
// parent folder, as with usr/bin next to usr/share. It also counts when it sits in a folder ending
// in .app under Contents/MacOS and Contents/Resources exists. Contents/MacOS alone, or a bundle
// folder without .app, does not count.
TEST_F(AutostartFiles, InstalledLayoutIsRecognisedBesideItsDataFolder) {
    const fs::path share = fs::path("share") / "drovix-companion";
    fs::create_directories(root_ / "usr" / share);
    fs::create_directories(root_ / "flat" / share);
    fs::create_directories(root_ / "Sky.app" / "Contents" / "Resources");
    fs::create_directories(root_ / "Bare.app" / "Contents" / "MacOS");
    fs::create_directories(root_ / "Bundle" / "Contents" / "Resources");
    fs::create_directories(root_ / "work" / "build");

    const struct {
        fs::path exe;
        bool installed;
    } cases[] = {
        {root_ / "usr" / "bin" / "drovix-companion", true},
        {root_ / "flat" / "drovix-companion.exe", true},
        {root_ / "Sky.app" / "Contents" / "MacOS" / "drovix-companion", true},
        {root_ / "Bare.app" / "Contents" / "MacOS" / "drovix-companion", false},  // no Resources
        {root_ / "Bundle" / "Contents" / "MacOS" / "drovix-companion", false},    // not an .app
        {root_ / "work" / "build" / "drovix-companion", false},
    };
    for (const auto& c : cases) EXPECT_EQ(installed_layout(c.exe), c.installed) << c.exe;
}

}  // namespace
}  // namespace drovix::settings
