/*
 * Maps each listener kind to the words a message uses for it: what the port serves and the
 * command-line option that moves it. It then builds the address-in-use sentence from them.
 * PortInUse stores the port, the listener and the original error code, and renders the sentence
 * once at construction, so what() can return a pointer into a string the exception owns.
 */
#include "server/ports.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace drovix::server {

ListenerWords words_for(Listener listener) noexcept {
    switch (listener) {
        case Listener::http: return {"the browser controller page", "--http-port"};
        case Listener::telemetry: return {"the simulator telemetry listener", "--udp-port"};
        case Listener::control_link: break;
    }
    // control_link falls out of the switch to this return, and so would any value outside the
    // three enumerators.
    return {"the phone control link", "--ws-port"};
}

std::string port_in_use_sentence(int port, Listener listener) {
    const ListenerWords w = words_for(listener);
    return fmt::format(
        "port {} is already in use, so {} cannot start. another program holds it -- another "
        "copy of the companion, a simulator, or something unrelated. close that program, or "
        "start with {} <number> to use a different port.",
        port, w.what, w.flag);
}

// The sentence is built here, not in what(), so what() stays noexcept and the returned pointer
// stays valid while the exception lives.
PortInUse::PortInUse(int port, Listener listener, std::error_code cause)
    : std::system_error(cause), port_(port), listener_(listener),
      sentence_(port_in_use_sentence(port, listener)) {}

}  // namespace drovix::server
