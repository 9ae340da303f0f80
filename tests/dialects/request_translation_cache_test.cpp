/*
 * Checks how an output limit cached for a connection's model sets max_tokens in the body for an
 * anthropic-messages upstream. cache_model writes the cache file under the temporary home and
 * max_tokens_for translates a minimal request against that same home, so the file has to be
 * written first. Both work from connection_, which decides the file's path and the key stored in
 * it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "catalog/catalog_label.hpp"
#include "catalog/connection_cache.hpp"
#include "dialects/request_translation.hpp"
#include "support/test_home.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

class MessagesUpstreamOutputLimit : public testing::TempHome {
 protected:
  // Writes the connection's cached model directory with one entry for the model.
  void cache_model(const char *model, json max_output_tokens, std::string_view source) {
    json entry = {
        {"id", model}, {"maxOutputTokens", max_output_tokens}, {"capabilitySources", {{"maxOutputTokens", source}}}};
    // The key is computed from the provider as it is now; changing connection_ later leaves a file
    // that no longer matches.
    json document = {{"connectionId", catalog::connection_cache_key(store::write_provider(connection_))},
                     {"entries", json::array({entry})}};
    testing::write_file(catalog::connection_models_cache_path(home(), connection_.id), base::stored_json(document));
  }

  json max_tokens_for(const char *model) {
    std::optional<ToolCatalogue> tools;
    auto body = translate_request_for_upstream(json{{"model", model}, {"input", "x"}}, false, "anthropic-messages",
                                               connection_, tools, model, home());
    EXPECT_TRUE(body.ok());
    return body.ok() ? (*body)["max_tokens"] : json();
  }

  store::Provider connection_ = [] {
    store::Provider c;
    c.id = "conn-1";
    c.base_url = "https://api.example.com/v1";
    c.bearer_token = "sk-test";
    return c;
  }();
};

TEST_F(MessagesUpstreamOutputLimit, TrustedCachedLimitBoundsMaxTokens) {
  cache_model("small-model", 4096, catalog::kPublicCatalogLabel);
  EXPECT_EQ(max_tokens_for("small-model"), 4096);
  EXPECT_EQ(max_tokens_for("other-model"), 8192);
}

TEST_F(MessagesUpstreamOutputLimit, FallbackLimitIsNotTrusted) {
  cache_model("small-model", 4096, "fallback");
  EXPECT_EQ(max_tokens_for("small-model"), 8192);
}

// A cached limit can only lower the default: 4096 replaces 8192, 128000 does not.
TEST_F(MessagesUpstreamOutputLimit, CodexLimitAboveTheDefaultIsCapped) {
  cache_model("big-model", 128000, "codex");
  EXPECT_EQ(max_tokens_for("big-model"), 8192);
}

TEST_F(MessagesUpstreamOutputLimit, CacheOfAnotherKeyIsIgnored) {
  cache_model("small-model", 4096, "codex");
  // The id, and with it the path, stays the same; only the computed key changes.
  connection_.bearer_token = "sk-rotated";
  EXPECT_EQ(max_tokens_for("small-model"), 8192);
}

}  // namespace
}  // namespace tessary::dialects
