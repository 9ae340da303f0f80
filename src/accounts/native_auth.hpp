#pragma once
// The native-auth socket: a private Unix socket through which a second start of the
// application asks the running one to come forward, and through which coding clients
// ask for fresh access tokens.
//
// Session file `native-auth-session.json` in the data root, rewritten at every start:
//   {"endpoint": "/tmp/tsy-auth-<24 hex>/auth.sock", "secret": "<64 lowercase hex>"}
// Protocol: one JSON object on one line per connection each way; the answer is written,
// then the connection is closed. Both ends talk only to a peer of their own user: the
// secret keeps out other processes of that user that cannot read the data root.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/accounts_messages.hpp"
#include "base/result.hpp"
#include "platform/file_io.hpp"

namespace tessary::accounts {

inline constexpr const char *kNativeAuthSessionFile = "native-auth-session.json";

struct NativeAuthSession {
  std::string endpoint;
  std::string secret;
};

// Both members must be texts; the secret 64 hexadecimal digits.
Result<NativeAuthSession> parse_native_auth_session(std::string_view text);

// Raised by an accepted "activate" request whose "reveal" is not false.
using ActivationSignal = std::function<void()>;
// Answers a token request's "binding" with {"token": ...} or {"error": ...}. Runs on the
// connection's own thread and may wait for a refresh.
using NativeAuthTokenResolver = std::function<nlohmann::json(const nlohmann::json &binding)>;

// The serving socket. Destroying it stops the server and joins its threads; the socket
// file, its directory and the session file stay until `remove_files`.
class NativeAuthListener {
 public:
  ~NativeAuthListener();
  const std::filesystem::path &socket_path() const { return socket_path_; }
  // Stops accepting and waits for the answers under way; later connections are refused
  // by the system.
  void stop();
  // Removes the session file when it still names this socket, then the socket and its
  // directory. Failures are ignored.
  void remove_files(const std::filesystem::path &data_root);

 private:
  friend Result<std::unique_ptr<NativeAuthListener>> start_native_auth_server(const std::filesystem::path &,
                                                                              ActivationSignal,
                                                                              NativeAuthTokenResolver);
  NativeAuthListener() = default;
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  int ended_fd_[2] = {-1, -1};  // an answer's thread ended
  std::jthread thread_;
};

// Removes from `temp_root` the socket folders of listeners that ended without removing
// them (a killed run): a folder named "tsy-auth-" with 24 lowercase hexadecimal digits,
// a real folder of this user, holding an `auth.sock` bound more than a few seconds ago
// on which nobody listens any more. Anything else there is left alone.
void sweep_abandoned_auth_dirs(const std::filesystem::path &temp_root);

// Sweeps /tmp (`sweep_abandoned_auth_dirs`), then
// creates /tmp/tsy-auth-<24 hex>/ (0700, owned by this user) with `auth.sock`, writes
// the session file and serves the socket: one thread accepts, each connection is
// answered on a thread of its own. Without an activation signal (a process with no
// window) "activate" is refused with `kNoApplicationWindow`. Without a resolver token
// requests are refused.
Result<std::unique_ptr<NativeAuthListener>> start_native_auth_server(const std::filesystem::path &data_root,
                                                                     ActivationSignal activation,
                                                                     NativeAuthTokenResolver tokens = {});

// The answer line for one request line (exposed for tests).
nlohmann::json handle_native_auth_request(std::string_view line, std::string_view secret,
                                          const ActivationSignal &activation, const NativeAuthTokenResolver &tokens);

// A non-blocking connection to the session's endpoint, refused when the listener runs
// as another user.
Result<platform::UniqueFd> connect_native_auth_socket(const NativeAuthSession &session);

// Asks the instance whose session file lies in `data_root` to come forward; true only
// when it answered {"activated": true} within 750 ms.
bool request_running_instance(const std::filesystem::path &data_root, bool reveal);

// Asks the instance whose session file lies in `data_root` for a token for `binding`.
// Nothing when no instance answers (no or stale session file, nobody listening);
// otherwise the token, or the instance's error text, or a refusal of its answer.
std::optional<Result<std::string>> request_native_auth_token(const std::filesystem::path &data_root,
                                                             const nlohmann::json &binding,
                                                             std::chrono::steady_clock::time_point deadline);

}  // namespace tessary::accounts
