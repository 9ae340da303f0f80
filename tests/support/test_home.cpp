#include "support/test_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tessary::testing {
namespace {

const char *const kVariables[] = {"HOME",           "CODEX_HOME",      "CLAUDE_CONFIG_DIR",
                                  "XDG_DATA_HOME",  "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                  "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"};

}  // namespace

void TempHome::SetUp() {
  std::string templ = (std::filesystem::temp_directory_path() / "tessary-test-XXXXXX").string();
  char *made = ::mkdtemp(templ.data());
  ASSERT_NE(made, nullptr);
  home_ = std::filesystem::canonical(made);
  for (const char *name : kVariables) {
    const char *old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("CODEX_HOME", (home_ / ".codex").c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home_ / ".local/state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
  // A session bus that is not there: no test reaches the user's keyring, and nothing
  // tries to start a bus.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home_ / "run/no-session-bus").string()).c_str(), 1);
}

void TempHome::TearDown() {
  for (auto &[name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::error_code ec;
  if (!home_.empty()) {
    // Make everything removable again (tests may leave read-only files behind).
    for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink())
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    }
    std::filesystem::remove_all(home_, ec);
  }
}

std::filesystem::path TempHome::dir(const std::string &name) const {
  auto p = home_ / name;
  std::filesystem::create_directories(p);
  return p;
}

void write_file(const std::filesystem::path &path, const std::string &text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path test_data(const std::string &relative) {
  return std::filesystem::path(TESSARY_TEST_DATA_DIR) / relative;
}

}  // namespace tessary::testing
