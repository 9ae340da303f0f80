#pragma once
// A fresh temporary HOME for every test: HOME, CODEX_HOME and the XDG variables point
// into it, and the session bus address leads nowhere, so no test ever reads or writes
// the real home directory or the user's keyring.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tessary::testing {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The temporary home directory itself.
  const std::filesystem::path &home() const { return home_; }
  // A scratch directory inside the home, created on demand.
  std::filesystem::path dir(const std::string &name) const;

 private:
  std::filesystem::path home_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes `text` to `path`, creating parent directories.
void write_file(const std::filesystem::path &path, const std::string &text);
// Reads a file whole; "" when it cannot be read.
std::string read_file(const std::filesystem::path &path);
// A file from tests/data.
std::filesystem::path test_data(const std::string &relative);

}  // namespace tessary::testing
