/*
 * Exercises the local socket through which a running instance raises its window for a second start
 * and hands out access tokens. The listener writes its endpoint and secret to a session file under
 * the root; clients read that file, connect, send one JSON line and read one line back. The first
 * test calls the request handler directly, while the socket tests go through a real listener, some
 * with a process under another user id at the far end. Callbacks run outside the test's thread, so
 * the state they share with it is atomic, guarded by a mutex, or read once the request has
 * returned. The order of closing matters: stop ends the answers but leaves the session file, and
 * remove_files clears what the listener put on disk.
 */
#include "accounts/native_auth.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/accounts_messages.hpp"
#include "base/json_text.hpp"
#include "platform/full_sync.hpp"
#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace fs = std::filesystem;
// The length matters: a session file whose secret is just "abc" is refused by the parser.
const std::string kSecret(64, 'a');

TEST(NativeAuthRequest, RefusalsAndActivation) {
  int raised = 0;
  // Counts how often the window would be raised, which the answer alone does not tell: with
  // "reveal":false the answer is still activated.
  ActivationSignal signal = [&] { ++raised; };
  struct Case {
    std::string line;
    bool with_window;
    nlohmann::json answer;
    int raised;
  };
  const std::string wrong(64, 'b');
  // The rows follow the order of the checks: the line must be a JSON object, then the secret must
  // match, and then a window must exist. The secret with an extra x shows that a matching prefix
  // is not enough. A missing "reveal" counts as true.
  const std::vector<Case> cases = {
      {"not json", true, {{"error", "认证请求无效"}}, 0},
      {"[1]", true, {{"error", "认证请求无效"}}, 0},
      {R"({"action":"activate"})", true, {{"error", "认证请求未授权"}}, 0},
      {R"({"secret":")" + wrong + R"(","action":"activate"})", true, {{"error", "认证请求未授权"}}, 0},
      {R"({"secret":")" + kSecret + R"(x","action":"activate"})", true, {{"error", "认证请求未授权"}}, 0},
      {R"({"secret":")" + kSecret + R"(","action":"activate","reveal":true})", true, {{"activated", true}}, 1},
      {R"({"secret":")" + kSecret + R"(","action":"activate"})", true, {{"activated", true}}, 1},
      {R"({"secret":")" + kSecret + R"(","action":"activate","reveal":false})", true, {{"activated", true}}, 0},
      {R"({"secret":")" + kSecret + R"(","action":"activate"})", false, {{"error", "此进程没有应用窗口"}}, 0},
  };
  for (const Case &c : cases) {
    raised = 0;
    // An empty ActivationSignal stands for a process without a window. The last argument, the
    // token resolver, stays empty because no case asks for a token.
    EXPECT_EQ(handle_native_auth_request(c.line, kSecret, c.with_window ? signal : ActivationSignal(), {}), c.answer)
        << c.line;
    EXPECT_EQ(raised, c.raised) << c.line;
  }
}

class NativeAuthSocket : public tessary::testing::TempHome {};

TEST_F(NativeAuthSocket, SecondInstanceActivatesThroughTheSessionFile) {
  const fs::path root = dir("root");
  // Atomic because the callback runs while this thread is blocked waiting for the answer.
  std::atomic<int> raised{0};
  auto listener = start_native_auth_server(root, [&] { ++raised; });
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto session = parse_native_auth_session(tessary::testing::read_file(root / kNativeAuthSessionFile));
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(fs::path(session->endpoint), (*listener)->socket_path());
  // The folder is open to its owner alone (0700), so other users cannot reach the socket through
  // the file system.
  EXPECT_EQ(fs::status((*listener)->socket_path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_TRUE(request_running_instance(root, true));
  EXPECT_EQ(raised.load(), 1);
  // A start that does not want the window shown still learns that an instance is running: the call
  // gives true and the count stays at 1.
  EXPECT_TRUE(request_running_instance(root, false));
  EXPECT_EQ(raised.load(), 1);

  (*listener)->stop();
  // The session file still exists at this point, but nobody answers at its endpoint, so the caller
  // is told that no instance is running.
  EXPECT_FALSE(request_running_instance(root, true));
  (*listener)->remove_files(root);
  EXPECT_FALSE(fs::exists(root / kNativeAuthSessionFile));
  EXPECT_FALSE(fs::exists((*listener)->socket_path().parent_path()));
}

TEST_F(NativeAuthSocket, WindowlessProcessRefusesActivation) {
  const fs::path root = dir("root");
  auto listener = start_native_auth_server(root, {});
  ASSERT_TRUE(listener.ok());
  // The process does answer, but with a refusal, and for the caller that is the same as no
  // instance to activate.
  EXPECT_FALSE(request_running_instance(root, true));
  (*listener)->remove_files(root);
}

TEST_F(NativeAuthSocket, ForeignSessionFileIsKept) {
  const fs::path root = dir("root");
  auto listener = start_native_auth_server(root, {});
  ASSERT_TRUE(listener.ok());
  // Simulates another instance that has replaced the session file. Its endpoint is not this
  // listener's, so remove_files must leave the file alone while still removing its own socket.
  const std::string foreign = R"({"endpoint":"/tmp/tsy-auth-other/auth.sock","secret":")" + kSecret + "\"}";
  tessary::testing::write_file(root / kNativeAuthSessionFile, foreign);
  (*listener)->remove_files(root);
  EXPECT_EQ(tessary::testing::read_file(root / kNativeAuthSessionFile), foreign);
  EXPECT_FALSE(fs::exists((*listener)->socket_path()));
}

// Returns a value, so it records a failure with EXPECT and hands back an empty session instead of
// stopping the test.
NativeAuthSession session_of(const fs::path &root) {
  auto session = parse_native_auth_session(tessary::testing::read_file(root / kNativeAuthSessionFile));
  EXPECT_TRUE(session.ok());
  return session.ok() ? *session : NativeAuthSession{};
}

// Sends `line` on a fresh connection and reads the answer to its end.
std::string exchange_line(const NativeAuthSession &session, const std::string &line) {
  auto fd = connect_native_auth_socket(session);
  EXPECT_TRUE(fd.ok()) << (fd.ok() ? "" : fd.error());
  if (!fd) return "";
  // Blocking from here: the answer is bounded by the server's own deadline.
  int flags = ::fcntl(fd->get(), F_GETFL);
  ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  // The server may stop reading before the whole line arrived.
  ::send(fd->get(), line.data(), line.size(), MSG_NOSIGNAL);
  std::string answer;
  // Reading goes on until the server closes the connection, so an answer that arrives in several
  // pieces is put together.
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd->get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  return answer;
}

TEST_F(NativeAuthSocket, OverlongRequestLineIsRefusedAsTooLarge) {
  const fs::path root = dir("root");
  std::atomic<int> asked{0};
  auto listener = start_native_auth_server(root, {}, [&](const nlohmann::json &) {
    ++asked;
    return nlohmann::json{{"token", "t"}};
  });
  ASSERT_TRUE(listener.ok());
  const NativeAuthSession session = session_of(root);
  // A valid request padded to 40,000 bytes: the size alone decides.
  std::string line = R"({"secret":")" + session.secret + R"(","binding":null,"pad":")";
  // The three bytes set aside are the closing quote, the brace and the newline, which brings the
  // line to exactly 40,000 bytes.
  line += std::string(40'000 - line.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(line.size(), 40'000u);
  EXPECT_EQ(exchange_line(session, line), "{\"error\":\"认证请求过大\"}\n");
  // The request was refused by its size before the resolver was asked.
  EXPECT_EQ(asked.load(), 0);
  // The largest line allowed still reaches the resolver.
  std::string fitting = R"({"secret":")" + session.secret + R"(","pad":")";
  // Two bytes are set aside for the quote and the brace, giving 32,768 bytes. The newline is sent
  // on top of that, so it does not count towards the limit.
  fitting += std::string(32'768 - fitting.size() - 2, 'x') + "\"}";
  EXPECT_EQ(exchange_line(session, fitting + "\n"), "{\"token\":\"t\"}\n");
  EXPECT_EQ(asked.load(), 1);
  (*listener)->remove_files(root);
}

TEST_F(NativeAuthSocket, PeerOfAnotherUserIsRefusedEvenWithTheSecret) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another user id";
  const fs::path root = dir("root");
  std::atomic<int> raised{0};
  auto listener = start_native_auth_server(root, [&] { ++raised; });
  ASSERT_TRUE(listener.ok());
  const NativeAuthSession session = session_of(root);
  // Open the way through the file system, so that only the peer check stands between
  // the other user and the listener.
  const fs::path socket = (*listener)->socket_path();
  ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0777), 0);

  const std::string request = R"({"secret":")" + session.secret +
                              R"(","action":"activate","reveal":true})"
                              "\n";
  const std::string refused = "{\"error\":\"认证请求未授权\"}\n";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.string().size());
  // Request, expected answer and address are prepared before the fork. The parent already runs
  // listener threads, and a lock one of them holds, such as the allocator's, would stay locked in
  // the child. The child therefore keeps to plain system calls and leaves with _exit, which also
  // skips the test's own cleanup.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 refused, 1 connect failed, 2 setresuid failed, 3 any other answer.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) ::_exit(1);
    // The listener may refuse the peer and close before the request is sent: the write
    // then fails, and must not end the child by a signal before it reads the refusal.
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char answer[256];
    std::size_t got = 0;
    ssize_t n;
    // A stream may deliver the answer in pieces, so reading continues until the end or until the
    // buffer is full.
    while (got < sizeof answer && (n = ::read(fd, answer + got, sizeof answer - got)) > 0)
      got += static_cast<std::size_t>(n);
    ::_exit(got == refused.size() && std::memcmp(answer, refused.data(), got) == 0 ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the client ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refusal must also have had no effect: the client held the right secret, yet the window was
  // not raised.
  EXPECT_EQ(raised.load(), 0);
  // The same request from this user is served.
  EXPECT_EQ(exchange_line(session, request), "{\"activated\":true}\n");
  EXPECT_EQ(raised.load(), 1);
  (*listener)->remove_files(root);
}

TEST_F(NativeAuthSocket, TokenRequestsGetTheResolversAnswer) {
  const fs::path root = dir("root");
  // The resolver uses both variables by reference. The requests run one after another and each is
  // waited for, so reply is set before the resolver reads it and seen is compared after the
  // answer.
  nlohmann::json reply;
  nlohmann::json seen;
  auto listener = start_native_auth_server(root, {}, [&](const nlohmann::json &binding) {
    seen = binding;
    return reply;
  });
  ASSERT_TRUE(listener.ok());
  const nlohmann::json binding = {{"connectionId", "c"}};
  // One fixed point in time, not a span per request: all cases and the two calls after them share
  // these five seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  struct Case {
    nlohmann::json reply;
    std::optional<std::string> token;
    std::string error;
  };
  // An empty or non-string token is reported as no token, while an answer that is no object or has
  // a non-text error is invalid. The wrapping {"token":""} takes 12 bytes, so 32,700 characters
  // make 32,712 and fit, whereas 33,000 make 33,012 and pass the limit of 32,768.
  const std::vector<Case> cases = {
      {{{"token", "tok-1"}}, "tok-1", ""},
      {{{"error", "订阅连接已移除，请重新选择服务"}}, std::nullopt, "订阅连接已移除，请重新选择服务"},
      {{{"token", ""}}, std::nullopt, kSubscriptionNoAccessToken},
      {{{"token", 5}}, std::nullopt, kSubscriptionNoAccessToken},
      {{{"error", 5}}, std::nullopt, kNativeAuthReplyInvalid},
      {nlohmann::json::array(), std::nullopt, kNativeAuthReplyInvalid},
      // The answer line, with its member name and quotes, passes 32,768 bytes.
      {{{"token", std::string(33'000, 'a')}}, std::nullopt, kNativeAuthReplyTooLarge},
      {{{"token", std::string(32'700, 'a')}}, std::string(32'700, 'a'), ""},
  };
  for (const Case &c : cases) {
    reply = c.reply;
    auto answer = request_native_auth_token(root, binding, deadline);
    // There are two levels of failure: an empty optional means that no instance answered, and an
    // error inside it means that one answered but gave no usable token.
    ASSERT_TRUE(answer.has_value()) << c.reply.dump().substr(0, 80);
    if (c.token) {
      ASSERT_TRUE(answer->ok()) << answer->error();
      EXPECT_EQ(**answer, *c.token);
    } else {
      ASSERT_FALSE(answer->ok());
      EXPECT_EQ(answer->error(), c.error);
    }
    EXPECT_EQ(seen, binding);
  }
  (*listener)->stop();
  // First the listener is gone while its session file remains, then the file is gone too. Both
  // give an empty optional, so the caller can tell this from a refusal.
  EXPECT_FALSE(request_native_auth_token(root, binding, deadline).has_value());
  (*listener)->remove_files(root);
  EXPECT_FALSE(request_native_auth_token(root, binding, deadline).has_value());
}

TEST_F(NativeAuthSocket, SlowTokenRequestDoesNotHoldUpActivation) {
  const fs::path root = dir("root");
  std::atomic<bool> release{false};
  std::atomic<int> raised{0};
  auto listener = start_native_auth_server(
      root, [&] { ++raised; },
      [&](const nlohmann::json &) {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return nlohmann::json{{"token", "late"}};
      });
  ASSERT_TRUE(listener.ok());
  // Written by the second thread and read only after the join, so it needs no lock.
  std::optional<Result<std::string>> slow;
  std::thread waiting([&] {
    slow = request_native_auth_token(root, nlohmann::json(nullptr),
                                     std::chrono::steady_clock::now() + std::chrono::seconds(20));
  });
  // Gives the token request time to reach the resolver, so that the activation really meets a busy
  // listener.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Answered within its 750 ms while the token request still waits.
  EXPECT_TRUE(request_running_instance(root, true));
  EXPECT_EQ(raised.load(), 1);
  // Must come before the join, because the resolver does not return until it sees the flag. The
  // checks above use EXPECT for the same reason: leaving early would destroy a thread not yet
  // joined, which ends the whole program.
  release = true;
  waiting.join();
  ASSERT_TRUE(slow.has_value() && slow->ok());
  EXPECT_EQ(**slow, "late");
  (*listener)->remove_files(root);
}

// A program of the owner holding many connections open cannot make the listener start a
// thread for each: past its limit the next connection waits until an answer ends, and
// every connection is answered in the end.
TEST_F(NativeAuthSocket, ConnectionsPastTheLimitWaitForAnAnswerToEnd) {
  // Has to match the listener's limit. With fewer, a place would be free and the activation below
  // would succeed; with more, asked could not reach kHeld while the answers are held back.
  constexpr int kHeld = 32;
  const fs::path root = dir("root");
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0;
  bool release = false;
  std::atomic<int> raised{0};
  auto listener = start_native_auth_server(
      root, [&] { ++raised; },
      [&](const nlohmann::json &) {
        std::unique_lock lock(mutex);
        ++asked;
        changed.notify_all();
        // Waiting releases the mutex, so the other resolver calls can get in and be counted. The
        // two minutes keep a failed test from holding the listener's threads for good.
        changed.wait_for(lock, std::chrono::minutes(2), [&] { return release; });
        return nlohmann::json{{"token", "held"}};
      });
  ASSERT_TRUE(listener.ok());
  // Sized before the threads start: each one writes its own element, so the vector neither moves
  // nor needs a lock.
  std::vector<std::optional<Result<std::string>>> held(kHeld);
  std::vector<std::thread> waiting;
  for (int i = 0; i < kHeld; ++i)
    waiting.emplace_back([&, i] {
      held[i] = request_native_auth_token(root, nlohmann::json(nullptr),
                                          std::chrono::steady_clock::now() + std::chrono::minutes(2));
    });
  {
    std::unique_lock lock(mutex);
    // Continues once all 32 requests are inside the resolver; a request merely on its way would
    // not yet occupy a place.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return asked == kHeld; }));
  }
  // Every place is taken: an activation is not answered within its 750 ms.
  EXPECT_FALSE(request_running_instance(root, true));
  {
    // The flag changes under the mutex, so a resolver cannot miss it between testing the condition
    // and going to sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto &thread : waiting) thread.join();
  for (const auto &answer : held) {
    ASSERT_TRUE(answer.has_value() && answer->ok());
    EXPECT_EQ(**answer, "held");
  }
  // With the held answers finished, places are free again and an activation is served as usual.
  EXPECT_TRUE(request_running_instance(root, true));
  (*listener)->remove_files(root);
}

TEST_F(NativeAuthSocket, ListenerOfAnotherUserIsNotGivenTheSecret) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen under another user id";
  const fs::path root = dir("root");
  // Outside the test home, which the other user cannot enter.
  char foreign_dir[] = "/tmp/tsy-foreign-XXXXXX";
  // The call replaces the six X characters in the array itself, so the socket path can be built
  // only after it.
  ASSERT_NE(::mkdtemp(foreign_dir), nullptr);
  const fs::path socket = fs::path(foreign_dir) / "auth.sock";
  // A folder made by mkdtemp admits its owner alone; the other user must be able to create the
  // socket in it.
  ASSERT_EQ(::chmod(foreign_dir, 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The group ids change first, since without root's rights the process could no longer change
    // them.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.string().size());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
      ::_exit(1);
    ::chmod(socket.c_str(), 0777);
    (void)!::write(ready[1], "r", 1);
    // Answers every connection as if it were the application; exits with 3 when a line
    // carrying the secret arrived.
    for (;;) {
      // A client that connects and closes without sending makes the read return 0, and the loop
      // takes the next one. Exactly that is expected of the three calls below.
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) ::_exit(1);
      char buffer[512];
      ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n > 0) ::_exit(3);
      ::close(c);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child is listening. The parent has closed its own writing end, so a child
  // that dies early ends the read with 0 bytes and fails the test instead of hanging it.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const std::string secret(64, 'c');
  // The secret has a length the parser accepts, so the refusals below come from who is listening,
  // not from a bad session file.
  tessary::testing::write_file(root / kNativeAuthSessionFile,
                               base::wire_json({{"endpoint", socket.string()}, {"secret", secret}}));
  // The connection is refused before any line goes out. A check after sending would be too late,
  // because the listener would already have the secret.
  auto connected = connect_native_auth_socket({socket.string(), secret});
  EXPECT_FALSE(connected.ok());
  EXPECT_FALSE(request_running_instance(root, true));
  EXPECT_FALSE(
      request_native_auth_token(root, nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(2)).has_value());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child was still waiting when it was killed. Had it read any data, it would have exited
  // with 3 and this would be false.
  EXPECT_TRUE(WIFSIGNALED(status)) << "the foreign listener read a request";
  fs::remove_all(foreign_dir);
}

// A socket bound at `path`, listening or (closed right away) left behind as a killed
// listener leaves it; `age` back-dates its bind.
void place_socket(const fs::path &path, bool listening, std::chrono::seconds age, std::vector<int> &open) {
  fs::create_directories(path.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly smaller, so the zeroed address keeps at least one zero byte after the path.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.string().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
  if (listening) {
    ASSERT_EQ(::listen(fd, 4), 0);
    // Left open for as long as the socket should answer; the caller closes it at the end of the
    // test.
    open.push_back(fd);
  } else {
    ::close(fd);
  }
  // Binding stamps the socket with the current time, so its age has to be set afterwards. Both the
  // access and the modification time are moved back.
  const timespec then{::time(nullptr) - static_cast<time_t>(age.count()), 0};
  const timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
}

// Only the socket folders of our own killed runs go: named as ours, real folders of
// this user, whose socket was bound a while ago and answers nobody.
TEST_F(NativeAuthSocket, SweepRemovesOnlyFoldersOfOurKilledListeners) {
  const fs::path tmp = dir("tmp");
  const std::string hex(24, 'a');
  // Old enough to count as abandoned. The "just bound" case uses an age of zero and must stay,
  // since a listener between bind and listen looks the same as a dead one.
  const auto old = std::chrono::hours(1);
  std::vector<int> open;
  struct Case {
    const char *name;
    std::string folder;
    bool swept;
  };
  // The setup below addresses these rows by index, so a new row in the middle would shift them. A
  // swept folder is named tsy-auth- and 24 lower-case characters; the other rows each miss one
  // condition.
  std::vector<Case> cases = {
      {"killed listener", "tsy-auth-" + hex, true},
      {"listener still serving", "tsy-auth-" + std::string(24, 'b'), false},
      {"listener just bound", "tsy-auth-" + std::string(24, 'c'), false},
      {"folder holding more than the socket", "tsy-auth-" + std::string(24, 'd'), false},
      {"name in upper case", "tsy-auth-" + std::string(24, 'E'), false},
      {"name one digit short", "tsy-auth-" + std::string(23, 'f'), false},
      {"other prefix", "tsy-health-" + hex, false},
      {"link to a killed listener's folder", "tsy-auth-" + std::string(24, '1'), false},
  };
  place_socket(tmp / cases[0].folder / "auth.sock", false, old, open);
  place_socket(tmp / cases[1].folder / "auth.sock", true, old, open);
  place_socket(tmp / cases[2].folder / "auth.sock", false, std::chrono::seconds(0), open);
  place_socket(tmp / cases[3].folder / "auth.sock", false, old, open);
  tessary::testing::write_file(tmp / cases[3].folder / "notes", "x");
  // Rows 4 to 6 hold an old, silent socket just like the killed listener's, so the name alone must
  // save them.
  for (std::size_t i = 4; i < 7; ++i) place_socket(tmp / cases[i].folder / "auth.sock", false, old, open);
  // The target would qualify by its name and its socket, but it lies outside the swept folder and
  // is reachable there through a link only.
  const fs::path linked_target = dir("elsewhere") / ("tsy-auth-" + std::string(24, '2'));
  place_socket(linked_target / "auth.sock", false, old, open);
  fs::create_directory_symlink(linked_target, tmp / cases[7].folder);
  // Only root can give a folder to another user, so this case is added when the test runs as root.
  if (::geteuid() == 0) {
    cases.push_back({"folder of another user", "tsy-auth-" + std::string(24, '3'), false});
    place_socket(tmp / cases.back().folder / "auth.sock", false, old, open);
    ASSERT_EQ(::chown((tmp / cases.back().folder).c_str(), 65534, 65534), 0);
  }

  sweep_abandoned_auth_dirs(tmp);
  // symlink_status looks at the link itself; fs::exists on the path would follow it and report on
  // the target instead.
  for (const Case &c : cases) EXPECT_EQ(fs::exists(fs::symlink_status(tmp / c.folder)), !c.swept) << c.name;
  // Nothing may be deleted through the link, and the folder with an extra file must keep its
  // socket too: a sweep that removed the socket before noticing the other file would fail here.
  EXPECT_TRUE(fs::exists(linked_target / "auth.sock"));
  EXPECT_TRUE(fs::exists(tmp / cases[3].folder / "notes"));
  EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / cases[3].folder / "auth.sock")));
  for (int fd : open) ::close(fd);
}

// Both members must be strings, the secret must have its full length, and the document must be an
// object. Anything else is refused, so a damaged session file is not used to connect.
TEST(NativeAuthSessionFile, ParseRules) {
  EXPECT_TRUE(parse_native_auth_session(R"({"endpoint":"/s","secret":")" + kSecret + "\"}").ok());
  EXPECT_FALSE(parse_native_auth_session(R"({"endpoint":"/s","secret":"abc"})").ok());
  EXPECT_FALSE(parse_native_auth_session(R"({"endpoint":1,"secret":")" + kSecret + "\"}").ok());
  EXPECT_FALSE(parse_native_auth_session("[]").ok());
}

}  // namespace
}  // namespace tessary::accounts
