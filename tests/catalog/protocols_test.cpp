/*
 * Checks how an upstream protocol and a context window are chosen for a model from its directory
 * entry, the connection's settings and a caller's preference. The first tests pass JSON straight
 * to the selection functions and fix the order in which the sources outrank each other. The last
 * one goes through a connection's cached model file, which has to carry the key computed from that
 * same connection before its protocols count.
 */
#include "catalog/protocols.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog/connection_cache.hpp"
#include "support/test_home.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;
using tessary::testing::write_file;

TEST(Protocols, PickUpstreamProtocol) {
  const json both = {"openai-responses", "anthropic-messages"};
  EXPECT_EQ(pick_upstream_protocol(both, "anthropic-messages"), "anthropic-messages");
  // The list uses the catalog's spelling `openai-responses`, while the preference and the result
  // use the short form `responses`.
  EXPECT_EQ(pick_upstream_protocol(both, "responses"), "responses");
  // With the preferred protocol missing, list order does not decide: `anthropic-messages` is taken
  // although `chat-completions` stands first.
  EXPECT_EQ(pick_upstream_protocol(json({"chat-completions", "anthropic-messages"}), "responses"),
            "anthropic-messages");
  // Unknown names such as `gemini` are passed over, and an empty preference is allowed.
  EXPECT_EQ(pick_upstream_protocol(json({"gemini", "chat-completions"}), ""), "chat-completions");
  EXPECT_FALSE(pick_upstream_protocol(json({"gemini"}), "responses"));
  // A bare string is not treated as a list of one, even when its text would match.
  EXPECT_FALSE(pick_upstream_protocol(json("openai-responses"), "responses"));
}

TEST(Protocols, OfficialProtocols) {
  EXPECT_EQ(official_protocols("", nullptr, "responses"), "responses");
  EXPECT_EQ(official_protocols("chat-completions", nullptr, "responses"), "chat-completions");
  // Once `protocolsDeclared` is true, the entry's own `protocols` outrank `officialProtocols`, and
  // the preference for `responses` cannot override them.
  const json declared = {
      {"protocolsDeclared", true}, {"protocols", {"anthropic-messages"}}, {"officialProtocols", {"openai-responses"}}};
  EXPECT_EQ(official_protocols("", &declared, "responses"), "anthropic-messages");
  // Catalog endpoints naming only anthropic also outrank `officialProtocols`.
  const json anthropic_only = {{"catalogEndpoints", {"anthropic"}}, {"officialProtocols", {"openai-responses"}}};
  EXPECT_EQ(official_protocols("", &anthropic_only, "responses"), "anthropic-messages");
  // A usable official list beats the configured `chat-completions`. An empty one, as in the next
  // case, hands the choice back to the configured format.
  const json official = {{"officialProtocols", {"openai-responses"}}};
  EXPECT_EQ(official_protocols("chat-completions", &official, "anthropic-messages"), "responses");
  const json nothing = {{"officialProtocols", json::array()}};
  EXPECT_EQ(official_protocols("chat-completions", &nothing, "responses"), "chat-completions");
}

TEST(Protocols, RecommendContextWindow) {
  // The id has a provider prefix and capitals, yet is held to 262144 instead of its stated 400000;
  // the gemini entry below keeps its full 1000000.
  const json gpt = {{"id", "openai/GPT-5"}, {"contextWindow", 400000}};
  EXPECT_EQ(recommend_context_window(gpt, nullptr), 262144u);
  const json other = {{"id", "gemini-2.5-pro"}, {"contextWindow", 1000000}};
  EXPECT_EQ(recommend_context_window(other, nullptr), 1000000u);
  // A window whose source is marked `fallback` is not believed, so 1000000 gives way to 262144,
  // the same value an empty entry gets.
  const json untrusted = {
      {"id", "m"}, {"contextWindow", 1000000}, {"capabilitySources", {{"contextWindow", "fallback"}}}};
  EXPECT_EQ(recommend_context_window(untrusted, nullptr), 262144u);
  EXPECT_EQ(recommend_context_window(json::object(), nullptr), 262144u);
  // A recommendation of 300000 cannot lift the result above the model's window of 200000.
  const json recommended = {{"id", "m"}, {"contextWindow", 200000}, {"recommendedContextWindow", 300000}};
  EXPECT_EQ(recommend_context_window(recommended, nullptr), 200000u);
  // The native window is used even though the general one is only a fallback.
  const json native = {{"id", "m"},
                       {"nativeCodexContextWindow", 128000},
                       {"capabilitySources", {{"contextWindow", "fallback"}}},
                       {"contextWindow", 262144}};
  EXPECT_EQ(recommend_context_window(native, nullptr), 128000u);
  // A window from the second argument comes before anything in the entry: 192000 replaces both
  // earlier results of 262144.
  const json codex = {{"context_window", 192000}};
  EXPECT_EQ(recommend_context_window(gpt, &codex), 192000u);
  EXPECT_EQ(recommend_context_window(untrusted, &codex), 192000u);
}

TEST(Protocols, ArrayIterators) {
  const json protocols = {"chat-completions", "anthropic-messages", 3, "openai-responses"};
  // `position` is the caller's cursor, moved on by each call. The first call skips
  // `chat-completions`, the second skips the number 3, and the third finds the end. It must return
  // to 0 before another array is walked.
  std::size_t position = 0;
  EXPECT_EQ(next_official_protocol(protocols, position), "anthropic-messages");
  EXPECT_EQ(next_official_protocol(protocols, position), "openai-responses");
  EXPECT_FALSE(next_official_protocol(protocols, position));
  const json tasks = {"Text-Embedding", 5, "chat"};
  position = 0;
  // Values are compacted as they are read: lower case, hyphen removed, and the non-string 5
  // skipped.
  EXPECT_EQ(next_compact_array_string(tasks, position), "textembedding");
  EXPECT_EQ(next_compact_array_string(tasks, position), "chat");
}

class CachedProtocols : public tessary::testing::TempHome {};

TEST_F(CachedProtocols, DeclaredProtocolsComeFromTheConnectionsCache) {
  const json connection = {{"id", "c"},
                           {"baseUrl", "https://x.test/v1"},
                           {"bearerToken", "t"},
                           {"adapter", "auto"},
                           {"codexApiFormat", "chat-completions"}};
  // The key is computed from the connection, so the file counts as its own. The stored adapter
  // differs from the connection's `auto` on purpose.
  const json document = {{"connectionId", connection_cache_key(connection)},
                         {"adapter", "responses"},
                         {"entries", {{{"id", "m"}, {"officialProtocols", {"anthropic-messages"}}}}}};
  write_file(connection_models_cache_path(dir("data"), "c"), document.dump());
  ASSERT_TRUE(read_cached_model_protocols(dir("data"), connection, "m")) << "the adapter is not compared here";
  EXPECT_EQ(declared_protocols_for_model(dir("data"), connection, "m", "responses"), "anthropic-messages");
  // Without a cached entry, or without a model id, the connection's `codexApiFormat` decides,
  // ahead of the `responses` passed as the last argument.
  EXPECT_EQ(declared_protocols_for_model(dir("data"), connection, "other", "responses"), "chat-completions");
  EXPECT_EQ(declared_protocols_for_model(dir("data"), connection, std::nullopt, "responses"), "chat-completions");
  // The id is unchanged, so the same file is found, but the new token gives another key and the
  // stored one no longer matches.
  json moved = connection;
  moved["bearerToken"] = "new";
  EXPECT_FALSE(read_cached_model_protocols(dir("data"), moved, "m"));
}

}  // namespace
}  // namespace tessary::catalog
