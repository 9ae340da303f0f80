/*
 * Runs metadata refreshes against a fake catalog server and checks the files, state and request
 * headers they leave behind. A refresh takes a request with topics and a reason, fetches the
 * catalog, updates the pricing and capability caches and then refreshes the directories of the
 * selected connections. Ordinary fetch errors end in a saved state marked partial, while fatal
 * ones return an error and save nothing. The context ties the pieces together: it holds the data
 * directory, endpoints, shared app state, and the stop and shutdown signals. The final tests cover
 * the endpoint rules and the timestamp format without a server.
 */
#include "catalog/metadata_refresh.hpp"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "catalog/catalog_messages.hpp"
#include "catalog/connection_cache.hpp"
#include "catalog/model_capabilities.hpp"
#include "catalog/pricing_rules.hpp"
#include "support/fake_http_server.hpp"
#include "support/held_answers.hpp"
#include "support/test_home.hpp"

namespace tessary::catalog {
namespace {

using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::read_file;
using tessary::testing::ScriptedResponse;
using tessary::testing::write_file;

// The static local reads the file once, on the first call, and hands out the same string
// afterwards. Its directory is fixed at build time by a macro.
const std::string &snapshot() {
  static const std::string text = read_file(std::filesystem::path(TESSARY_DATA_DIR) / "models-dev-snapshot.json");
  return text;
}

ScriptedResponse refresh_answer(int status, std::string body,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.chunks = {std::move(body)};
  return response;
}

// Callers pass a braced list of names, which becomes a JSON array even when it has a single
// element.
json request_of(json topics, const char *reason = "manual") {
  return json{{"topics", std::move(topics)}, {"reason", reason}};
}

class MetadataRefresh : public tessary::testing::TempHome {
 protected:
  // The push address is empty, so a test that wants the event stream has to set it. Each call
  // makes a new shared app state but keeps the same data directory, so caches persist between
  // contexts within a test while settings do not.
  MetadataContext context(const FakeHttpServer &server) {
    MetadataContext out;
    out.data_dir = dir("data");
    out.options =
        MetadataEndpointOptions{server.url("/models-dev"), "", std::chrono::milliseconds(150), std::chrono::seconds(2)};
    out.app = std::make_shared<SharedModelCatalogState>();
    out.app->state.data_dir = out.data_dir;
    // This path is only named and not created through dir(), unlike the data directory.
    out.app->state.codex_home = home() / "codex-home";
    out.app->state.settings = store::settings_default();
    return out;
  }
  std::filesystem::path pricing_path() { return dir("data") / kPricingCacheFile; }
  std::filesystem::path capability_path() { return dir("data") / kCapabilityCacheFile; }
};

TEST_F(MetadataRefresh, SnapshotFillsBothCachesAndSwapsPrices) {
  ASSERT_FALSE(snapshot().empty());
  FakeHttpServer server;
  server.enqueue(refresh_answer(200, snapshot(), {{"etag", "\"v1\""}}));
  MetadataContext ctx = context(server);
  std::vector<json> handed_over;
  // Collecting the rules in a vector shows both what was handed over and that it happened once.
  ctx.swap_price_rules = [&](json rules) { handed_over.push_back(std::move(rules)); };
  // An older cache is put in place with a litellm section and an unrelated key. The refresh must
  // drop the first, keep the second and fill in the rest.
  write_file(capability_path(), R"({"version":1,"modelsDev":[],"litellm":{"x":1},"kept":true})");
  auto state = run_metadata_refresh(ctx, request_of({"models", "pricing", "models", "other"}));
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ((*state)["status"], "ready") << state->dump();
  // Four topics were requested; the repeated "models" and the unknown "other" are gone. An unknown
  // name is an error only when no valid one remains.
  EXPECT_EQ((*state)["topics"], json::array({"models", "pricing"}));
  EXPECT_EQ((*state)["reason"], "manual");
  EXPECT_TRUE((*state)["revision"].is_null());
  EXPECT_GT((*state)["modelsDevCount"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(server.requests()[0].header("if-none-match"), "") << "models wanted: never conditional";

  const json capabilities = json::parse(read_file(capability_path()));
  EXPECT_FALSE(capabilities.contains("litellm"));
  EXPECT_EQ(capabilities["kept"], true);
  EXPECT_TRUE(capabilities["savedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(ctx.app->state.capability_generation, 1u);

  const json pricing = json::parse(read_file(pricing_path()));
  EXPECT_EQ(pricing["version"], 2);
  EXPECT_EQ(pricing["referenceCatalogVersion"], 1);
  EXPECT_EQ(pricing["etag"], "\"v1\"");
  EXPECT_EQ(pricing["sourceUrl"], server.url("/models-dev"));
  EXPECT_FALSE(pricing["rules"].empty());
  ASSERT_EQ(handed_over.size(), 1u);
  // The rules handed to the running program must equal those that a fresh load reads from the
  // cache file, so a restart would not change prices.
  EXPECT_EQ(handed_over[0], load_catalog_pricing_rules(dir("data")));
  // The returned state and the saved one are the same document.
  EXPECT_EQ(read_metadata_refresh_state(dir("data")), *state);
}

TEST_F(MetadataRefresh, PricingOnlyRefreshSendsTheTagAndA304IsReady) {
  FakeHttpServer server;
  MetadataContext ctx = context(server);
  const std::string pricing = base::stored_json(json{{"version", 2},
                                                     {"referenceCatalogVersion", 1},
                                                     {"etag", "\"abc\""},
                                                     {"rules", json::array()},
                                                     {"sourceUrl", "x"},
                                                     {"fetchedAt", "y"}});
  // The stored versions match those a refresh writes, which makes this cache current and its tag
  // fit for a conditional request.
  write_file(pricing_path(), pricing);
  write_file(capability_path(), R"({"version":2})");
  server.enqueue(refresh_answer(304, ""));
  auto state = run_metadata_refresh(ctx, request_of({"pricing"}, "push"));
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ((*state)["status"], "ready");
  EXPECT_EQ((*state)["errors"], json::array());
  EXPECT_EQ(server.requests()[0].header("if-none-match"), "\"abc\"");
  // The file is compared as text, so even rewriting it with a new fetch time would fail. A 304
  // leaves the cache exactly as it was.
  EXPECT_EQ(read_file(pricing_path()), pricing);
  // The capability cache must not be touched, as only pricing was asked for.
  EXPECT_EQ(read_file(capability_path()), R"({"version":2})");
}

TEST_F(MetadataRefresh, RefreshWantingModelsNeverSendsTheStoredTag) {
  const std::string pricing = base::stored_json(json{{"version", 2},
                                                     {"referenceCatalogVersion", 1},
                                                     {"etag", "\"abc\""},
                                                     {"rules", json::array()},
                                                     {"sourceUrl", "x"},
                                                     {"fetchedAt", "y"}});
  // Both "models" and "capabilities" rule out the tag, even beside "pricing". The tag belongs to
  // the pricing cache, and a 304 has no body from which models could be read.
  for (const json &topics : {json::array({"models", "pricing"}), json::array({"pricing", "capabilities"})}) {
    // Written again for each case, so that a usable tag is on disk whatever the previous run did.
    write_file(pricing_path(), pricing);
    FakeHttpServer server;
    server.enqueue(refresh_answer(304, ""));
    auto state = run_metadata_refresh(context(server), request_of(topics));
    ASSERT_TRUE(state.ok()) << state.error();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("if-none-match"), "") << topics.dump();
  }
}

// The 8 that body_of subtracts counts the JSON around the filler: six bytes before it and two
// after.
TEST_F(MetadataRefresh, BodySizeCapIsThirtyTwoMebibytes) {
  // {"x":"aaa..."} padded to the exact size.
  auto body_of = [](std::size_t size) { return "{\"x\":\"" + std::string(size - 8, 'a') + "\"}"; };
  struct Case {
    std::size_t size;
    bool over;
  };
  // Both sizes end as partial, so only the message tells them apart. A body of exactly the limit
  // passes the size check and then fails for having no prices; one byte more is stopped at the
  // size check.
  for (const auto c : {Case{kMetadataBodyLimitBytes, false}, Case{kMetadataBodyLimitBytes + 1, true}}) {
    FakeHttpServer server;
    server.enqueue(refresh_answer(200, body_of(c.size)));
    auto state = run_metadata_refresh(context(server), request_of({"pricing"}));
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ((*state)["status"], "partial");
    const json errors = (*state)["errors"];
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.over ? "元数据超过 32 MB" : "models.dev 未提供有效价格") << c.size;
  }
}

TEST_F(MetadataRefresh, FetchFailuresAreRecordedAndTheRefreshGoesOn) {
  struct Case {
    ScriptedResponse response;
    std::string error;
  };
  // Each answer fails one step later than the one before: at the status, at parsing, and then at
  // the content, where {} is valid JSON without any capabilities.
  const Case cases[] = {
      {refresh_answer(503, "busy"), "元数据 HTTP 503"},
      {refresh_answer(200, "not json"), "元数据 JSON 无效"},
      {refresh_answer(200, "{}"), "models.dev 未提供有效能力"},
  };
  for (const auto &c : cases) {
    FakeHttpServer server;
    server.enqueue(c.response);
    auto state = run_metadata_refresh(context(server), request_of({"capabilities"}));
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ((*state)["status"], "partial");
    EXPECT_EQ((*state)["errors"], json::array({c.error}));
    // The data directory is shared by the cases, so this also shows that each run replaces the
    // state saved by the one before.
    EXPECT_EQ(json::parse(read_file(dir("data") / kMetadataRefreshStateFile)), *state);
  }
}

TEST_F(MetadataRefresh, FatalConditionsWriteNoState) {
  FakeHttpServer server;
  MetadataContext ctx = context(server);
  // An unknown topic on its own leaves nothing to refresh, which is an error. No answer is queued,
  // as neither call in this test should get as far as a fetch.
  auto topics = run_metadata_refresh(ctx, request_of({"weather"}));
  ASSERT_FALSE(topics.ok());
  EXPECT_EQ(topics.error(), kMetadataCategoryInvalid);
  // Without options there is no endpoint, which is how a disabled service is expressed.
  ctx.options.reset();
  auto disabled = run_metadata_refresh(ctx, request_of({"pricing"}));
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.error(), kMetadataServiceDisabled);
  EXPECT_FALSE(std::filesystem::exists(dir("data") / kMetadataRefreshStateFile));
  EXPECT_EQ(read_metadata_refresh_state(dir("data")), json({{"status", "idle"}}));
  // A state file that cannot be parsed reads the same as a missing one: idle, with no error.
  write_file(dir("data") / kMetadataRefreshStateFile, "{oops");
  EXPECT_EQ(read_metadata_refresh_state(dir("data")), json({{"status", "idle"}}));
}

TEST_F(MetadataRefresh, StopFlagEndsTheConnectionStep) {
  FakeHttpServer server;
  server.enqueue(refresh_answer(200, "{}"));
  MetadataContext ctx = context(server);
  store::Provider provider;
  provider.id = "p1";
  provider.base_url = server.url();
  provider.adapter = "responses";
  // The connection must be both listed in the settings and selected by a client, or the refresh
  // would have no connection to process.
  ctx.app->state.settings.connections.push_back(provider);
  ctx.app->state.settings.selected["codex"] = "p1";
  // The flag is raised before the run begins. The stop comes back as an error and not as an entry
  // in a partial state, and so no state file is saved.
  ctx.stop->store(true);
  auto state = run_metadata_refresh(ctx, request_of({"models"}));
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "元数据刷新已停止");
  EXPECT_FALSE(std::filesystem::exists(dir("data") / kMetadataRefreshStateFile));
}

TEST_F(MetadataRefresh, RefreshInProgressAtShutdownEndsWithTheTasksAndWritesNothing) {
  // The catalog server holds every answer; once released it would serve a good catalog.
  tessary::testing::HeldAnswers held;
  FakeHttpServer server(held.handler(
      [](tessary::testing::FakeStream &stream) { FakeHttpServer::play(stream, refresh_answer(200, snapshot())); }));
  MetadataContext ctx = context(server);
  // The event stream lives on the same held server, which accounts for the second of the two
  // arrivals awaited below.
  ctx.options->push_url = server.url("/events");
  int callbacks = 0;
  auto tasks = start_metadata_refresh(ctx, [&](const json &) { ++callbacks; });
  ASSERT_TRUE(tasks);
  // The start-up refresh and the push stream both wait on the silent server.
  ASSERT_TRUE(held.wait_for_arrivals(2));
  ctx.shutdown->notify();
  // Joining on another thread lets the test give up after five seconds; a direct join would hang
  // if the tasks ignored the shutdown.
  auto ended = std::async(std::launch::async, [&] { tasks->join(); });
  const bool in_time = ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The release has to come after the timing result is taken, or the answers themselves could end
  // the tasks. It has to come before the wait below, or a stuck join would never return. A refresh
  // that was not cancelled would now receive a good catalog and write files, which the checks
  // below would find.
  held.release();
  ended.wait();
  EXPECT_TRUE(in_time) << "the tasks did not end at shutdown";
  // A refresh still running anywhere holds the gate until it has written its files.
  { std::lock_guard gate(*ctx.refresh_gate); }
  EXPECT_FALSE(std::filesystem::exists(capability_path()));
  EXPECT_FALSE(std::filesystem::exists(pricing_path()));
  EXPECT_FALSE(std::filesystem::exists(dir("data") / kMetadataRefreshStateFile));
  // The counter is a plain int, and it is read only after the tasks have been joined.
  EXPECT_EQ(callbacks, 0);
}

TEST_F(MetadataRefresh, ConnectionDirectoriesOfTheClientsAreRefreshed) {
  // A handler that looks at the path is used instead of queued answers, so the result does not
  // depend on the order of the catalog and directory requests.
  FakeHttpServer server([](tessary::testing::FakeStream &stream) {
    const bool catalog = stream.request().target == "/models-dev";
    FakeHttpServer::play(stream,
                         refresh_answer(200, catalog ? std::string("{}") : R"({"data":[{"id":"m1"},{"id":"m2"}]})"));
  });
  MetadataContext ctx = context(server);
  store::Provider provider;
  provider.id = "p1";
  provider.base_url = server.url("/v1");
  provider.adapter = "responses";
  ctx.app->state.settings.connections.push_back(provider);
  ctx.app->state.settings.selected["codex"] = "p1";
  ctx.app->state.settings.selected["claude"] = "p1";
  auto state = run_metadata_refresh(ctx, request_of({"models"}));
  ASSERT_TRUE(state.ok()) << state.error();
  // Two clients select the same connection, yet its two models are counted once, not as four.
  EXPECT_EQ((*state)["refreshedModels"], 2) << state->dump();
  const json cache = json::parse(read_file(connection_models_cache_path(dir("data"), "p1")));
  EXPECT_EQ(cache["entries"].size(), 2u);
  // Refreshing the selected connection also writes a model catalog into the Codex home.
  EXPECT_TRUE(std::filesystem::exists(home() / "codex-home" / "tessary-model-catalog.json"));
}

TEST_F(MetadataRefresh, FirstPassLeavesSubscriptionConnectionsToTheNetworkPass) {
  FakeHttpServer server([](tessary::testing::FakeStream &stream) {
    const bool catalog = stream.request().target == "/models-dev";
    FakeHttpServer::play(stream,
                         refresh_answer(200, catalog ? std::string("{}") : R"({"data":[{"id":"m1"},{"id":"m2"}]})"));
  });
  MetadataContext ctx = context(server);
  for (const char *id : {"sub", "plain"}) {
    store::Provider provider;
    provider.id = id;
    // The id is part of the path, which gives the two connections different base URLs on one
    // server.
    provider.base_url = server.url(std::string("/") + id + "/v1");
    provider.adapter = "responses";
    // The account id is the only setting in which the two connections differ in kind, and it is
    // what marks this one as a subscription.
    if (std::string(id) == "sub") provider.subscription_account_id = "account-1";
    ctx.app->state.settings.connections.push_back(provider);
  }
  ctx.app->state.settings.selected["codex"] = "sub";
  ctx.app->state.settings.selected["claude"] = "plain";
  // The first refresh fills both directory caches from the network.
  auto first = run_metadata_refresh(ctx, request_of({"models"}));
  ASSERT_TRUE(first.ok()) << first.error();
  // No cache exists yet, so the cache-only pass adds nothing and the network pass counts two
  // models for each connection.
  EXPECT_EQ((*first)["refreshedModels"], 4) << first->dump();
  // Now both are cached; the cache-only first pass takes the plain connection alone.
  auto second = run_metadata_refresh(ctx, request_of({"models"}));
  ASSERT_TRUE(second.ok()) << second.error();
  // The first two are the plain connection read from its cache; the other four come from the
  // network pass over both. Had the subscription connection been read from its cache as well, the
  // sum would be 8.
  EXPECT_EQ((*second)["refreshedModels"], 2 + 2 + 2) << second->dump();
}

TEST(MetadataEndpointOptions, TestEndpointRules) {
  auto normal = metadata_endpoint_options(false, false, false, std::nullopt);
  ASSERT_TRUE(normal.ok() && normal->has_value());
  EXPECT_EQ((*normal)->catalog_url, "https://models.dev/api.json");
  EXPECT_EQ((*normal)->push_url, "");
  // Isolated with no test address is a success that holds no options, which leaves the service
  // disabled; it is not an error.
  auto isolated = metadata_endpoint_options(true, true, false, std::nullopt);
  ASSERT_TRUE(isolated.ok());
  EXPECT_FALSE(isolated->has_value());
  // The trailing slash of the address is absorbed, so the paths are joined without a double slash.
  auto test = metadata_endpoint_options(true, true, false, std::string("http://127.0.0.1:4000/"));
  ASSERT_TRUE(test.ok() && test->has_value());
  EXPECT_EQ((*test)->catalog_url, "http://127.0.0.1:4000/models-dev");
  EXPECT_EQ((*test)->push_url, "http://127.0.0.1:4000/events");
  EXPECT_EQ((*test)->reconnect_delay, std::chrono::milliseconds(150));
  // The loopback rule goes by the literal address and plain http: the name localhost, https and
  // embedded credentials are each refused.
  for (const char *bad : {"http://localhost:4000", "https://127.0.0.1:1", "http://u:p@127.0.0.1:1"}) {
    auto refused = metadata_endpoint_options(true, true, false, std::string(bad));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), kMetadataTestLoopbackOnly);
  }
  // The same kind of address is refused once the second argument is false, so the address alone is
  // not enough.
  auto no_rpc = metadata_endpoint_options(true, false, false, std::string("http://127.0.0.1:1"));
  EXPECT_FALSE(no_rpc.ok());
  auto invalid = metadata_endpoint_options(true, true, false, std::string("::"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), kMetadataTestAddressInvalid);
}

TEST(MetadataTimestamp, FractionDigitsShowTheClockExactly) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1'700'000'000)};
  // Whole seconds are written without a fraction. Otherwise the fraction has 3, 6 or 9 digits, the
  // shortest of these that loses nothing.
  EXPECT_EQ(metadata_timestamp(base), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(metadata_timestamp(base + milliseconds(5)), "2023-11-14T22:13:20.005+00:00");
  // 1500 microseconds is 1.5 milliseconds, which three digits cannot hold, so six are written:
  // .001500 and not .0015.
  EXPECT_EQ(metadata_timestamp(base + microseconds(1500)), "2023-11-14T22:13:20.001500+00:00");
  EXPECT_EQ(metadata_timestamp(base + nanoseconds(7)), "2023-11-14T22:13:20.000000007+00:00");
}

}  // namespace
}  // namespace tessary::catalog
