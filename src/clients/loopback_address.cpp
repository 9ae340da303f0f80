/*
 * Turns plain http URLs into loopback socket addresses, so that different spellings of one address
 * compare equal, and probes such an address with a short TCP connect. The probe opens a
 * non-blocking socket, waits for the connect to finish, and then rules out a socket that reached
 * itself.
 */
#include "clients/loopback_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "net/url_parts.hpp"
#include "platform/file_io.hpp"

namespace tessary::clients {
namespace {

std::optional<std::uint16_t> url_port(const std::string &text) {
  if (text.empty()) return std::uint16_t{80};
  // Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range
  // check.
  if (text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<LoopbackSocketAddr> ipv4_loopback(const std::uint8_t *bytes, std::uint16_t port) {
  if (bytes[0] != 127) return std::nullopt;
  LoopbackSocketAddr out;
  std::memcpy(out.address.data(), bytes, 4);
  out.port = port;
  return out;
}

}  // namespace

std::optional<LoopbackSocketAddr> loopback_socket_addr(std::string_view url) {
  auto parts = net::parse_url_parts(url);
  if (!parts || parts->scheme != "http" || parts->has_credentials) return std::nullopt;
  const auto port = url_port(parts->port);
  if (!port) return std::nullopt;
  std::string host = parts->host;
  if (base::equals_ignoring_ascii_case(host, "localhost")) host = "127.0.0.1";
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return ipv4_loopback(reinterpret_cast<const std::uint8_t *>(&v4), *port);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return ipv4_loopback(v6.s6_addr + 12, *port);
  if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
  LoopbackSocketAddr out;
  out.ipv6 = true;
  std::memcpy(out.address.data(), v6.s6_addr, 16);
  out.port = *port;
  return out;
}

// Two values that both name no loopback address are not the same.
bool same_loopback_address(const nlohmann::json &value, std::string_view url) {
  if (!value.is_string()) return false;
  const auto left = loopback_socket_addr(value.get<std::string>());
  const auto right = loopback_socket_addr(url);
  return left && right && *left == *right;
}

bool loopback_address_answers(const LoopbackSocketAddr &address, int timeout_ms) {
  const int fd = ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  platform::UniqueFd owned(fd);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(address.port);
    std::memcpy(v6->sin6_addr.s6_addr, address.address.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(address.port);
    std::memcpy(&v4->sin_addr, address.address.data(), 4);
    length = sizeof(sockaddr_in);
  }
  if (::connect(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
    // A non-blocking connect normally reports EINPROGRESS; other errors, such as a refusal, are
    // final.
    if (errno != EINPROGRESS) return false;
    pollfd waiting{fd, POLLOUT, 0};
    // Zero means the time ran out and -1 an interrupted or failed wait; both count as no answer.
    if (::poll(&waiting, 1, timeout_ms) != 1) return false;
    // A socket also becomes writable when its connect fails, so only SO_ERROR tells acceptance
    // from refusal.
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  return !connected_to_itself(fd);
}

bool connected_to_itself(int fd) {
  // Both buffers start zeroed, so bytes the system leaves unwritten cannot make equal addresses
  // differ.
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0)
    return false;
  return local_length == peer_length && std::memcmp(&local, &peer, local_length) == 0;
}

}  // namespace tessary::clients
