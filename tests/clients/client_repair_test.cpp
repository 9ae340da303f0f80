/*
 * Covers two parts of repairing a client's settings: the backup record written beforehand and the
 * rebuilding of the `env` section. The backup is checked by reading the file back from a temporary
 * data directory. The section repair works on text alone, taking the damaged settings and a
 * reference and returning new text or a refusal.
 */
#include "clients/client_repair.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;

class ClientRepairBackupTest : public testing::TempHome {};

TEST_F(ClientRepairBackupTest, EveryRecordGetsItsOwnFile) {
  const auto data = dir("data");
  auto first = prepare_client_repair_backup(data, "claude", "{\"a\":1}");
  auto second = prepare_client_repair_backup(data, "claude", "{\"a\":1}");
  ASSERT_TRUE(first.ok() && second.ok());
  // Client and content are identical in both calls, so the name cannot depend on them alone;
  // otherwise the second backup would replace the first.
  EXPECT_NE(*first, *second);
  const std::string name = first->filename().string();
  // The name has 32 characters between the prefix and the extension.
  EXPECT_EQ(name.size(), std::string("client-repair-.json").size() + 32);
  const json record = json::parse(testing::read_file(*first));
  EXPECT_EQ(record["version"], 1);
  EXPECT_EQ(record["client"], "claude");
  EXPECT_EQ(record["before"], "{\"a\":1}");
  // The digest covers the `before` text itself, not the record around it.
  EXPECT_EQ(record["sha256"], base::sha256_hex("{\"a\":1}"));
  EXPECT_TRUE(record["atMs"].is_number_unsigned());
}

// Owned variables are taken from the reference or dropped, and other members stay. Empty text
// counts as an empty object. An `env` left empty is removed if the reference has none, but stays
// as {} if the reference has one.
TEST(RepairClientEnvSection, OwnedVariablesFollowTheReference) {
  struct Case {
    const char *target;
    const char *reference;
    const char *expected;  // JSON, or nullptr for a refusal
  };
  const Case cases[] = {
      {"{}", "{}", "{}"},
      {R"({"env": {"ANTHROPIC_MODEL": "m", "PATH_EXTRA": "p"}})", R"({"env": {}})", R"({"env": {"PATH_EXTRA": "p"}})"},
      {"", R"({"env": {"ANTHROPIC_BASE_URL": "u"}})", R"({"env": {"ANTHROPIC_BASE_URL": "u"}})"},
      {R"({"env": {"ANTHROPIC_MODEL": "m"}, "x": 1})", "  ", R"({"x": 1})"},
      {R"({"env": {"ANTHROPIC_MODEL": "m"}})", R"({"env": {}})", R"({"env": {}})"},
      {"[]", "{}", nullptr},
      {R"({"env": "text"})", "{}", nullptr},
  };
  for (const Case &c : cases) {
    auto result = repair_client_env_section(c.target, c.reference);
    if (!c.expected) {
      ASSERT_FALSE(result.ok()) << c.target;
      EXPECT_EQ(result.error(), kClaudeSettingsDamaged);
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.target;
    // Parsed values are compared, so spacing and member order do not matter.
    EXPECT_EQ(json::parse(*result), json::parse(c.expected)) << c.target;
  }
  EXPECT_FALSE(repair_client_env_section("{broken", "{}").ok());
}

}  // namespace
}  // namespace tessary::clients
