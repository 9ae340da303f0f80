/*
 * Table-driven checks of small lookup helpers: client ids to canonical names and labels,
 * configured URLs to base URLs, provider references, and stepping through mixed JSON arrays.
 * Everything is built in memory, so the cases need no temporary home and no order between them.
 * The string tables stream their input into the failure message, which identifies the failing row.
 * The reference case adds a store::Settings and a callback that turns an account id into its kind.
 */
#include "clients/client_identity.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clients/client_connections.hpp"
#include "clients/json_steps.hpp"

namespace tessary::clients {
namespace {

using nlohmann::json;

// Matching is exact: a leading space or different capitals leave the id unchanged, and so does a
// longer id that merely starts with an alias, such as "claude-code-x".
TEST(ClientIdentity, OnlyTheThreeCliAliasesAreCanonicalised) {
  struct Case {
    const char *id;
    const char *canonical;
  } cases[] = {
      {"codex-cli", "codex"},       {"claude-code", "claude"},      {"cursor-cli", "cursor"},
      {"codex", "codex"},           {"Claude-Code", "Claude-Code"}, {"claude-code-x", "claude-code-x"},
      {" codex-cli", " codex-cli"}, {"gemini-cli", "gemini-cli"},   {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(canonical_client_name(c.id), c.canonical) << c.id;
}

// Labels are looked up on the id as given, not on its canonical name: "codex-cli" stays
// "codex-cli" although it canonicalises to "codex". An id without a label of its own comes back
// unchanged.
TEST(ClientIdentity, DisplayLabels) {
  struct Case {
    const char *id;
    const char *label;
  } cases[] = {
      {"codex-cli", "codex-cli"},     {"cursor-cli", "Cursor"},
      {"cursor", "Cursor"},           {"codex", "codex"},
      {"claude-code", "claude-code"}, {"windsurf", "windsurf"},
      {"vscode", "VS Code Copilot"},  {"antigravity-cli", "Antigravity CLI"},
      {"api-client", "API 客户端"},   {"no-such-client", "no-such-client"},
      {"Gemini-CLI", "Gemini-CLI"},
  };
  for (const auto &c : cases) EXPECT_EQ(client_display_label(c.id), c.label) << c.id;
}

// One route and then one version segment are removed, with a trailing slash ignored:
// "/v1/chat/completions/" loses the route, then "/v1". "/v1/v1" therefore keeps one "/v1", and
// "/v10" stays because the whole segment must match.
TEST(ClientConnections, BaseUrlLosesItsRouteAndThenItsVersion) {
  struct Case {
    const char *configured;
    const char *base;
  } cases[] = {
      {"https://api.example.com/v1", "https://api.example.com"},
      {"https://api.example.com/v1/", "https://api.example.com"},
      {"https://api.example.com/v1/messages", "https://api.example.com"},
      {"https://api.example.com/v1/chat/completions/", "https://api.example.com"},
      {"https://api.example.com/anthropic", "https://api.example.com/anthropic"},
      {"https://api.example.com/v1/v1", "https://api.example.com/v1"},
      {"https://api.example.com/v10", "https://api.example.com/v10"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(provider_base_url_for_client(c.configured), c.base) << c.configured;
}

TEST(ClientConnections, ReferencedByIdOrByTheKindOfItsAccount) {
  store::Settings settings;
  store::Provider copilot;
  copilot.id = "p-copilot";
  copilot.subscription_account_id = "copilot-1";
  store::Provider plain;
  plain.id = "p-plain";
  store::Provider shadow = copilot;  // a later connection with the same id is not consulted
  shadow.subscription_account_id = "cursor-9";
  settings.connections = {copilot, plain, shadow};
  // The kind is the text before the first dash, so "copilot-1" gives "copilot" and "cursor-9"
  // gives "cursor".
  const AccountKindOf kind = [](std::string_view account) { return std::string(account.substr(0, account.find('-'))); };
  const std::vector<std::string> ids{"p-plain"};
  const std::vector<std::string> kinds{"cursor", "copilot"};
  const std::vector<std::string> cursor_only{"cursor"};
  EXPECT_TRUE(provider_is_referenced(ids, {}, settings, "p-plain", kind));
  EXPECT_TRUE(provider_is_referenced({}, kinds, settings, "p-copilot", kind));
  // The shadow connection would match kind "cursor" if it were consulted, so a false result shows
  // that the first connection with the id decides.
  EXPECT_FALSE(provider_is_referenced(ids, cursor_only, settings, "p-copilot", kind));
  EXPECT_FALSE(provider_is_referenced({}, kinds, settings, "p-plain", kind));  // no account
  EXPECT_FALSE(provider_is_referenced({}, kinds, settings, "p-missing", kind));
}

TEST(JsonSteps, EachStepYieldsOnlyItsShape) {
  const json array = json::parse(R"(["", "low", 3, {"id":"m1","effort":"high"}, null, "image", {"id":7},
                                     {"effort":""}, "text", ["text"]])");
  using Step = std::optional<std::string> (*)(const json &, std::size_t &);
  struct Case {
    Step step;
    std::vector<std::string> yielded;
  } cases[] = {
      {next_non_empty_string, {"low", "image", "text"}},
      {next_string_element, {"", "low", "image", "text"}},
      {next_object_id, {"m1"}},
      {next_reasoning_effort, {"", "low", "high", "image", "", "text"}},
      {next_text_or_image, {"image", "text"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> seen;
    // The caller owns the cursor: a step skips elements that don't fit and moves `position` past
    // the one it yields, ending at 10, the array's size.
    std::size_t position = 0;
    while (auto value = c.step(array, position)) seen.push_back(*value);
    EXPECT_EQ(seen, c.yielded);
    EXPECT_EQ(position, array.size());
    EXPECT_EQ(c.step(array, position), std::nullopt);  // stays exhausted
    std::size_t start = 0;
    // A value that is not an array yields nothing, even an object with a string member.
    EXPECT_EQ(c.step(json::object({{"a", "b"}}), start), std::nullopt);
  }
}

}  // namespace
}  // namespace tessary::clients
