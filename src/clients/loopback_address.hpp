#pragma once
// Loopback addresses named by plain "http" URLs, as the older local proxy used them:
// comparing two such URLs by the socket they reach, and asking whether something still
// listens there.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::clients {

struct LoopbackSocketAddr {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;

  bool operator==(const LoopbackSocketAddr &) const = default;
};

// The socket address of an "http" URL without user name or password whose host is
// "localhost" (taken as 127.0.0.1), an IPv4 address 127.x.x.x, ::1, or an IPv4-mapped
// IPv6 address of 127.x.x.x (taken as that IPv4 address); the port defaults to 80.
// Nothing for any other URL.
std::optional<LoopbackSocketAddr> loopback_socket_addr(std::string_view url);

// `value` is a string and it and `url` name the same loopback socket address.
bool same_loopback_address(const nlohmann::json &value, std::string_view url);

// Whether a TCP connection to `address` is accepted within `timeout_ms`. A connection
// the system made from the probed port to itself (its local end drawn from the same
// ephemeral range) is not an answer: nothing listens there.
bool loopback_address_answers(const LoopbackSocketAddr &address, int timeout_ms);

// Whether the connected socket `fd` has the same address at both ends.
bool connected_to_itself(int fd);

}  // namespace tessary::clients
