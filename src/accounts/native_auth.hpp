#pragma once
// The native-auth socket: a private Unix socket through which a second start of the
// application asks the running one to come forward, and through which coding clients
// will ask for fresh access tokens.
//
// Session file `native-auth-session.json` in the data root, rewritten at every start:
//   {"endpoint": "/tmp/tsy-auth-<24 hex>/auth.sock", "secret": "<64 lowercase hex>"}
// Protocol: one JSON object on one line per connection each way; the answer is written,
// then the connection is closed.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.hpp"

namespace tessary::accounts {

inline constexpr const char *kNativeAuthSessionFile = "native-auth-session.json";
inline constexpr const char *kNoApplicationWindow = "此进程没有应用窗口";

struct NativeAuthSession {
  std::string endpoint;
  std::string secret;
};

// Both members must be texts; the secret 64 hexadecimal digits.
Result<NativeAuthSession> parse_native_auth_session(std::string_view text);

// Raised by an accepted "activate" request whose "reveal" is not false.
using ActivationSignal = std::function<void()>;
// Answers a token request's "binding" with {"token": ...} or {"error": ...}.
using NativeAuthTokenResolver = std::function<nlohmann::json(const nlohmann::json &binding)>;

// The serving socket. Destroying it stops the server and joins its thread; the socket
// file, its directory and the session file stay until `remove_files`.
class NativeAuthListener {
 public:
  ~NativeAuthListener();
  const std::filesystem::path &socket_path() const { return socket_path_; }
  // Stops serving; later connections are refused by the system.
  void stop();
  // Removes the session file when it still names this socket, then the socket and its
  // directory. Failures are ignored.
  void remove_files(const std::filesystem::path &data_root);

 private:
  friend Result<std::unique_ptr<NativeAuthListener>> start_native_auth_server(
      const std::filesystem::path &, ActivationSignal, NativeAuthTokenResolver);
  NativeAuthListener() = default;
  std::filesystem::path socket_path_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::jthread thread_;
};

// Creates /tmp/tsy-auth-<24 hex>/ (0700) with `auth.sock`, writes the session file and
// serves the socket on a thread of its own. Without an activation signal (a process with
// no window) "activate" is refused with `kNoApplicationWindow`. Without a resolver token
// requests are refused.
Result<std::unique_ptr<NativeAuthListener>> start_native_auth_server(const std::filesystem::path &data_root,
                                                                     ActivationSignal activation,
                                                                     NativeAuthTokenResolver tokens = {});

// The answer line for one request line (exposed for tests).
nlohmann::json handle_native_auth_request(std::string_view line, std::string_view secret,
                                          const ActivationSignal &activation,
                                          const NativeAuthTokenResolver &tokens);

// Asks the instance whose session file lies in `data_root` to come forward; true only
// when it answered {"activated": true} within 750 ms.
bool request_running_instance(const std::filesystem::path &data_root, bool reveal);

}  // namespace tessary::accounts
