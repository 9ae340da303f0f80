#include "dashboard/dashboard_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "dashboard/dashboard_api.hpp"
#include "net/error_response.hpp"
#include "net/loopback_http.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/process_args.hpp"
#include "store/state_files.hpp"
#include "trace/trace_store.hpp"

namespace tessary::dashboard {

// Defined in the generated embedded_dashboard.cpp.
std::string_view font_dejavu_sans();
std::string_view font_dejavu_sans_bold();
std::string_view font_dejavu_sans_mono();

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// One open connection, as the server sees it to make room for a new one.
struct DashboardConnection {
  explicit DashboardConnection(tcp::socket socket)
      : stream(std::move(socket)), evicted(stream.get_executor(), asio::steady_timer::time_point::max()) {}
  beast::tcp_stream stream;
  // Cancelled when the server closes the connection to make room; wakes an event stream.
  asio::steady_timer evicted;
  bool events = false;  // serves /events
  bool idle = false;    // waits for the next request head
  bool gone = false;    // closed to make room

  void close() {
    gone = true;
    evicted.cancel();
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }
};

// The dashboard's share of the descriptor limit: the gateway's connections, each with
// an upstream one, and the stores come first; the dashboard is one window's page.
std::size_t dashboard_connection_limit() {
  constexpr std::uint64_t kReserved = 128;
  const std::uint64_t files = platform::open_file_limit();
  const std::uint64_t share = files > kReserved ? (files - kReserved) / 8 : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share, 16, 1024));
}

}  // namespace

// The state one running server shares with its connections.
struct DashboardServer::Impl {
  trace::TraceStoreHandle store;
  DashboardSharedHandle shared;
  std::chrono::milliseconds heartbeat;
  std::chrono::milliseconds request_timeout;
  // Open connections by arrival, oldest first; touched on the server's thread only. Declared
  // before the I/O context: the connections' frames that it destroys on its way out
  // take themselves off this list.
  std::map<std::uint64_t, DashboardConnection *> connections;
  std::uint64_t arrivals = 0;
  const std::size_t most_connections = dashboard_connection_limit();
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::thread_pool workers{2};
  std::thread thread;
  std::uint16_t port = 0;
  // Raised when the server shuts down, so that open event streams end.
  net::WatchSender<bool> closing{false};
  // Event streams still in their channel waits; the destructor waits for none to be left.
  std::mutex streams_mutex;
  std::condition_variable streams_left;
  int open_streams = 0;
};

namespace {

constexpr std::size_t kRequestBodyLimit = 1u << 20;
constexpr std::string_view kTargetTooLong = "Request URL too long";
constexpr std::string_view kHeadTooLarge = "Request header fields too large";
constexpr std::string_view kMalformedHead = "Invalid request head";
constexpr std::string_view kTransferCodingUnsupported = "Unsupported transfer coding";
constexpr std::string_view kBodyTooLarge = "Request body too large";
constexpr std::chrono::seconds kEarlyAnswerLinger{2};
constexpr std::string_view kSmokePath = "/__native-viewer-smoke";

using Request = http::request<http::empty_body>;
using Parser = net::RequestParser;

using Answer = net::LoopbackAnswer;

// Sent with every answer: the page may not be framed by another page (its delete
// button must not be clickjacked), and no answer is content-sniffed.
const std::pair<const char *, const char *> kGuardHeaders[] = {
    {"x-frame-options", "DENY"},
    {"content-security-policy", "frame-ancestors 'none'"},
    {"x-content-type-options", "nosniff"},
};

awaitable<bool> send_answer(DashboardServer::Impl &server, beast::tcp_stream &stream, unsigned version, bool keep_alive,
                            Answer answer) {
  for (const auto &[name, value] : kGuardHeaders) answer.headers.emplace_back(name, value);
  stream.expires_after(server.request_timeout);
  co_return co_await net::send_loopback_answer(stream, version, keep_alive, std::move(answer));
}

Answer error_answer(unsigned status, std::string_view message) {
  net::HttpAnswer body = net::error_response(status, "responses", message);
  return {status, body.content_type, body.body, {}};
}

bool trace_directory_changed(DashboardShared &shared) {
  std::lock_guard lock(shared.mutex);
  return shared.trace_directory_changed;
}

// Runs on a worker thread (it writes a file).
Answer smoke_report(const trace::TraceStoreHandle &store, const std::string &body) {
  auto parsed = base::try_parse_json(body);
  if (!parsed) return error_answer(400, "Invalid smoke JSON");
  if (!parsed->is_object() || !parsed->contains("passed") || !(*parsed)["passed"].is_boolean()) {
    return error_answer(400, "Invalid smoke report");
  }
  std::lock_guard lock(store->mutex);
  Status written =
      store::replace_file_atomically(store->store.trace_root / "native-viewer-smoke.json", base::wire_json(*parsed));
  if (!written.ok()) return error_answer(500, written.error());
  return {200, "application/json", "{}", {}};
}

// The client has closed its end of the connection (or reset it): nothing it asked for
// needs doing any more. Bytes waiting to be read (a next request sent ahead) say it is
// still there. Looks without reading, from any thread.
bool peer_left(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return n == 0;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// The API's outcome as the worker hands it back (the coroutine result must be
// default-constructible). `gone`: the client left before the worker took the request,
// which was then not served.
struct ApiOutcome {
  std::optional<DashboardAnswer> answer;
  std::string failure;
  bool gone = false;
};

// Runs on a worker thread; `client` is the connection's socket.
awaitable<ApiOutcome> api_on_worker(std::shared_ptr<const DashboardRequest> request, trace::TraceStoreHandle store,
                                    int client) {
  if (peer_left(client)) co_return ApiOutcome{std::nullopt, {}, true};
  Result<DashboardAnswer> result = dashboard_api(*request, store);
  if (!result.ok()) co_return ApiOutcome{std::nullopt, result.error(), false};
  co_return ApiOutcome{std::move(*result), {}, false};
}

// One piece of an answer made in pieces, as the worker hands it back.
struct PieceOutcome {
  std::string text;
  bool more = false;
  bool gone = false;
  bool failed = false;
};

// Runs on a worker thread: the next piece, unless the client has left.
awaitable<PieceOutcome> piece_on_worker(std::shared_ptr<AnswerPieces> pieces, int client) {
  PieceOutcome out;
  if (peer_left(client)) {
    out.gone = true;
    co_return out;
  }
  Result<bool> more = pieces->next(out.text);
  if (!more.ok())
    out.failed = true;
  else
    out.more = *more;
  co_return out;
}

awaitable<Answer> smoke_on_worker(trace::TraceStoreHandle store, std::string body) {
  co_return smoke_report(store, body);
}

// What the API answered: a whole answer, or the head of one whose body comes in pieces;
// nothing at all when the client left first.
struct ApiReply {
  Answer answer;
  std::shared_ptr<AnswerPieces> pieces;
  bool gone = false;
};

awaitable<ApiReply> run_api(DashboardServer::Impl &server, std::shared_ptr<const DashboardRequest> request,
                            int client) {
  std::string failure;
  try {
    ApiOutcome outcome = co_await asio::co_spawn(server.workers.get_executor(),
                                                 api_on_worker(request, server.store, client), asio::use_awaitable);
    if (outcome.gone) co_return ApiReply{{}, nullptr, true};
    if (outcome.answer) {
      co_return ApiReply{
          Answer{200, outcome.answer->content_type, std::move(outcome.answer->body), {{"cache-control", "no-store"}}},
          std::move(outcome.answer->pieces), false};
    }
    failure = std::move(outcome.failure);
  } catch (const std::exception &error) {
    failure = error.what();
  } catch (...) {
    failure = "dashboard worker ended abnormally";
  }
  co_return ApiReply{error_answer(404, failure), nullptr, false};
}

awaitable<void> write_chunk(DashboardServer::Impl &server, beast::tcp_stream &stream, std::string_view text,
                            beast::error_code &ec) {
  stream.expires_after(server.request_timeout);
  co_await asio::async_write(stream, http::make_chunk(asio::buffer(text.data(), text.size())),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// An answer whose body is made in pieces: each piece is made on a worker and sent
// before the next is made, so the connection holds one piece at a time, and the work
// stops once the client has left (or a piece cannot be sent). A failure half way ends
// the connection without the body's end, so the client sees the answer cut. HTTP/1.0
// clients, which know no chunks, get the body as it comes and the connection's end.
// False when the connection cannot go on.
awaitable<bool> send_pieces(DashboardServer::Impl &server, beast::tcp_stream &stream, unsigned version, bool keep_alive,
                            Answer head_answer, std::shared_ptr<AnswerPieces> pieces) {
  const bool chunked = version >= 11;
  http::response<http::empty_body> head{static_cast<http::status>(head_answer.status), version};
  if (!head_answer.content_type.empty()) head.set(http::field::content_type, head_answer.content_type);
  for (const auto &[name, value] : head_answer.headers) head.set(name, value);
  for (const auto &[name, value] : kGuardHeaders) head.set(name, value);
  head.chunked(chunked);
  head.keep_alive(chunked && keep_alive);
  http::response_serializer<http::empty_body> serializer{head};
  beast::error_code ec;
  stream.expires_after(server.request_timeout);
  co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  const int client = stream.socket().native_handle();
  for (;;) {
    PieceOutcome piece;
    try {
      piece =
          co_await asio::co_spawn(server.workers.get_executor(), piece_on_worker(pieces, client), asio::use_awaitable);
    } catch (...) {
      co_return false;
    }
    if (piece.gone || piece.failed) co_return false;
    if (!piece.text.empty()) {
      if (chunked) {
        co_await write_chunk(server, stream, piece.text, ec);
      } else {
        stream.expires_after(server.request_timeout);
        co_await asio::async_write(stream, asio::buffer(piece.text), asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return false;
    }
    if (!piece.more) break;
  }
  if (!chunked) co_return false;
  stream.expires_after(server.request_timeout);
  co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && keep_alive;
}

// The live event stream: ": connected", then every live event as it comes, a reset
// notice after lost events and a heartbeat after each quiet period.
awaitable<void> serve_events(DashboardServer::Impl &server, DashboardConnection &connection, unsigned version) {
  beast::tcp_stream &stream = connection.stream;
  std::optional<net::BroadcastReceiver<std::string>> receiver;
  {
    std::lock_guard lock(server.store->mutex);
    receiver.emplace(server.store->store.live_events->subscribe());
  }
  auto stop = server.shared->stop.subscribe();
  auto closing = server.closing.subscribe();
  {
    std::lock_guard lock(server.streams_mutex);
    ++server.open_streams;
  }
  struct Leave {
    DashboardServer::Impl &server;
    ~Leave() {
      std::lock_guard lock(server.streams_mutex);
      if (--server.open_streams == 0) server.streams_left.notify_all();
    }
  } leave{server};

  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  for (const auto &[name, value] : kGuardHeaders) head.set(name, value);
  head.chunked(true);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer{head};
  beast::error_code ec;
  stream.expires_after(server.request_timeout);
  co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await write_chunk(server, stream, ": connected\n\n", ec);
  if (ec) co_return;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (trace_directory_changed(*server.shared) || stop.borrow() || closing.borrow()) break;
    if (connection.gone) co_return;
    timer.expires_after(server.heartbeat);
    beast::error_code eviction;
    auto woke = co_await (receiver->receive() || stop.changed() || closing.changed() ||
                          timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                          connection.evicted.async_wait(asio::redirect_error(asio::use_awaitable, eviction)));
    ec = {};
    if (woke.index() == 4) co_return;
    if (woke.index() == 0) {
      auto received = std::get<0>(std::move(woke));
      using Kind = net::BroadcastReceived<std::string>::Kind;
      if (received.kind == Kind::closed) break;
      if (received.kind == Kind::lagged)
        co_await write_chunk(server, stream, "event: reset\ndata: {}\n\n", ec);
      else if (received.kind == Kind::message && received.value)
        co_await write_chunk(server, stream, *received.value, ec);
    } else if (woke.index() == 1 || woke.index() == 2) {
      bool changed = woke.index() == 1 ? std::get<1>(woke) : std::get<2>(woke);
      if (!changed || stop.borrow() || closing.borrow()) break;
      if (woke.index() == 1)
        stop.mark_seen();
      else
        closing.mark_seen();
    } else if (woke.index() == 3) {
      co_await write_chunk(server, stream, ": heartbeat\n\n", ec);
    }
    if (ec) co_return;
  }
  stream.expires_after(server.request_timeout);
  co_await asio::async_write(stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, ec));
}

// One connection: requests one after another until either side closes.
awaitable<void> serve_connection(DashboardServer::Impl &server, std::uint64_t arrival, tcp::socket socket) {
  DashboardConnection connection(std::move(socket));
  server.connections.emplace(arrival, &connection);
  struct Forget {
    DashboardServer::Impl &server;
    std::uint64_t arrival;
    ~Forget() { server.connections.erase(arrival); }
  } forget{server, arrival};
  beast::tcp_stream &stream = connection.stream;
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    beast::error_code ec;
    // An idle connection, or one whose head or body stops half way, is closed when
    // this runs out.
    stream.expires_after(server.request_timeout);
    // The body's limit is the route's, applied once the head has passed the checks.
    parser.body_limit(boost::none);
    connection.idle = true;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    connection.idle = false;
    if (connection.gone) co_return;
    if (ec == http::error::header_limit) {
      // Answered, not just closed: a page with a very long address learns why.
      const unsigned status = net::oversized_head_status(parser.get());
      co_await send_answer(server, stream, 11, false,
                           error_answer(status, status == 414 ? kTargetTooLong : kHeadTooLarge));
      co_await net::close_after_early_answer(stream, kEarlyAnswerLinger);
      co_return;
    }
    if (net::is_malformed_head(ec)) {
      co_await send_answer(server, stream, 11, false, error_answer(400, kMalformedHead));
      co_await net::close_after_early_answer(stream, kEarlyAnswerLinger);
      co_return;
    }
    if (ec) break;
    // A body whose end cannot be found would be read as empty, its bytes the next request.
    if (const unsigned refusal = net::transfer_coding_refusal(parser.get()); refusal != 0) {
      co_await send_answer(server, stream, 11, false,
                           error_answer(refusal, refusal == 501 ? kTransferCodingUnsupported : kMalformedHead));
      co_await net::close_after_early_answer(stream, kEarlyAnswerLinger);
      co_return;
    }
    const auto &request = parser.get();
    const unsigned version = request.version();
    const bool keep_alive = request.keep_alive();
    const std::string method(request.method_string());
    const std::string target(request.target());
    const std::string path = target.substr(0, target.find('?'));

    // The trace directory moved: this dashboard is stale.
    if (trace_directory_changed(*server.shared)) {
      co_await send_answer(server, stream, version, false,
                           error_answer(410, "Trace directory changed; reopen the dashboard"));
      break;
    }
    // Only requests addressed to this server on the loopback, by name or number, with
    // nothing after the port (a page of another site may reach it under a name of its
    // own that resolves to 127.0.0.1).
    std::string host = net::visible_header(request, http::field::host);
    if (!net::is_loopback_host(host, server.port)) {
      co_await send_answer(server, stream, version, false, error_answer(403, "Invalid local Host"));
      break;
    }
    // Fonts.
    if (method == "GET" && path.starts_with("/fonts/")) {
      if (co_await net::read_request_body(stream, buffer, parser, kRequestBodyLimit)) break;
      auto font = embedded_font(path);
      Answer answer;
      if (font) {
        answer = {200, "font/woff2", std::string(*font), {{"cache-control", "public, max-age=31536000, immutable"}}};
      } else {
        answer.status = 404;
      }
      if (!co_await send_answer(server, stream, version, keep_alive, std::move(answer))) break;
      continue;
    }
    // Other pages may not send anything but GET here.
    if (method != "GET" && net::visible_header(request, http::field::origin) != "http://" + host) {
      co_await send_answer(server, stream, version, false, error_answer(403, "Invalid dashboard Origin"));
      break;
    }
    // The self-test report.
    if (method == "POST" && path == kSmokePath && platform::process_has_argument("--smoke")) {
      if (co_await net::read_request_body(stream, buffer, parser, kSmokeReportLimit)) {
        co_await send_answer(server, stream, version, false, error_answer(400, "Invalid smoke report"));
        break;
      }
      Answer answer =
          co_await asio::co_spawn(server.workers.get_executor(),
                                  smoke_on_worker(server.store, std::move(parser.get().body())), asio::use_awaitable);
      if (!co_await send_answer(server, stream, version, keep_alive, std::move(answer))) break;
      continue;
    }
    if (beast::error_code unread = co_await net::read_request_body(stream, buffer, parser, kRequestBodyLimit)) {
      // A body past the limit is told so; one that could not be read is not answered.
      if (unread == http::error::body_limit) {
        co_await send_answer(server, stream, version, false, error_answer(413, kBodyTooLarge));
        co_await net::close_after_early_answer(stream, kEarlyAnswerLinger);
        co_return;
      }
      break;
    }
    // The live event stream.
    if (method == "GET" && path == "/events") {
      stream.expires_never();
      connection.events = true;
      co_await serve_events(server, connection, version);
      if (connection.gone) co_return;
      break;
    }
    // Everything else is the API's.
    auto api_request = std::make_shared<const DashboardRequest>(DashboardRequest{method, path, target});
    stream.expires_never();
    ApiReply reply = co_await run_api(server, api_request, stream.socket().native_handle());
    if (reply.gone) break;
    if (reply.pieces) {
      if (!co_await send_pieces(server, stream, version, keep_alive, std::move(reply.answer), std::move(reply.pieces)))
        break;
      continue;
    }
    if (!co_await send_answer(server, stream, version, keep_alive, std::move(reply.answer))) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Room for one more connection at the limit (or, `always`, out of descriptors): the
// oldest event stream is closed (its page reconnects and reloads), else the oldest
// connection waiting for a request.
bool make_room(DashboardServer::Impl &server, bool always) {
  if (!always && server.connections.size() < server.most_connections) return true;
  for (bool events : {true, false}) {
    for (auto &[arrival, open] : server.connections) {
      if (events ? open->events : open->idle) {
        open->close();
        server.connections.erase(arrival);
        return true;
      }
    }
  }
  return false;
}

awaitable<void> accept_loop(DashboardServer::Impl &server) {
  net::OwnerAcceptor owners(server.acceptor, [&server] { return make_room(server, true); });
  for (;;) {
    std::optional<tcp::socket> socket = co_await owners.next(server.io.get_executor());
    if (!socket) co_return;
    if (!make_room(server, false)) {
      beast::error_code ignored;
      socket->close(ignored);
      continue;
    }
    asio::co_spawn(server.io, serve_connection(server, ++server.arrivals, std::move(*socket)), asio::detached);
  }
}

}  // namespace

namespace {

struct FontRow {
  std::string_view name;
  std::string_view (*bytes)();
};
constexpr FontRow kFonts[] = {
    {"DejaVuSans.woff2", &font_dejavu_sans},
    {"DejaVuSans-Bold.woff2", &font_dejavu_sans_bold},
    {"DejaVuSansMono.woff2", &font_dejavu_sans_mono},
};

}  // namespace

std::optional<std::string_view> embedded_font(std::string_view request_path) {
  if (!request_path.starts_with("/fonts/")) return std::nullopt;
  std::string_view name = request_path.substr(7);
  for (const auto &row : kFonts) {
    if (row.name == name) return row.bytes();
  }
  return std::nullopt;
}

std::vector<EmbeddedFontFile> embedded_font_files() {
  std::vector<EmbeddedFontFile> files;
  for (const auto &row : kFonts) files.push_back({row.name, row.bytes()});
  return files;
}

DashboardServer::DashboardServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DashboardServer>> DashboardServer::start(trace::TraceStoreHandle store,
                                                                DashboardSharedHandle shared,
                                                                std::chrono::milliseconds heartbeat,
                                                                std::chrono::milliseconds request_timeout) {
  auto impl = std::make_unique<Impl>();
  impl->store = std::move(store);
  impl->shared = std::move(shared);
  impl->heartbeat = heartbeat;
  impl->request_timeout = request_timeout;
  TSY_ASSIGN_OR_RETURN(auto port, net::listen_on_loopback(impl->acceptor));
  impl->port = port;
  asio::co_spawn(impl->io, accept_loop(*impl), asio::detached);
  Impl *raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<DashboardServer>(new DashboardServer(std::move(impl)));
}

DashboardServer::~DashboardServer() {
  Impl &server = *impl_;
  asio::post(server.io, [&server] {
    beast::error_code ignored;
    server.acceptor.close(ignored);
  });
  server.closing.send(true);
  // Event streams leave their channel waits before the runtime goes away.
  {
    std::unique_lock lock(server.streams_mutex);
    server.streams_left.wait_for(lock, std::chrono::seconds(5), [&] { return server.open_streams == 0; });
  }
  server.workers.join();
  server.io.stop();
  if (server.thread.joinable()) server.thread.join();
}

std::uint16_t DashboardServer::port() const { return impl_->port; }

std::string DashboardServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

Result<std::string> start_dashboard_server(trace::TraceStoreHandle store, DashboardSharedHandle shared) {
  static std::mutex mutex;
  static std::unique_ptr<DashboardServer> running;
  std::lock_guard lock(mutex);
  if (!running) {
    TSY_ASSIGN_OR_RETURN(auto started, DashboardServer::start(std::move(store), std::move(shared)));
    running = std::move(started);
  }
  return running->url();
}

}  // namespace tessary::dashboard
