#pragma once
// Who is at the other end of a connected socket, as the kernel records it (the peer
// cannot claim another identity): for a Unix-domain socket the credentials taken when
// it connected, for a loopback TCP connection the user owning the peer's socket.
#include <sys/types.h>

#include <cstdint>

#include "base/result.hpp"

namespace tessary::platform {

// The user id of the peer of the connected Unix-domain socket `fd`.
Result<uid_t> socket_peer_uid(int fd);

struct PeerProcess {
  uid_t uid = 0;
  pid_t pid = 0;
};
// User and process id of the peer of the connected Unix-domain socket `fd`, as they
// were when it connected.
Result<PeerProcess> socket_peer_process(int fd);

// Whether the peer of `fd` runs as this process's effective user; false when the kernel
// cannot tell.
bool socket_peer_is_this_user(int fd);

// The user owning the other end of the TCP connection `fd` when that end is a socket
// of this machine: the kernel's socket diagnostics are asked for the socket with the
// connection's addresses reversed, and /proc/net/tcp read when they cannot answer. A
// peer socket no process holds any more (closed, or waiting out its close) has no
// owner and fails. `lookup` names one of the two sources alone (for tests).
enum class PeerLookup { either, diagnostics, table };
Result<uid_t> tcp_peer_uid(int fd, PeerLookup lookup = PeerLookup::either);

// Whether the other end of the TCP connection `fd` is a socket of this process's
// effective user; false when the kernel cannot tell.
bool tcp_peer_is_this_user(int fd);

// The owners of loopback TCP peers, for a listener that asks once per connection it
// accepts: one netlink socket is kept open for the socket diagnostics, so that a look-up
// takes no descriptor and two system calls. A peer they do not list is gone (once they
// are known to list sockets here), without reading /proc/net/tcp, which is read only
// where they cannot answer.
class TcpPeerOwners {
 public:
  TcpPeerOwners();
  ~TcpPeerOwners();
  TcpPeerOwners(const TcpPeerOwners &) = delete;
  TcpPeerOwners &operator=(const TcpPeerOwners &) = delete;

  // this_user: the peer of the TCP connection `fd` is a socket a process of this
  // effective user holds; other: another user's, one no process holds, or none left;
  // unknown: no listing could be read (out of descriptors).
  enum class Verdict { this_user, other, unknown };
  Verdict peer_of(int fd);

 private:
  int link_ = -1;
  std::uint32_t sequence_ = 0;
  bool diagnostics_answer_ = false;
};

}  // namespace tessary::platform
