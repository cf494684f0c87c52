/*
 * Checks for a newer release by fetching a JSON manifest over HTTPS and reading it into an
 * UpdateCheck. check_for_update calls fetch_manifest, which uses the given Fetcher or else a
 * curl-backed one from https_fetcher and keeps only a 2xx answer whose body parses as a JSON
 * object. read_manifest then takes "latest" and, for this platform, the "url" under "platforms".
 * Versions are three dot-separated digit groups compared as numbers of any length. Every failure
 * along the way, thrown or returned, ends as a default UpdateCheck rather than an error.
 */
#include "panel/update_check.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include <curl/curl.h>

namespace drovix::panel {
namespace {

using core::json::Value;

// Splits a version into its three digit groups; nothing unless `text` is in version form.
std::optional<std::array<std::string_view, 3>> version_parts(std::string_view text) noexcept {
    // Each group needs at least one digit, only "." may separate groups, and nothing may follow
    // the third. Example: "1.20.3" gives {"1","20","3"}, while "1.2", "v1.2.3", "1..3" and
    // "1.2.3-rc" all give nothing.
    std::array<std::string_view, 3> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::size_t end = start;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == start) return std::nullopt;
        parts[i] = text.substr(start, end - start);
        if (i + 1 < parts.size()) {
            if (end == text.size() || text[end] != '.') return std::nullopt;
            start = end + 1;
        } else if (end != text.size()) {
            return std::nullopt;
        }
    }
    return parts;
}

// Compares two digit strings as numbers of any length: <0, 0 or >0.
int compare_number(std::string_view a, std::string_view b) noexcept {
    // Leading zeros are dropped first, so "007" equals "7", and "0" equals "000" because both
    // become empty.
    const auto significant = [](std::string_view digits) {
        const std::size_t first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
    };
    a = significant(a);
    b = significant(b);
    // A longer significant part is the larger number, so "10" beats "9" even though "1" sorts
    // before "9" as text; parts of equal length compare digit by digit.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

// Seconds as whole milliseconds, never 0 (which curl reads as "no limit").
long to_ms(double seconds) {
    // Non-finite, zero or negative input falls back to DEFAULT_TIMEOUT, and anything above an hour
    // is capped. Example: 0.6 gives 600, and 0.0004 rounds to 0 and is raised to 1.
    if (!std::isfinite(seconds) || seconds <= 0.0) seconds = DEFAULT_TIMEOUT;
    return std::max(1L, std::lround(std::min(seconds, 3600.0) * 1000.0));
}

bool curl_ready() {
    // curl's global setup runs once per process and its result is kept, so a failed setup makes
    // every later fetch fail at once.
    static std::once_flag once;
    static CURLcode result = CURLE_FAILED_INIT;
    std::call_once(once, [] { result = ::curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result == CURLE_OK;
}

struct Body {
    std::string text;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t bytes = size * count;
    // Example: with 100 bytes held and 50 arriving, 150 is tested against MAX_MANIFEST_BYTES
    // before appending, so the kept text never exceeds the limit.
    if (body->text.size() + bytes > MAX_MANIFEST_BYTES) {
        body->too_large = true;
        return 0;  // makes curl abort the transfer
    }
    body->text.append(data, bytes);
    return bytes;
}

// Every failure returns a default FetchResult; the unique_ptrs free the handle and the header list
// on every return path.
FetchResult curl_get(const std::string& url, double timeout_s, const std::string& agent) {
    if (!curl_ready()) return {};
    const std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)> curl(::curl_easy_init(), &::curl_easy_cleanup);
    if (!curl) return {};
    // An empty "Accept:" removes curl's default "Accept: */*": the user agent is the one header
    // the program adds.
    curl_slist* raw_headers = ::curl_slist_append(nullptr, "Accept:");
    const std::unique_ptr<curl_slist, decltype(&::curl_slist_free_all)> headers(raw_headers,
                                                                                &::curl_slist_free_all);
    if (!headers) return {};

    const long step_ms = to_ms(timeout_s);
    Body body;
    CURL* h = curl.get();
    // Each option is set only while all earlier ones succeeded, so one refusal abandons the
    // request before any network traffic.
    bool ok = ::curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK;
#if LIBCURL_VERSION_NUM >= 0x075500
    // Only https is allowed, so no other scheme can be fetched.
    ok = ok && ::curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
#else
    ok = ok && ::curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS)) == CURLE_OK;
#endif
    ok = ok && ::curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    // Redirects are not followed: a 3xx answer comes back as its own status, which fetch_manifest
    // rejects.
    ok = ok && ::curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && ::curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
    // Never switched off: nobody in the middle may fake an answer or offer their own download.
    ok = ok && ::curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && ::curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
#ifdef _WIN32
    // Verify against the Windows certificate store, the platform's own roots.
    ok = ok && ::curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) == CURLE_OK;
#endif
    ok = ok && ::curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK;
    ok = ok && ::curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    // Name resolution, TCP and TLS handshake each fit in the step time-out; a read that gets
    // no byte for that long ends the transfer; the whole is capped at two steps.
    ok = ok && ::curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, step_ms) == CURLE_OK;
    ok = ok && ::curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
    // The low-speed time is in whole seconds, so the step is rounded up. Example: a 600 ms step
    // gives a 600 ms connect limit, 1 s without bytes and 1200 ms in all.
    ok = ok && ::curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (step_ms + 999) / 1000)) == CURLE_OK;
    ok = ok && ::curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 2 * step_ms) == CURLE_OK;
    ok = ok && ::curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;  // no SIGALRM in a threaded program
    // This limit also lets curl refuse a body whose announced length is already too large.
    ok = ok && ::curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                                  static_cast<curl_off_t>(MAX_MANIFEST_BYTES)) == CURLE_OK;
    ok = ok && ::curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK;
    ok = ok && ::curl_easy_setopt(h, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    if (!ok) return {};

    // An error status such as 404 still completes without a curl error, so the status is read
    // below and judged by the caller.
    if (::curl_easy_perform(h) != CURLE_OK || body.too_large) return {};
    long status = 0;
    if (::curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return {};
    return {static_cast<int>(status), std::move(body.text)};
}

}  // namespace

Fetcher https_fetcher(std::string user_agent) {
    // The agent text is moved into the closure once; each call builds a fresh curl handle.
    return [agent = std::move(user_agent)](const std::string& url, double timeout_s) {
        return curl_get(url, timeout_s, agent);
    };
}

Value UpdateCheck::to_json() const {
    Value out = Value::object();
    // Absent values become JSON null rather than missing keys, so the JSON always carries all four
    // keys.
    out["latest"] = latest ? Value(*latest) : Value(nullptr);
    out["url"] = url ? Value(*url) : Value(nullptr);
    out["is_newer"] = is_newer;
    out["checked"] = checked;
    return out;
}

std::string user_agent(std::string_view version) {
    return "Skyrill-Companion/" + std::string(version);
}

bool is_version(std::string_view text) noexcept { return version_parts(text).has_value(); }

bool is_newer(std::string_view candidate, std::string_view current) noexcept {
    const auto a = version_parts(candidate);
    const auto b = version_parts(current);
    if (!a || !b) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
        // The first group that differs decides. Example: "1.10.0" against "1.9.9" compares 10 with
        // 9 and answers true. Equal versions, or text that either side cannot parse as a version,
        // answer false.
        if (const int order = compare_number((*a)[i], (*b)[i]); order != 0) return order > 0;
    }
    return false;
}

std::optional<std::string_view> platform_key() noexcept {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    // Other platforms have no key, so read_manifest never picks a download URL there.
    return std::nullopt;
#endif
}

UpdateCheck read_manifest(const Value& manifest, std::string_view current_version,
                          std::optional<std::string_view> platform) {
    // Anything short of an object with a version-form "latest" string gives the default result.
    if (!manifest.is_object()) return {};
    const auto latest = manifest.find("latest");
    if (latest == manifest.end() || !latest->is_string()) return {};
    const auto& version = latest->get_ref<const std::string&>();
    if (!is_version(version)) return {};

    UpdateCheck result;
    result.latest = version;
    result.is_newer = is_newer(version, current_version);
    // checked is set only on this path, after a usable "latest".
    result.checked = true;
    const auto platforms = manifest.find("platforms");
    // A missing or malformed platform entry leaves url empty but keeps the version result.
    if (platform && platforms != manifest.end() && platforms->is_object()) {
        const auto entry = platforms->find(std::string(*platform));
        if (entry != platforms->end() && entry->is_object()) {
            const auto url = entry->find("url");
            if (url != entry->end() && url->is_string()) result.url = url->get<std::string>();
        }
    }
    return result;
}

std::optional<Value> fetch_manifest(std::string_view current_version, double timeout, const Fetcher& fetch) {
    try {
        const std::string url(MANIFEST_URL);
        // Without a fetcher, a curl one is built for this call, with the user agent made from
        // current_version.
        const FetchResult answer = fetch ? fetch(url, timeout) : https_fetcher(user_agent(current_version))(url, timeout);
        // Only a 2xx status passes; the size check also covers a supplied fetcher that ignores the
        // limit.
        if (answer.status < 200 || answer.status > 299 || answer.body.size() > MAX_MANIFEST_BYTES) return std::nullopt;
        auto manifest = core::json::parse(answer.body);
        // Text that is not valid JSON gives nothing, and arrays and other non-objects are dropped
        // too.
        if (!manifest || !manifest->is_object()) return std::nullopt;
        return manifest;
    } catch (...) {  // a fetcher that throws is one more silent failure
        return std::nullopt;
    }
}

UpdateCheck check_for_update(std::string_view current_version, double timeout, const Fetcher& fetch) {
    try {
        const auto manifest = fetch_manifest(current_version, timeout, fetch);
        if (!manifest) return {};
        // platform_key picks which "platforms" entry supplies the URL.
        return read_manifest(*manifest, current_version, platform_key());
    } catch (...) {
        return {};
    }
}

}  // namespace drovix::panel
