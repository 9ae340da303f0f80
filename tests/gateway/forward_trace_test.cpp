#include "gateway/forward_trace.hpp"

#include <set>

#include <gtest/gtest.h>

#include "catalog/connection_cache.hpp"
#include "store/settings.hpp"

namespace tessary::gateway {
namespace {

using nlohmann::json;

RouteTargetPtr target_at(const std::string &base_url, const std::string &token) {
  auto target = std::make_shared<RouteTarget>();
  target->provider.id = "conn";
  target->provider.display_name = "Conn";
  target->provider.base_url = base_url;
  target->provider.bearer_token = token;
  return target;
}

// The record a request to `target` gets at the answer head (no store: no prices).
json record_for(const RouteTargetPtr &target) {
  ForwardValues values;
  values.target = target;
  values.start_ms = 1700000000000;
  values.client_name = "codex-cli";
  values.conversation_key = "codex-cli:s";
  values.client_label = "responses";
  values.upstream_protocol = "responses";
  PreparedRequest prepared;
  prepared.body = {{"model", "m"}, {"input", "hi"}};
  prepared.body_is_json = true;
  prepared.url = target->provider.base_url + "/responses";
  const UpstreamHeaders sent;
  const std::optional<std::string> no_override;
  const std::vector<net::HttpHeader> no_headers;
  return build_trace_record(TraceRecordInput{.values = values,
                                             .prepared = prepared,
                                             .sent_headers = sent,
                                             .method = "POST",
                                             .path = "/v1/responses",
                                             .model_override = no_override,
                                             .trace_number = 1,
                                             .upstream_status = 200,
                                             .upstream_headers = no_headers},
                            nullptr, {});
}

std::string identity_of(const RouteTargetPtr &target) {
  return catalog::connection_cache_key(store::write_provider(target->provider));
}

// Each record names the catalog identity of the target it went to, whatever targets the
// same thread served before: targets in turn, more targets than the thread remembers, a
// target gone and a new one made (possibly where the old one lay), and a copy of a
// target with another key.
TEST(ForwardTraceRecord, NamesTheCatalogIdentityOfItsOwnTarget) {
  std::vector<RouteTargetPtr> targets;
  for (int i = 0; i < 6; ++i)
    targets.push_back(target_at("https://service-" + std::to_string(i) + ".test/v1", "sk-" + std::to_string(i)));
  std::set<std::string> identities;
  for (int round = 0; round < 2; ++round)
    for (const RouteTargetPtr &target : targets) {
      const json record = record_for(target);
      EXPECT_EQ(record["catalogIdentity"], identity_of(target)) << target->provider.base_url;
      EXPECT_EQ(record["provider"]["id"], "conn");
      identities.insert(record["catalogIdentity"].get<std::string>());
    }
  EXPECT_EQ(identities.size(), targets.size());
  for (int i = 0; i < 8; ++i) {
    RouteTargetPtr gone = target_at("https://gone.test/v1", "sk-old");
    EXPECT_EQ(record_for(gone)["catalogIdentity"], identity_of(gone));
    gone.reset();
    RouteTargetPtr made = target_at("https://gone.test/v1", "sk-new-" + std::to_string(i));
    EXPECT_EQ(record_for(made)["catalogIdentity"], identity_of(made)) << i;
  }
  auto renewed = std::make_shared<RouteTarget>(*targets[0]);
  renewed->provider.bearer_token = "sk-renewed";
  EXPECT_EQ(record_for(renewed)["catalogIdentity"], identity_of(renewed));
  EXPECT_NE(identity_of(renewed), identity_of(targets[0]));
}

}  // namespace
}  // namespace tessary::gateway
