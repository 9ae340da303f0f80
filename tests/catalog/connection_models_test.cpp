/*
 * Drives the fetching, parsing, merging and caching of a connection's model list against a local
 * fake HTTP server and a temporary home directory. A test builds a connection as JSON, wraps it in
 * a prepared fetch and queues the server's answer before the call, since the request is made
 * inside that call. A fetched list passes through entry building and merging into a cache file,
 * which later reads accept only when it still matches the connection. The parsing and merging
 * steps are also tested alone, on JSON literals. The fixture's data directory is the state that
 * links a fetch to the cache reads after it.
 */
#include "catalog/connection_models.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/connection_cache.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_home.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::read_file;
using tessary::testing::ScriptedResponse;
using tessary::testing::write_file;

// The body goes out as a single chunk under a JSON content type, whatever the status, so a test
// for bad JSON differs from a good answer in its body alone.
ScriptedResponse answer(int status, const std::string &body) {
  ScriptedResponse response;
  response.status = status;
  response.headers = {{"content-type", "application/json"}};
  response.chunks = {body};
  return response;
}

// The id is fixed to conn-1, so tests can name the cache file without asking the connection for
// it. Other fields matter too: the display name Relay is the vendor an entry gets when the
// directory gives none, and the adapter supplies its default protocols.
json connection_for(const std::string &base_url, const std::string &adapter, const std::string &token) {
  return json{{"id", "conn-1"},     {"displayName", "Relay"},     {"baseUrl", base_url},
              {"adapter", adapter}, {"bearerToken", token},       {"codexApiFormat", "chat-completions"},
              {"codexModel", ""},   {"subscriptionAccountId", ""}};
}

class ConnectionModels : public tessary::testing::TempHome {
 protected:
  // Both directories lie under the fixture's temporary home. Two fetches prepared in one test
  // therefore share a data directory, and the second can find the cache the first one wrote.
  PreparedModelFetch prepared(const json &connection, bool refresh) {
    PreparedModelFetch fetch;
    fetch.context.data_dir = dir("data");
    fetch.context.codex_home = dir("codex");
    fetch.connection = connection;
    fetch.refresh = refresh;
    return fetch;
  }
};

TEST_F(ConnectionModels, ModelListRequestCarriesTheDialectsKeyHeaders) {
  // An empty string in the last three fields means that the header must read as empty in the
  // recorded request.
  struct Case {
    const char *adapter;
    const char *token;
    const char *x_api_key;
    const char *anthropic_version;
    const char *authorization;
  };
  // The second row shows that a missing token drops the version header along with the key,
  // although the adapter is the same as in the first row.
  const Case cases[] = {
      {"anthropic-messages", "sk-a", "sk-a", "2023-06-01", ""},
      {"anthropic-messages", "", "", "", ""},
      {"chat-completions", "sk-c", "", "", "Bearer sk-c"},
  };
  for (const auto &c : cases) {
    // A new server for each case keeps its request log to one entry, so index 0 is the request of
    // this case.
    FakeHttpServer server;
    server.enqueue(answer(200, R"({"data":[{"id":"m1"}]})"));
    auto listed =
        fetch_remote_model_list(server.url("/v1/models"), "data", connection_for(server.url(), c.adapter, c.token));
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(server.requests().size(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.header("x-api-key"), c.x_api_key) << c.adapter;
    EXPECT_EQ(request.header("anthropic-version"), c.anthropic_version) << c.adapter;
    EXPECT_EQ(request.header("authorization"), c.authorization) << c.adapter;
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("x-vudozi-prices"), "1");
  }
}

TEST_F(ConnectionModels, ModelListFailuresGiveTheirMessages) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Each row stops at a different check. The 404 carries valid JSON, so its error can come only
  // from the status; the third row parses but has an object where the list belongs. The last row
  // is well-formed too, but its 13 bytes of JSON around the filler put it at the limit plus 13.
  const Case cases[] = {
      {404, "{}", "模型列表刷新失败： HTTP 404"},
      {200, "not json", "模型列表刷新失败：模型目录 JSON 无效"},
      {200, R"({"data":{}})", "模型列表刷新失败：模型目录格式无效"},
      {200, R"({"data":[")" + std::string(kModelListLimitBytes, 'x') + R"("]})", "模型列表刷新失败：模型目录超过 8 MB"},
  };
  for (const auto &c : cases) {
    FakeHttpServer server;
    server.enqueue(answer(c.status, c.body));
    // The base URL has both a route and a trailing slash: /v1/chat/completions/ has to come down
    // to /v1 before /models is added. Refresh is true so that the server is asked.
    auto result = fetch_connection_models(
        prepared(connection_for(server.url("/v1/chat/completions/"), "chat-completions", "k"), true));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/v1/models") << "the route suffix is removed before /models";
  }
}

TEST_F(ConnectionModels, DeletedConnectionIsRefused) {
  PreparedModelFetch fetch = prepared(json(), true);
  // The reset leaves the fetch with no connection at all, which is a different state from the null
  // JSON value that prepared() stored a line earlier.
  fetch.connection.reset();
  auto result = fetch_connection_models(fetch);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kConnectionDeleted);
}

TEST_F(ConnectionModels, ProtocolListsAreNormalisedAndDeduplicated) {
  // Names are trimmed, lowercased and stripped of slashes and the v1 prefix before they are
  // matched, so " /V1/Responses/ " becomes openai-responses. The later "responses" maps to the
  // same name and is dropped, while 7 and "unknown" are skipped without failing the list. The
  // result keeps the order of first appearance.
  EXPECT_EQ(parse_protocol_list(json::array(
                {" /V1/Responses/ ", "chat_completions", "messages", "generateContent", "responses", 7, "unknown"})),
            (std::vector<std::string>{"openai-responses", "chat-completions", "anthropic-messages", "gemini"}));
  // A bare string is not taken as a list of one, even when it names a known protocol.
  EXPECT_TRUE(parse_protocol_list(json("responses")).empty());
}

TEST_F(ConnectionModels, EntriesTakeDeclaredOrDefaultProtocols) {
  const json connection = connection_for("http://127.0.0.1:1", "chat-completions", "");
  auto declared =
      provider_model_entry(json{{"id", "a"}, {"supported_endpoint_types", {"openai_responses", "chat"}}}, connection);
  ASSERT_TRUE(declared);
  // The declared list wins over the connection's adapter, and its spellings are normalised in the
  // order given.
  EXPECT_EQ((*declared)["protocols"], json::array({"openai-responses", "chat-completions"}));
  EXPECT_EQ((*declared)["protocolsDeclared"], true);
  EXPECT_EQ((*declared)["vendor"], "Relay");
  // With no id the name takes its place, and owned_by goes before the connection's display name as
  // the vendor. No protocols are given, so the adapter's own is filled in and marked as
  // undeclared.
  auto plain = provider_model_entry(json{{"name", "b"}, {"owned_by", "acme"}}, connection);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["id"], "b");
  EXPECT_EQ((*plain)["vendor"], "acme");
  EXPECT_EQ((*plain)["protocols"], json::array({"chat-completions"}));
  EXPECT_EQ((*plain)["protocolsDeclared"], false);
  auto typed = provider_model_entry(json{{"id", "c"}, {"type_target", "anthropic"}}, connection);
  EXPECT_EQ((*typed)["protocols"], json::array({"anthropic-messages"}));
  // A numeric id is not converted to text; the whole entry is refused.
  EXPECT_FALSE(provider_model_entry(json{{"id", 5}}, connection));
}

TEST_F(ConnectionModels, LaterDeclaredDuplicateReplacesUndeclaredProtocols) {
  const json connection = connection_for("http://127.0.0.1:1", "chat-completions", "");
  json entries = json::array();
  // The entry for z goes in before m, so the order checked below shows that merging sorts by id.
  entries.push_back(*provider_model_entry(json{{"id", "z"}}, connection));
  entries.push_back(*provider_model_entry(json{{"id", "m"}, {"status", "active"}}, connection));
  entries.push_back(*provider_model_entry(
      json{{"id", "m"}, {"protocols", {"anthropic-messages"}}, {"lifecycle_status", "deprecated"}}, connection));
  // An entry with an empty id is discarded: four entries go in and, with the two for m joined, two
  // come out.
  entries.push_back(json{{"id", ""}});
  json merged = merge_directory_entries(entries);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]["id"], "m");
  EXPECT_EQ(merged[1]["id"], "z");
  // The first m had chat-completions only as the adapter's default. The later declared list
  // replaces it instead of being added to it, and the later lifecycle status wins as well.
  EXPECT_EQ(merged[0]["protocols"], json::array({"anthropic-messages"}));
  EXPECT_EQ(merged[0]["protocolsDeclared"], true);
  EXPECT_EQ(merged[0]["lifecycleStatus"], "deprecated");
}

TEST_F(ConnectionModels, DeclaredProtocolsAreNeverWidenedByAnUndeclaredDuplicate) {
  struct Case {
    const char *name;
    json first, later;
    json protocols;
    bool declared;
  };
  const json declared_messages = {{"id", "m"}, {"protocols", {"anthropic-messages"}}, {"protocolsDeclared", true}};
  const json declared_chat = {{"id", "m"}, {"protocols", {"chat-completions"}}, {"protocolsDeclared", true}};
  const json guessed_responses = {{"id", "m"}, {"protocols", {"openai-responses"}}, {"protocolsDeclared", false}};
  const json guessed_chat = {{"id", "m"}, {"protocols", {"chat-completions"}}, {"protocolsDeclared", false}};
  // Lists of equal standing are joined: two declared ones give both protocols, as do two guessed
  // ones, which stay guessed. When the standing differs, the declared list is kept alone,
  // whichever entry came first. Joining a guess to it would claim a protocol that the directory
  // did not list.
  const Case cases[] = {
      {"declared, then guessed", declared_messages, guessed_responses, {"anthropic-messages"}, true},
      {"declared twice", declared_messages, declared_chat, {"anthropic-messages", "chat-completions"}, true},
      {"guessed twice", guessed_responses, guessed_chat, {"openai-responses", "chat-completions"}, false},
      {"guessed, then declared", guessed_responses, declared_chat, {"chat-completions"}, true},
  };
  for (const auto &c : cases) {
    json merged = merge_directory_entries(json::array({c.first, c.later}));
    ASSERT_EQ(merged.size(), 1u) << c.name;
    EXPECT_EQ(merged[0]["protocols"], c.protocols) << c.name;
    EXPECT_EQ(merged[0]["protocolsDeclared"], c.declared) << c.name;
  }
}

TEST_F(ConnectionModels, FetchWritesTheCacheAndAChangedKeyInvalidatesIt) {
  FakeHttpServer server;
  // The server lists gpt-4.1 before alpha, so finding alpha at index 0 shows that the fetched list
  // is sorted. This is the only answer queued in the test.
  server.enqueue(answer(200, R"({"data":[{"id":"gpt-4.1","owned_by":"openai"},{"id":"alpha"}]})"));
  json connection = connection_for(server.url("/v1"), "chat-completions", "key-1");
  PreparedModelFetch fetch = prepared(connection, true);
  // The imported list has one usable name, as the number 3 is skipped. Its size of 1 tells it
  // apart from the fetched list of 2 in the checks below.
  fetch.context.imported_provider_models = json{{"conn-1", {"imported-model", 3}}};
  auto fetched = fetch_connection_models(fetch);
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  ASSERT_EQ(fetched->size(), 2u);
  EXPECT_EQ((*fetched)[0]["id"], "alpha");
  EXPECT_TRUE((*fetched)[0].contains("codexContextWindow"));
  EXPECT_TRUE((*fetched)[0].contains("codexCompatibility"));
  EXPECT_TRUE((*fetched)[0].contains("codexContextWindowSource"));

  const auto path = connection_models_cache_path(fetch.context.data_dir, "conn-1");
  const json cache = json::parse(read_file(path));
  EXPECT_EQ(cache["version"], 3);
  // The file's path is built from the plain id, but the key stored inside is derived from the
  // connection. That lets a file at the same path be recognised as belonging to an earlier token.
  EXPECT_EQ(cache["connectionId"], connection_cache_key(connection));
  EXPECT_EQ(cache["adapter"], "chat-completions");
  EXPECT_EQ(cache["entries"].size(), 2u);

  // Not refreshing with a valid cache: no request, same entries.
  auto again = fetch_connection_models(prepared(connection, false));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->size(), 2u);
  // The count is still the one from the first fetch, which shows that the second list came from
  // the file.
  EXPECT_EQ(server.requests().size(), 1u);

  // A new key: the cache no longer belongs to the connection; imported models stand in.
  connection["bearerToken"] = "key-2";
  auto read = read_connection_models_cache(fetch.context, connection);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0]["id"], "imported-model");
  EXPECT_EQ((*read)[0]["vendor"], "导入配置");
  EXPECT_EQ((*read)[0]["protocols"], json::array({"chat-completions"}));
  // A different adapter likewise.
  connection["bearerToken"] = "key-1";
  connection["adapter"] = "responses";
  auto other_adapter = read_connection_models_cache(fetch.context, connection);
  ASSERT_TRUE(other_adapter.ok());
  EXPECT_EQ(other_adapter->size(), 1u);
}

TEST_F(ConnectionModels, SuppressedWritesLeaveNoFile) {
  FakeHttpServer server;
  server.enqueue(answer(200, R"({"data":[{"id":"alpha"}]})"));
  PreparedModelFetch fetch = prepared(connection_for(server.url(), "chat-completions", "k"), true);
  fetch.context.suppress_writes = true;
  // The fetch itself must still succeed; suppressing writes affects only the cache file.
  ASSERT_TRUE(fetch_connection_models(fetch).ok());
  EXPECT_FALSE(std::filesystem::exists(connection_models_cache_path(fetch.context.data_dir, "conn-1")));
}

TEST_F(ConnectionModels, BrokenCacheFilesAreReportedAndKept) {
  const json connection = connection_for("http://127.0.0.1:1", "chat-completions", "k");
  PreparedModelFetch fetch = prepared(connection, false);
  const auto path = connection_models_cache_path(fetch.context.data_dir, "conn-1");
  write_file(path, "{broken");
  auto corrupt = read_connection_models_cache(fetch.context, connection);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error(), kModelCacheCorrupt);
  // Reading a corrupt cache neither deletes nor rewrites it.
  EXPECT_EQ(read_file(path), "{broken");
  // Version, key and adapter all match here, so the file counts as this connection's own. Only the
  // entries are wrong, being an object instead of an array, and that gives the format error rather
  // than the corrupt one.
  write_file(path, base::stored_json(json{{"version", 3},
                                          {"connectionId", connection_cache_key(connection)},
                                          {"adapter", "chat-completions"},
                                          {"entries", json::object()}}));
  auto shape = read_connection_models_cache(fetch.context, connection);
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error(), kModelCacheFormatInvalid);
}

TEST_F(ConnectionModels, CodexContextWindowSourceFollowsCodexsOwnCache) {
  // A context window of 0 in this file counts as unknown, so the slug "zero" ends up with the
  // fallback just like "other", which is not listed.
  write_file(dir("codex") / "models_cache.json",
             R"({"models":[{"slug":"known","context_window":200000},{"slug":"zero","context_window":0}]})");
  json entries = json::array({json{{"id", "known"}}, json{{"id", "zero"}}, json{{"id", "other"}},
                              json{{"id", "native"}, {"nativeCodexContextWindow", 1000}}});
  const json out = read_codex_models_cache(dir("codex"), "responses", entries);
  EXPECT_EQ(out[0]["codexContextWindowSource"], "codex");
  EXPECT_EQ(out[0]["codexContextWindow"], 200000);
  EXPECT_EQ(out[1]["codexContextWindowSource"], "fallback");
  EXPECT_EQ(out[2]["codexContextWindowSource"], "fallback");
  // This id is missing from the cache file too, but the entry brings its own native window of
  // 1000, and that also counts as a Codex source.
  EXPECT_EQ(out[3]["codexContextWindowSource"], "codex");
}

}  // namespace
}  // namespace tessary::catalog
