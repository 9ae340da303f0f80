// The switching settings and the gateway's switching state, without a gateway.
#include "gateway/service_switching.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_home.hpp"

namespace tessary::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Checks the switching section of the settings and the ServiceSwitching state directly, without
// sending a request. The settings tests read, prune and look up models in values built by
// connection and settings_with. The state tests apply such settings over a temporary data
// directory and compare what the object holds in memory with what load_switching_runtime reads
// from the file. They remove the file between two calls to learn whether the second one saved.
// Time comes from the fixture's now_, so an entry ages only when a test moves it.
store::Provider connection(const std::string &id) {
  store::Provider p;
  p.id = id;
  p.base_url = "http://127.0.0.1:9/" + id;
  p.bearer_token = "key-" + id;
  p.codex_model = "codex-" + id;
  // opus is listed without a model name, which must count as no model for that family, not as an
  // empty name to send.
  p.claude_models = {{"sonnet", "sonnet-" + id}, {"opus", ""}};
  return p;
}

// The section goes in unchecked, so malformed ones can be passed too. Only ids get a connection;
// an id named in the section but not here, such as "gone", is listed without one.
store::Settings settings_with(const json &section, const std::vector<std::string> &ids = {"a", "b", "c"}) {
  store::Settings settings = store::settings_default();
  for (const std::string &id : ids) settings.connections.push_back(connection(id));
  settings.selected = {{"codex", "a"}, {"claude", "a"}};
  settings.extras["serviceSwitching"] = section;
  return settings;
}

// Keeps the order of the candidates, since that order is what the tests compare.
std::vector<std::string> ids_of(const std::vector<SwitchingCandidate> &candidates) {
  std::vector<std::string> out;
  for (const SwitchingCandidate &c : candidates) out.push_back(c.target->provider.id);
  return out;
}

TEST(ServiceSwitchingSettings, MalformedSectionIsRefused) {
  // The faults sit at each depth: the section is a string or an array, an entry is not an object,
  // enabled is text, the id list is a string, or one id in it is a number.
  for (const json &section : {json("on"), json::array(), json{{"codex", true}}, json{{"claude", {{"enabled", "yes"}}}},
                              json{{"codex", {{"providerIds", "a"}}}}, json{{"codex", {{"providerIds", {"a", 2}}}}}}) {
    Result<Policies> read = read_service_switching(settings_with(section));
    ASSERT_FALSE(read.ok()) << section.dump();
    EXPECT_EQ(read.error(), kSwitchingSettingsMalformed);
  }
}

TEST(ServiceSwitchingSettings, MissingEntriesAndKeysCountAsOff) {
  store::Settings none = store::settings_default();
  ASSERT_TRUE(read_service_switching(none).ok());
  EXPECT_TRUE(read_service_switching(none)->empty());
  Result<Policies> read = read_service_switching(
      settings_with({{"codex", {{"providerIds", {"b", "c"}}}}, {"claude", {{"enabled", true}}}}));
  ASSERT_TRUE(read.ok()) << read.error();
  // The codex entry has a list but no enabled key, so it is off while its ids are still read.
  EXPECT_FALSE(read->at("codex").enabled);
  EXPECT_EQ(read->at("codex").provider_ids, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(read->at("claude").enabled);
  EXPECT_TRUE(read->at("claude").provider_ids.empty());
}

TEST(ServiceSwitchingSettings, PruneKeepsConfiguredIdsInOrder) {
  store::Settings settings = settings_with(
      {{"codex", {{"enabled", true}, {"providerIds", {"c", "gone", "a"}}}}, {"claude", {{"providerIds", {"b"}}}}});
  // The return value tells whether anything was dropped; here "gone" is.
  EXPECT_TRUE(prune_service_switching(settings, {"a", "b", "c"}) == true);
  // The order comes from the list, not from the configured ids: c, gone, a against a, b, c leaves
  // c, a.
  EXPECT_EQ(settings.extras["serviceSwitching"]["codex"]["providerIds"], json({"c", "a"}));
  EXPECT_EQ(settings.extras["serviceSwitching"]["codex"]["enabled"], true);
  EXPECT_EQ(settings.extras["serviceSwitching"]["claude"]["providerIds"], json({"b"}));
  // Nothing is left to drop, so the same call now reports no change.
  EXPECT_FALSE(prune_service_switching(settings, {"a", "b", "c"}));
  EXPECT_TRUE(prune_service_switching(settings, {"a"}));
  EXPECT_EQ(settings.extras["serviceSwitching"]["codex"]["providerIds"], json({"a"}));
  // Losing its last id leaves an empty array in place; the key is not removed.
  EXPECT_EQ(settings.extras["serviceSwitching"]["claude"]["providerIds"], json::array());
}

TEST(ServiceSwitchingSettings, BackupModelComesFromTheClientsSetting) {
  const store::Provider b = connection("b");
  // For codex the requested name plays no part; the connection's own codex_model is the answer.
  EXPECT_EQ(switching_model_for_provider("codex", b, "gpt-anything"), "codex-b");
  EXPECT_EQ(switching_model_for_provider("claude", b, "claude-sonnet-4-6"), "sonnet-b");
  // The short alias with a suffix is matched to the sonnet family just like the full model name
  // above.
  EXPECT_EQ(switching_model_for_provider("claude", b, "sonnet[1m]"), "sonnet-b");
  EXPECT_FALSE(switching_model_for_provider("claude", b, "claude-opus-4-1"));   // family without a model
  EXPECT_FALSE(switching_model_for_provider("claude", b, "some-other-model"));  // no family at all
  store::Provider bare = b;
  bare.codex_model.clear();
  EXPECT_FALSE(switching_model_for_provider("codex", bare, "gpt-anything"));
}

class ServiceSwitchingState : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    data_ = dir("data");
    // The object starts from an empty Runtime, not from the file. The clock reads now_ at each
    // call, so a test can move time after construction.
    switching_ = std::make_unique<ServiceSwitching>(data_, Runtime{}, [this] { return now_; });
  }
  fs::path runtime_file() const { return data_ / "service-switching-runtime.json"; }

  fs::path data_;
  std::int64_t now_ = 1'800'000'000;
  std::unique_ptr<ServiceSwitching> switching_;
};

TEST_F(ServiceSwitchingState, CandidatesFollowTheCurrentService) {
  ASSERT_TRUE(apply_service_switching(*switching_,
                                      settings_with({{"codex", {{"enabled", true}, {"providerIds", {"a", "b", "c"}}}}}))
                  .ok());
  // Only ids after the current one are candidates, with no wrapping round: from b in a, b, c that
  // leaves c, and from c nothing.
  EXPECT_EQ(ids_of(switching_candidates(*switching_, "codex", "b", "", {})), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ids_of(switching_candidates(*switching_, "codex", "a", "", {})), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(switching_candidates(*switching_, "codex", "c", "", {}).empty());
  // A service outside the list (the client's own, say) is followed by the whole list.
  EXPECT_EQ(ids_of(switching_candidates(*switching_, "codex", "z", "", {})), (std::vector<std::string>{"a", "b", "c"}));
  // The section has no claude entry, so switching is off for that client and there are no
  // candidates.
  EXPECT_TRUE(switching_candidates(*switching_, "claude", "a", "", {}).empty());
  const auto not_b = [](const store::Provider &p) { return p.id != "b"; };
  // The filter takes out b and the search goes on behind it, so c is still offered.
  EXPECT_EQ(ids_of(switching_candidates(*switching_, "codex", "a", "", not_b)), (std::vector<std::string>{"c"}));
  const std::vector<SwitchingCandidate> from_b = switching_candidates(*switching_, "codex", "b", "", {});
  ASSERT_EQ(from_b.size(), 1u);
  EXPECT_EQ(from_b[0].model, "codex-c");
  EXPECT_EQ(from_b[0].target->provider.base_url, "http://127.0.0.1:9/c");
}

TEST_F(ServiceSwitchingState, ListedIdsWithoutAConnectionAreSkipped) {
  ASSERT_TRUE(apply_service_switching(
                  *switching_, settings_with({{"claude", {{"enabled", true}, {"providerIds", {"a", "gone", "c"}}}}}))
                  .ok());
  // The current service a is in the list, so the search starts behind it, passes over gone and
  // reaches c.
  EXPECT_EQ(ids_of(switching_candidates(*switching_, "claude", "a", "claude-sonnet-4-6", {})),
            (std::vector<std::string>{"c"}));
  EXPECT_TRUE(switching_->listed_and_configured("claude", "c"));
  EXPECT_FALSE(switching_->listed_and_configured("claude", "gone"));
  // b has a connection but is not in the list; both are needed.
  EXPECT_FALSE(switching_->listed_and_configured("claude", "b"));
}

TEST_F(ServiceSwitchingState, ApplySavesOnlyAChangedSelection) {
  const store::Settings settings = settings_with({{"codex", {{"enabled", true}}}});
  ASSERT_TRUE(apply_service_switching(*switching_, settings).ok());
  EXPECT_EQ(switching_->selected_for("codex"), "a");
  EXPECT_EQ(load_switching_runtime(data_).selected, settings.selected);
  // With the file gone, it can only come back if the next apply writes it. The selection is the
  // same, so it must not.
  fs::remove(runtime_file());
  ASSERT_TRUE(apply_service_switching(*switching_, settings).ok());
  EXPECT_FALSE(fs::exists(runtime_file()));
  store::Settings moved = settings;
  moved.selected["codex"] = "b";
  ASSERT_TRUE(apply_service_switching(*switching_, moved).ok());
  EXPECT_EQ(load_switching_runtime(data_).selected, moved.selected);
}

TEST_F(ServiceSwitchingState, MalformedSettingsKeepThePoliciesInForce) {
  ASSERT_TRUE(apply_service_switching(*switching_, settings_with({{"codex", {{"enabled", true}}}})).ok());
  // The codex entry is a number, so the read fails and the policy applied before stays on.
  Status applied = apply_service_switching(*switching_, settings_with({{"codex", 1}}));
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error(), kSwitchingSettingsMalformed);
  EXPECT_TRUE(switching_enabled_for(*switching_, "codex"));
}

TEST_F(ServiceSwitchingState, AffinityIsWrittenWhenItMovesNotWhenItIsRenewed) {
  switching_->record_affinity("k", "a");
  EXPECT_EQ(load_switching_runtime(data_).affinity.at("k"), (Affinity{"a", now_}));
  fs::remove(runtime_file());
  // Ten seconds later the same service is recorded again: the time in memory moves on, but no file
  // appears.
  now_ += 10;
  switching_->record_affinity("k", "a");
  EXPECT_FALSE(fs::exists(runtime_file()));
  EXPECT_EQ(switching_->runtime().affinity.at("k"), (Affinity{"a", now_}));
  switching_->record_affinity("k", "b");
  EXPECT_EQ(load_switching_runtime(data_).affinity.at("k"), (Affinity{"b", now_}));
  fs::remove(runtime_file());
  switching_->record_affinity("other", "a");
  // The save for the new key writes the whole state, so k is in the file again beside it.
  EXPECT_EQ(load_switching_runtime(data_).affinity.size(), 2u);
}

TEST_F(ServiceSwitchingState, RenewalOfAnExpiredAffinityIsWritten) {
  switching_->record_affinity("k", "a");
  // An entry exactly kAffinityLifetime old already counts as expired when the state is saved.
  now_ += kAffinityLifetime;
  switching_->block(connection("x"), "");  // a save that prunes the expired entry
  ASSERT_FALSE(load_switching_runtime(data_).affinity.contains("k"));
  // The service is the same as before, yet this must be written, because the last save left the
  // entry out of the file.
  switching_->record_affinity("k", "a");
  EXPECT_TRUE(load_switching_runtime(data_).affinity.contains("k"));
}

TEST_F(ServiceSwitchingState, FailedSaveIsWrittenByTheNextSave) {
  switching_->record_affinity("k", "a");
  // A directory in the file's place makes the save of the block fail.
  fs::remove(runtime_file());
  fs::create_directories(runtime_file());
  switching_->block(connection("a"), "");
  // The block holds in memory even though its save failed.
  EXPECT_TRUE(is_switching_blocked(*switching_, connection("a")));
  fs::remove(runtime_file());
  // A renewal alone writes nothing, but the block is still owed to the file.
  switching_->record_affinity("k", "a");
  const Runtime saved = load_switching_runtime(data_);
  EXPECT_EQ(saved.blocked.size(), 1u);
  EXPECT_EQ(saved.affinity.size(), 1u);
}

}  // namespace
}  // namespace tessary::gateway
