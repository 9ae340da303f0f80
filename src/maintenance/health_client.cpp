/*
 * Lets a freshly started version prove itself to the helper in two calls that share one
 * connection. The handshake checks the helper's path and the socket folder, connects, confirms
 * which program is listening, and answers the challenge with "starting"; after the matching
 * "continue" it stores the connection, challenge and version in the slot. finish_update_health
 * later takes them from there for the "ready" exchange, so the handshake has to succeed first for
 * that call to send anything.
 */
#include "maintenance/health_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "base/json_members.hpp"
#include "base/release_stamp.hpp"
#include "maintenance/health_channel.hpp"
#include "maintenance/install_layout.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "platform/full_sync.hpp"
#include "platform/process_args.hpp"

namespace tessary::maintenance {

namespace fs = std::filesystem;

namespace {

struct HealthClient {
  platform::UniqueFd connection;
  std::string challenge;
  std::string version;
};

// Guards the slot. finish_update_health holds it through its whole exchange, so a second caller
// waits and, after a success, finds the slot empty and returns success too.
std::mutex slot_mutex;
std::optional<HealthClient> slot;

Status send_health_message(const HealthClient &client, const char *phase) {
  return write_health_line(client.connection.get(), {{"challenge", client.challenge},
                                                     {"phase", phase},
                                                     {"pid", static_cast<std::uint64_t>(::getpid())},
                                                     {"version", client.version}});
}

// 32 random bytes written as hex make 64 characters; upper and lower case digits are both
// accepted.
bool is_challenge(const nlohmann::json &value) {
  if (!value.is_string()) return false;
  const std::string &text = value.get_ref<const std::string &>();
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The helper that started us: a program file in a work directory beside our version
// folder, owned by us and writable by nobody else.
Status check_helper(const fs::path &helper, const fs::path &socket, const InstalledApp &installed) {
  const fs::path helper_dir = helper.parent_path();
  std::error_code ec;
  if (helper_dir.empty() || !fs::is_directory(helper_dir, ec)) return fail(kBadHelperDir);
  // With the version folder at P/V, the helper must be P/.tsy-update-X/update-helper, where X may
  // be anything. Of the socket path only the file name is checked here; its folder is checked
  // later in handshake.
  if (helper.filename() != "update-helper" || helper_dir.parent_path() != installed.version_dir.parent_path() ||
      !helper_dir.filename().string().starts_with(".tsy-update-") || socket.filename() != "health.sock")
    return fail(kBadHealthPaths);
  const fs::path resolved = fs::canonical(helper, ec);
  if (ec) return fail(ec.message());
  // Refuses a path that reaches the helper through a link or a ".." step, so the later comparison
  // with the peer's executable path is between resolved names.
  if (resolved != helper) return fail(kBadHealthPaths);
  struct stat info {};
  // The mask 022 covers the write bits of group and others: 0755 passes, 0775 leaves 020 and is
  // refused.
  if (::lstat(helper.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 022) != 0)
    return fail(kHelperNotPrivate);
  return ok_status();
}

Result<platform::UniqueFd> connect_to_helper(const fs::path &socket, const fs::path &helper) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof address.sun_path) return fail(kBadHealthPaths);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return platform::os_error(errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    return platform::os_error(errno);
  // Connecting to the path does not show who listens there. The kernel's process id leads to the
  // running program, which must be the helper already checked, before any message is read or sent.
  TSY_ASSIGN_OR_RETURN(auto pid, check_health_peer(fd.get()));
  TSY_ASSIGN_OR_RETURN(auto server, check_peer_process_path(pid));
  if (server != helper) return fail(kHealthServerForeign);
  const timeval receive{5, 0};
  const timeval send{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  return fd;
}

Status handshake(const std::vector<std::string> &arguments) {
  auto socket_path = platform::argument_value(arguments, "--update-health-socket");
  if (!socket_path) return fail(kMissingHealthSocket);
  // Tells a missing option apart from one whose value cannot be read, each with its own error.
  if (!platform::has_argument(arguments, "--update-health-helper")) return fail(kMissingHelperIdentity);
  auto helper_path = platform::argument_value(arguments, "--update-health-helper");
  if (!helper_path) return fail(kMissingHelperPath);
  const fs::path socket(*socket_path);
  const fs::path helper(*helper_path);
  TSY_ASSIGN_OR_RETURN(auto installed, locate_installed_app());
  TSY_TRY(check_helper(helper, socket, installed));
  const std::string &version = base::release_version();
  if (version.empty()) return fail(kMissingInstalledVersion);
  std::error_code ec;
  if (socket.parent_path().empty() || !fs::is_directory(socket.parent_path(), ec)) return fail(kBadHealthDir);
  TSY_TRY(check_health_channel_dir(socket.parent_path()));

  TSY_ASSIGN_OR_RETURN(auto connection, connect_to_helper(socket, helper));
  TSY_ASSIGN_OR_RETURN(auto first, receive_health_message(connection.get()));
  const nlohmann::json &challenge = base::json_member_or_null(first, "challenge");
  if (!is_challenge(challenge)) return fail(kBadChallenge);
  if (base::json_member_or_null(first, "version") != version) return fail(kTargetVersionMismatch);
  HealthClient client{std::move(connection), challenge.get<std::string>(), version};
  TSY_TRY(send_health_message(client, "starting"));
  TSY_ASSIGN_OR_RETURN(auto reply, receive_health_message(client.connection.get()));
  if (base::json_member_or_null(reply, "continue") != client.challenge) return fail(kHelperDeniedData);
  // Locked only now, after the network steps, and filled only after the helper's "continue", so a
  // failed handshake leaves the slot as it was.
  std::lock_guard lock(slot_mutex);
  slot = std::move(client);
  return ok_status();
}

}  // namespace

Status run_update_health_handshake(const std::vector<std::string> &arguments) {
  Status done = handshake(arguments);
  if (!done) return fail(kHandshakeFailed + done.error());
  return done;
}

Status finish_update_health() {
  std::lock_guard lock(slot_mutex);
  if (!slot) return ok_status();
  // An error here or in the reply returns before the reset, so the connection stays in the slot
  // and a later call sends "ready" again.
  TSY_TRY(send_health_message(*slot, "ready"));
  TSY_ASSIGN_OR_RETURN(auto reply, receive_health_message(slot->connection.get()));
  if (base::json_member_or_null(reply, "accepted") != slot->challenge) return fail(kHelperDidNotAccept);
  slot.reset();
  return ok_status();
}

}  // namespace tessary::maintenance
