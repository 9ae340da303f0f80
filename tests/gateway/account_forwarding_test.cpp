// Requests for subscription accounts through the forwarding pipeline: Grok accounts,
// which take plain function tools only, and Cursor accounts, served by an agent
// exchange instead of a plain send.
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "dialects/cursor_connect.hpp"
#include "dialects/cursor_protobuf.hpp"
#include "dialects/live.hpp"
#include "forwarding_fixture.hpp"
#include "gateway/cursor_path.hpp"
#include "gateway/grok_subscription.hpp"
#include "net/async_streams.hpp"
#include "net/sse_data.hpp"
#include "trace/record/trace_record.hpp"

namespace tessary::gateway {
namespace {

using nlohmann::json;
using tessary::testing::FakeHttpServer;
using tessary::testing::FakeStream;
using testing::ForwardingTest;
using testing::json_answer;
using testing::raw_exchange;
using testing::request_text;
using testing::route_to;
using testing::sse_answer;
using testing::sse_event;

// An account store whose accounts are always signed in and whose backend is `base_url`.
class FakeSubscriptions final : public SubscriptionAccess {
 public:
  explicit FakeSubscriptions(std::string base_url) : base_url_(std::move(base_url)) {}
  // Returns the same token whatever the account. The tests look for this exact text twice: in the
  // authorization header sent upstream, and in the stored records, where it must not appear.
  boost::asio::awaitable<Result<std::string>> ensure_fresh_credentials(std::string) override {
    co_return std::string("account-token");
  }
  Result<std::string> subscription_base_url(const std::string &) override { return base_url_; }
  // The second header has a name no general list of credential headers would hold. A record that
  // hides its value must therefore have learned from the account which headers are secret.
  Result<std::vector<net::HttpHeader>> subscription_auth_headers(const std::string &) override {
    return std::vector<net::HttpHeader>{{"authorization", "Bearer account-token"},
                                        {"x-vendor-session", "vendor-session-secret"}};
  }

 private:
  std::string base_url_;
};

// Copies a plain route and ties it to an account. The provider address lies under the reserved
// .invalid domain, which does not resolve, so a request gets through only if the gateway takes its
// address from the account.
RouteTargetPtr account_route(const std::string &account_id) {
  auto target = std::make_shared<RouteTarget>(*route_to("acct", "https://unused.invalid/v1", "responses", ""));
  target->provider.subscription_account_id = account_id;
  return target;
}

// --- Grok accounts ---

const json kGrokTools = json::parse(R"([
  {"type":"function","name":"ls","parameters":{"type":"object"}},
  {"type":"custom","name":"apply_patch","description":"Edits files"},
  {"type":"namespace","name":"fs","tools":[{"type":"function","name":"read","parameters":{"type":"object"}}]}])");

// Builds a request with each shape that needs rewriting. Of the seven input items five should go
// upstream: additional_tools moves its tool "extra" to the tool list and compaction_trigger is
// dropped. The first message has no type, which is why the test expects an empty string in first
// place.
json grok_request(bool stream) {
  json input = json::parse(R"([
    {"role":"user","content":"fix it"},
    {"type":"additional_tools","tools":[{"type":"function","name":"extra"}]},
    {"type":"custom_tool_call","call_id":"c1","name":"apply_patch","input":"*** old"},
    {"type":"custom_tool_call_output","call_id":"c1","output":"done"},
    {"type":"function_call","call_id":"c2","name":"read","namespace":"fs","arguments":"{}"},
    {"type":"function_call_output","call_id":"c2","output":"text"},
    {"type":"compaction_trigger"}])");
  return {{"model", "grok-4"},
          {"input", std::move(input)},
          {"tools", kGrokTools},
          {"tool_choice", {{"type", "custom"}, {"name", "apply_patch"}}},
          {"stream", stream}};
}

// A completed Grok answer that calls the custom tool and the namespaced one.
json grok_answer() {
  // The calls are in the upstream form. The custom tool's free text is wrapped as {"input": ...}
  // inside the arguments string, and the namespace "fs" is folded into the name "fs__read". The
  // gateway has to undo both for the client.
  return json::parse(R"({"id":"resp_g","object":"response","status":"completed","model":"grok-4",
    "output":[{"type":"function_call","id":"fc_1","call_id":"c3","name":"apply_patch","arguments":"{\"input\":\"*** new\"}"},
              {"type":"function_call","id":"fc_2","call_id":"c4","name":"fs__read","arguments":"{\"p\":1}"}],
    "usage":{"input_tokens":9,"output_tokens":4,"total_tokens":13}})");
}

TEST_F(ForwardingTest, GrokAccountGetsFunctionToolsAndTheClientGetsItsOwnCalls) {
  // The callback runs during start and puts the fake account store into the shared state. Its
  // address ends in /v1, so the request is expected at /v1/responses.
  start(account_route("grok-a1"), nullptr, [this](ForwardingShared &shared) {
    shared.subscriptions = std::make_shared<FakeSubscriptions>(upstream_.url("/v1"));
  });
  // One completed event is enough, since it carries the entire response. The client asked for no
  // stream, so the gateway has to collect this event stream into a single JSON body.
  upstream_.enqueue(sse_answer({sse_event("response.completed", {{"response", grok_answer()}})}));

  testing::RawAnswer got = post("/v1/responses", grok_request(false));
  ASSERT_EQ(got.status, 200u) << got.body;
  const json answer = json::parse(got.body);
  // Stops the test if an item is missing: indexing a const json array past its end is undefined
  // behaviour.
  ASSERT_EQ(answer["output"].size(), 2u) << got.body;
  EXPECT_EQ(answer["output"][0]["type"], "custom_tool_call");
  EXPECT_EQ(answer["output"][0]["name"], "apply_patch");
  EXPECT_EQ(answer["output"][0]["input"], "*** new");
  EXPECT_FALSE(answer["output"][0].contains("arguments"));
  EXPECT_EQ(answer["output"][0]["call_id"], "c3");
  EXPECT_EQ(answer["output"][1]["type"], "function_call");
  EXPECT_EQ(answer["output"][1]["name"], "read");
  EXPECT_EQ(answer["output"][1]["namespace"], "fs");

  auto sent = upstream_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/responses");
  EXPECT_EQ(sent[0].header("x-grok-model-override"), "grok-4");
  const json body = json::parse(sent[0].body);
  // The request said stream false and did not mention store. Both values are set by the gateway,
  // whatever the client sent.
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["store"], false);
  std::vector<std::string> names;
  for (const json &tool : body["tools"]) {
    EXPECT_EQ(tool["type"], "function") << tool;
    names.push_back(tool["name"]);
  }
  // Rewritten tools keep their places: the custom tool stays second, the namespace is replaced by
  // its member, and the tool from additional_tools comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"ls", "apply_patch", "fs__read", "extra"}));
  // The forced choice has to follow the tool's new type. Left as "custom" it would name a kind of
  // tool that the rewritten list no longer contains.
  EXPECT_EQ(body["tool_choice"], json({{"type", "function"}, {"name", "apply_patch"}}));
  std::vector<std::string> types;
  for (const json &item : body["input"]) types.push_back(std::string(base::json_text_member(item, "type")));
  EXPECT_EQ(types, (std::vector<std::string>{"", "function_call", "function_call_output", "function_call",
                                             "function_call_output"}));
  // The arguments field is JSON text inside JSON, so it is parsed a second time. Comparing values
  // keeps the check independent of spacing and key order.
  EXPECT_EQ(json::parse(body["input"][1]["arguments"].get<std::string>()), json({{"input", "*** old"}}));
  EXPECT_EQ(body["input"][3]["name"], "fs__read");
  EXPECT_FALSE(body["input"][3].contains("namespace"));

  std::vector<json> traced = records("codex-cli:s1");
  ASSERT_EQ(traced.size(), 1u);
  // The account's own headers are credentials whatever their names.
  const std::string stored = base::wire_json(traced[0]);
  EXPECT_EQ(stored.find("vendor-session-secret"), std::string::npos);
  EXPECT_EQ(stored.find("account-token"), std::string::npos);
  // The header's name stays in the record and only its value is replaced, so a reader can still
  // see that the header was sent.
  EXPECT_EQ(traced[0]["request"]["headers"]["x-vendor-session"], trace::kRedacted);
}

TEST_F(ForwardingTest, GrokAccountRefusesBuiltInTools) {
  start(account_route("grok-a1"), nullptr, [this](ForwardingShared &shared) {
    shared.subscriptions = std::make_shared<FakeSubscriptions>(upstream_.url("/v1"));
  });
  // The second case hides the refused tool inside a namespace. The message is expected to name
  // "mcp" and not "namespace", so the check has to look at a namespace's members as well as at the
  // top level.
  const struct {
    json tool;
    const char *type;
  } cases[] = {
      {{{"type", "web_search"}}, "web_search"},
      {{{"type", "namespace"}, {"name", "n"}, {"tools", json::array({{{"type", "mcp"}, {"server_label", "s"}}})}},
       "mcp"},
      {{{"type", "local_shell"}}, "local_shell"},
  };
  for (const auto &c : cases) {
    testing::RawAnswer got =
        post("/v1/responses", {{"model", "grok-4"}, {"input", "hi"}, {"tools", json::array({c.tool})}});
    EXPECT_EQ(got.status, 400u) << c.tool;
    EXPECT_EQ(json::parse(got.body)["error"]["message"], std::string("Grok 订阅暂不支持该工具类型：") + c.type);
  }
  // No answer was queued, and no request arrived. The refusal comes from the gateway before it
  // contacts the account's backend.
  EXPECT_TRUE(upstream_.requests().empty());
}

// --- ChatGPT accounts ---

// A ChatGPT account's backend, reached with the account's login in the Codex layout.
RouteTargetPtr chatgpt_account_route() {
  // Copies the account route, so the flag is set on this test's own target. With oauth set, the
  // tests expect /codex/responses after the account's base address, where the Grok route gets
  // /responses.
  auto target = std::make_shared<RouteTarget>(*account_route("chatgpt-a1"));
  target->oauth = true;
  return target;
}

// The rules every account follows: the backend is made to stream and keep nothing,
// a client that asked for no stream gets the collected answer, and only a completed
// answer is one.
TEST_F(ForwardingTest, ChatGptAccountStreamsUpstreamAndAnswersOnlyACompletedResponse) {
  start(chatgpt_account_route(), nullptr, [this](ForwardingShared &shared) {
    shared.subscriptions = std::make_shared<FakeSubscriptions>(upstream_.url("/backend-api"));
  });
  // The event name and the status inside the response change together. An incomplete response
  // arrives over a working HTTP exchange, yet the client must get a 502 and not a partial answer
  // that looks finished.
  const struct {
    const char *event;
    const char *status;
    unsigned answer_status;
  } cases[] = {{"response.completed", "completed", 200u}, {"response.incomplete", "incomplete", 502u}};
  for (const auto &c : cases) {
    json response = testing::responses_answer("from the account");
    response["status"] = c.status;
    upstream_.enqueue(sse_answer({sse_event(c.event, {{"response", response}})}));
    // The client asks for store true on purpose: the check on the sent bodies expects false, which
    // shows that the gateway overrides the value and does not merely fill in a missing one.
    testing::RawAnswer got = post("/v1/responses", {{"model", "gpt-5"}, {"input", "hi"}, {"store", true}});
    EXPECT_EQ(got.status, c.answer_status) << c.status << got.body;
    json answer = json::parse(got.body);
    if (c.answer_status == 200u) {
      EXPECT_EQ(answer["status"], "completed") << got.body;
      EXPECT_EQ(answer["output"][0]["content"][0]["text"], "from the account") << got.body;
    } else {
      EXPECT_EQ(answer["error"]["message"], "订阅调用未完成，请检查授权与套餐额度") << got.body;
    }
  }
  auto sent = upstream_.requests();
  // Each case queues one answer and posts once, so a larger count would mean that the gateway
  // retried the incomplete response.
  ASSERT_EQ(sent.size(), std::size(cases));
  for (const auto &request : sent) {
    EXPECT_EQ(request.target, "/backend-api/codex/responses");
    EXPECT_EQ(request.header("authorization"), "Bearer account-token");
    json body = json::parse(request.body);
    EXPECT_EQ(body["stream"], true) << request.body;
    EXPECT_EQ(body["store"], false) << request.body;
  }
  // Two records are requested because the refused answer is recorded too. Both are searched for
  // the account's secrets, so the failure path is held to the same rule as the success path.
  std::vector<json> traced = records("codex-cli:s1", 2);
  ASSERT_EQ(traced.size(), 2u);
  for (const json &record : traced) {
    const std::string stored = base::wire_json(record);
    EXPECT_EQ(stored.find("vendor-session-secret"), std::string::npos);
    EXPECT_EQ(stored.find("account-token"), std::string::npos);
  }
}

// A collected account answer whose continuation cannot be kept is still answered; the
// record carries the warning.
TEST_F(ForwardingTest, CollectedAccountAnswerThatCannotBeKeptLeavesACacheWarning) {
  start(chatgpt_account_route(), nullptr, [this](ForwardingShared &shared) {
    shared.subscriptions = std::make_shared<FakeSubscriptions>(upstream_.url("/backend-api"));
  });
  json response = testing::responses_answer("ok");
  // This item is the difference from an ordinary answer. Its encrypted_content is what cannot be
  // kept, and the test shows that this costs the client nothing: the status stays 200.
  response["output"].push_back({{"type", "compaction"}, {"encrypted_content", "tsyc1:%%%"}});
  upstream_.enqueue(sse_answer({sse_event("response.completed", {{"response", response}})}));
  testing::RawAnswer got = post("/v1/responses", {{"model", "gpt-5"}, {"input", "hi"}});
  EXPECT_EQ(got.status, 200u) << got.body;
  std::vector<json> traced = records("codex-cli:s1");
  ASSERT_EQ(traced.size(), 1u);
  // The lookup gives a pointer, so the check below tests it for null before reading through it. A
  // record without the warning then fails the test and does not crash it.
  const json *warning = base::json_path(traced[0], "/contextChanges/cacheWarning");
  EXPECT_TRUE(warning != nullptr && warning->is_string()) << traced[0].dump();
}

// The client-side events of a Grok event stream cut into pieces of `size` bytes.
std::string restored_stream(const std::string &upstream, std::size_t size) {
  std::vector<net::BodyChunk> pieces;
  // substr shortens the last piece by itself: 20 bytes cut by 7 give pieces of 7, 7 and 6. The
  // size must not be zero, or the loop would not advance.
  for (std::size_t at = 0; at < upstream.size(); at += size) pieces.emplace_back(upstream.substr(at, size));
  dialects::ToolCatalogue catalogue;
  json body = {{"tools", kGrokTools}};
  // Run for its effect on the catalogue; the rewritten body is not used. The catalogue's records
  // tell the restorer which flat names were custom or namespaced tools, so this has to come before
  // the stream is built.
  EXPECT_TRUE(rewrite_grok_request(body, catalogue).ok());
  net::BodyStreamPtr stream =
      restore_grok_stream(std::make_unique<net::MemoryBody>(std::move(pieces)), catalogue.records);
  boost::asio::io_context io;
  // The coroutine starts only when io.run() drives the context, and it reads through a reference
  // to the stream. The stream lives in this function until run() has returned, so the reference
  // stays valid.
  auto read = boost::asio::co_spawn(io, net::read_body_capped(*stream, 1 << 20), boost::asio::use_future);
  io.run();
  // The read has ended by now, so get() does not wait. A failed read gives a text that holds no
  // events, which makes the caller's event count fail with that text in its message.
  return read.get().value_or("<failed>");
}

TEST(GrokStream, CustomCallsAndNamespacedNamesComeBackAtAnyPieceSize) {
  const json added = {
      {"type", "function_call"}, {"id", "fc_1"}, {"call_id", "c3"}, {"name", "apply_patch"}, {"arguments", ""}};
  json done = added;
  done["arguments"] = "{\"input\":\"*** new\"}";
  // Six events and one comment go in, and five events are expected out. The delta of fc_1 is
  // swallowed because a fragment such as {"input": belongs to the JSON wrapper and is no text for
  // a custom tool. The finished arguments then become one custom_tool_call_input.done event. The
  // delta of fc_2 belongs to no custom call and passes through.
  const std::string upstream =
      sse_event("response.output_item.added", {{"item", added}, {"output_index", 0}}) +
      sse_event("response.function_call_arguments.delta", {{"item_id", "fc_1"}, {"delta", "{\"input\":"}}) +
      sse_event("response.function_call_arguments.done", {{"item_id", "fc_1"}, {"arguments", done["arguments"]}}) +
      sse_event("response.output_item.done", {{"item", done}, {"output_index", 0}}) +
      sse_event("response.function_call_arguments.delta", {{"item_id", "fc_2"}, {"delta", "{}"}}) + ": keep-alive\n\n" +
      sse_event("response.completed", {{"response", grok_answer()}});
  // Size 1 splits at every possible place, including inside field names and between the two
  // newlines that end an event. The last size delivers the stream whole, so the results must not
  // depend on how the network cut it.
  for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{64}, upstream.size()}) {
    const std::string client = restored_stream(upstream, size);
    std::vector<json> events;
    std::vector<std::string> comments;
    dialects::SseBlockCutter blocks;
    blocks.append(client);
    // Takes complete blocks until none is left. A keep-alive block has no data line, so its
    // payload does not parse as JSON and the block is collected as a comment.
    while (auto block = blocks.next_block()) {
      if (auto event = base::try_parse_json(net::joined_sse_data_payloads(*block)))
        events.push_back(*event);
      else
        comments.emplace_back(*block);
    }
    // Has to stop the test on a wrong count, since the lines below index the vector without a
    // bounds check.
    ASSERT_EQ(events.size(), 5u) << client;
    EXPECT_EQ(comments, std::vector<std::string>{": keep-alive"});
    EXPECT_EQ(events[0]["item"]["type"], "custom_tool_call");
    EXPECT_EQ(events[1]["type"], "response.custom_tool_call_input.done");
    EXPECT_EQ(events[1]["input"], "*** new");
    EXPECT_EQ(events[2]["item"]["input"], "*** new");
    // A function call's argument deltas are the client's own and go on.
    EXPECT_EQ(events[3]["type"], "response.function_call_arguments.delta");
    EXPECT_EQ(events[4]["response"]["output"][1]["name"], "read");
    EXPECT_EQ(events[4]["response"]["output"][1]["namespace"], "fs");
  }
}

// --- Cursor accounts ---

class FakeCursor final : public CursorAccess {
 public:
  // Fails once a test sets expired, which lets one running gateway be tested before and after the
  // login runs out. Otherwise it gives the token that the agent's requests must carry.
  Result<std::string> check_cursor_token(const std::string &) override {
    if (expired) return fail("Cursor 授权已过期，请重新登录");
    return std::string("cursor-token");
  }
  boost::asio::awaitable<Result<json>> fetch_cursor_models(std::string) override { co_return models; }
  // Notes the path and token of the call, then answers with whatever the test put in
  // server_config, a failure included. There is no co_await while the lock is held, so it is
  // released on the thread that took it.
  boost::asio::awaitable<Result<json>> cursor_rpc(std::string token, std::string path, json) override {
    std::lock_guard lock(mutex);
    rpcs.push_back(path + " " + token);
    co_return server_config;
  }
  // Needs a reply with a "models" member, because operator[] on a const json must find its key.
  // ModelListAndTokenFailures sends a reply without one and expects an error, so the gateway has
  // to check before calling this.
  json cursor_models_view(const json &reply) override {
    json out = json::array();
    for (const json &model : reply["models"]) out.push_back({{"id", model["name"]}, {"object", "model"}});
    return out;
  }
  std::optional<std::string> test_service_url() const override { return test_service; }
  bool no_proxy() const override { return true; }

  bool expired = false;
  // Held as a Result so that a test can replace the list with a malformed reply or with a failure.
  // The default holds one model, "composer".
  Result<json> models = json{{"models", json::array({{{"name", "composer"}}})}};
  Result<json> server_config = json::object();
  std::optional<std::string> test_service;
  // Taken around the writes to rpcs and around the test's read of it. The tests change the other
  // fields without it, between one answer and the next request.
  std::mutex mutex;
  std::vector<std::string> rpcs;
};

// Server messages of the agent stream: a text piece and the turn's token counts.
std::string nested(std::initializer_list<std::uint64_t> fields, std::string inner) {
  // Wraps from the last field number to the first, so the first number ends up outermost. For {1,
  // 14} the payload goes into field 14, and that message goes into field 1.
  for (auto field = std::rbegin(fields); field != std::rend(fields); ++field) {
    std::string outer;
    // Each level starts from an empty string because the put functions append. Moving outer into
    // inner makes it the payload of the next level.
    dialects::put_bytes_field(outer, *field, inner);
    inner = std::move(outer);
  }
  return inner;
}
// The text sits three messages deep, under field 1 at each level, and the result is framed for the
// Connect stream.
std::string agent_text(const std::string &text) { return dialects::connect_frame(nested({1, 1, 1}, text)); }
std::string agent_usage(std::uint64_t prompt, std::uint64_t completion) {
  std::string counts;
  // Both counts are appended to one message: the prompt in field 1, the completion in field 2.
  dialects::put_varint_field(counts, 1, prompt);
  dialects::put_varint_field(counts, 2, completion);
  return dialects::connect_frame(nested({1, 14}, counts));
}

// A Cursor agent service that answers every run with one short text turn, or with an
// error status.
FakeHttpServer::Handler agent_turn(int status = 200, std::string error_body = "") {
  // The status and body are captured by value because the server calls the handler after
  // agent_turn has returned.
  return [status, error_body](FakeStream &s) {
    s.read_body();
    // An error is sent as a bare body without Connect frames, so the gateway has to look at the
    // HTTP status before it tries to cut frames.
    if (status != 200) {
      s.respond(status, {});
      s.write(error_body);
      s.finish();
      return;
    }
    s.respond(200, {{"content-type", "application/connect+proto"}});
    // Three frames go out in one write: text, token counts, and the end of the stream. Connect
    // ends a stream with a flagged JSON frame, and an empty object there means that no error
    // occurred.
    s.write(agent_text("Hello from Cursor") + agent_usage(40, 6) +
            dialects::connect_frame("{}", dialects::kConnectEndStreamFlag));
    s.finish();
  };
}

class CursorForwardingTest : public ForwardingTest {
 protected:
  // The service address is set before start, so the gateway sees it from its first request. The
  // account store points at port 1, where the tests run no server: an answer can come only through
  // the agent exchange and not from a plain send to the account's address.
  void start_cursor(const std::string &agent_url) {
    cursor_->test_service = agent_url;
    start(account_route("cursor-a1"), account_route("cursor-a1"), [this](ForwardingShared &shared) {
      shared.subscriptions = std::make_shared<FakeSubscriptions>("http://127.0.0.1:1/v1");
      shared.cursor = cursor_;
    });
  }
  // Shared with the gateway, so a test can change the replies after start and read the recorded
  // calls afterwards.
  std::shared_ptr<FakeCursor> cursor_ = std::make_shared<FakeCursor>();
};

TEST_F(CursorForwardingTest, ResponsesAndMessagesClientsGetTheAgentsAnswerInTheirDialects) {
  FakeHttpServer agent(agent_turn());
  // The configured address ends in a slash, while the expected target has a single slash before
  // the service name. This covers the joining of the two. The /agent part also shows that the
  // configured address was used and not the bare service address.
  cursor_->server_config = json{{"agentUrlConfig", {{"agentUrl", agent.url("/agent/")}}}};
  start_cursor(agent.url());

  testing::RawAnswer whole = post("/v1/responses", {{"model", "composer"}, {"input", "say hello"}});
  ASSERT_EQ(whole.status, 200u) << whole.body;
  const json response = json::parse(whole.body);
  EXPECT_EQ(response["object"], "response");
  EXPECT_NE(whole.body.find("Hello from Cursor"), std::string::npos) << whole.body;

  const json messages_request = {{"model", "composer"},
                                 {"max_tokens", 100},
                                 {"stream", true},
                                 {"messages", json::array({{{"role", "user"}, {"content", "say hello"}}})}};
  testing::RawAnswer streamed = post("/v1/messages", messages_request);
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  EXPECT_EQ(streamed.headers["content-type"], "text/event-stream");
  EXPECT_NE(streamed.body.find("message_start"), std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find("Hello from Cursor"), std::string::npos) << streamed.body;

  // Waits for both runs, one per client, before it looks at the requests. Both must carry the
  // Cursor token and not the account-token of the fake store.
  ASSERT_TRUE(agent.wait_for_requests(2));
  for (const auto &sent : agent.requests()) {
    EXPECT_EQ(sent.target, "/agent/agent.v1.AgentService/Run");
    EXPECT_EQ(sent.header("authorization"), "Bearer cursor-token");
  }
  {
    std::lock_guard lock(cursor_->mutex);
    ASSERT_FALSE(cursor_->rpcs.empty());
    EXPECT_EQ(cursor_->rpcs[0], "aiserver.v1.ServerConfigService/GetServerConfig cursor-token");
  }
  std::vector<json> traced = records("codex-cli:s1");
  // Two posts were made, but this session holds one record.
  ASSERT_EQ(traced.size(), 1u);
  expect_finished_with_usage(traced[0]);
  EXPECT_EQ(traced[0]["upstream"]["transport"], "cursor-connect-protobuf");
  EXPECT_EQ(traced[0]["upstream"]["url"], agent.url("/agent") + "/agent.v1.AgentService/Run");
  EXPECT_TRUE(traced[0]["upstream"]["transportRequest"].contains("model")) << traced[0]["upstream"];
}

TEST_F(CursorForwardingTest, ErrorObjectAnswersWithItsOwnStatus) {
  // The HTTP status is 400 but the expected answer is 429, so the status has to come from the code
  // in the error object. server_config is still empty here, and the run reaches the agent through
  // the address in test_service.
  FakeHttpServer agent(agent_turn(400, R"({"code":"resource_exhausted","message":"slow down"})"));
  start_cursor(agent.url());
  testing::RawAnswer got = post("/v1/responses", {{"model", "composer"}, {"input", "hi"}});
  EXPECT_EQ(got.status, 429u) << got.body;
  const json body = json::parse(got.body);
  // The field is the gateway's own marker and must be gone from the body the client sees.
  EXPECT_FALSE(body.contains("_cursor_status"));
  EXPECT_EQ(body["error"]["type"], "resource_exhausted");
}

TEST_F(CursorForwardingTest, UntrustedAgentAddressNeverGetsTheToken) {
  FakeHttpServer agent(agent_turn());
  start_cursor(agent.url());
  // While a test service is set, even an address under cursor.sh is refused. The last case does
  // not parse as an address at all and gets a message of its own.
  const struct {
    const char *named;
    const char *message;
  } cases[] = {{"https://agent.cursor.sh", "Cursor 返回了不受信任的请求地址"},
               {"http://localhost:9", "Cursor 返回了不受信任的请求地址"},
               {"not a url", "Cursor 请求地址无效"}};
  for (const auto &c : cases) {
    cursor_->server_config = json{{"agentUrlConfig", {{"agentnUrl", c.named}}}};
    testing::RawAnswer got = post("/v1/responses", {{"model", "composer"}, {"input", "hi"}});
    EXPECT_EQ(got.status, 502u) << c.named;
    EXPECT_EQ(json::parse(got.body)["error"]["message"], c.message) << c.named;
  }
  // The agent was reachable throughout, so an empty list also shows that a refused address is not
  // quietly replaced by the default one.
  EXPECT_TRUE(agent.requests().empty());
}

TEST_F(CursorForwardingTest, ModelListAndTokenFailures) {
  start_cursor("http://127.0.0.1:1");
  auto get_models = [this] {
    return raw_exchange(harness_->port(), request_text("GET", "/v1/models", harness_->port(), "session_id: s1\r\n"));
  };
  testing::RawAnswer listed = get_models();
  ASSERT_EQ(listed.status, 200u) << listed.body;
  EXPECT_EQ(json::parse(listed.body),
            json({{"object", "list"}, {"data", json::array({{{"id", "composer"}, {"object", "model"}}})}}));

  // The call succeeds, but its reply has no model list. The client must get an error and not an
  // empty list, which would read as an account without models.
  cursor_->models = json{{"nothing", true}};
  testing::RawAnswer no_list = get_models();
  EXPECT_EQ(no_list.status, 502u);
  EXPECT_EQ(json::parse(no_list.body)["error"]["message"], "Cursor 模型目录无效");

  // Here the call itself fails. Its message has to reach the client unchanged, under the gateway's
  // 502.
  cursor_->models = Result<json>(fail("Cursor 请求未完成（HTTP 500）"));
  testing::RawAnswer failed = get_models();
  EXPECT_EQ(failed.status, 502u);
  EXPECT_EQ(json::parse(failed.body)["error"]["message"], "Cursor 请求未完成（HTTP 500）");

  // The model list is still failing at this point, yet the answer is a 401 with the login message,
  // so the token problem is reported as such and not as a bad upstream.
  cursor_->expired = true;
  testing::RawAnswer expired = post("/v1/responses", {{"model", "composer"}, {"input", "hi"}});
  EXPECT_EQ(expired.status, 401u);
  EXPECT_EQ(json::parse(expired.body)["error"]["message"], "Cursor 授权已过期，请重新登录");
}

TEST(CursorAgentUrl, TrustRules) {
  const std::optional<std::string> none;
  const std::optional<std::string> local = "http://127.0.0.1:4000";
  const struct {
    const char *url;
    bool test_service;
    bool trusted;
  } cases[] = {
      {"https://api2.cursor.sh", false, true},
      {"https://agent.api5.cursor.sh/", false, true},
      {"https://CURSOR.SH", false, true},
      {"http://api2.cursor.sh", false, false},
      {"https://api2.cursor.sh:8443", false, false},
      {"https://user:pw@api2.cursor.sh", false, false},
      {"https://api2.cursor.sh/#frag", false, false},
      {"https://evilcursor.sh", false, false},
      {"https://cursor.sh.evil.test", false, false},
      {"http://127.0.0.1:4000", false, false},
      {"http://127.0.0.1:4000", true, true},
      {"http://localhost:4000", true, false},
      {"https://api2.cursor.sh", true, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(check_cursor_agent_url(c.url, c.test_service ? local : none).ok(), c.trusted) << c.url;
  // agentUrl wins when both names are present, agentnUrl is used when it stands alone, and the
  // given default covers a configuration that is null.
  EXPECT_EQ(cursor_agent_url(json::parse(R"({"agentUrlConfig":{"agentnUrl":"b"}})"), "d"), "b");
  EXPECT_EQ(cursor_agent_url(json::parse(R"({"agentUrlConfig":{"agentUrl":"a","agentnUrl":"b"}})"), "d"), "a");
  EXPECT_EQ(cursor_agent_url(json(nullptr), "d"), "d");
}

}  // namespace
}  // namespace tessary::gateway
