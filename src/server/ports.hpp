#pragma once
// The address-in-use error of the three LAN-facing listeners, with the sentence a pilot
// can act on: which port, what it is for, and the option that moves it.
#include <optional>
#include <string>
#include <system_error>

namespace drovix::server {

inline constexpr int DEFAULT_WS_PORT = 8765;
inline constexpr int DEFAULT_HTTP_PORT = 8080;
inline constexpr const char* DEFAULT_UDP_HOST = "127.0.0.1";
inline constexpr int DEFAULT_UDP_PORT = 9001;
inline constexpr const char* LISTEN_HOST = "0.0.0.0";

enum class Listener { http, telemetry, control_link };

struct ListenerWords {
    const char* what;
    const char* flag;
};
ListenerWords words_for(Listener listener) noexcept;

class PortInUse : public std::system_error {
public:
    PortInUse(int port, Listener listener, std::error_code cause);
    int port() const noexcept { return port_; }
    const char* what_for() const noexcept { return words_for(listener_).what; }
    const char* flag() const noexcept { return words_for(listener_).flag; }
    std::error_code cause() const noexcept { return code(); }
    // The pilot's sentence (also what()).
    const std::string& sentence() const noexcept { return sentence_; }
    const char* what() const noexcept override { return sentence_.c_str(); }

private:
    int port_;
    Listener listener_;
    std::string sentence_;
};

std::string port_in_use_sentence(int port, Listener listener);

}  // namespace drovix::server
