#pragma once
// The host's addresses as a phone on the LAN would dial them.
#include <string>

namespace drovix::server {

// The LAN-facing IPv4 address, found by asking the routing table which source address a
// datagram would leave from (a UDP connect sends nothing); "127.0.0.1" without a route.
std::string local_ip();

// The IPv4 address the machine's own host name resolves to, or "127.0.0.1".
std::string host_name_ip();

}  // namespace drovix::server
