// The main road, end to end through the headless runner of the real executable: a user
// saves two model services, points Codex and Claude Code at them, turns tracing on, sends a
// request of every dialect to the local address the state names, and turns tracing off
// again. The clients' files must name the gateway while it runs and be byte-identical to
// what they were once it stops; every exchange must be answered by the fake service behind
// the route and leave a trace record with its token usage.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "net/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/model_answers.hpp"
#include "support/rpc_session.hpp"
#include "support/sse_frames.hpp"
#include "support/test_home.hpp"
#include "trace_files.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::answer_events;
using testing::answer_json;
using testing::data_block;
using testing::finished_trace_records;
using testing::named_event;
using testing::read_file;
using testing::read_whole_body;
using testing::write_file;

// The comment line and the projects table have nothing to do with a model service; they are there
// to show that the user's own content survives the rewriting.
const char *const kUserToml =
    "# my own settings\nmodel = \"my-model\"\napproval_policy = \"never\"\n\n[projects.\"/src\"]\ntrust_level = "
    "\"trusted\"\n";
const char *const kUserClaude = "{\n  \"theme\": \"dark\",\n  \"env\": {\"EDITOR\": \"vi\"}\n}\n";

// A Chat Completions service: every answer says "pong from chat" and reports usage.
void chat_service(testing::FakeStream &stream) {
  // The request body is read to its end before any branch answers, for the model list as well.
  const std::string body = read_whole_body(stream);
  const std::string &target = stream.request().target;
  if (target.find("/models") != std::string::npos)
    return answer_json(stream, {{"object", "list"}, {"data", json::array({{{"id", "up-chat"}, {"object", "model"}}})}});
  // A body that is not JSON counts as an empty object and so gets the plain answer, not the
  // stream.
  const json request = base::try_parse_json(body).value_or(json::object());
  // The total is the sum of the two parts, 11 + 3 = 14.
  const json usage = {{"prompt_tokens", 11}, {"completion_tokens", 3}, {"total_tokens", 14}};
  if (base::json_member_or_null(request, "stream") != true)
    return answer_json(stream,
                       {{"id", "chat-1"},
                        {"object", "chat.completion"},
                        {"created", 1},
                        {"model", "up-chat"},
                        {"choices", json::array({{{"index", 0},
                                                  {"message", {{"role", "assistant"}, {"content", "pong from chat"}}},
                                                  {"finish_reason", "stop"}}})},
                        {"usage", usage}});
  // Builds one stream event. The usage member is added only when one is passed, so of the three
  // chunks below only the last has it.
  auto chunk = [](json delta, json finish, json usage_member) {
    json event = {{"id", "chat-1"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1},
                  {"model", "up-chat"},
                  {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
    if (!usage_member.is_null()) event["usage"] = usage_member;
    return data_block(event);
  };
  // The sentence is split into "pong " and "from chat", so the whole text appears only once a
  // reader has joined the pieces. The stop reason and usage come in a third event, and the end
  // marker closes the stream.
  answer_events(stream, chunk({{"role", "assistant"}, {"content", "pong "}}, nullptr, nullptr) +
                            chunk({{"content", "from chat"}}, nullptr, nullptr) + chunk(json::object(), "stop", usage) +
                            "data: [DONE]\n\n");
}

// A Messages service: every answer says "pong from messages" and reports usage.
void messages_service(testing::FakeStream &stream) {
  const std::string body = read_whole_body(stream);
  const std::string &target = stream.request().target;
  if (target.find("/models") != std::string::npos)
    return answer_json(stream,
                       {{"data", json::array({{{"id", "up-messages"}, {"type", "model"}}})}, {"has_more", false}});
  // Tested before the body is looked at, because a token count wants a bare number and not a
  // message.
  if (target.find("count_tokens") != std::string::npos) return answer_json(stream, {{"input_tokens", 7}});
  const json request = base::try_parse_json(body).value_or(json::object());
  const json message = {{"id", "msg_1"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", "up-messages"},
                        {"content", json::array({{{"type", "text"}, {"text", "pong from messages"}}})},
                        {"stop_reason", "end_turn"},
                        {"stop_sequence", nullptr},
                        {"usage", {{"input_tokens", 13}, {"output_tokens", 4}}}};
  if (base::json_member_or_null(request, "stream") != true) return answer_json(stream, message);
  // The opening event repeats the message as it stands before any text: no content, no stop reason
  // and an output count of 1. The message_delta event further down brings the final count of 4.
  json start = message;
  start["content"] = json::array();
  start["stop_reason"] = nullptr;
  start["usage"] = {{"input_tokens", 13}, {"output_tokens", 1}};
  answer_events(
      stream,
      named_event("message_start", {{"message", start}}) +
          named_event("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}) +
          named_event("content_block_delta",
                      {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "pong from messages"}}}}) +
          named_event("content_block_stop", {{"index", 0}}) +
          named_event("message_delta", {{"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                        {"usage", {{"output_tokens", 4}}}}) +
          named_event("message_stop", json::object()));
}

// A status of 0 means that no HTTP answer came back, and the body then holds the error text.
struct Exchange {
  int status = 0;
  std::string body;
};

Exchange post(const std::string &url, const json &body, std::vector<net::HttpHeader> headers = {}) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  // Added to the headers the caller passed, so a case lists only what is special to its dialect.
  headers.push_back({"content-type", "application/json"});
  request.headers = std::move(headers);
  request.body = base::wire_json(body);
  net::HttpClientOptions options;
  // Bounds the whole exchange, so a gateway that never answers fails the case instead of hanging
  // the test.
  options.total_timeout = std::chrono::seconds(30);
  auto answer = net::http_fetch(request, options);
  if (!answer.ok()) return {0, answer.error()};
  return {answer->status, answer->body};
}

// Prepares a root that already holds configuration files for both clients, so the test starts from
// files the application did not write. The session and the fake services belong to the test
// itself.
class MainRoad : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Cleared before the session's environment is built, so that one taken from this process names
    // no display.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) ::unsetenv(name);
    root_ = dir("root");
    // A root this application used before, holding the clients' own files.
    write_file(root_ / ".tsy-rust-pilot", "isolated-rust-pilot-v1\n");
    write_file(codex_toml(), kUserToml);
    write_file(claude_settings(), kUserClaude);
  }

  fs::path codex_toml() const { return root_ / "codex" / "config.toml"; }
  fs::path claude_settings() const { return root_ / "claude" / "settings.json"; }

  fs::path root_;
};

TEST_F(MainRoad, SavedServicesTracedThroughTheGatewayAndFilesPutBack) {
  // Both services are declared before the session and so are destroyed after it, which keeps them
  // reachable for as long as the session exists.
  testing::FakeHttpServer chat(chat_service);
  testing::FakeHttpServer messages(messages_service);
  testing::RpcSession rpc(root_, testing::isolated_runner_environment(home()));
  ASSERT_TRUE(rpc.started().ok()) << rpc.started().error();

  auto state = rpc.result("getState");
  ASSERT_TRUE(state.ok()) << state.error() << rpc.standard_error();
  EXPECT_EQ((*state)["tracingEnabled"], false);

  // The id is sent empty and the id in use is read back from the answer. The other service is
  // saved the same way.
  auto saved = rpc.result("saveProvider", json::array({{{"id", ""},
                                                        {"displayName", "Chat Service"},
                                                        {"baseUrl", chat.url("/v1")},
                                                        {"adapter", "chat-completions"},
                                                        {"bearerToken", "sk-chat"},
                                                        {"codexModel", "up-chat"}}}));
  ASSERT_TRUE(saved.ok()) << saved.error();
  saved = rpc.result("saveProvider", json::array({{{"id", ""},
                                                   {"displayName", "Messages Service"},
                                                   {"baseUrl", messages.url()},
                                                   {"adapter", "anthropic-messages"},
                                                   {"bearerToken", "sk-messages"},
                                                   {"codexModel", "up-messages"}}}));
  ASSERT_TRUE(saved.ok()) << saved.error();
  const json &connections = (*saved)["connections"];
  // The two connections are told apart by position below, in the order they were saved, so the
  // count has to be right first.
  ASSERT_EQ(connections.size(), 2u) << saved->dump(2);
  const std::string chat_id = connections[0]["id"], messages_id = connections[1]["id"];

  // Codex gets the chat service and Claude Code the messages service. This pairing decides which
  // fake service answers each request later on.
  for (const auto &[client, id] : {std::pair{"codex", chat_id}, std::pair{"claude", messages_id}}) {
    auto switched =
        rpc.result("switchClientProvider",
                   json::array({{{"client", client}, {"providerId", id}, {"takeOverExternalConfig", true}}}));
    ASSERT_TRUE(switched.ok()) << switched.error();
    EXPECT_EQ((*switched)["selected"][client], id);
  }

  // What the files hold with the clients pointed straight at their services.
  const std::string direct_toml = read_file(codex_toml());
  const std::string direct_claude = read_file(claude_settings());
  // Switching rewrote the files but had to keep the user's comment in one and the editor setting
  // in the other.
  EXPECT_NE(direct_toml.find("# my own settings"), std::string::npos) << direct_toml;
  EXPECT_NE(direct_claude.find("\"EDITOR\""), std::string::npos) << direct_claude;

  auto on = rpc.result("toggleTracing", json::array({true}));
  ASSERT_TRUE(on.ok()) << on.error() << rpc.standard_error();
  EXPECT_EQ((*on)["tracingEnabled"], true);
  ASSERT_TRUE((*on)["localBaseUrl"].is_string()) << on->dump(2);
  const std::string local = (*on)["localBaseUrl"];
  // Cuts the path off the address. With a port of 5000 the double slash is at 5, the host starts
  // at 7 and the next slash is at 21, so the first 21 characters remain. Without a path nothing is
  // found and the whole text is kept.
  const std::string origin = local.substr(0, local.find('/', local.find("//") + 2));
  // The gateway must be listening on the loopback address.
  EXPECT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << local;

  // Both clients now name the gateway.
  EXPECT_NE(read_file(codex_toml()).find(origin), std::string::npos) << read_file(codex_toml());
  EXPECT_NE(read_file(claude_settings()).find(origin), std::string::npos) << read_file(claude_settings());

  // The same single turn serves the chat and the messages dialects, whose bodies both take it in
  // this shape.
  const json user_turn = json::array({{{"role", "user"}, {"content", "ping"}}});
  struct Case {
    std::string name, path;
    json body;
    std::vector<net::HttpHeader> headers;
    std::string expected;
  };
  // The expected text shows which service answered. Chat, responses and gemini requests must reach
  // the chat service, so two of them have to be translated on the way, and both messages paths
  // must reach the messages service. No case asks for a stream.
  const std::vector<Case> cases = {
      {"chat", "/v1/chat/completions", {{"model", "up-chat"}, {"messages", user_turn}}, {}, "pong from chat"},
      {"responses", "/v1/responses", {{"model", "up-chat"}, {"input", "ping"}}, {}, "pong from chat"},
      {"messages",
       "/v1/messages",
       {{"model", "up-chat"}, {"max_tokens", 64}, {"messages", user_turn}},
       {{"anthropic-version", "2023-06-01"}},
       "pong from messages"},  // a Messages request goes where Claude Code's do
      {"gemini",
       "/v1beta/models/up-chat:generateContent",
       {{"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", "ping"}}})}}})}},
       {},
       "pong from chat"},
      {"claude code",
       "/_tsy/claude/v1/messages",
       {{"model", "up-messages"}, {"max_tokens", 64}, {"messages", user_turn}},
       {{"anthropic-version", "2023-06-01"}},
       "pong from messages"},
  };
  for (const Case &c : cases) {
    // The status and the text are checked without stopping, so one failing dialect does not hide
    // the others.
    const Exchange answer = post(origin + c.path, c.body, c.headers);
    EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.expected), std::string::npos) << c.name << ": " << answer.body;
  }
  // Three cases go to the chat service and two to the messages service. These are lower bounds, so
  // further requests to a service, such as one for its model list, do no harm.
  EXPECT_GE(chat.requests().size(), 3u);
  EXPECT_GE(messages.requests().size(), 2u);

  // Every exchange is traced with the usage the service reported.
  const std::vector<json> records = finished_trace_records(root_ / "traces", cases.size());
  ASSERT_EQ(records.size(), cases.size());
  for (const json &record : records) {
    EXPECT_TRUE(base::json_member_or_null(record, "error").is_null()) << record.dump(2);
    // Only the presence of usage is checked here, not the numbers the fake services report.
    const json usage = base::json_member_or_null(record, "usage");
    EXPECT_TRUE(usage.is_object() && !usage.empty()) << record.dump(2);
  }

  auto off = rpc.result("toggleTracing", json::array({false}));
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ((*off)["tracingEnabled"], false);
  // Compared while the session is still running, so it is turning tracing off that put the files
  // back and not the end of the process.
  EXPECT_EQ(read_file(codex_toml()), direct_toml);
  EXPECT_EQ(read_file(claude_settings()), direct_claude);
  // No recovery file may remain once the clients' files are back.
  EXPECT_FALSE(fs::exists(root_ / "gateway-recovery.json"));
  // Looks at the top level of the root only. A search limited to position 0 finds nothing when the
  // name does not begin with the prefix, which is what each entry must show.
  for (const auto &entry : fs::directory_iterator(root_))
    EXPECT_EQ(entry.path().filename().string().rfind("client-wiring-", 0), std::string::npos) << entry.path();

  // The runner must also end cleanly, with exit code 0, after the whole course.
  EXPECT_EQ(rpc.finish(), 0) << rpc.standard_error();
}

}  // namespace
}  // namespace tessary
