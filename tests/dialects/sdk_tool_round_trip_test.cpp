// The official SDKs as clients of the relays' output: each client dialect's request
// goes through its intake and the upstream translation to a Messages service that
// refuses what a real one refuses, and the service's answer comes back through the
// relays for that dialect. The SDK's own stream helpers must read both answers of a
// tool round trip, and the tool's result must reach the service paired with its call.
#include <mutex>

#include <gtest/gtest.h>

#include "dialects/chat_intake.hpp"
#include "dialects/client_stream_relay.hpp"
#include "dialects/fake_messages_service.hpp"
#include "dialects/gemini_intake.hpp"
#include "dialects/live_converted_relay.hpp"
#include "dialects/live_responses_relay.hpp"
#include "dialects/protocol.hpp"
#include "dialects/relay_test_support.hpp"
#include "dialects/request_translation.hpp"
#include "support/fake_http_server.hpp"
#include "support/node_client.hpp"

namespace tessary::dialects {
namespace {

using namespace relay_testing;

const char *const kUpstreamModel = "claude-sonnet-4-5";
const char *const kToolResult = "sunny, 21 degrees";
const char *const kFinalText = "It is sunny in Paris.";

std::vector<FakeMessagesService::Turn> weather_script() {
  return {{"The user asks about Paris.", "",
           json{{"id", "toolu_w1"}, {"name", "get_weather"}, {"input", {{"city", "Paris"}}}}},
          {"The tool answered.", kFinalText, std::nullopt}};
}

// The gateway's part for one client dialect, served on loopback.
class SdkGateway {
 public:
  // With `cut`, the service's answer breaks off halfway, as a dropped connection does.
  SdkGateway(std::string dialect, std::filesystem::path data_dir,
             std::vector<FakeMessagesService::Turn> script = weather_script(), bool cut = false)
      : dialect_(std::move(dialect)),
        data_dir_(std::move(data_dir)),
        service_(std::move(script)),
        cut_(cut),
        server_([this](testing::FakeStream &stream) { serve(stream); }) {}

  // The OpenAI SDK is given the API root; the other two add their version themselves.
  std::string base_url() const { return server_.url(dialect_ == "responses" || dialect_ == "chat" ? "/v1" : ""); }
  FakeMessagesService &service() { return service_; }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

 private:
  void serve(testing::FakeStream &stream) {
    std::string text;
    while (auto piece = stream.read_body()) text += *piece;
    std::lock_guard lock(mutex_);
    auto refused = [&](int status, const std::string &message) {
      failures_.push_back(message);
      stream.respond(status, {{"content-type", "application/json"}});
      stream.write(
          base::wire_json({{"error", {{"message", message}, {"type", "invalid_request_error"}}}, {"type", "error"}}));
      stream.finish();
    };
    const json body = json::parse(text, nullptr, false);
    if (!body.is_object()) return refused(400, "body is not a JSON object: " + text);

    // The client's request in the Responses form (a Messages client's stays as it is).
    const std::string &target = stream.request().target;
    Result<json> request = body;
    const bool messages_client = dialect_ == "messages";
    if (dialect_ == "chat") {
      request = chat_to_responses_request(body);
    } else if (dialect_ == "gemini") {
      const std::size_t start = target.find("/models/");
      const std::size_t colon = target.find(':', start);
      if (start == std::string::npos || colon == std::string::npos) return refused(404, "no model in " + target);
      const bool streaming = target.find(":streamGenerateContent", colon) != std::string::npos;
      request = gemini_to_responses_request(body, target.substr(start + 8, colon - start - 8), streaming);
    }
    if (!request.ok()) return refused(400, "intake: " + request.error());

    store::Provider connection;
    connection.id = "c1";
    connection.base_url = "https://messages.example.test";
    auto upstream_body = translate_request_for_upstream(*request, messages_client, kAnthropicMessagesProtocol,
                                                        connection, tools_, kUpstreamModel, data_dir_);
    if (!upstream_body.ok()) return refused(400, "translation: " + upstream_body.error());
    auto answer = service_.answer(*upstream_body);
    if (answer.status != 200) return refused(answer.status, "upstream: " + answer.body);

    std::vector<net::BodyChunk> sent = pieces(answer.body, cut_ ? 0 : 7);
    if (cut_) {
      sent.erase(sent.begin() + static_cast<std::ptrdiff_t>(sent.size() / 2), sent.end());
      sent.emplace_back(fail("connection reset by peer"));
    }
    LiveUpstream upstream{memory_body(std::move(sent)),
                          true,
                          std::string(kAnthropicMessagesProtocol),
                          tools_ ? tools_->records : ToolMap{},
                          CaptureProbe(kUpstreamModel).capture,
                          stop_.subscribe()};
    net::BodyStreamPtr relay;
    if (messages_client) {
      relay = relay_converted_stream({std::move(upstream), request_model(*request)});
    } else {
      relay = relay_responses_stream({std::move(upstream),
                                      *request,
                                      data_dir_ / "data",
                                      {"c1", connection.base_url, "anthropic-messages", "token", "", "", "", false},
                                      "session-" + dialect_});
      if (dialect_ != "responses") relay = relay_client_stream(dialect_, std::move(relay));
    }
    Drained out = drain(*relay);
    stream.respond(200, {{"content-type", "text/event-stream"}});
    for (const std::string &frame : out.frames) stream.write(frame);
    if (out.error) {
      failures_.push_back("relay cut the stream: " + *out.error);
      return stream.abort();
    }
    stream.finish();
  }

  std::string dialect_;
  std::filesystem::path data_dir_;
  std::mutex mutex_;
  FakeMessagesService service_;
  bool cut_;
  std::optional<ToolCatalogue> tools_;
  net::WatchSender<bool> stop_{false};
  std::vector<std::string> failures_;
  testing::FakeHttpServer server_;  // last: it serves until destroyed, before the rest goes
};

class SdkToolRoundTrip : public testing::TempHome {};

TEST_F(SdkToolRoundTrip, EachClientDialectFinishesAStreamedToolRoundTrip) {
  if (auto missing = testing::node_clients_missing()) GTEST_SKIP() << *missing;
  struct Case {
    const char *dialect;
    const char *model;
    bool thinking;  // the client asks for reasoning, so the service thinks and signs
  };
  const Case cases[] = {{"responses", kUpstreamModel, true},
                        {"chat", kUpstreamModel, false},
                        {"messages", kUpstreamModel, false},
                        {"gemini", "gemini-2.5-pro", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dialect);
    SdkGateway gateway(c.dialect, dir(std::string("gw-") + c.dialect));
    auto run = testing::run_node_script("tool_round_trip.js", {c.dialect, gateway.base_url(), c.model});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    for (const std::string &failure : gateway.failures()) ADD_FAILURE() << failure;
    const json result = json::parse(run.standard_output, nullptr, false);
    if (!result.is_object()) {
      ADD_FAILURE() << "no result: " << run.standard_output;
      continue;
    }
    EXPECT_EQ(result["call"]["name"], "get_weather");
    EXPECT_EQ(result["call"]["arguments"], (json{{"city", "Paris"}}));
    EXPECT_EQ(result["text"], kFinalText);

    // The service saw the tool's result answer the call it made, and, where the client
    // asked for reasoning, its own signed thinking opening the turn that called.
    const auto &requests = gateway.service().requests;
    if (requests.size() != 2) {
      ADD_FAILURE() << requests.size() << " requests reached the service";
      continue;
    }
    EXPECT_EQ(requests[0].contains("thinking"), c.thinking) << requests[0].dump();
    EXPECT_EQ(requests[1].contains("thinking"), c.thinking) << requests[1].dump();
    const json &messages = requests[1]["messages"];
    EXPECT_EQ(messages.size(), 3u) << messages.dump();
    const json &result_block = messages.back()["content"][0];
    EXPECT_EQ(result_block["type"], "tool_result") << messages.dump();
    EXPECT_EQ(result_block["tool_use_id"], "toolu_w1") << messages.dump();
    EXPECT_NE(result_block.dump().find(kToolResult), std::string::npos) << messages.dump();
  }
}

// A service whose stream breaks off: the official SDKs' own stream readers of Chat and
// Gemini clients raise the failure, with its text, instead of handing back the cut-off
// answer as if it were whole.
TEST_F(SdkToolRoundTrip, CutUpstreamStreamRaisesInTheChatAndGeminiSdks) {
  if (auto missing = testing::node_clients_missing()) GTEST_SKIP() << *missing;
  const std::string story = "Once upon a time a gateway relayed every word of a long story, " + std::string(200, 'x');
  for (const char *dialect : {"chat", "gemini"}) {
    SCOPED_TRACE(dialect);
    SdkGateway gateway(dialect, dir(std::string("cut-") + dialect), {{"", story, std::nullopt}}, true);
    auto run = testing::run_node_script("cut_stream.js", {dialect, gateway.base_url(), kUpstreamModel});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    const json result = json::parse(run.standard_output, nullptr, false);
    ASSERT_TRUE(result.is_object()) << run.standard_output << run.standard_error;
    EXPECT_EQ(result["raised"], true) << result.dump();
    EXPECT_NE(result.value("message", "").find("上游响应流中断，未自动重发任务"), std::string::npos) << result.dump();
    if (std::string_view(dialect) == "chat") {
      EXPECT_EQ(result["name"], "APIError") << result.dump();
      EXPECT_EQ(result["message"], "上游响应流中断，未自动重发任务") << result.dump();
      EXPECT_EQ(result["code"], "upstream_stream_error") << result.dump();
      EXPECT_EQ(result["type"], "upstream_error") << result.dump();
    } else {
      EXPECT_EQ(result["name"], "ApiError") << result.dump();
      EXPECT_EQ(result["status"], 503) << result.dump();
    }
    // What was shown before the break is a prefix of the story, never the whole of it.
    const std::string shown = result.value("text", "");
    EXPECT_EQ(story.rfind(shown, 0), 0u) << shown;
    EXPECT_LT(shown.size(), story.size());
  }
}

}  // namespace
}  // namespace tessary::dialects
