// A small stand-in for an installed version of the application, for the self-update
// tests that are about the install steps rather than the application: a full sanitized
// build is hundreds of megabytes, and each version of an update is copied, packed,
// unpacked and hashed several times. It carries the release stamp, so a stamped copy
// (testing::stamp_release_build) is a version of its own, and it speaks the new
// version's side of the health channel as the application does at its start.
//   --version                        prints "tessary <version>"
//   --update-health-socket S ...     proves its start to the helper ("starting", then
//                                    "ready"), then runs until SIGTERM or SIGINT
//   anything else                    prints "tessary <version> started" and exits 0;
//                                    with --pilot-root R it also writes that line to
//                                    R/started-<version>, where a test can wait for it
// A failed proof exits 2 with the reason on standard error, as the application does.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/release_stamp.hpp"

namespace {

std::optional<std::string> argument_after(const std::vector<std::string> &arguments, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == flag) return arguments[i + 1];
  return std::nullopt;
}

// One message of the channel: a JSON object and a line feed.
std::optional<nlohmann::json> read_message(int fd) {
  std::string line;
  char byte = 0;
  while (line.size() < 4096) {
    if (::read(fd, &byte, 1) != 1) return std::nullopt;
    if (byte == '\n') {
      nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
      if (value.is_discarded() || !value.is_object()) return std::nullopt;
      return value;
    }
    line.push_back(byte);
  }
  return std::nullopt;
}

bool write_message(int fd, const nlohmann::json &message) {
  const std::string line = message.dump() + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t wrote = ::write(fd, line.data() + sent, line.size() - sent);
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// The answer the helper gives under `key` must be the challenge.
bool answered(int fd, const char *key, const std::string &challenge) {
  auto reply = read_message(fd);
  return reply && reply->contains(key) && (*reply)[key] == challenge;
}

const char *prove_start(const std::string &socket_path, const std::string &version) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return "socket path too long";
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return "cannot connect";
  auto first = read_message(fd);
  if (!first || !first->contains("challenge") || !(*first)["challenge"].is_string()) return "no challenge";
  if (!first->contains("version") || (*first)["version"] != version) return "another version is being installed";
  const std::string challenge = (*first)["challenge"].get<std::string>();
  const nlohmann::json proof = {
      {"challenge", challenge}, {"pid", static_cast<std::uint64_t>(::getpid())}, {"version", version}};
  nlohmann::json starting = proof;
  starting["phase"] = "starting";
  if (!write_message(fd, starting) || !answered(fd, "continue", challenge)) return "data access not granted";
  nlohmann::json ready = proof;
  ready["phase"] = "ready";
  if (!write_message(fd, ready) || !answered(fd, "accepted", challenge)) return "start not accepted";
  ::close(fd);
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const std::string &version = tessary::base::release_version();
  if (arguments.size() == 2 && arguments[1] == "--version") {
    std::printf("%s\n", tessary::base::release_version_line(version).c_str());
    return 0;
  }
  auto socket_path = argument_after(arguments, "--update-health-socket");
  if (!socket_path) {
    const std::string line = tessary::base::release_version_line(version) + " started\n";
    if (auto root = argument_after(arguments, "--pilot-root")) {
      std::FILE *record = std::fopen((*root + "/started-" + version).c_str(), "w");
      if (record == nullptr || std::fputs(line.c_str(), record) < 0 || std::fclose(record) != 0) return 2;
    }
    std::fputs(line.c_str(), stdout);
    return 0;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  if (const char *failed = prove_start(*socket_path, version)) {
    std::fprintf(stderr, "tessary stand-in: %s\n", failed);
    return 2;
  }
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
