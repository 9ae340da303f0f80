/*
 * Runs commands, or the current gtest test over again, in a fresh network namespace where only
 * loopback is up. Each path puts the same unshare-and-shell prefix before an argv and hands it to
 * platform::run_child. A test re-run starts this executable filtered to that one test, with a mark
 * in the environment that tells the inner run not to start another, then turns the child's output
 * into a pass, skip or failure here.
 */
#include "support/loopback_namespace.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::testing {
namespace {

// Set in the environment of a test run inside the namespace.
const char *const kInsideMark = "TESSARY_LOOPBACK_NAMESPACE";

// A new network namespace starts with its loopback down. The exec replaces the shell, so the
// command's own exit code comes back.
const char *const kLoopbackOnly = "ip link set lo up && exec \"$@\"";

// The last "sh" becomes $0, so whatever is appended arrives whole as "$@".
std::vector<std::string> namespace_prefix() { return {"unshare", "-n", "-p", "-f", "sh", "-c", kLoopbackOnly, "sh"}; }

}  // namespace

std::optional<std::string> loopback_namespace_missing() {
  platform::ChildSpec probe;
  probe.argv = namespace_prefix();
  probe.argv.push_back("true");
  probe.environment = std::map<std::string, std::string>{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  probe.timeout = std::chrono::seconds(10);
  auto result = platform::run_child(probe);
  if (!result.ok()) return result.error();
  if (result->exit_code != 0) return "no network namespace for the clients: " + result->standard_error;
  return std::nullopt;
}

Result<platform::ChildResult> run_in_loopback_namespace(platform::ChildSpec spec) {
  std::vector<std::string> argv = namespace_prefix();
  argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
  spec.argv = std::move(argv);
  return platform::run_child(spec);
}

bool inside_loopback_namespace() {
  const char *mark = std::getenv(kInsideMark);
  return mark != nullptr && std::string_view(mark) == "1";
}

void run_current_test_in_loopback_namespace(std::chrono::milliseconds timeout) {
  run_current_test_under(namespace_prefix(), {{kInsideMark, "1"}}, timeout);
}

// The assertions and the skip return from this function only; the calling test goes on after it.
void run_current_test_under(const std::vector<std::string> &prefix, const std::map<std::string, std::string> &marks,
                            std::chrono::milliseconds timeout) {
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(test, nullptr);
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << "cannot find this test executable: " << ec.message();
  std::map<std::string, std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    const auto equals = line.find('=');
    if (equals != std::string_view::npos) environment.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  // unshare and ip live in the system folders.
  environment["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  // Applied last, so a mark replaces an inherited variable of the same name, even PATH.
  for (const auto &[name, value] : marks) environment[name] = value;
  platform::ChildSpec spec;
  spec.argv = {self.string(), std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
  spec.environment = std::move(environment);
  spec.timeout = timeout;
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
  spec.argv = std::move(argv);
  auto run = platform::run_child(spec);
  ASSERT_TRUE(run.ok()) << run.error();
  const std::string &out = run->standard_output;
  // The run's report from its first failure on.
  const auto first_failure = out.find("Failure\n");
  // Starts at the beginning of the line holding the failure; on the first line rfind gives npos,
  // and npos + 1 wraps to 0.
  const std::string report =
      out.substr(first_failure == std::string::npos ? 0 : out.rfind('\n', first_failure) + 1, 60000);
  // A skipped test also exits with 0, so it is told apart by its summary line. The reason is the
  // line after "Skipped\n", which is 8 characters long.
  if (run->exit_code == 0 && out.find("[  SKIPPED ] 1 test") != std::string::npos) {
    const auto reason = out.find("Skipped\n");
    GTEST_SKIP() << (reason == std::string::npos ? report
                                                 : out.substr(reason + 8, out.find('\n', reason + 8) - reason - 8));
  }
  // The exit code alone is not enough: a filter that matches no test can also end with 0.
  EXPECT_TRUE(run->exit_code == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos)
      << "the run in the namespace ended with " << run->exit_code << (run->timed_out ? " (timed out)" : "") << ":\n"
      << report << "\n"
      << run->standard_error.substr(0, 20000);
}

}  // namespace tessary::testing
