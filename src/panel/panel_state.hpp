#pragma once
// Everything the control panel can read or change, and the answers of its HTTP API.
//
// PanelState knows nothing of the companion service: it reads a status snapshot, writes a
// Settings record through a callback, and acts through a few explicit callbacks (the same
// contract the tray has). It runs on the panel's request threads, never on the pad writer's,
// and takes none of the pad writer's locks.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "pairing/pair_link.hpp"
#include "panel/panel_http.hpp"
#include "panel/update_check.hpp"
#include "settings/autostart.hpp"
#include "settings/settings.hpp"

namespace drovix::panel {

// Only this many notes are ever shown, oldest first.
inline constexpr std::size_t NOTES_SHOWN = 8;
// Secure random bytes behind the CSRF token (32 base64url characters).
inline constexpr std::size_t CSRF_BYTES = 24;
inline constexpr std::string_view NO_READBACK_REASON = "no readback on this platform";

// An open OS readback of the virtual pad: what a simulator would really read.
class ReadbackHandle {
public:
    virtual ~ReadbackHandle() = default;
    // A map with "axes" once the device has reported; without "axes" it may carry "reason",
    // "source" and "device". May throw.
    virtual core::json::Value sample() = 0;
    // May throw; the panel ignores errors here.
    virtual void close() = 0;
};

// What opening the readback source gave: a handle, or none and perhaps why.
struct ReadbackOpen {
    std::unique_ptr<ReadbackHandle> handle;
    std::optional<std::string> reason;
};

// What the panel gets from the rest of the program. Every callback is optional unless noted.
struct PanelOptions {
    // The companion's latest status snapshot; null (or no provider) reads as an empty map.
    std::function<std::shared_ptr<const core::json::Value>()> status_provider;
    // The live control sample; may throw (the panel reports it). Null reads as an empty map.
    std::function<core::json::Value()> sticks_provider;
    bool tray_offers_quit = false;
    // Told after every successful save. Runs under the panel's settings lock, so that the
    // companion always ends up with the last saved token: it must not call back into the panel.
    std::function<void(const settings::Settings&)> on_settings_saved;
    // Shuts the companion down; run on a thread of its own after the quit answer has left.
    std::function<void()> on_quit;
    std::string app_version;
    // Schedules the drop of every connected device and returns at once.
    std::function<void()> on_disconnect_all;
    // Discards the numeric code and mints another.
    std::function<void()> on_new_pair_code;
    // Opens (or restarts) the one-tap window and gives its JSON form; nothing when the running
    // companion has no token gate.
    std::function<std::optional<core::json::Value>()> on_pairing_open;
    // The start-up update check; absent when the check is off.
    std::optional<UpdateCheck> update_check;
    // Opens the OS readback of the virtual pad, on the first readback request only. Empty:
    // this platform has no readback.
    std::function<ReadbackOpen()> open_readback;
    // Where saves go; empty: settings::settings_path() as it is when the panel is built.
    std::filesystem::path settings_path;
    // The start-with-the-OS mechanism; the default is the real OS.
    settings::AutostartHost autostart;
    // Draws one QR square; empty: pairing::qr_svg with its defaults. May throw
    // pairing::QrUnavailable.
    std::function<std::string(std::string_view payload)> qr_renderer;
};

// One QR square: an <svg> element, or why there is none. Both empty: nothing to draw.
struct QrSquare {
    std::optional<std::string> svg;
    std::optional<std::string> error;
};

class PanelState {
public:
    PanelState(settings::Settings settings, PanelOptions options);
    ~PanelState();
    PanelState(const PanelState&) = delete;
    PanelState& operator=(const PanelState&) = delete;

    // The API of the panel, after request admission (Host and Origin), which is the server's:
    // POST requests are checked against the CSRF token before routing, then routed. GET and
    // HEAD answer the same (the server leaves out the body for HEAD); the page ("/",
    // "/index.html") and the asset files are the server's and are not answered here, so any
    // GET that is not an API route answers 404 "not found". The path is cut at its first "?".
    // Never throws for any request.
    PanelResponse handle(const PanelRequest& request);

    // The CSRF token of this run: CSRF_BYTES secure random bytes as unpadded base64url.
    const std::string& csrf() const noexcept { return csrf_; }
    // Constant-time comparison with the CSRF token; a missing header is the empty text.
    bool csrf_matches(std::string_view offered) const noexcept;

    pairing::PairingInfo pairing_info() const;
    // The whole state for "/api/state".
    core::json::Value snapshot();
    core::json::Value sticks() const;
    core::json::Value readback();
    // Takes the readback handle away and closes it, ignoring errors; idempotent. A later
    // readback() opens the source again.
    void close_readback();

    // The actions; each answers {"ok", "message"} (the window action adds "pairing_window").
    core::json::Value update_settings(const core::json::Value& patch);
    core::json::Value rotate_token();
    core::json::Value unpair_all();
    core::json::Value new_pair_code();
    core::json::Value open_pairing_window();
    core::json::Value set_autostart(bool enabled);
    // Starts on_quit on a new thread, when given; returns at once.
    void request_quit();

    // Adds a short message about what the panel did (the server adds its port fallback).
    void add_note(std::string note);
    // The last NOTES_SHOWN notes, oldest first.
    std::vector<std::string> notes() const;
    settings::Settings current_settings() const;
    const std::filesystem::path& config_path() const noexcept { return config_path_; }

    // The QR rule both squares go through; the result is kept while the payload is unchanged.
    QrSquare qr_square(std::optional<std::string_view> payload);

private:
    enum class QrSlot { pair, demo };
    QrSquare cached_square(QrSlot slot, const std::optional<std::string>& payload);
    void add_note_locked(std::string note);

    PanelOptions options_;
    const std::string csrf_;
    const std::filesystem::path config_path_;

    // Guards settings_ and notes_: every request thread reads them, the three settings
    // writers (save, rotate, autostart) and every note append change them one at a time.
    mutable std::mutex lock_;
    settings::Settings settings_;
    std::vector<std::string> notes_;  // newest last, never more than NOTES_SHOWN

    // Guards the readback fields; sampling happens outside it.
    std::mutex readback_lock_;
    std::shared_ptr<ReadbackHandle> readback_handle_;
    std::optional<std::string> readback_reason_;
    bool readback_tried_ = false;

    // Guards the two cached squares; request threads only.
    std::mutex qr_lock_;
    struct CachedSquare {
        std::optional<std::string> payload;
        QrSquare square;
        bool filled = false;
    };
    CachedSquare qr_cache_[2];
};

}  // namespace drovix::panel
