#include "server/local_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace drovix::server {

std::string local_ip() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Without a socket there is no route to ask about, so the loopback fallback is returned at
    // once.
    if (fd < 0) return "127.0.0.1";
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(9);
    // Any address outside this host selects the default route; nothing is sent to it.
    ::inet_pton(AF_INET, "10.255.255.255", &probe.sin_addr);
    std::string result = "127.0.0.1";
    // A datagram connect only fixes the route and the local address; getsockname then reads the
    // source the kernel picked.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        // An all-zero local address means no route was chosen, so it keeps the loopback fallback,
        // as does a failed inet_ntop.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            local.sin_addr.s_addr != htonl(INADDR_ANY) &&
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            result = text;
    }
    ::close(fd);
    return result;
}

std::string host_name_ip() {
    char name[256] = {};
    // Passing one byte less than the buffer keeps a terminating zero even if the name is truncated
    // without one.
    if (::gethostname(name, sizeof name - 1) != 0) return "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return "127.0.0.1";
    char text[INET_ADDRSTRLEN] = {};
    std::string result = "127.0.0.1";
    // Only the first result is used; the AF_INET hint makes each result's ai_addr a sockaddr_in.
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) result = text;
    ::freeaddrinfo(found);
    return result;
}

}  // namespace drovix::server
