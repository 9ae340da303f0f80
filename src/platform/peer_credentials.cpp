#include "platform/peer_credentials.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "platform/file_io.hpp"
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

namespace {

// The system's table of TCP sockets, about 150 bytes a socket, read whole.
constexpr std::size_t kSocketTableLimit = std::size_t{64} << 20;

struct TcpEnds {
  sockaddr_in local{};
  sockaddr_in peer{};
};

// The peer's socket as the kernel lists it.
struct PeerSocket {
  uid_t uid = 0;
  unsigned state = 0;
  unsigned long inode = 0;
};

std::optional<TcpEnds> tcp_ends(int fd) {
  TcpEnds ends;
  socklen_t local_size = sizeof ends.local;
  socklen_t peer_size = sizeof ends.peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ends.local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr *>(&ends.peer), &peer_size) != 0)
    return std::nullopt;
  if (ends.local.sin_family != AF_INET || ends.peer.sin_family != AF_INET) return std::nullopt;
  return ends;
}

// One exact lookup: the peer's socket is the one whose own address is our peer's and
// whose remote address is ours. The kernel answers within the send, so the reply is
// read without waiting.
std::optional<PeerSocket> diagnosed_peer_socket(const TcpEnds &ends) {
  const int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (link < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = ends.peer.sin_port;
  request.body.id.idiag_dport = ends.local.sin_port;
  request.body.id.idiag_src[0] = ends.peer.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = ends.local.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<PeerSocket> found;
  if (::sendto(link, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) char reply[4096];
    ssize_t size = ::recv(link, reply, sizeof reply, MSG_DONTWAIT);
    int left = size > 0 ? static_cast<int>(size) : 0;
    for (auto *part = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(part, left); part = NLMSG_NEXT(part, left)) {
      if (part->nlmsg_type != SOCK_DIAG_BY_FAMILY || part->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const auto *message = static_cast<const inet_diag_msg *>(NLMSG_DATA(part));
      if (message->id.idiag_sport != request.body.id.idiag_sport ||
          message->id.idiag_dport != request.body.id.idiag_dport)
        continue;
      found = PeerSocket{message->idiag_uid, message->idiag_state, message->idiag_inode};
      break;
    }
  }
  ::close(link);
  return found;
}

// The same socket read from /proc/net/tcp, where an address is its four bytes as one
// hexadecimal number in this machine's order and a port is in hexadecimal.
std::optional<PeerSocket> listed_peer_socket(const TcpEnds &ends) {
  auto address_text = [](const sockaddr_in &address) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(address.sin_port)));
    return std::string(text);
  };
  const std::string own = address_text(ends.peer);
  const std::string remote = address_text(ends.local);
  std::istringstream table(read_regular_file_at_most("/proc/net/tcp", kSocketTableLimit).value_or(std::string()));
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_field, remote_field, state, queues, timer, retransmits;
    unsigned long uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local_field >> remote_field >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (local_field != own || remote_field != remote) continue;
    return PeerSocket{static_cast<uid_t>(uid), static_cast<unsigned>(std::strtoul(state.c_str(), nullptr, 16)), inode};
  }
  return std::nullopt;
}

}  // namespace

Result<uid_t> tcp_peer_uid(int fd, PeerLookup lookup) {
  const std::optional<TcpEnds> ends = tcp_ends(fd);
  if (!ends) return fail(kPeerUserUnknown);
  std::optional<PeerSocket> peer;
  if (lookup != PeerLookup::table) peer = diagnosed_peer_socket(*ends);
  if (!peer && lookup != PeerLookup::diagnostics) peer = listed_peer_socket(*ends);
  // A socket waiting out its close is listed as nobody's (user 0), and one no
  // descriptor refers to any more (inode 0) speaks for no process.
  if (!peer || peer->state == TCP_TIME_WAIT || peer->inode == 0) return fail(kPeerUserUnknown);
  return peer->uid;
}

bool tcp_peer_is_this_user(int fd) {
  auto uid = tcp_peer_uid(fd);
  return uid.ok() && *uid == ::geteuid();
}

}  // namespace tessary::platform
