#pragma once
// The program's entry: options, start-up checks, the event loop and shutdown.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drovix::app {

inline constexpr const char* PROGRAM_NAME = "drovix-companion";
inline constexpr const char* DISPLAY_NAME = "Skyrill Companion";
inline constexpr const char* APP_VERSION = DROVIX_VERSION;

// Every option of the command line, holding its effective value once the settings file
// has been folded under it.
struct Options {
    int ws_port = 8765;
    int http_port = 8080;
    bool no_http = false;
    std::string udp_host = "127.0.0.1";
    int udp_port = 9001;
    double pad_hz = 100.0;
    std::string gamepad = "auto";
    bool no_mdns = false;
    std::optional<std::string> mdns_name;
    std::optional<std::string> mdns_interface;
    bool no_usb = false;
    int usb_port = 8767;
    std::string gui = "auto";
    bool no_gui = false;
    int panel_port = 8766;
    bool no_panel = false;
    bool open_panel = false;
    bool autostart = false;
    bool allow_second_instance = false;
    bool no_pair_token = false;
    bool no_update_check = false;
};

// The first busy LAN port's sentence, or nothing when all are free.
std::optional<std::string> preflight_ports(const Options& options);

// Shows a fatal or important message where the pilot will see it.
void notify_pilot(const std::string& message);

// Where a packaged build without a terminal writes "companion.log".
std::filesystem::path default_log_dir();
// A packaged build whose output has no terminal sends both streams to the log file.
void redirect_streams_when_frozen();

int main(int argc, char** argv);

}  // namespace drovix::app
