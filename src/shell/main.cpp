// Process entry: chooses the data root, prepares it and runs until asked to stop.
#include <csignal>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/subscription_url.hpp"
#include "platform/paths.hpp"
#include "store/credential_diagnostics.hpp"

namespace {

// A flag's value is the argument that follows its first occurrence.
const char *flag_value(int argc, char **argv, const char *flag) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], flag) == 0) return argv[i + 1];
  return nullptr;
}

// The credential-store diagnostic role: runs one operation and exits.
int run_diagnostic_role(int argc, char **argv, const char *operation, const std::filesystem::path &root) {
  const char *id = flag_value(argc, argv, "--probe-id");
  const char *challenge = flag_value(argc, argv, "--probe-challenge");
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto done = tessary::store::run_credential_store_diagnostic(
      root, {operation, id ? id : "", challenge ? challenge : ""}, ec ? std::filesystem::path() : self,
      [](std::string_view line) { std::cout << line << "\n" << std::flush; });
  if (done.ok()) return 0;
  std::cerr << done.error() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  // Started by a vendor login tool as its browser: hand the address over and leave.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--subscription-url") != 0) continue;
    const char *file = std::getenv("TSY_AUTH_URL_FILE");
    return tessary::accounts::save_subscription_url(i + 1 < argc ? argv[i + 1] : "",
                                                     file ? std::optional<std::string>(file) : std::nullopt);
  }
  std::filesystem::path root;
  if (const char *p = flag_value(argc, argv, "--pilot-root")) root = p;
  else if (const char *d = flag_value(argc, argv, "--data-root")) root = d;
  else root = tessary::platform::default_data_root();
  if (root.empty() || !root.is_absolute()) {
    std::cerr << "The data root must be an absolute path.\n";
    return 2;
  }
  if (const char *operation = flag_value(argc, argv, "--credential-store-diagnostic"))
    return run_diagnostic_role(argc, argv, operation, root);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) {
    std::cerr << "Cannot create the data root " << root << ": " << ec.message() << "\n";
    return 2;
  }
  std::cout << "tessary: data root " << root.string() << "\n" << std::flush;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  std::cout << "tessary: stopped\n";
  return 0;
}
