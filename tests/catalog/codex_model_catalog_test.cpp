/*
 * Covers the model catalog written for Codex and the two-step fetch that can lead to it. The first
 * fixture passes connections and entries to write_codex_model_catalog and reads the resulting file
 * back from a temporary home. The second prepares a fetch with prepare_model_fetch, may change the
 * state as if time had passed, and hands the result to apply_late_official_catalog. That call
 * refuses the result, merges it again or accepts it, depending on what changed in between.
 */
#include "catalog/codex_model_catalog.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/catalog_messages.hpp"
#include "catalog/model_fetch.hpp"
#include "support/test_home.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

class CodexModelCatalog : public tessary::testing::TempHome {
 protected:
  ModelCatalogContext context() {
    ModelCatalogContext out;
    out.data_dir = dir("data");
    out.codex_home = home() / "codex-home";
    return out;
  }
  // Parses the file again on each call, so a test sees what is on disk after its latest write. The
  // directory must be the one set in context().
  json written() { return json::parse(read_file(home() / "codex-home" / kCodexModelCatalogFile)); }
  // codexModel is empty so that no extra model joins the list; a test that wants one sets it
  // itself.
  static json connection(const std::string &adapter, const std::string &base = "https://relay.example/v1") {
    return json{{"id", "c1"},         {"displayName", "Relay"},        {"baseUrl", base},
                {"adapter", adapter}, {"codexApiFormat", "responses"}, {"codexModel", ""}};
  }
  static json entry(const std::string &id) {
    return json{
        {"id", id}, {"vendor", "acme"}, {"protocols", {"openai-responses"}}, {"catalogEndpoints", json::array()}};
  }
};

TEST_F(CodexModelCatalog, ChatAdapterIsLeftOutOnlyWhileTheGatewayIsOff) {
  const json entries = json::array({entry("m1")});
  ASSERT_TRUE(write_codex_model_catalog(context(), connection("chat-completions"), entries, false).ok());
  // Leaving out the models does not skip the write: the file exists and holds an empty list.
  EXPECT_EQ(written()["models"], json::array());
  ASSERT_TRUE(write_codex_model_catalog(context(), connection("chat-completions"), entries, true).ok());
  ASSERT_EQ(written()["models"].size(), 1u);
  ASSERT_TRUE(write_codex_model_catalog(context(), connection("responses"), entries, false).ok());
  EXPECT_EQ(written()["models"].size(), 1u);
}

TEST_F(CodexModelCatalog, GeminiOnlyAndRetiredEntriesAreNeverListed) {
  json gemini = entry("g1");
  gemini["catalogEndpoints"] = json::array({"gemini"});
  json retired = entry("old");
  retired["lifecycleStatus"] = "retired";
  // The two entries to be left out come first on purpose: "kept" has index 2 in the input and
  // keeps that as its priority, though it is the only model written.
  const json entries = json::array({gemini, retired, entry("kept")});
  ASSERT_TRUE(write_codex_model_catalog(context(), connection("responses"), entries, true).ok());
  const json models = written()["models"];
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["slug"], "kept");
  EXPECT_EQ(models[0]["priority"], 2) << "left-out entries still count for the position";
}

TEST_F(CodexModelCatalog, UnknownModelGetsTheTemplateAndKnownOneKeepsCodexsMembers) {
  // Codex's own cache has to be in place before the call; the entry is matched to it by slug, here
  // "known".
  write_file(home() / "codex-home" / "models_cache.json",
             R"({"models":[{"slug":"known","shell_type":"local","comp_hash":"x","supports_image_detail_original":true,
                 "supported_reasoning_levels":[{"effort":"medium","description":"d"}],"default_reasoning_level":"medium"}]})");
  json fallback_vision = entry("known");
  // Vision and reasoning are marked as fallbacks, so this entry has no confirmed values of its
  // own, and the checks below find the cached reasoning levels still in place.
  fallback_vision["capabilitySources"] = {{"vision", "fallback"}, {"reasoning", "fallback"}};
  ASSERT_TRUE(write_codex_model_catalog(context(), connection("responses"),
                                        json::array({entry("fresh"), fallback_vision}), false)
                  .ok());
  const json models = written()["models"];
  ASSERT_EQ(models.size(), 2u);
  const json &fresh = models[0];
  EXPECT_EQ(fresh["visibility"], "list");
  EXPECT_EQ(fresh["supported_in_api"], true);
  EXPECT_EQ(fresh["shell_type"], "shell_command");
  // Only the length of the instructions is pinned, not their wording.
  EXPECT_EQ(fresh["base_instructions"].get<std::string>().size(), 128u);
  EXPECT_EQ(fresh["description"], "acme");
  const json &known = models[1];
  // "local" comes from the cached model, where the template would give "shell_command". Cached
  // members are not all carried over, though: comp_hash is dropped.
  EXPECT_EQ(known["shell_type"], "local");
  EXPECT_FALSE(known.contains("comp_hash"));
  EXPECT_EQ(known["input_modalities"], json::array({"text", "image"}));
  EXPECT_EQ(known["supported_reasoning_levels"].size(), 1u);
  EXPECT_EQ(known["default_reasoning_level"], "medium");
}

TEST_F(CodexModelCatalog, LargestWindowIsTheDeclaredContextWindow) {
  // A "gpt-" model is recommended a smaller working window than it declares; the
  // largest window Codex may use is still the declared one.
  json large = entry("gpt-large");
  large["contextWindow"] = 1'000'000;
  json plain = entry("plain");
  ASSERT_TRUE(write_codex_model_catalog(context(), connection("responses"), json::array({large, plain}), false).ok());
  const json models = written()["models"];
  ASSERT_EQ(models.size(), 2u);
  EXPECT_LT(models[0]["context_window"].get<std::uint64_t>(), 1'000'000u);
  EXPECT_EQ(models[0]["max_context_window"], 1'000'000);
  // Without a declared contextWindow and without the "gpt-" prefix, both windows are the same
  // number.
  EXPECT_EQ(models[1]["max_context_window"], models[1]["context_window"]);
}

TEST_F(CodexModelCatalog, ReasoningLevelsAreRankedDeduplicatedAndFiltered) {
  json model = entry("r1");
  model["reasoning"] = true;
  // The input is out of order, has a repeat and holds the unknown "turbo". What remains is "low"
  // and then "high", by rank rather than by input order.
  model["reasoningLevels"] = json::array({"high", "low", "low", "turbo"});
  model["defaultReasoningLevel"] = "turbo";
  ASSERT_TRUE(write_codex_model_catalog(context(), connection("responses"), json::array({model}), false).ok());
  const json levels = written()["models"][0]["supported_reasoning_levels"];
  EXPECT_EQ(levels, json::parse(R"([{"description":"low reasoning effort","effort":"low"},
                                   {"description":"high reasoning effort","effort":"high"}])"));
  // A default that was filtered out of the levels must not be named, so the member is missing
  // rather than replaced by another level.
  EXPECT_FALSE(written()["models"][0].contains("default_reasoning_level"));
}

TEST_F(CodexModelCatalog, DeepSeekHostAddsItsLevels) {
  json model = entry("deepseek-chat");
  model["reasoning"] = true;
  model["reasoningLevels"] = json::array({"medium"});
  ASSERT_TRUE(write_codex_model_catalog(context(), connection("responses", "https://api.deepseek.com/v1"),
                                        json::array({model}), false)
                  .ok());
  json efforts = json::array();
  // The list is copied into a local first: written() returns a temporary, and looping over a
  // reference into it could walk memory that is already released.
  const json levels = written()["models"][0]["supported_reasoning_levels"];
  for (const auto &level : levels) efforts.push_back(level["effort"]);
  // The entry declares only "medium"; the other four levels come with the DeepSeek host, and the
  // result is again sorted by rank.
  EXPECT_EQ(efforts, json::array({"none", "low", "medium", "high", "max"}));
}

TEST_F(CodexModelCatalog, SelectedCodexModelMissingFromTheDirectoryIsStillListed) {
  json conn = connection("responses");
  conn["codexModel"] = "custom-model";
  ASSERT_TRUE(write_codex_model_catalog(context(), conn, json::array({entry("m1")}), false).ok());
  const json models = written()["models"];
  ASSERT_EQ(models.size(), 2u);
  // The selected model is added after the directory's own entries. It has no vendor, so its
  // description is the connection's display name.
  EXPECT_EQ(models[1]["slug"], "custom-model");
  EXPECT_EQ(models[1]["description"], "Relay");
}

// Supplies a state with two connections, "a" and "b", that differ only in id and display name,
// with "a" selected for Codex. The state is returned by value, so each test or loop round changes
// its own copy.
class LateCatalog : public tessary::testing::TempHome {
 protected:
  ModelCatalogState state() {
    ModelCatalogState out;
    out.data_dir = dir("data");
    out.codex_home = home() / "codex-home";
    out.settings = store::settings_default();
    for (const char *id : {"a", "b"}) {
      store::Provider provider;
      provider.id = id;
      provider.display_name = id;
      provider.base_url = "https://relay.example/v1";
      provider.adapter = "responses";
      provider.codex_api_format = "responses";
      out.settings.connections.push_back(provider);
    }
    out.settings.selected["codex"] = "a";
    return out;
  }
};

// Each case takes a fresh state, prepares a fetch for "a", changes one thing and then tries to
// apply the result. The error tells the caller what changed, and a refused result must leave no
// catalog file behind.
TEST_F(LateCatalog, StalePreparedFetchesAreRefused) {
  const json result = json::array({json{{"id", "m1"}, {"vendor", "x"}}});
  struct Case {
    const char *name;
    std::function<void(ModelCatalogState &)> change;
    std::string error;
  };
  const Case cases[] = {
      {"selection switched", [](ModelCatalogState &s) { s.settings.selected["codex"] = "b"; },
       kLateCatalogConnectionChanged},
      {"connection edited", [](ModelCatalogState &s) { s.settings.connections[0].bearer_token = "new"; },
       kLateCatalogConnectionChanged},
      {"connection deleted", [](ModelCatalogState &s) { s.settings.connections.erase(s.settings.connections.begin()); },
       kLateCatalogConnectionDeleted},
      {"caches repaired", [](ModelCatalogState &s) { ++s.model_cache_repairs; }, kLateCatalogAfterCacheRepair},
  };
  for (const auto &c : cases) {
    ModelCatalogState current = state();
    auto prepared = prepare_model_fetch(current, "fetchModels", json{{"expectedProviderId", "a"}});
    // The result wraps an optional, so success alone is not enough: both layers are checked before
    // the double dereference below.
    ASSERT_TRUE(prepared.ok() && prepared->has_value()) << c.name;
    // The preparation itself must not write, because it is not yet known whether its result will
    // be accepted.
    EXPECT_TRUE((*prepared)->context.suppress_writes);
    c.change(current);
    auto applied = apply_late_official_catalog(current, **prepared, result);
    ASSERT_FALSE(applied.ok()) << c.name;
    EXPECT_EQ(applied.error(), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(home() / "codex-home" / kCodexModelCatalogFile)) << c.name;
  }
}

TEST_F(LateCatalog, FreshFetchIsAppliedAndWritesCodexsCatalog) {
  ModelCatalogState current = state();
  // Arguments without expectedProviderId are accepted. Nothing changes before the apply step, so
  // this is the counterpart to the refused cases: the catalog file is now written.
  auto prepared = prepare_model_fetch(current, "fetchModels", json::object());
  ASSERT_TRUE(prepared.ok() && prepared->has_value());
  auto applied = apply_late_official_catalog(current, **prepared, json::array({json{{"id", "m1"}, {"vendor", "x"}}}));
  ASSERT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(json::parse(read_file(home() / "codex-home" / kCodexModelCatalogFile))["models"].size(), 1u);
}

TEST_F(LateCatalog, FetchPreparedBeforeACapabilityRefreshIsMergedAgain) {
  const json result = json::array({json{{"id", "gpt-4o"}, {"vendor", "x"}, {"protocols", {"openai-responses"}}}});
  for (const bool refreshed_meanwhile : {false, true}) {
    ModelCatalogState current = state();
    auto prepared = prepare_model_fetch(current, "fetchProviderModels", json{{"providerId", "a"}});
    ASSERT_TRUE(prepared.ok() && prepared->has_value());
    // A new capability generation does not make the fetch stale in the way a cache repair does:
    // the result is still accepted, but merged again.
    if (refreshed_meanwhile) ++current.capability_generation;
    auto applied = apply_late_official_catalog(current, **prepared, result);
    ASSERT_TRUE(applied.ok()) << applied.error();
    // The result was built (without capabilities) before the refresh: only a re-merge
    // gives it the capabilities of the current document.
    EXPECT_EQ((*applied)[0].contains("contextWindow"), refreshed_meanwhile) << (*applied)[0].dump();
  }
}

TEST_F(LateCatalog, PreparationChecksTheExpectedSelectionAndConnection) {
  ModelCatalogState current = state();
  // "a" is selected while the caller expects "b", so the request is refused before any fetch.
  auto switched = prepare_model_fetch(current, "fetchModels", json{{"expectedProviderId", "b"}});
  ASSERT_FALSE(switched.ok());
  EXPECT_EQ(switched.error(), kConnectionSwitchedReload);
  auto missing = prepare_model_fetch(current, "fetchProviderModels", json{{"providerId", "zz"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kConnectionDeletedReload);
  // fetchProviderModels names its connection itself, so "b" is accepted although "a" is selected;
  // only an unknown id such as "zz" counts as deleted.
  auto refresh = prepare_model_fetch(current, "fetchProviderModels", json{{"providerId", "b"}, {"refresh", 1}});
  ASSERT_TRUE(refresh.ok() && refresh->has_value());
  EXPECT_FALSE((*refresh)->refresh) << "only the JSON value true asks for a refresh";
}

}  // namespace
}  // namespace tessary::catalog
