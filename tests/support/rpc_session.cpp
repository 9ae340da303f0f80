/*
 * Runs the program as a child with pipes on its three standard streams and turns its line output
 * into answers to calls. One thread reads each output pipe; the standard output reader files
 * replies in replies_ and wakes the callers waiting in exchange. input_mutex_ guards ids and
 * request writes, while mutex_ guards the replies, the error text and the end-of-output flag. The
 * process has to end before the readers are joined, because they run until their pipes close.
 */
#include "support/rpc_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_members.hpp"
#include "base/json_text.hpp"

namespace tessary::testing {

std::map<std::string, std::string> isolated_runner_environment(const std::filesystem::path &home) {
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
          {"HOME", home.string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_STATE_HOME", (home / ".local/state").string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
}

namespace {

// Setting the descriptor to -1 makes a second close do nothing, as when the destructor or a test
// calls finish more than once; otherwise a number since reused elsewhere could be closed.
void close_fd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

RpcSession::RpcSession(const std::filesystem::path &root, const std::map<std::string, std::string> &environment,
                       const std::vector<std::string> &extra, const std::filesystem::path &program) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // With O_CLOEXEC the child keeps only the copies made by dup2 as 0, 1 and 2. If it inherited the
  // write end of its own input pipe, closing input_ here would never show it an end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    started_ = fail(std::string("pipe: ") + std::strerror(errno));
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> args = {program.empty() ? std::string(TESSARY_BINARY_PATH) : program.string(), "--rpc",
                                   "--pilot-root", root.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  // These pointers refer to the strings in args, which therefore must not grow or change until
  // posix_spawn has returned; envp depends on env_lines in the same way.
  std::vector<char *> argv;
  for (auto &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_lines;
  for (const auto &[name, value] : environment) env_lines.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (auto &line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);

  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The child's pipe ends are closed here next. A write end left open in this process would keep
  // the readers from ever seeing end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  input_ = in_pipe[1];
  if (spawned != 0) {
    pid_ = -1;
    // posix_spawn returns the error number itself, so that is what is turned into text, not errno.
    started_ = fail(std::string("posix_spawn: ") + std::strerror(spawned));
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    close_fd(input_);
    return;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Each thread gets its descriptor by value and owns it from here; read_output closes it.
  out_reader_ = std::thread([this, fd = out_pipe[0]] { read_output(fd, false); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { read_output(fd, true); });
}

RpcSession::~RpcSession() {
  // Ending the process closes its pipe ends, which lets the two joins below return. The joins are
  // needed because destroying a joinable std::thread terminates the program.
  if (pid_ > 0 && !exited_) finish(std::chrono::seconds(30));
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void RpcSession::read_output(int fd, bool is_error) {
  // Holds an unfinished line between reads, since a read may end in the middle of a reply or bring
  // several. After "A\nB\nC" two lines are handled and "C" waits for its newline.
  std::string pending;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(mutex_);
    if (is_error) {
      error_text_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      auto reply = base::try_parse_json(line);
      // Output lines that are not JSON objects are passed over, so other text on standard output
      // does not disturb the calls.
      if (!reply || !reply->is_object()) continue;
      const nlohmann::json *id = base::json_member(*reply, "requestId");
      // The key is the id's JSON text: the number 7 is filed under "7", which is what call builds
      // with std::to_string. A later reply with the same key replaces one not yet collected.
      replies_[id != nullptr ? base::wire_json(*id) : std::string()] = std::move(*reply);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  // Only the end of standard output means that no more replies can come; standard error may close
  // earlier without failing a waiting call.
  if (!is_error) output_closed_ = true;
  changed_.notify_all();
}

Result<nlohmann::json> RpcSession::call(const std::string &method, const nlohmann::json &args,
                                        std::chrono::milliseconds timeout) {
  if (!started_.ok()) return fail(started_.error());
  int id = 0;
  {
    // The lock is released before exchange takes the same mutex, which is not recursive. Requests
    // may thus be written out of id order, which does no harm as replies are matched by id.
    std::lock_guard sending(input_mutex_);
    id = next_id_++;
  }
  return exchange(nlohmann::json{{"method", method}, {"args", args}, {"requestId", id}}, std::to_string(id), method,
                  timeout);
}

Result<nlohmann::json> RpcSession::call_in_turn(const std::string &method, const nlohmann::json &args,
                                                std::chrono::milliseconds timeout) {
  if (!started_.ok()) return fail(started_.error());
  // Replies without an id are filed under the empty key.
  return exchange(nlohmann::json{{"method", method}, {"args", args}}, std::string(), method, timeout);
}

Result<nlohmann::json> RpcSession::exchange(const nlohmann::json &request, const std::string &key,
                                            const std::string &method, std::chrono::milliseconds timeout) {
  {
    // Held for the whole line, because a long line can take several writes and another thread's
    // request must not land between them. It is released before the wait, so other calls can be
    // sent meanwhile.
    std::lock_guard sending(input_mutex_);
    const std::string line = base::wire_json(request) + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t wrote = ::write(input_, line.data() + sent, line.size() - sent);
      if (wrote < 0 && errno == EINTR) continue;
      // SIGPIPE is ignored since the constructor, so writing to an ended process arrives here as
      // an error instead of killing the test.
      if (wrote <= 0) return fail("the runner no longer reads its input");
      sent += static_cast<std::size_t>(wrote);
    }
  }
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return replies_.count(key) > 0 || output_closed_; }))
    return fail("no reply to " + method + " in time");
  // The reply is looked for before the end of output is reported, so an answer sent just before
  // the process ended still reaches its caller.
  auto found = replies_.find(key);
  if (found == replies_.end()) return fail("the runner ended before answering " + method);
  nlohmann::json reply = std::move(found->second);
  // Each reply is handed out once. Calls without an id share the empty key, so a reply left here
  // would be taken for the answer to the next one.
  replies_.erase(found);
  return reply;
}

Result<nlohmann::json> RpcSession::result(const std::string &method, const nlohmann::json &args,
                                          std::chrono::milliseconds timeout) {
  auto reply = call(method, args, timeout);
  if (!reply.ok()) return reply;
  if (base::json_member_or_null(*reply, "ok") != true) {
    const nlohmann::json error = base::json_member_or_null(*reply, "error");
    // An error that is not a string is shown as the whole reply, so nothing the runner said is
    // lost.
    return fail(method + ": " + (error.is_string() ? error.get<std::string>() : base::wire_json(*reply)));
  }
  return base::json_member_or_null(*reply, "result");
}

std::string RpcSession::error(const std::string &method, const nlohmann::json &args,
                              std::chrono::milliseconds timeout) {
  auto reply = call(method, args, timeout);
  if (!reply.ok()) return reply.error();
  if (base::json_member_or_null(*reply, "ok") == true) return "";
  const nlohmann::json &error = base::json_member_or_null(*reply, "error");
  return error.is_string() ? error.get<std::string>() : base::wire_json(*reply);
}

int RpcSession::finish(std::chrono::milliseconds timeout) {
  close_fd(input_);
  if (pid_ <= 0) return -1;
  if (exited_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // waitpid has no time limit of its own, so it is polled every 20 ms until the deadline.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      exit_code_ = -1;
      return exit_code_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Once the process is reaped its id may be given to another one, so this flag keeps later calls
  // from waiting for it or killing it again.
  exited_ = true;
  // Follows the shell convention: a normal exit with 3 gives 3, and an end by SIGKILL gives 128 +
  // 9 = 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

int RpcSession::kill_now() {
  if (pid_ <= 0) return -1;
  if (exited_) return exit_code_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Closed only after the kill, so that the process cannot see the end of its input and start an
  // orderly exit first.
  close_fd(input_);
  exited_ = true;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

std::string RpcSession::standard_error() const {
  // The reader thread may be appending at this moment, so the text is copied under the lock.
  std::lock_guard lock(mutex_);
  return error_text_;
}

}  // namespace tessary::testing
