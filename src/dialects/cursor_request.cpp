/*
 * Sends one chat request to the agent service over a single HTTP/2 exchange and turns the outcome
 * into one JSON answer. The run message is built first and travels as the opening frame of a
 * request body that stays open. TurnLoop then feeds each piece of the response to a CursorTurn,
 * whose replies pass through a shared outbox back onto the request body, between heartbeats. Once
 * the loop ends well, the request body is closed and the turn is asked for its answer. A status
 * outside 200 to 299 skips the loop and yields an error object instead.
 */
#include "dialects/cursor_request.hpp"

#include <chrono>
#include <random>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/cursor_connect.hpp"
#include "dialects/cursor_protobuf.hpp"
#include "dialects/cursor_run.hpp"
#include "dialects/cursor_turn.hpp"
#include "dialects/dialects_messages.hpp"
#include "net/async_http2.hpp"

namespace tessary::dialects {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Read = net::HttpExchange::Read;

constexpr milliseconds kExchangeLimit{240000};
constexpr milliseconds kHeartbeat{5000};
constexpr std::uint64_t kMaxErrorBody = 1048576;
constexpr std::size_t kQueuedFrames = 32;
constexpr int kHeartbeatField = 7;

Result<net::HttpRequest> run_request(const std::string &token, const std::string &base_url, std::string first_frame) {
  TSY_ASSIGN_OR_RETURN(auto request_id, new_uuid_v4());
  // Trailing slashes go first because the path below brings its own: a base ending in "/v1//" is
  // cut to "/v1" before the path is added.
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/agent.v1.AgentService/Run";
  request.headers = {{"authorization", "Bearer " + token},
                     {"content-type", "application/connect+proto"},
                     {"x-cursor-agent-allowed-tools", "mcp_tool_call,get_mcp_tools_tool_call"},
                     {"x-request-id", request_id}};
  for (auto &h : cursor_client_headers()) request.headers.push_back(std::move(h));
  request.body = std::move(first_frame);
  // Keeps the request side open after the first frame, so that TurnLoop can go on writing
  // heartbeats and replies until finish_body().
  request.streamed_body = true;
  return request;
}

net::HttpClientOptions exchange_options(bool no_proxy) {
  net::HttpClientOptions options;
  options.connect_timeout = milliseconds(0);  // the whole-exchange limit covers it
  options.total_timeout = kExchangeLimit;
  options.use_proxy = !no_proxy;
  options.version = net::HttpVersion::http2;
  options.body_queue_limit = kQueuedFrames;
  return options;
}

// Turns a refused request into an error object. Only a body that cannot be read, or that exceeds
// kMaxErrorBody, becomes a failed Result.
asio::awaitable<Result<json>> error_answer_of(net::AsyncHttp2Exchange &exchange) {
  Read body = co_await exchange.read_to_end(kMaxErrorBody);
  if (body.kind == Read::failed) {
    co_return fail(body.failure == net::HttpFailure::too_large ? "Cursor 错误响应过大" : "Cursor 错误响应读取失败");
  }
  auto parsed = base::try_parse_json(body.bytes);
  // A body that is not JSON is replaced by its status: a plain-text 502 becomes {"message":"HTTP
  // 502"}.
  const json error = parsed ? *parsed : json{{"message", "HTTP " + std::to_string(exchange.status())}};
  co_return cursor_error_body(error, exchange.status());
}

// The stream loop of one turn: the answer body goes to the turn while a heartbeat is
// sent every five seconds (the first at once, missed ones made up one after another;
// when a tick and answer data are both ready, a coin decides which goes first). The
// turn's replies wait in `outbox` until it has taken the piece, then go out in order.
class TurnLoop {
 public:
  // Holds references only, so the exchange, the turn and the outbox must outlive the loop. The
  // outbox must be the same one the turn's Send callback fills.
  TurnLoop(net::AsyncHttp2Exchange &exchange, CursorTurn &turn, std::vector<std::string> &outbox)
      : exchange_(exchange),
        turn_(turn),
        outbox_(outbox),
        coin_(static_cast<unsigned>(Clock::now().time_since_epoch().count())) {}

  // Ends with ok once the turn is finished or accepts the end of the body. Any other status means
  // that there is no answer to build.
  asio::awaitable<Status> run() {
    auto next_tick = Clock::now();
    while (true) {
      const auto now = Clock::now();
      if (now >= next_tick) {
        if (coin_() % 2 == 0) {
          // The deadline is the present moment, so this is a poll: with nothing ready it reports
          // waiting and the heartbeat below is sent.
          Read piece = co_await exchange_.read(now);
          if (piece.kind != Read::waiting) {
            if (auto done = co_await take(piece)) co_return std::move(*done);
            // next_tick is left alone, so the heartbeat is still due and the next pass tosses the
            // coin again.
            continue;
          }
        }
        // Steps from the planned time, not from now. If the loop is held up until second 12 with
        // the tick for second 5 pending, it sends those for 5 and 10 in succession and then waits
        // for 15.
        next_tick += kHeartbeat;
        std::string heartbeat;
        put_bytes_field(heartbeat, kHeartbeatField, "");
        if (Status sent = co_await send(std::move(heartbeat)); !sent.ok()) {
          // The answer may have ended with the request body; its end decides then.
          Read piece = co_await exchange_.read(Clock::now());
          // With no answer data to explain the closed request body, the failed send is the result.
          if (piece.kind == Read::waiting) co_return sent;
          if (auto done = co_await take(piece)) co_return std::move(*done);
        }
        continue;
      }
      // Waits for data no longer than the next heartbeat allows; waiting here means that the tick
      // has come due.
      Read piece = co_await exchange_.read(next_tick);
      if (piece.kind == Read::waiting) continue;
      if (auto done = co_await take(piece)) co_return std::move(*done);
    }
  }

 private:
  // Frames and writes one message. Every write failure is reported as kCursorRequestBodyClosed,
  // whatever its own cause.
  asio::awaitable<Status> send(std::string client_message) {
    std::string frame = connect_frame(client_message);
    Status sent = co_await exchange_.write_body(std::move(frame));
    co_return sent.ok() ? ok_status() : Status(fail(kCursorRequestBodyClosed));
  }

  // Nothing: keep going; a status: the loop ends with it.
  asio::awaitable<std::optional<Status>> take(Read &piece) {
    switch (piece.kind) {
      case Read::waiting:
        co_return std::nullopt;
      case Read::failed:
        co_return Status(fail(kCursorStreamInterrupted));
      case Read::end: {
        auto step = turn_.on_body_end();
        co_return step.ok() ? ok_status() : Status(std::move(step).take_error());
      }
      case Read::data:
        break;
    }
    // The turn runs without suspending and only queues its replies. They are sent before `step` is
    // examined, so replies produced ahead of a failure or a finish still go out.
    auto step = turn_.on_body(piece.bytes);
    for (std::string &reply : outbox_) {
      if (Status sent = co_await send(std::move(reply)); !sent.ok()) {
        // The strings sent so far are moved from, so none may stay behind to be sent with a later
        // piece.
        outbox_.clear();
        co_return sent;
      }
    }
    outbox_.clear();
    if (!step.ok()) co_return Status(std::move(step).take_error());
    // A finished turn ends the loop at once, without waiting for the response body to end.
    if (*step == CursorTurn::Step::finished) co_return ok_status();
    co_return std::nullopt;
  }

  net::AsyncHttp2Exchange &exchange_;
  CursorTurn &turn_;
  std::vector<std::string> &outbox_;
  std::minstd_rand coin_;
};

// The reference parameters stay valid across suspensions because forward_cursor_request owns the
// values in its own frame and awaits this coroutine.
asio::awaitable<Result<CursorAnswer>> forward(const json &request, const std::string &access_token,
                                              const std::string &base_url, const std::optional<json> &model_directory,
                                              bool no_proxy) {
  TSY_CO_ASSIGN_OR_RETURN(auto run, prepare_cursor_run(request, model_directory ? &*model_directory : nullptr));
  TSY_CO_ASSIGN_OR_RETURN(auto http_request, run_request(access_token, base_url, connect_frame(run.run_message)));

  net::HttpClientOptions options = exchange_options(no_proxy);
  auto opened = co_await net::AsyncHttp2Exchange::open(std::move(http_request), std::move(options));
  if (!opened.ok()) co_return fail(kCursorStreamConnectFailed);
  net::AsyncHttp2Exchange &exchange = **opened;

  CursorAnswer result;
  result.summary = std::move(run.summary);
  // An error status is still a successful Result: the caller gets the error object in `answer`
  // together with the summary of what was sent.
  if (exchange.status() < 200 || exchange.status() > 299) {
    TSY_CO_ASSIGN_OR_RETURN(auto answer, co_await error_answer_of(exchange));
    result.answer = std::make_unique<json>(std::move(answer));
    co_return result;
  }

  // The turn's replies are collected as it reads and sent before the next piece.
  std::vector<std::string> outbox;
  // The turn keeps a reference to run.blobs, so `run` must live until the answer is built. The
  // callback is an ordinary function and cannot await a write, hence the queue.
  CursorTurn turn(run.tools, run.blobs, [&outbox](std::string client_message) -> Status {
    outbox.push_back(std::move(client_message));
    return ok_status();
  });
  TurnLoop loop(exchange, turn, outbox);
  TSY_CO_TRY(co_await loop.run());
  exchange.finish_body();
  // Can still fail after a loop that ended well, for instance when no text and no tool call
  // arrived. A request without "model" passes null on.
  TSY_CO_ASSIGN_OR_RETURN(auto answer, turn.answer(base::json_member_or_null(request, "model")));
  result.answer = std::make_unique<json>(std::move(answer));
  co_return result;
}

}  // namespace

// Takes its arguments by value so that the coroutine frame owns them and the caller's own objects
// may go away while the task is suspended.
asio::awaitable<Result<CursorAnswer>> forward_cursor_request(json request, std::string access_token,
                                                             std::string base_url, std::optional<json> model_directory,
                                                             bool no_proxy) {
  // Converts system errors thrown by asynchronous operations into failed Results; exceptions of
  // other types pass through to the caller.
  try {
    co_return co_await forward(request, access_token, base_url, model_directory, no_proxy);
  } catch (const boost::system::system_error &failure) {
    // The caller cancelled the task; the exchange is gone with the frames that held it.
    if (failure.code() == asio::error::operation_aborted) co_return fail(kCursorRequestCancelled);
    co_return fail(kCursorStreamInterrupted);
  }
}

}  // namespace tessary::dialects
