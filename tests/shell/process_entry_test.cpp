/*
 * Checks two decisions taken at process start: whether a readiness record lets the program start,
 * and which folder a command line selects as the data root.
 */
#include "shell/process_entry.hpp"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "support/test_home.hpp"

namespace tessary::shell {
namespace {

namespace fs = std::filesystem;

TEST(ReadinessRecord, OnlyATrueProductionReadyLetsTheBuildStart) {
  EXPECT_EQ(std::strlen(kReadinessRecord), 64u);
  EXPECT_TRUE(readiness_allows_start(kReadinessRecord));
  // The string "true" and a missing member are refused just like false, so the check may neither
  // convert types nor assume ready; text that does not parse is a refusal too.
  const char *refused[] = {
      "{\"version\": 1, \"productionReady\": false, \"blockers\": []}",
      "{\"version\": 1, \"productionReady\": \"true\", \"blockers\": []}",
      "{\"version\": 1, \"blockers\": []}",
      "not json",
  };
  for (const char *record : refused) EXPECT_FALSE(readiness_allows_start(record)) << record;
}

class DataRoot : public testing::TempHome {};

TEST_F(DataRoot, PilotRootThenDataRootThenTheUserDataDirectory) {
  struct Case {
    std::vector<std::string> args;
    fs::path root;
  };
  const fs::path xdg = std::getenv("XDG_DATA_HOME");
  // When a flag is repeated the first value wins, so /a beats /b, while --pilot-root wins even
  // when it comes after --data-root.
  const std::vector<Case> cases = {
      {{"tessary"}, xdg / "tessary"},
      {{"tessary", "--data-root"}, xdg / "tessary"},  // a flag without its value is absent
      {{"tessary", "--data-root", "/a", "--data-root", "/b"}, "/a"},
      {{"tessary", "--data-root", "/a", "--pilot-root", "/p"}, "/p"},
      {{"tessary", "--pilot-root", "relative"}, "relative"},  // checked by the state, not here
  };
  for (const Case &c : cases) EXPECT_EQ(choose_data_root(c.args), c.root) << c.args.size();
}

}  // namespace
}  // namespace tessary::shell
