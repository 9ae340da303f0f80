#include "dialects/cursor_request.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <random>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/cursor_connect.hpp"
#include "dialects/cursor_protobuf.hpp"
#include "dialects/cursor_run.hpp"
#include "dialects/cursor_turn.hpp"
#include "net/http_client.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kExchangeLimit{240000};
constexpr milliseconds kHeartbeat{5000};
constexpr std::uint64_t kMaxErrorBody = 1048576;
constexpr std::size_t kQueuedFrames = 32;
constexpr int kHeartbeatField = 7;

Result<net::HttpRequest> run_request(const std::string &token, const std::string &base_url,
                                         std::string first_frame) {
  auto request_id = new_uuid_v4();
  if (!request_id.ok()) return std::move(request_id).take_error();
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/agent.v1.AgentService/Run";
  request.headers = {{"authorization", "Bearer " + token},
                     {"content-type", "application/connect+proto"},
                     {"x-cursor-agent-allowed-tools", "mcp_tool_call,get_mcp_tools_tool_call"},
                     {"x-request-id", *request_id}};
  for (auto &h : cursor_client_headers()) request.headers.push_back(std::move(h));
  request.body = std::move(first_frame);
  request.streamed_body = true;
  return request;
}

json error_answer_of(net::HttpExchange &exchange, Status &failure) {
  auto body = exchange.read_to_end(kMaxErrorBody);
  if (body.kind == net::HttpExchange::Read::failed) {
    failure = fail(body.failure == net::HttpFailure::too_large ? "Cursor 错误响应过大" : "Cursor 错误响应读取失败");
    return nullptr;
  }
  auto parsed = base::try_parse_json(body.bytes);
  const json error = parsed ? *parsed : json{{"message", "HTTP " + std::to_string(exchange.status())}};
  return cursor_error_body(error, exchange.status());
}

// What one step of the stream loop does with a read of the answer body.
// Nothing: keep going; a status: the loop ends with it.
std::optional<Status> take(net::HttpExchange::Read &piece, CursorTurn &turn) {
  switch (piece.kind) {
    case net::HttpExchange::Read::waiting:
      return std::nullopt;
    case net::HttpExchange::Read::failed:
      return fail("Cursor 响应流中断");
    case net::HttpExchange::Read::end: {
      auto step = turn.on_body_end();
      if (!step.ok()) return Status(std::move(step).take_error());
      return ok_status();
    }
    case net::HttpExchange::Read::data: {
      auto step = turn.on_body(piece.bytes);
      if (!step.ok()) return Status(std::move(step).take_error());
      if (*step == CursorTurn::Step::finished) return ok_status();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The stream loop: heartbeats every five seconds (the first at once, missed ones
// made up one after another) while the answer body is read and handed to the turn.
// When a tick and answer data are both ready, a coin decides which goes first.
Status run_turn(net::HttpExchange &exchange, CursorTurn &turn, const CursorTurn::Send &send) {
  std::minstd_rand coin(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  auto next_tick = Clock::now();
  while (true) {
    const auto now = Clock::now();
    if (now >= next_tick) {
      if (coin() % 2 == 0) {
        auto piece = exchange.read(milliseconds(0));
        if (piece.kind != net::HttpExchange::Read::waiting) {
          if (auto done = take(piece, turn)) return std::move(*done);
          continue;
        }
      }
      std::string heartbeat;
      put_bytes_field(heartbeat, kHeartbeatField, "");
      next_tick += kHeartbeat;
      auto sent = send(std::move(heartbeat));
      if (!sent.ok()) {
        // The answer may have ended with the request body; its end decides then.
        auto piece = exchange.read(milliseconds(0));
        if (piece.kind == net::HttpExchange::Read::waiting) return sent;
        if (auto done = take(piece, turn)) return std::move(*done);
      }
      continue;
    }
    auto piece = exchange.read(std::chrono::duration_cast<milliseconds>(next_tick - now) + milliseconds(1));
    if (auto done = take(piece, turn)) return std::move(*done);
  }
}

}  // namespace

Result<CursorAnswer> forward_cursor_request(const json &request, const std::string &access_token,
                                            const std::string &base_url, const json *model_directory, bool no_proxy) {
  auto run = prepare_cursor_run(request, model_directory);
  if (!run.ok()) return std::move(run).take_error();
  auto http_request = run_request(access_token, base_url, connect_frame(run->run_message));
  if (!http_request.ok()) return std::move(http_request).take_error();

  net::HttpClientOptions options;
  options.connect_timeout = milliseconds(0);  // the whole-exchange limit covers it
  options.total_timeout = kExchangeLimit;
  options.use_proxy = !no_proxy;
  options.version = net::HttpVersion::http2;
  options.body_queue_limit = kQueuedFrames;
  auto opened = net::HttpExchange::open(*http_request, options);
  if (!opened.ok()) return fail("Cursor 流式连接失败");
  net::HttpExchange &exchange = **opened;

  CursorAnswer result;
  result.summary = std::move(run->summary);
  if (exchange.status() < 200 || exchange.status() > 299) {
    Status failure;
    json answer = error_answer_of(exchange, failure);
    if (!failure.ok()) return std::move(failure).take_error();
    result.answer = std::make_unique<json>(std::move(answer));
    return result;
  }

  CursorTurn::Send send = [&exchange](std::string client_message) -> Status {
    if (!exchange.write_body(connect_frame(client_message)).ok()) return fail("Cursor 请求流已关闭");
    return ok_status();
  };
  CursorTurn turn(run->tools, run->blobs, send);
  TSY_TRY(run_turn(exchange, turn, send));
  exchange.finish_body();
  auto answer = turn.answer(base::json_member_or_null(request, "model"));
  if (!answer.ok()) return std::move(answer).take_error();
  result.answer = std::make_unique<json>(std::move(*answer));
  return result;
}

}  // namespace tessary::dialects
