#pragma once
// Parts every loopback HTTP server of the application shares (Boost.Beast over Asio
// coroutines): a listener on 127.0.0.1 with a port the system picks, header values read
// without trusting their bytes, request bodies read with a limit, and whole answers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/result.hpp"
#include "platform/peer_credentials.hpp"

namespace tessary::net {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A complete, non-streamed answer.
struct LoopbackAnswer {
  unsigned status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Opens `acceptor` on 127.0.0.1 with `port` (0: a port the system picks) and listens;
// answers the port bound. A failure carries the system's error text. The listening
// socket is close-on-exec; so is each connection `OwnerAcceptor` takes from it, while a
// connection Asio accepts or opens itself needs `keep_from_children`.
Result<std::uint16_t> listen_on_loopback(boost::asio::ip::tcp::acceptor &acceptor, std::uint16_t port = 0);

// Hands on what a loopback listener accepts, and only connections made by programs of
// this process's user: any other user of the machine is closed before a byte of theirs
// is read (a loopback port is open to every local user, and what is served here carries
// the owner's keys and traces). The peer's owner is asked of the kernel once per
// connection, and a refused connection is reset, so that a flood of them costs the
// listener little and leaves no socket waiting out its close. Accepted descriptors are
// close-on-exec.
//
// Accept failures never spin: out of descriptors, a spare one is let go to take the
// waiting connection and close it, so the queue drains and the listener sleeps until
// the next arrives; any other failure waits, longer each time it repeats. A server that
// can give descriptors back (by closing its oldest idle connections) is asked to first,
// through `make_room`, and the arrival is then served.
class OwnerAcceptor {
 public:
  using Verdict = platform::TcpPeerOwners::Verdict;
  // Who is at the other end of an accepted connection; the kernel's answer unless a
  // test puts its own in.
  using PeerCheck = std::function<Verdict(int fd)>;
  explicit OwnerAcceptor(boost::asio::ip::tcp::acceptor &acceptor, std::function<bool()> make_room = {},
                         PeerCheck peer_check = {});
  ~OwnerAcceptor();
  OwnerAcceptor(const OwnerAcceptor &) = delete;
  OwnerAcceptor &operator=(const OwnerAcceptor &) = delete;

  // The next connection of this user, as a socket of `executor`; none once the acceptor
  // is closed. Runs on the acceptor's executor.
  boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> next(boost::asio::any_io_executor executor);

 private:
  Verdict check_peer(int fd);

  boost::asio::ip::tcp::acceptor &acceptor_;
  std::function<bool()> make_room_;
  PeerCheck peer_check_;
  platform::TcpPeerOwners owners_;
  int spare_ = -1;
  std::chrono::milliseconds pause_{0};
  unsigned turns_ = 0;
};

// Marks a connection Asio accepted or opened (it sets no close-on-exec) close-on-exec,
// so that no child process holds it open after this side closed it; false when it is
// no longer open.
bool keep_from_children(boost::asio::ip::tcp::socket &socket);

// The header's value as text: empty when absent or when it holds any byte other than
// tab and visible ASCII.
std::string visible_header(const boost::beast::http::fields &fields, boost::beast::http::field name);
std::string visible_header(const boost::beast::http::fields &fields, std::string_view name);

// A web page can reach a loopback server too: through a name that resolves to
// 127.0.0.1 (DNS rebinding) or by a cross-site request. A Host header names this
// server only when it is "127.0.0.1", "localhost" (any case) or "[::1]" followed by
// ":" and exactly `port`.
bool is_loopback_host(std::string_view host, std::uint16_t port);
// An Origin header names a page served from this machine: "http://" or "https://",
// then 127.0.0.1, localhost (any case) or [::1], then at most a port. "null" and
// every other origin are foreign.
bool is_loopback_origin(std::string_view origin);

// Reads the body of the request whose head `parser` has read, at most `limit` bytes;
// the failure when it cannot be read whole (`http::error::body_limit` past the limit).
boost::asio::awaitable<boost::beast::error_code> read_request_body(boost::beast::tcp_stream &stream,
                                                                   boost::beast::flat_buffer &buffer,
                                                                   RequestParser &parser, std::size_t limit);

// Whether a request head could not be read because of what the client sent (a request
// line or field the parser refuses, Content-Length and Transfer-Encoding together): it
// is answered 400, while a connection that failed or closed is not answered at all. A
// head past the size limit is told apart by its own error.
bool is_malformed_head(const boost::beast::error_code &ec);

// Whether this server can find where the body of a request with this head ends: with a
// Transfer-Encoding other than "chunked" alone the parser would read an empty body and
// take the body's bytes for the next request, or read a chunked body with a coding
// left on it. 0 when it can; otherwise the status to answer before closing: 400 when
// "chunked" is not the last coding, comes twice or no coding is named (the end cannot
// be found), 501 when a coding this server does not undo comes before it.
unsigned transfer_coding_refusal(const boost::beast::http::fields &head);

// The status for a request whose head passed the parser's limit, from what the parser
// took of it: 414 when it never got through the request line (the target is too long),
// else 431. The parser hands on each complete line as it goes, so the bytes left unread
// cannot tell the two apart.
unsigned oversized_head_status(const boost::beast::http::request_header<> &head);

// Ends a connection answered before its request was read whole: the sending side is
// shut first and what the client still sends is read away for `linger` at most, so the
// client reads the answer instead of a reset.
boost::asio::awaitable<void> close_after_early_answer(boost::beast::tcp_stream &stream,
                                                      std::chrono::milliseconds linger);

// Writes `answer` with the request's HTTP version; true when it was written and the
// connection stays open for another request.
boost::asio::awaitable<bool> send_loopback_answer(boost::beast::tcp_stream &stream, unsigned version, bool keep_alive,
                                                  LoopbackAnswer answer);

}  // namespace tessary::net
