#pragma once
// The post-update health channel: after the update helper has swapped the versions and
// started the new one, the new version proves over a private Unix-domain socket that it
// runs, before it opens any user data ("starting", answered "continue"), and once it is
// up ("ready", answered "accepted").
//
// Channel: /tmp (canonical)/tsy-health-<32 hex>/ (0700, owned by us, no link) holding
// health.sock (0600, non-blocking listener). Every message is one compact JSON object,
// keys ascending, and a line feed; the JSON text is at most 2047 bytes. On a connection:
//   1 helper  {challenge, version}
//   2 new     {challenge, phase: "starting", pid, version}
//   3 helper  {continue: challenge}
//   4 new     {challenge, phase: "ready", pid, version}
//   5 helper  {accepted: challenge}
// The helper knows its peer by the kernel's facts only: the peer's user and process id
// (SO_PEERCRED), the program it runs (/proc/<pid>/exe) and that program's SHA-256.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/file_io.hpp"

namespace tessary::maintenance {

using HealthClock = std::chrono::steady_clock;

// Private to this user, a real directory (no link), its own canonical form.
Status check_health_channel_dir(const std::filesystem::path &directory);

// The peer's process id when it runs as this user; else "无法确认更新健康通道的连接进程".
Result<pid_t> check_health_peer(int connection);

// The program the process runs.
Result<std::filesystem::path> check_peer_process_path(pid_t pid);

Status write_health_line(int connection, const nlohmann::json &message);
Result<nlohmann::json> read_health_line(int connection, HealthClock::time_point deadline);
// read_health_line with a deadline 5 s ahead.
Result<nlohmann::json> receive_health_message(int connection);

struct HealthChannel {
  std::filesystem::path directory;
  std::filesystem::path socket_path;
  platform::UniqueFd listener;
  std::string challenge;
  std::string version;
  std::filesystem::path expected_executable;
  std::string expected_digest;
  bool data_access_granted = false;
  std::optional<pid_t> startup_pid;
};

// `temp_dir` is where the channel directory goes ("/tmp", canonicalised).
Result<HealthChannel> open_health_channel(const std::string &version, const std::filesystem::path &expected_executable,
                                          const std::string &expected_digest,
                                          const std::filesystem::path &temp_dir = "/tmp");

// Serves connections until one completes both stages or `deadline` passes. While no
// connection has been granted data access, `started_process` (a pidfd of the new
// version, or -1) ending makes the wait fail at once instead of at the deadline.
// `before_accept` runs once the "ready" stage has matched, before "accepted" is sent:
// what the confirmation makes lasting is in place before the new version learns of it.
Status await_startup_confirmation(HealthChannel &channel, HealthClock::time_point deadline, int started_process = -1,
                                  const std::function<void()> &before_accept = {});

void close_health_channel(HealthChannel &channel);

// Removes the channel folders that ended helpers left in `temp_dir` (a killed helper
// cannot close its channel): this user's own tsy-health-<32 hex> folders whose socket no
// process holds any more, or that never got one and are older than a minute. Another
// user's folder, a link, or a folder whose socket still lives is left alone.
void remove_abandoned_health_channels(const std::filesystem::path &temp_dir = "/tmp");

}  // namespace tessary::maintenance
