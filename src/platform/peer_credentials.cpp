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

enum class Diagnosis { found, absent, unanswered };

// One exact lookup over the netlink socket `link`: the socket whose own address is `own`
// and whose remote address is `remote`. The kernel answers within the send, so the
// reply is read without waiting; replies to earlier requests left unread (a sequence
// number of their own) are passed over. `absent` when the kernel knows no such socket.
Diagnosis diagnose(int link, std::uint32_t sequence, const sockaddr_in &own, const sockaddr_in &remote,
                   PeerSocket &out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = own.sin_port;
  request.body.id.idiag_dport = remote.sin_port;
  request.body.id.idiag_src[0] = own.sin_addr.s_addr;
  request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(link, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request))
    return Diagnosis::unanswered;
  alignas(nlmsghdr) char reply[4096];
  for (;;) {
    const ssize_t size = ::recv(link, reply, sizeof reply, MSG_DONTWAIT);
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) return Diagnosis::unanswered;
    int left = static_cast<int>(size);
    for (auto *part = reinterpret_cast<nlmsghdr *>(reply); NLMSG_OK(part, left); part = NLMSG_NEXT(part, left)) {
      if (part->nlmsg_seq != sequence) continue;
      if (part->nlmsg_type == NLMSG_ERROR) {
        if (part->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Diagnosis::unanswered;
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(part));
        return error->error == -ENOENT ? Diagnosis::absent : Diagnosis::unanswered;
      }
      if (part->nlmsg_type != SOCK_DIAG_BY_FAMILY || part->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Diagnosis::unanswered;
      const auto *message = static_cast<const inet_diag_msg *>(NLMSG_DATA(part));
      if (message->id.idiag_sport != own.sin_port || message->id.idiag_dport != remote.sin_port)
        return Diagnosis::unanswered;
      out = PeerSocket{message->idiag_uid, message->idiag_state, message->idiag_inode};
      return Diagnosis::found;
    }
  }
}

int open_diagnostics_link() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// The same socket read from /proc/net/tcp, where an address is its four bytes as one
// hexadecimal number in this machine's order and a port is in hexadecimal.
std::optional<PeerSocket> listed_peer_socket(const TcpEnds &ends, const std::string &listing) {
  auto address_text = [](const sockaddr_in &address) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                  static_cast<unsigned>(ntohs(address.sin_port)));
    return std::string(text);
  };
  const std::string own = address_text(ends.peer);
  const std::string remote = address_text(ends.local);
  std::istringstream table(listing);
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

std::optional<PeerSocket> listed_peer_socket(const TcpEnds &ends) {
  return listed_peer_socket(ends, read_regular_file_at_most("/proc/net/tcp", kSocketTableLimit).value_or(""));
}

}  // namespace

namespace {

// A socket waiting out its close is listed as nobody's (user 0), and one no descriptor
// refers to any more (inode 0) speaks for no process.
bool speaks_for_a_process(const PeerSocket &peer) { return peer.state != TCP_TIME_WAIT && peer.inode != 0; }

}  // namespace

Result<uid_t> tcp_peer_uid(int fd, PeerLookup lookup) {
  const std::optional<TcpEnds> ends = tcp_ends(fd);
  if (!ends) return fail(kPeerUserUnknown);
  std::optional<PeerSocket> peer;
  if (lookup != PeerLookup::table) {
    const int link = open_diagnostics_link();
    PeerSocket found;
    if (link >= 0 && diagnose(link, 1, ends->peer, ends->local, found) == Diagnosis::found) peer = found;
    if (link >= 0) ::close(link);
  }
  if (!peer && lookup != PeerLookup::diagnostics) peer = listed_peer_socket(*ends);
  if (!peer || !speaks_for_a_process(*peer)) return fail(kPeerUserUnknown);
  return peer->uid;
}

bool tcp_peer_is_this_user(int fd) {
  auto uid = tcp_peer_uid(fd);
  return uid.ok() && *uid == ::geteuid();
}

TcpPeerOwners::TcpPeerOwners() : link_(open_diagnostics_link()) {}

TcpPeerOwners::~TcpPeerOwners() {
  if (link_ >= 0) ::close(link_);
}

TcpPeerOwners::Verdict TcpPeerOwners::peer_of(int fd) {
  const std::optional<TcpEnds> ends = tcp_ends(fd);
  // A connection already reset has no peer address left: nobody is there.
  if (!ends) return Verdict::other;
  if (link_ < 0) link_ = open_diagnostics_link();
  std::optional<PeerSocket> peer;
  if (link_ >= 0) {
    PeerSocket found;
    Diagnosis diagnosis = diagnose(link_, ++sequence_, ends->peer, ends->local, found);
    if (diagnosis == Diagnosis::found) {
      diagnostics_answer_ = true;
      peer = found;
    } else if (diagnosis == Diagnosis::absent) {
      // Not listed: gone, once the diagnostics are known to list sockets here; our own
      // end, which is certainly there, tells.
      PeerSocket own;
      if (!diagnostics_answer_ && diagnose(link_, ++sequence_, ends->local, ends->peer, own) == Diagnosis::found)
        diagnostics_answer_ = true;
      if (diagnostics_answer_) return Verdict::other;
    }
  }
  if (!peer) {
    // Without the diagnostics the whole table is read, which takes a descriptor.
    const std::optional<std::string> table = read_regular_file_at_most("/proc/net/tcp", kSocketTableLimit);
    if (!table) return Verdict::unknown;
    peer = listed_peer_socket(*ends, *table);
    if (!peer) return Verdict::other;
  }
  if (!speaks_for_a_process(*peer)) return Verdict::other;
  return peer->uid == ::geteuid() ? Verdict::this_user : Verdict::other;
}

}  // namespace tessary::platform
