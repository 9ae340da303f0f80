#include "accounts/native_auth.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>

#include "accounts/accounts_messages.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "platform/full_sync.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/random.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kRequestLimit = 32'768;
constexpr std::size_t kAnswerLimit = 32'768;
constexpr std::size_t kActivationAnswerLimit = 1'024;
constexpr std::chrono::seconds kRequestDeadline{5};
constexpr std::chrono::milliseconds kActivationDeadline{750};

bool is_hex_text(std::string_view text) {
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Compares every byte whatever the differences, so the time taken does not tell how
// much of a guessed secret was right.
bool secret_matches(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(secret[i]);
  return diff == 0;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads up to the first line feed before `deadline`. `too_long` is set when `limit`
// bytes came without one.
enum class LineRead { line, timeout, too_long, closed };
LineRead read_socket_line(int fd, Clock::time_point deadline, std::size_t limit, std::string &out) {
  char buffer[4096];
  for (;;) {
    auto newline = out.find('\n');
    if (newline != std::string::npos) {
      out.resize(newline);
      return out.size() > limit ? LineRead::too_long : LineRead::line;
    }
    if (out.size() > limit) return LineRead::too_long;
    pollfd p{fd, POLLIN, 0};
    int wait = remaining_ms(deadline);
    if (wait == 0) return LineRead::timeout;
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return LineRead::timeout;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return out.empty() ? LineRead::closed : LineRead::line;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      int wait = remaining_ms(deadline);
      if (wait == 0 || ::poll(&p, 1, wait) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

void serve_connection(int fd, const std::string &secret, const ActivationSignal &activation,
                      const NativeAuthTokenResolver &tokens) {
  const auto accepted = Clock::now();
  nlohmann::json answer;
  // The secret alone would let in any process that learnt it; another user's process is
  // refused whatever it sends.
  if (!platform::socket_peer_is_this_user(fd)) {
    answer = {{"error", kNativeAuthUnauthorized}};
  } else {
    std::string line;
    switch (read_socket_line(fd, accepted + kRequestDeadline, kRequestLimit, line)) {
      case LineRead::timeout:
        answer = {{"error", "认证请求超时"}};
        break;
      case LineRead::too_long:
        answer = {{"error", "认证请求过大"}};
        break;
      case LineRead::closed:
        return;
      case LineRead::line:
        answer = handle_native_auth_request(line, secret, activation, tokens);
        break;
    }
  }
  write_all(fd, base::wire_json(answer) + "\n", Clock::now() + kRequestDeadline);
}

// Connections answered at once, each on a thread of its own for at most the request's
// time limit and a token refresh; past this many the listener takes no more until one
// ends, so that a program holding connections open cannot make it start thread after
// thread.
constexpr std::size_t kMostNativeAuthConnections = 32;

// Each connection is answered on its own thread, so that a token request waiting for a
// refresh holds up neither activation nor other clients. Finished threads are joined as
// new connections come; the rest when the server stops. A thread that ends writes a
// byte to `ended_fd`, which wakes the listener waiting for room.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(int ended_fd) : ended_fd_(ended_fd) {}

  template <class Work>
  void start(Work work) {
    std::erase_if(running_, [](Running &r) { return r.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    running_.push_back(Running{done, std::jthread([done, ended = ended_fd_, work = std::move(work)]() mutable {
                                 work();
                                 done->store(true);
                                 const char byte = 1;
                                 [[maybe_unused]] ssize_t n = ::write(ended, &byte, 1);
                               })});
  }
  // Threads still answering.
  std::size_t running() {
    std::erase_if(running_, [](Running &r) { return r.done->load(); });
    return running_.size();
  }

 private:
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  int ended_fd_;
  std::list<Running> running_;
};

int open_spare_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Takes the next connection, or answers -1 when there is none to take now. Out of
// descriptors, the spare one is let go to take the waiting connection and close it, so
// that the listener does not wake for it again and again; any other failure than a
// connection gone before it was taken sets `failed`, which the caller waits out.
int accept_native_auth_connection(int listener, int &spare, bool &failed) {
  failed = false;
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection >= 0) return connection;
  const int error = errno;
  if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED) return -1;
  if ((error == EMFILE || error == ENFILE) && spare >= 0) {
    ::close(spare);
    const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (taken >= 0) ::close(taken);
    spare = open_spare_descriptor();
    if (taken >= 0) return -1;
  }
  failed = true;
  return -1;
}

// A fresh directory of this user that nobody else may enter. An existing one is used
// only when it is a real directory of this user closed to everybody else.
Status make_private_socket_dir(const fs::path &dir) {
  constexpr const char *kUnsafe = "原生认证目录不安全，已拒绝使用";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return platform::os_error(errno);
  platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(kUnsafe);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::os_error(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return fail(kUnsafe);
  // The creation mask may have taken more than it should; the owner needs all three.
  if (::fchmod(fd.get(), 0700) != 0) return platform::os_error(errno);
  return ok_status();
}

bool fill_address(sockaddr_un &address, const fs::path &path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

Result<std::string> random_hex(std::size_t bytes) {
  TSY_ASSIGN_OR_RETURN(auto raw, platform::random_bytes(bytes));
  return base::hex_encode(raw);
}

}  // namespace

namespace {

constexpr std::string_view kAuthDirPrefix = "tsy-auth-";
constexpr std::size_t kAuthDirDigits = 24;
// A socket bound this recently may belong to a listener that has not called listen()
// yet, which answers a connection exactly as a dead one does.
constexpr std::chrono::seconds kStartingListenerGrace{30};

bool is_auth_dir_name(std::string_view name) {
  if (!name.starts_with(kAuthDirPrefix) || name.size() != kAuthDirPrefix.size() + kAuthDirDigits) return false;
  for (char c : name.substr(kAuthDirPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Nobody listens on the socket at `path` any more: a connection is refused outright.
bool nobody_listens(const fs::path &path) {
  sockaddr_un address{};
  if (!fill_address(address, path)) return false;
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  return ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
}

bool is_abandoned_auth_dir(const fs::path &dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  const fs::path socket = dir / "auth.sock";
  if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  const auto bound = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  if (std::chrono::system_clock::now() - bound < kStartingListenerGrace) return false;
  // A folder that holds anything but the socket is not one we left.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename() != "auth.sock") return false;
  return !ec && nobody_listens(socket);
}

}  // namespace

void sweep_abandoned_auth_dirs(const fs::path &temp_root) {
  std::error_code ec;
  for (fs::directory_iterator it(temp_root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!is_auth_dir_name(dir.filename().string()) || !is_abandoned_auth_dir(dir)) continue;
    if (::unlink((dir / "auth.sock").c_str()) == 0) ::rmdir(dir.c_str());
  }
}

Result<NativeAuthSession> parse_native_auth_session(std::string_view text) {
  auto value = base::try_parse_json(text);
  if (!value || !value->is_object()) return fail(kNativeAuthSessionInvalid);
  const nlohmann::json *endpoint = base::json_member(*value, "endpoint");
  const nlohmann::json *secret = base::json_member(*value, "secret");
  if (endpoint == nullptr || !endpoint->is_string() || secret == nullptr || !secret->is_string())
    return fail(kNativeAuthSessionInvalid);
  NativeAuthSession session{endpoint->get<std::string>(), secret->get<std::string>()};
  if (session.secret.size() != 64 || !is_hex_text(session.secret)) return fail(kNativeAuthSessionInvalid);
  return session;
}

nlohmann::json handle_native_auth_request(std::string_view line, std::string_view secret,
                                          const ActivationSignal &activation, const NativeAuthTokenResolver &tokens) {
  auto request = base::try_parse_json(line);
  if (!request || !request->is_object()) return {{"error", "认证请求无效"}};
  const nlohmann::json *given = base::json_member(*request, "secret");
  if (given == nullptr || !given->is_string() || !secret_matches(given->get_ref<const std::string &>(), secret))
    return {{"error", "认证请求未授权"}};
  if (base::json_text_member(*request, "action") == "activate") {
    if (!activation) return {{"error", kNoApplicationWindow}};
    const nlohmann::json *reveal = base::json_member(*request, "reveal");
    if (!(reveal != nullptr && reveal->is_boolean() && !reveal->get<bool>())) activation();
    return {{"activated", true}};
  }
  if (!tokens) return {{"error", "原生认证令牌服务尚未启用"}};
  return tokens(base::json_member_or_null(*request, "binding"));
}

NativeAuthListener::~NativeAuthListener() {
  stop();
  for (int fd : {wake_fd_[0], wake_fd_[1], ended_fd_[0], ended_fd_[1]})
    if (fd >= 0) ::close(fd);
}

void NativeAuthListener::stop() {
  if (thread_.joinable()) {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_[1], &byte, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void NativeAuthListener::remove_files(const fs::path &data_root) {
  const fs::path session_path = data_root / kNativeAuthSessionFile;
  auto text = store::read_state_file(session_path);
  if (text && text->has_value()) {
    auto session = parse_native_auth_session(**text);
    if (session && fs::path(session->endpoint) == socket_path_) {
      std::error_code ec;
      fs::remove(session_path, ec);
    }
  }
  std::error_code ec;
  fs::remove(socket_path_, ec);
  fs::remove(socket_path_.parent_path(), ec);
}

Result<std::unique_ptr<NativeAuthListener>> start_native_auth_server(const fs::path &data_root,
                                                                     ActivationSignal activation,
                                                                     NativeAuthTokenResolver tokens) {
  auto secret = random_hex(32);
  if (!secret) return fail(secret.error());
  TSY_ASSIGN_OR_RETURN(auto suffix, random_hex(32));
  sweep_abandoned_auth_dirs("/tmp");
  const fs::path dir = fs::path("/tmp") / (std::string(kAuthDirPrefix) + suffix.substr(0, kAuthDirDigits));
  TSY_TRY(make_private_socket_dir(dir));

  std::unique_ptr<NativeAuthListener> listener(new NativeAuthListener());
  listener->socket_path_ = dir / "auth.sock";
  sockaddr_un address{};
  if (!fill_address(address, listener->socket_path_)) return fail(kNativeAuthSocketPathTooLong);
  listener->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener->listen_fd_ < 0) return fail(std::strerror(errno));
  if (::bind(listener->listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      ::listen(listener->listen_fd_, SOMAXCONN) != 0 || ::pipe2(listener->wake_fd_, O_CLOEXEC) != 0 ||
      ::pipe2(listener->ended_fd_, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::string message = std::strerror(errno);
    std::error_code ec;
    fs::remove(listener->socket_path_, ec);
    fs::remove(dir, ec);
    return fail(message);
  }
  const nlohmann::json session = {{"endpoint", listener->socket_path_.string()}, {"secret", *secret}};
  if (auto written = store::replace_file_atomically(data_root / kNativeAuthSessionFile, base::stored_json(session));
      !written) {
    listener->stop();
    std::error_code ec;
    fs::remove(listener->socket_path_, ec);
    fs::remove(dir, ec);
    return fail(written.error());
  }

  NativeAuthListener *self = listener.get();
  self->thread_ =
      std::jthread([self, secret = *secret, activation = std::move(activation), tokens = std::move(tokens)] {
        // Declared first, so it joins the answers under way after the loop ended.
        ConnectionThreads connections(self->ended_fd_[1]);
        int spare = open_spare_descriptor();
        int pause_ms = 0;    // waiting out a failed accept
        int backoff_ms = 0;  // the next such wait, longer each time failures repeat
        for (;;) {
          // Full, or waiting out a failure: only the stop and the end of an answer wake it.
          const bool listening = pause_ms == 0 && connections.running() < kMostNativeAuthConnections;
          pollfd fds[3] = {{listening ? self->listen_fd_ : -1, POLLIN, 0},
                           {self->wake_fd_[0], POLLIN, 0},
                           {self->ended_fd_[0], POLLIN, 0}};
          // Bounded by `stop`, which writes to the wake pipe.
          int r = ::poll(fds, 3, pause_ms == 0 ? -1 : pause_ms);
          if (r < 0 && errno == EINTR) continue;
          if (r < 0 || fds[1].revents != 0) break;
          if (fds[2].revents != 0) {
            char drained[64];
            while (::read(self->ended_fd_[0], drained, sizeof drained) > 0) {
            }
          }
          if (r == 0) pause_ms = 0;  // the pause is over
          if ((fds[0].revents & POLLIN) == 0) continue;
          bool failed = false;
          if (spare < 0) spare = open_spare_descriptor();
          int connection = accept_native_auth_connection(self->listen_fd_, spare, failed);
          if (failed) {
            backoff_ms = std::clamp(backoff_ms * 2, 10, 1000);
            pause_ms = backoff_ms;
          }
          if (connection < 0) continue;
          backoff_ms = 0;
          connections.start([connection, &secret, &activation, &tokens] {
            serve_connection(connection, secret, activation, tokens);
            ::close(connection);
          });
        }
        if (spare >= 0) ::close(spare);
      });
  return listener;
}

Result<platform::UniqueFd> connect_native_auth_socket(const NativeAuthSession &session) {
  sockaddr_un address{};
  if (!fill_address(address, session.endpoint)) return fail(kNativeAuthSocketPathTooLong);
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return platform::os_error(errno);
  // A Unix-domain connect completes at once or fails (a full backlog answers EAGAIN).
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return platform::os_error(errno);
  // The secret goes only to a listener of this user.
  if (!platform::socket_peer_is_this_user(fd.get())) return fail(kNativeAuthForeignOwner);
  return fd;
}

namespace {

std::optional<NativeAuthSession> read_session(const fs::path &data_root) {
  auto text = store::read_state_file(data_root / kNativeAuthSessionFile);
  if (!text || !text->has_value()) return std::nullopt;
  auto session = parse_native_auth_session(**text);
  if (!session) return std::nullopt;
  return *session;
}

}  // namespace

bool request_running_instance(const fs::path &data_root, bool reveal) {
  const auto deadline = Clock::now() + kActivationDeadline;
  auto session = read_session(data_root);
  if (!session) return false;
  auto fd = connect_native_auth_socket(*session);
  if (!fd) return false;
  const nlohmann::json request = {{"secret", session->secret}, {"action", "activate"}, {"reveal", reveal}};
  std::string line;
  if (!write_all(fd->get(), base::wire_json(request) + "\n", deadline) ||
      read_socket_line(fd->get(), deadline, kActivationAnswerLimit, line) != LineRead::line)
    return false;
  auto answer = base::try_parse_json(line);
  const nlohmann::json *activated = answer ? base::json_member(*answer, "activated") : nullptr;
  return activated != nullptr && activated->is_boolean() && activated->get<bool>();
}

std::optional<Result<std::string>> request_native_auth_token(const fs::path &data_root, const nlohmann::json &binding,
                                                             Clock::time_point deadline) {
  auto session = read_session(data_root);
  if (!session) return std::nullopt;
  auto fd = connect_native_auth_socket(*session);
  if (!fd) return std::nullopt;
  const nlohmann::json request = {{"secret", session->secret}, {"binding", binding}};
  if (!write_all(fd->get(), base::wire_json(request) + "\n", deadline)) return std::nullopt;
  std::string line;
  switch (read_socket_line(fd->get(), deadline, kAnswerLimit, line)) {
    case LineRead::timeout:
      return Result<std::string>(fail(kSubscriptionRenewalTimeout));
    case LineRead::too_long:
      return Result<std::string>(fail(kNativeAuthReplyTooLarge));
    // An instance that was stopping: as if none had answered.
    case LineRead::closed:
      return std::nullopt;
    case LineRead::line:
      break;
  }
  auto answer = base::try_parse_json(line);
  if (!answer || !answer->is_object()) return Result<std::string>(fail(kNativeAuthReplyInvalid));
  if (const nlohmann::json *error = base::json_member(*answer, "error"); error != nullptr) {
    if (!error->is_string()) return Result<std::string>(fail(kNativeAuthReplyInvalid));
    return Result<std::string>(fail(error->get<std::string>()));
  }
  const std::string token(base::json_text_member(*answer, "token"));
  if (token.empty()) return Result<std::string>(fail(kSubscriptionNoAccessToken));
  return Result<std::string>(token);
}

}  // namespace tessary::accounts
