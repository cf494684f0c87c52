#pragma once
// Is there a newer companion? One anonymous GET of the maker's manifest at start, the only
// request the program makes over the internet on its own.
//
// The request carries nothing but the version in the user agent: no query string, cookie or
// identifier, and nothing about the answer is ever sent back. TLS always verifies the
// certificate chain and host name. Every failure is silent and gives the empty result; the
// manifest's content is only compared and reported, never run.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

// A build setting (CMake cache variable DROVIX_UPDATE_MANIFEST_URL).
#ifndef DROVIX_UPDATE_MANIFEST_URL
#define DROVIX_UPDATE_MANIFEST_URL "https://downloads.skyrill.app/skyrill/manifest.json"
#endif

namespace drovix::panel {

inline constexpr std::string_view MANIFEST_URL = DROVIX_UPDATE_MANIFEST_URL;
static_assert(MANIFEST_URL.starts_with("https://") && MANIFEST_URL.ends_with("/skyrill/manifest.json") &&
                  MANIFEST_URL.find_first_of("?#") == std::string_view::npos,
              "DROVIX_UPDATE_MANIFEST_URL: an https address ending in /skyrill/manifest.json, no query");

// Seconds, for the connection and for every read.
inline constexpr double DEFAULT_TIMEOUT = 3.0;
// The manifest is a few hundred bytes; a larger body is not a manifest.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024;

// What one GET gave.
struct FetchResult {
    int status = 0;  // HTTP status; 0 when no response arrived (resolution, connection, TLS, time-out)
    std::string body;
};

// Performs one GET of `url`; the timeout bounds the connection and every read. Must not throw
// for network failures (a throw is treated as one anyway).
using Fetcher = std::function<FetchResult(const std::string& url, double timeout_s)>;

// The real fetcher, over libcurl: https only, verifying certificate and host against the
// system's roots, no redirects, no cookies, and "User-Agent: <user_agent>" as the only header
// of its own (curl's default "Accept" is removed). The whole transfer is also capped at twice
// the timeout, so a server trickling bytes cannot hold start-up. Prints nothing.
Fetcher https_fetcher(std::string user_agent);

struct UpdateCheck {
    std::optional<std::string> latest;  // the manifest's version, when in version form
    std::optional<std::string> url;     // this platform's download address
    bool is_newer = false;
    bool checked = false;  // a manifest was fetched and its "latest" was in version form

    // {"latest", "url", "is_newer", "checked"}, always all four, absent values as null.
    core::json::Value to_json() const;
    bool operator==(const UpdateCheck&) const = default;
};

// "Skyrill-Companion/<version>".
std::string user_agent(std::string_view version);

// Three groups of ASCII digits separated by dots, nothing else ("0.2.6").
bool is_version(std::string_view text) noexcept;
// Whether candidate is a greater (major, minor, patch) than current, numerically and at any
// length of digits; false when either is not in version form, so a suffix or garbage never
// announces an update.
bool is_newer(std::string_view candidate, std::string_view current) noexcept;

// The member of "platforms" this build reads: "windows", "macos", or none elsewhere.
std::optional<std::string_view> platform_key() noexcept;

// Reads a fetched manifest object for the given platform; the empty result unless
// "latest" is in version form. The url comes only from the platform's own entry.
UpdateCheck read_manifest(const core::json::Value& manifest, std::string_view current_version,
                          std::optional<std::string_view> platform);

// One GET of MANIFEST_URL; the body parsed as a JSON object, or nothing for any failure
// (no response, status outside 2xx, oversize, not JSON, not an object). An empty `fetch`
// is https_fetcher(user_agent(current_version)).
std::optional<core::json::Value> fetch_manifest(std::string_view current_version,
                                                double timeout = DEFAULT_TIMEOUT,
                                                const Fetcher& fetch = {});

// The one entry point, called once at start. Never throws; any failure is the empty result.
UpdateCheck check_for_update(std::string_view current_version, double timeout = DEFAULT_TIMEOUT,
                             const Fetcher& fetch = {});

}  // namespace drovix::panel
