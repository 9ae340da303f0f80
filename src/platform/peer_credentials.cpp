#include "platform/peer_credentials.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/full_sync.hpp"
#include "platform/platform_messages.hpp"

namespace tessary::platform {

Result<uid_t> socket_peer_uid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return os_error(errno);
  if (length != sizeof credentials) return fail(kPeerUserUnknown);
  return credentials.uid;
}

Result<PeerProcess> socket_peer_process(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return os_error(errno);
  if (length != sizeof credentials) return fail(kPeerUserUnknown);
  return PeerProcess{credentials.uid, credentials.pid};
}

bool socket_peer_is_this_user(int fd) {
  auto uid = socket_peer_uid(fd);
  return uid.ok() && *uid == ::geteuid();
}

}  // namespace tessary::platform
