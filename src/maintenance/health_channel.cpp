/*
 * Runs the helper's end of a two-stage start confirmation and supplies the line format and peer
 * checks that both ends use. open_health_channel makes the private folder, listener and challenge;
 * await_startup_confirmation then accepts connections one at a time and hands each to
 * run_exchange, which checks the peer before it sends anything. data_access_granted marks the
 * turning point: an exchange that fails before it leaves room for another connection, one that
 * fails after it ends the wait. Closing the channel removes its folder, and a separate sweep
 * clears folders left by helpers that ended early.
 */
#include "maintenance/health_channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "maintenance/install_preparation.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "platform/bound_sockets.hpp"
#include "platform/full_sync.hpp"
#include "platform/peer_credentials.hpp"
#include "platform/platform_messages.hpp"
#include "platform/process_liveness.hpp"
#include "platform/random.hpp"

namespace tessary::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLine = 2048;
constexpr const char *kChannelPrefix = "tsy-health-";
// A helper makes its socket a moment after the folder; an older folder without one is left over.
constexpr auto kSocketlessGrace = std::chrono::minutes(1);

bool is_channel_name(const std::string &name) {
  const std::string_view prefix = kChannelPrefix;
  if (name.size() != prefix.size() + 32 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The folder is this user's and its helper is gone.
bool channel_abandoned(const fs::path &directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  const fs::path socket = directory / "health.sock";
  struct stat socket_info {};
  if (::lstat(socket.c_str(), &socket_info) != 0) {
    const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime);
    // Only ENOENT shows that the socket is missing; other lstat errors keep the folder. One last
    // changed 20 s ago stays, one changed 90 s ago counts as abandoned.
    return errno == ENOENT && age > kSocketlessGrace;
  }
  if (!S_ISSOCK(socket_info.st_mode) || socket_info.st_uid != ::geteuid()) return false;
  // A probe that fails counts as in use, so doubt keeps the folder.
  auto bound = platform::socket_path_bound(socket);
  return bound && !*bound;
}

// Rounds down to whole milliseconds and adds one, so poll neither wakes before the deadline nor
// spins with a zero timeout: 0.4 ms left gives 1, 250.7 ms gives 251. The upper clamp keeps the
// sum at 2147483647, the largest int.
int poll_timeout_ms(HealthClock::duration left) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 2147483646)) + 1;
}

// Splits each span into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A zero
// timeval would mean no limit, so spans must be at least 1 ms.
void set_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
  auto as_timeval = [](std::chrono::milliseconds span) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(span.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((span.count() % 1000) * 1000);
    return tv;
  };
  const timeval r = as_timeval(receive);
  const timeval s = as_timeval(send);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

// The pid in the message must equal the one the kernel reported. It has to parse as an unsigned
// number, so 4321 can match while -1 or a string cannot; that test precedes the conversion, which
// would throw on a string.
bool matches_job(const HealthChannel &channel, const nlohmann::json &message, pid_t pid, const char *phase) {
  const nlohmann::json &sender = base::json_member_or_null(message, "pid");
  return message.is_object() && base::json_member_or_null(message, "challenge") == channel.challenge &&
         base::json_member_or_null(message, "version") == channel.version && sender.is_number_unsigned() &&
         sender.get<std::uint64_t>() == static_cast<std::uint64_t>(pid) &&
         base::json_member_or_null(message, "phase") == phase;
}

// Ties the connection to the expected program: the kernel gives the process id, the id gives the
// executable path, and the file at that path is hashed. The path is compared first, so a foreign
// program is refused without reading its file.
Result<pid_t> accept_health_peer(const HealthChannel &channel, int connection) {
  auto pid = check_health_peer(connection);
  if (!pid) return pid;
  TSY_ASSIGN_OR_RETURN(auto path, check_peer_process_path(*pid));
  if (path != channel.expected_executable) return fail(kHealthPeerForeign);
  TSY_ASSIGN_OR_RETURN(auto digest, sha256_file(path));
  if (digest.sha256 != channel.expected_digest) return fail(kHealthPeerForeign);
  return *pid;
}

// Truncates to whole milliseconds, so 0.6 ms left already counts as late. A success is therefore
// at least 1 ms, as set_timeouts needs.
Result<std::chrono::milliseconds> remaining(HealthClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - HealthClock::now());
  if (left.count() <= 0) return fail(kHealthExchangeLate);
  return left;
}

// One connection through both stages.
Status run_exchange(HealthChannel &channel, int connection, HealthClock::time_point deadline,
                    const std::function<void()> &before_accept) {
  TSY_ASSIGN_OR_RETURN(auto pid, accept_health_peer(channel, connection));
  auto left = remaining(deadline);
  if (!left) return fail(left.error());
  set_timeouts(connection, std::min<std::chrono::milliseconds>(*left, std::chrono::seconds(3)),
               std::chrono::seconds(1));
  TSY_TRY(write_health_line(connection, {{"challenge", channel.challenge}, {"version", channel.version}}));
  TSY_ASSIGN_OR_RETURN(auto starting,
                       read_health_line(connection, std::min(HealthClock::now() + std::chrono::seconds(3), deadline)));
  if (!matches_job(channel, starting, pid, "starting")) return fail(kStartingMismatch);
  // Set before the line is sent: once the write has begun the peer may have read it and opened
  // user data, so even a failed write must count as granted.
  channel.data_access_granted = true;
  TSY_TRY(write_health_line(connection, {{"continue", channel.challenge}}));
  left = remaining(deadline);
  if (!left) return fail(left.error());
  set_timeouts(connection, *left, std::chrono::seconds(1));
  TSY_ASSIGN_OR_RETURN(auto ready, read_health_line(connection, deadline));
  if (!matches_job(channel, ready, pid, "ready")) return fail(kReadyInvalid);
  // Looks up the peer and hashes its file a second time, since the process may have switched to
  // another program or the file may have changed during the start.
  auto again = accept_health_peer(channel, connection);
  if (!again || *again != pid) return fail(kReadyInvalid);
  if (before_accept) before_accept();
  TSY_TRY(write_health_line(connection, {{"accepted", channel.challenge}}));
  channel.startup_pid = pid;
  return ok_status();
}

}  // namespace

Status check_health_channel_dir(const fs::path &directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return platform::os_error(errno);
  std::error_code ec;
  const fs::path canonical = fs::canonical(directory, ec);
  if (ec) return fail(ec.message());
  // No group or other permission bit may be set: 0700 & 077 is 0, while 0750 & 077 leaves 050 and
  // fails. The canonical form also exposes a link in a parent folder, which lstat on the last
  // component does not notice.
  if (!S_ISDIR(info.st_mode) || canonical != directory || (info.st_mode & 077) != 0 || info.st_uid != ::geteuid())
    return fail(kHealthDirNotPrivate);
  return ok_status();
}

Result<pid_t> check_health_peer(int connection) {
  auto peer = platform::socket_peer_process(connection);
  if (!peer || peer->uid != ::geteuid() || peer->pid <= 0) return fail(kHealthPeerUnknown);
  return peer->pid;
}

Result<fs::path> check_peer_process_path(pid_t pid) {
  auto path = platform::process_executable(pid);
  if (!path) return fail(kPeerPathUnreadable);
  return *path;
}

Status write_health_line(int connection, const nlohmann::json &message) {
  const std::string text = base::wire_json(message);
  if (text.size() >= kMaxLine) return fail(kHealthLineTooLong);
  const std::string whole = text + "\n";
  std::string_view line = whole;
  // Without SIGPIPE: a peer that hung up fails this exchange, it does not end the helper
  // (or the new version) before it can record what happened.
  while (!line.empty()) {
    // send may take only part of the line; the loop drops what went out and sends the rest.
    const ssize_t sent = ::send(connection, line.data(), line.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return platform::os_error(errno);
    if (sent == 0) return fail(platform::kWriteShort);
    line.remove_prefix(static_cast<std::size_t>(sent));
  }
  return ok_status();
}

// Reads one byte at a time so that nothing past the line feed leaves the socket; a following
// message stays there for the next call. The deadline covers the whole line, so a slow trickle of
// bytes cannot extend it.
Result<nlohmann::json> read_health_line(int connection, HealthClock::time_point deadline) {
  std::string line;
  for (;;) {
    // A text of 2047 bytes still gets its line feed read; a 2048th byte of text fails here,
    // matching the limit in write_health_line.
    if (line.size() >= kMaxLine) return fail(kHealthLineTooLong);
    const auto left = deadline - HealthClock::now();
    if (left <= HealthClock::duration::zero()) return fail(kHealthLineLate);
    pollfd entry{connection, POLLIN, 0};
    const int ready = ::poll(&entry, 1, poll_timeout_ms(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    if (ready == 0) return fail(kHealthLineLate);
    char byte = 0;
    const ssize_t got = ::recv(connection, &byte, 1, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    if (got == 0) return fail(kHealthEndOfStream);
    if (byte == '\n') {
      auto value = base::try_parse_json(line);
      if (!value) return fail(kHealthLineNotJson);
      return std::move(*value);
    }
    line.push_back(byte);
  }
}

Result<nlohmann::json> receive_health_message(int connection) {
  return read_health_line(connection, HealthClock::now() + std::chrono::seconds(5));
}

Result<HealthChannel> open_health_channel(const std::string &version, const fs::path &expected_executable,
                                          const std::string &expected_digest, const fs::path &temp_dir) {
  std::error_code ec;
  // check_health_channel_dir compares the folder with its canonical form, so a link in the temp
  // path has to be resolved first.
  const fs::path temp = fs::canonical(temp_dir, ec);
  if (ec) return fail(ec.message());
  auto name = platform::random_bytes(16);
  if (!name) return fail(kHealthDirRandom);
  HealthChannel channel;
  channel.directory = temp / (kChannelPrefix + base::hex_encode(*name));
  // mkdir fails when the name exists, so past this line the folder is this call's own and the
  // cleanup below may remove it.
  if (::mkdir(channel.directory.c_str(), 0700) != 0) return platform::os_error(errno);
  auto opened = [&]() -> Status {
    TSY_TRY(check_health_channel_dir(channel.directory));
    channel.socket_path = channel.directory / "health.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = channel.socket_path.string();
    // Leaves room for the closing zero byte. Directly under /tmp the path has 5 + 43 + 12 = 60
    // characters.
    if (path.size() >= sizeof address.sun_path) return fail(kHealthDirNotPrivate);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    channel.listener = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!channel.listener) return platform::os_error(errno);
    if (::bind(channel.listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(channel.listener.get(), 8) != 0 || ::chmod(path.c_str(), 0600) != 0) {
      // Saved first, because closing the listener may change errno.
      const int error = errno;
      channel.listener.reset();
      return platform::os_error(error);
    }
    auto challenge = platform::random_bytes(32);
    if (!challenge) return fail(kHealthChallengeRandom);
    channel.challenge = base::hex_encode(*challenge);
    return ok_status();
  }();
  if (!opened) {
    if (!channel.socket_path.empty()) ::unlink(channel.socket_path.c_str());
    ::rmdir(channel.directory.c_str());
    return fail(opened.error());
  }
  channel.version = version;
  channel.expected_executable = expected_executable;
  channel.expected_digest = expected_digest;
  return channel;
}

Status await_startup_confirmation(HealthChannel &channel, HealthClock::time_point deadline, int started_process,
                                  const std::function<void()> &before_accept) {
  std::string last_error = kNoConnectionYet;
  for (;;) {
    const auto left = deadline - HealthClock::now();
    if (left <= HealthClock::duration::zero()) return fail(kConfirmationTimeout + last_error);
    pollfd entries[2] = {{channel.listener.get(), POLLIN, 0}, {started_process, POLLIN, 0}};
    const int ready = ::poll(entries, started_process >= 0 ? 2 : 1, poll_timeout_ms(left));
    if (ready < 0 && errno != EINTR) return platform::os_error(errno);
    if (ready <= 0) continue;
    // The listener is looked at first: a connection already waiting is served even if the process
    // has ended meanwhile, and the exit counts only when there is none.
    if ((entries[0].revents & POLLIN) == 0) {
      if (started_process >= 0 && (entries[1].revents & POLLIN) != 0) return fail(kNewVersionExited);
      continue;
    }
    platform::UniqueFd connection(::accept4(channel.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // The listener does not block, so a peer that left between poll and accept4 shows up as an
      // error here, and the wait goes on.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return platform::os_error(errno);
    }
    Status exchanged = run_exchange(channel, connection.get(), deadline, before_accept);
    if (exchanged) return ok_status();
    // After the grant the new version may have touched user data, so no other connection gets a
    // try.
    if (channel.data_access_granted) return exchanged;
    last_error = exchanged.error();
  }
}

// The socket goes first because rmdir removes only an empty folder. Paths that were not set are
// skipped.
void close_health_channel(HealthChannel &channel) {
  if (!channel.socket_path.empty()) ::unlink(channel.socket_path.c_str());
  if (!channel.directory.empty()) ::rmdir(channel.directory.c_str());
  channel.listener.reset();
}

void remove_abandoned_health_channels(const fs::path &temp_dir) {
  std::error_code ec;
  const fs::path temp = fs::canonical(temp_dir, ec);
  if (ec) return;
  for (const auto &entry : fs::directory_iterator(temp, ec)) {
    const fs::path &directory = entry.path();
    if (!is_channel_name(directory.filename().string()) || !channel_abandoned(directory)) continue;
    ::unlink((directory / "health.sock").c_str());
    ::rmdir(directory.c_str());
  }
}

}  // namespace tessary::maintenance
