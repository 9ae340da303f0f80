/*
 * Runs the Codex command as a child process and makes JSON-RPC calls to it over its pipes.
 * start_app_server leases a directory, writes the login, spawns the child and shakes hands through
 * app_server_call, the path later calls take too. A call writes one line, then reads messages
 * until its id comes back or the timer fires. Bytes read beyond a line wait in `pending` for the
 * next read, so calls on one connection must follow one another, not overlap.
 */
#include "accounts/app_server.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "accounts/accounts_messages.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/environment.hpp"
#include "store/credential_store.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kReadChunk = 8192;

json initialize_params() {
  return {{"clientInfo", {{"name", "tessary"}, {"title", "Tessary"}, {"version", "1.1.7"}}},
          {"capabilities", {{"experimentalApi", true}}}};
}

// The line's text without its line feed.
asio::awaitable<Result<std::string>> read_line(AppServer &server) {
  // `pending` is searched before the pipe is read, so several lines that arrived in one read are
  // handed out one per call.
  for (;;) {
    const std::size_t end = server.pending.find('\n');
    if (end != std::string::npos) {
      // `end` leaves out the line feed, so one is added: a feed at index 1048575 makes a line of
      // exactly the limit and passes, one at 1048576 fails.
      if (end + 1 > kAppServerLineLimit) co_return fail(kOfficialReplyUnreadable);
      std::string line = server.pending.substr(0, end);
      server.pending.erase(0, end + 1);
      co_return line;
    }
    // With this many bytes and no feed among them, the finished line would have to exceed the
    // limit.
    if (server.pending.size() >= kAppServerLineLimit) co_return fail(kOfficialReplyUnreadable);
    char chunk[kReadChunk];
    // At least 2 here, because `pending` is below the limit: with 1048575 bytes held, room is 2,
    // and `pending` cannot grow past the limit plus one.
    const std::size_t room = std::min(kReadChunk, kAppServerLineLimit + 1 - server.pending.size());
    auto [ec, n] =
        co_await server.output.async_read_some(asio::buffer(chunk, room), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return fail(kOfficialReplyUnreadable);
    if (ec) co_return fail(kOfficialReplyInterrupted);
    server.pending.append(chunk, n);
  }
}

asio::awaitable<Result<json>> await_reply(AppServer &server, std::uint64_t id) {
  for (;;) {
    Result<json> message = co_await read_app_server_message(server);
    if (!message.ok()) co_return message;
    const json *reply_id = base::json_member(*message, "id");
    // The type is checked before the value is taken. A late reply to a call that timed out carries
    // a smaller id, so the next call passes over it.
    if (reply_id != nullptr && reply_id->is_number_unsigned() && reply_id->get<std::uint64_t>() == id) {
      const json &error = base::json_member_or_null(*message, "error");
      if (!error.is_null()) {
        const json &code = base::json_member_or_null(error, "code");
        // Only the numeric code reaches the user; a code that is not an integer is shown as -1.
        const std::string shown = code.is_number_integer() ? code.dump() : "-1";
        co_return fail(kOfficialCallIncompletePrefix + shown + "），请重试；若持续失败，请更新官方客户端");
      }
      co_return base::json_member_or_null(*message, "result");
    }
    // An id together with a method marks a request from the server; a notification has no id and
    // falls through to the next read.
    if (reply_id != nullptr && base::json_member(*message, "method") != nullptr) {
      // The app server asks the client for something (fresh credentials, approvals):
      // this client has nothing to give.
      const json refusal = {
          {"id", *reply_id},
          {"error", {{"code", -32000}, {"message", "Refresh credentials in the official client, then retry"}}}};
      TSY_CO_TRY(co_await write_app_server_message(server, refusal));
    }
  }
}

}  // namespace

// Both streams start without a descriptor; start_app_server assigns them. `lease` is declared
// before `child`, so it is destroyed after it.
AppServer::AppServer(store::CliLease l, platform::PipedChild c, asio::any_io_executor executor)
    : lease(std::move(l)), child(std::move(c)), input(executor), output(executor) {}

AppServer::~AppServer() { stop_app_server(*this); }

// The destructor calls this again after an explicit stop, so its steps must bear repeating.
void stop_app_server(AppServer &server) {
  boost::system::error_code ignored;
  server.input.close(ignored);
  server.output.close(ignored);
  server.child.stop();
}

Result<json> read_saved_official_login(const std::filesystem::path &directory) {
  auto text = store::read_secure_store_file(directory / "auth.json");
  if (!text.ok() || !text->has_value()) return fail(kOfficialLoginNotSaved);
  std::optional<json> login = base::try_parse_json(**text);
  if (!login) return fail(kOfficialLoginFileUnrecognised);
  return std::move(*login);
}

Status write_cli_auth_file(const std::filesystem::path &directory, std::string_view text) {
  return store::write_secure_store_record(directory / "auth.json", text);
}

asio::awaitable<Status> write_app_server_message(AppServer &server, const json &message) {
  // `line` lives in the coroutine's frame, which keeps the buffer valid until the whole write has
  // ended.
  std::string line = base::wire_json(message) + "\n";
  auto [ec, n] = co_await asio::async_write(server.input, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(kOfficialChannelClosed);
  co_return ok_status();
}

asio::awaitable<Result<json>> read_app_server_message(AppServer &server) {
  TSY_CO_ASSIGN_OR_RETURN(auto line, co_await read_line(server));
  std::optional<json> message = base::try_parse_json(line);
  if (!message) co_return fail(kOfficialReplyUnrecognised);
  co_return std::move(*message);
}

asio::awaitable<Result<json>> app_server_call(AppServer &server, std::string method, json params) {
  const std::uint64_t id = ++server.last_id;
  const json request = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  TSY_CO_TRY(co_await write_app_server_message(server, request));
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(server.call_timeout);
  // The first to finish cancels the other; index 1 means the timer won. The clock covers the whole
  // wait, so skipped notifications do not extend it.
  auto outcome = co_await (await_reply(server, id) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return fail(kOfficialCallTimeout);
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<Result<std::unique_ptr<AppServer>>> start_app_server(std::filesystem::path data_root,
                                                                     std::filesystem::path codex_command,
                                                                     std::optional<json> login) {
  TSY_CO_ASSIGN_OR_RETURN(auto lease, store::lease_cli_auth_dir(data_root));
  if (login) {
    if (Status written = write_cli_auth_file(lease.directory(), base::stored_json(*login)); !written.ok())
      co_return fail(written.error());
  }
  if (lease.lock_descriptor() < 0) co_return fail(kTemporaryLeaseReleased);
  platform::PipedChildSpec spec;
  // Codex then keeps its login in auth.json under CODEX_HOME, where read_saved_official_login
  // looks for it. The inner quotes belong to the value.
  spec.argv = {codex_command.string(), "app-server", "-c", "cli_auth_credentials_store=\"file\""};
  spec.environment = platform::current_environment();
  spec.environment["CODEX_HOME"] = lease.directory().string();
  spec.inherited_descriptors = {lease.lock_descriptor()};
  Result<platform::PipedChild> child = platform::PipedChild::start(spec);
  if (!child.ok()) co_return fail(kOfficialServiceStartFailed);
  platform::UniqueFd input = child->take_input();
  platform::UniqueFd output = child->take_output();
  if (!input) co_return fail(kOfficialChannelUnavailable);
  if (!output) co_return fail(kOfficialReplyChannelUnavailable);
  auto server = std::make_unique<AppServer>(std::move(lease), std::move(*child), co_await asio::this_coro::executor);
  // release() gives up ownership, so from here the stream alone closes the descriptor.
  server->input.assign(input.release());
  server->output.assign(output.release());
  // The connection already owns the child and the lease, so a failed handshake destroys `server`
  // and thereby stops the child.
  TSY_CO_ASSIGN_OR_RETURN(auto initialized, co_await app_server_call(*server, "initialize", initialize_params()));
  const json initialized_notice = {{"method", "initialized"}, {"params", json::object()}};
  if (Status sent = co_await write_app_server_message(*server, initialized_notice); !sent.ok())
    co_return fail(sent.error());
  co_return std::move(server);
}

}  // namespace tessary::accounts
