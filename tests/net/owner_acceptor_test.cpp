// What a loopback listener hands on and what it costs to refuse: one look-up of the peer's
// owner per connection (a second only when the first could not be made for want of a
// descriptor), and a reset for every connection refused.
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/loopback_http.hpp"

namespace tessary::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Verdict = OwnerAcceptor::Verdict;

// How the connection a client made ended on its side: answered by the server taking
// it (a byte written), reset, or closed in an orderly way.
enum class ClientEnd { served, reset, closed };

ClientEnd client_end(tcp::socket &client) {
  char byte = 0;
  boost::system::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  if (!ec) return ClientEnd::served;
  return ec == asio::error::connection_reset ? ClientEnd::reset : ClientEnd::closed;
}

TEST(OwnerAcceptor, EachPeerIsLookedUpOnceAndARefusedOneIsReset) {
  struct Case {
    const char *name;
    std::vector<Verdict> answers;  // what the look-ups answer, in turn
    ClientEnd end;
  };
  const Case cases[] = {
      {"the owner", {Verdict::this_user}, ClientEnd::served},
      {"another user", {Verdict::other}, ClientEnd::reset},
      {"no descriptor for the look-up, then the owner", {Verdict::unknown, Verdict::this_user}, ClientEnd::served},
      {"no descriptor for the look-up, then another user", {Verdict::unknown, Verdict::other}, ClientEnd::reset},
      {"no answer at all", {Verdict::unknown, Verdict::unknown}, ClientEnd::reset},
  };
  asio::io_context io;
  tcp::acceptor acceptor(io);
  auto port = listen_on_loopback(acceptor);
  ASSERT_TRUE(port.ok()) << port.error();
  std::mutex mutex;
  std::deque<Verdict> answers;
  std::size_t lookups = 0;
  OwnerAcceptor owners(acceptor, {}, [&](int) {
    std::lock_guard lock(mutex);
    ++lookups;
    if (answers.empty()) return Verdict::unknown;
    const Verdict verdict = answers.front();
    answers.pop_front();
    return verdict;
  });
  std::thread runner;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      answers.assign(c.answers.begin(), c.answers.end());
      lookups = 0;
    }
    asio::io_context client_io;
    tcp::socket client(client_io);
    client.connect({asio::ip::make_address_v4("127.0.0.1"), *port});
    // The acceptor hands on only the owner's connection: a refused one is followed by
    // the next, which this case's owner sends.
    io.restart();
    auto next = asio::co_spawn(io, owners.next(io.get_executor()), asio::use_future);
    runner = std::thread([&] { io.run(); });
    tcp::socket owner_client(client_io);
    if (c.end != ClientEnd::served) {
      EXPECT_EQ(client_end(client), c.end);
      {
        std::lock_guard lock(mutex);
        EXPECT_EQ(lookups, c.answers.size());
        answers.assign({Verdict::this_user});
      }
      owner_client.connect({asio::ip::make_address_v4("127.0.0.1"), *port});
    }
    std::optional<tcp::socket> served = next.get();
    runner.join();
    ASSERT_TRUE(served.has_value());
    std::lock_guard lock(mutex);
    EXPECT_EQ(lookups, c.answers.size() + (c.end == ClientEnd::served ? 0 : 1));
    if (c.end == ClientEnd::served) {
      asio::write(*served, asio::buffer("x", 1));
      EXPECT_EQ(client_end(client), ClientEnd::served);
    }
  }
}

TEST(OwnerAcceptor, ClosedAcceptorEndsTheWait) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_TRUE(listen_on_loopback(acceptor).ok());
  OwnerAcceptor owners(acceptor, {}, [](int) { return Verdict::this_user; });
  auto next = asio::co_spawn(io, owners.next(io.get_executor()), asio::use_future);
  asio::post(io, [&] { acceptor.close(); });
  io.run();
  EXPECT_FALSE(next.get().has_value());
}

}  // namespace
}  // namespace tessary::net
