#pragma once
// Who is at the other end of a connected Unix-domain socket, as the kernel recorded it
// when the connection was made (the peer cannot claim another identity).
#include <sys/types.h>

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

}  // namespace tessary::platform
