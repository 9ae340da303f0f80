#pragma once
// The Codex command's app server: a child process run in a leased CODEX_HOME holding one
// copy of an official login, spoken to in JSON-RPC, one JSON message per line on its
// standard input and output. A connection serves one operation and is never shared; the
// child lives until the connection is stopped.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/piped_child.hpp"
#include "store/cli_leases.hpp"

namespace tessary::accounts {

// Longest line read from the child, line feed included.
inline constexpr std::size_t kAppServerLineLimit = 1048576;

struct AppServer {
  AppServer(store::CliLease l, platform::PipedChild c, boost::asio::any_io_executor executor);
  ~AppServer();
  store::CliLease lease;
  platform::PipedChild child;
  boost::asio::posix::stream_descriptor input;
  boost::asio::posix::stream_descriptor output;
  std::string pending;  // bytes read past the last line
  std::uint64_t last_id = 0;
  std::chrono::steady_clock::duration call_timeout = std::chrono::seconds(25);
};

// Leases a directory, writes `login` there as auth.json (pretty-printed, owner-only),
// starts `<codex> app-server -c cli_auth_credentials_store="file"` with CODEX_HOME set
// to it and the lease's lock inherited, and initializes it. Runs on the caller's
// executor, which must be a single-threaded io_context's.
boost::asio::awaitable<Result<std::unique_ptr<AppServer>>> start_app_server(std::filesystem::path data_root,
                                                                            std::filesystem::path codex_command,
                                                                            std::optional<nlohmann::json> login);

// Sends one request and waits (at most the call time-out) for its reply's `result`.
// Requests the server sends meanwhile are refused; notifications are skipped.
boost::asio::awaitable<Result<nlohmann::json>> app_server_call(AppServer &server, std::string method,
                                                               nlohmann::json params);

boost::asio::awaitable<Result<nlohmann::json>> read_app_server_message(AppServer &server);
boost::asio::awaitable<Status> write_app_server_message(AppServer &server, const nlohmann::json &message);

// Kills the child and waits for it; the lease is released with the connection.
void stop_app_server(AppServer &server);

// `<directory>/auth.json` as JSON: "官方登录尚未保存，请重新登录" when missing, "官方登录文件
// 无法识别" when it is not JSON.
Result<nlohmann::json> read_saved_official_login(const std::filesystem::path &directory);
// Writes `<directory>/auth.json` owner-only and exclusively.
Status write_cli_auth_file(const std::filesystem::path &directory, std::string_view text);

}  // namespace tessary::accounts
