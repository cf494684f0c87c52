#pragma once
// The transport-free request and answer that the panel server and PanelState exchange.
//
// The server reads an HTTP request into a PanelRequest (target already cut at its first "?",
// body already read under the size limit), checks admission, and hands the rest to
// PanelState::handle(), which answers with a PanelResponse. The server writes status, type and
// body, then runs after_send once the answer has left.
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace drovix::panel {

// The header the page sends its CSRF token in with every POST.
inline constexpr const char* CSRF_HEADER = "X-Panel-Csrf";

struct PanelRequest {
    std::string method;  // "GET", "HEAD", "POST" (HEAD is handled like GET; the server drops the body)
    std::string path;    // the request target without its query ("/api/state")
    std::string host;    // the "Host" header, empty when missing
    std::string origin;  // the "Origin" header, empty when missing
    std::string csrf;    // the "X-Panel-Csrf" header, empty when missing
    // The body parsed as JSON; nullopt when missing, over-long or unparsable ("no body").
    std::optional<core::json::Value> body;
};

struct PanelResponse {
    int status = 200;
    std::string content_type;  // "application/json" or "text/plain"
    std::string body;
    // Runs after the answer has been written (the quit action); empty for most answers.
    std::function<void()> after_send;
};

}  // namespace drovix::panel
