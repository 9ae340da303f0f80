// Who owns the other end of a loopback TCP connection, through both of the kernel's
// listings, for a peer of this user, of another user, and for one that has gone.
#include "platform/peer_credentials.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/second_user.hpp"

namespace tessary::platform {
namespace {

class PeerListener {
 public:
  PeerListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~PeerListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // The next connection, or -1 after `wait_ms` without one.
  int accept_one(int wait_ms = 20000) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int connect_here() const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    return client;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

const PeerLookup kLookups[] = {PeerLookup::either, PeerLookup::diagnostics, PeerLookup::table};

TEST(PeerCredentialsTest, LoopbackPeerOfThisUserIsThisUserInBothListings) {
  PeerListener listener;
  const int client = listener.connect_here();
  const int served = listener.accept_one();
  ASSERT_GE(served, 0);
  for (PeerLookup lookup : kLookups) {
    auto uid = tcp_peer_uid(served, lookup);
    ASSERT_TRUE(uid.ok()) << static_cast<int>(lookup) << ": " << uid.error();
    EXPECT_EQ(*uid, ::geteuid()) << static_cast<int>(lookup);
  }
  EXPECT_TRUE(tcp_peer_is_this_user(served));
  ::close(served);
  ::close(client);
}

// A peer that closed its end is held by no process: it speaks for nobody, whatever user
// its leftover socket is listed with.
TEST(PeerCredentialsTest, PeerThatClosedItsEndHasNoOwner) {
  PeerListener listener;
  const int client = listener.connect_here();
  const int served = listener.accept_one();
  ASSERT_GE(served, 0);
  ::close(client);
  for (PeerLookup lookup : kLookups) EXPECT_FALSE(tcp_peer_uid(served, lookup).ok()) << static_cast<int>(lookup);
  EXPECT_FALSE(tcp_peer_is_this_user(served));
  ::close(served);
}

TEST(PeerCredentialsTest, LoopbackPeerOfAnotherUserIsThatUser) {
  if (!tessary::testing::can_act_as_second_user()) GTEST_SKIP() << tessary::testing::kSecondUserSkip;
  PeerListener listener;
  std::jthread other([&] {
    (void)tessary::testing::curl_as_second_user({"http://127.0.0.1:" + std::to_string(listener.port()) + "/"});
  });
  const int served = listener.accept_one();
  ASSERT_GE(served, 0) << "the second user's client never connected";
  for (PeerLookup lookup : kLookups) {
    auto uid = tcp_peer_uid(served, lookup);
    ASSERT_TRUE(uid.ok()) << static_cast<int>(lookup) << ": " << uid.error();
    EXPECT_EQ(*uid, tessary::testing::kSecondUser) << static_cast<int>(lookup);
  }
  EXPECT_FALSE(tcp_peer_is_this_user(served));
  ::close(served);
}

// The look-up a listener keeps open answers for this user's peer, for a peer that reset
// its end (gone from every listing) and for another user's, connection after connection,
// without taking a descriptor per look-up.
TEST(PeerCredentialsTest, OwnersKeptOpenTellTheOwnerFromAGoneOrForeignPeer) {
  TcpPeerOwners owners;
  PeerListener listener;
  std::size_t descriptors = 0;
  for (int round = 0; round < 3; ++round) {
    const int client = listener.connect_here();
    const int served = listener.accept_one();
    ASSERT_GE(served, 0);
    EXPECT_EQ(owners.peer_of(served), TcpPeerOwners::Verdict::this_user);
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    EXPECT_EQ(owners.peer_of(served), TcpPeerOwners::Verdict::other);
    ::close(served);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    if (round == 0) descriptors = open;
    EXPECT_EQ(open, descriptors) << round;
  }
  if (!tessary::testing::can_act_as_second_user()) GTEST_SKIP() << tessary::testing::kSecondUserSkip;
  std::jthread other([&] {
    (void)tessary::testing::curl_as_second_user({"http://127.0.0.1:" + std::to_string(listener.port()) + "/"});
  });
  const int served = listener.accept_one();
  ASSERT_GE(served, 0) << "the second user's client never connected";
  EXPECT_EQ(owners.peer_of(served), TcpPeerOwners::Verdict::other);
  ::close(served);
}

}  // namespace
}  // namespace tessary::platform
