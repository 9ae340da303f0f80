// Whole answers of each upstream dialect (reasoning, text in pieces, two parallel tool
// calls, usage) relayed to each client dialect, compared with hand-written event
// sequences under tests/data/relays/.
#include <filesystem>

#include <gtest/gtest.h>

#include "dialects/client_stream_relay.hpp"
#include "dialects/live_converted_relay.hpp"
#include "dialects/live_responses_relay.hpp"
#include "dialects/protocol.hpp"
#include "dialects/relay_test_support.hpp"

namespace tessary::dialects {
namespace {

using namespace relay_testing;

// The key is the flat name used upstream, and the value is what the client should see:
// "fs__list_dir" is split into "list_dir" and "fs", while "read_file" has no second part.
ToolMap golden_tools() {
  ToolMap tools;
  tools["read_file"] = {"read_file", "", "function"};
  tools["fs__list_dir"] = {"list_dir", "fs", "function"};
  return tools;
}

// Pairs an upstream fixture with the protocol it is written in and the golden file expected from
// it. A wrong protocol would make the relay parse the fixture as another dialect.
struct LiveCase {
  const char *name;
  const char *upstream;
  std::string_view protocol;
  const char *golden;
  const char *model;
};

// The parameter sets how the upstream body is cut into pieces. The golden files do not depend on
// it, so a relay that relies on where a piece ends fails for some sizes.
class RelayGolden : public testing::TempHome, public ::testing::WithParamInterface<std::size_t> {};

const LiveCase kResponsesCases[] = {
    {"chat", "upstream_chat.sse", kChatCompletionsProtocol, "responses_from_chat.sse", "gpt-test"},
    {"messages", "upstream_messages.sse", kAnthropicMessagesProtocol, "responses_from_messages.sse", "claude-test"},
};

TEST_P(RelayGolden, ResponsesClientGetsTheWholeEventSequence) {
  for (const LiveCase &c : kResponsesCases) {
    SCOPED_TRACE(c.name);
    // Stays false throughout, so the relay ends with its upstream body and not by a stop. Declared
    // before the relay, it also outlives it.
    net::WatchSender<bool> stop(false);
    CaptureProbe probe(c.model);
    const std::filesystem::path data_root = dir("data");
    // The capture is moved into the relay here; from then on the test looks at it only through the
    // probe's own record.
    ResponsesRelayInputs inputs{
        LiveUpstream{memory_body(pieces(fixture(c.upstream), GetParam())), true, std::string(c.protocol),
                     golden_tools(), std::move(probe.capture), stop.subscribe()},
        {{"input", "list the files"}, {"model", c.model}},
        data_root,
        {"conn-1", "https://models.example.test/v1", "chat-completions", "token", "", "", "", false},
        "session-key"};
    auto relay = relay_responses_stream(std::move(inputs));
    // The relay has to be read to its end before the probe is checked, because the capture is
    // finished with the complete answer.
    Drained out = drain(*relay);
    EXPECT_FALSE(out.error.has_value());
    expect_frames(fixture(c.golden), out.text());

    // The capture was finished with the assembled answer and what the client read.
    ASSERT_TRUE(probe.finished());
    const json &record = probe.record();
    // The record keeps what the client was sent, whereas the appended text checked below is the
    // upstream's raw stream before conversion.
    EXPECT_EQ(record["clientRawBody"], out.text());
    EXPECT_EQ(record["response"]["body"]["id"], "resp_trace-1-1");
    ASSERT_TRUE(probe.seen->answer.has_value());
    EXPECT_TRUE(probe.seen->answer->is_object());
    EXPECT_EQ(probe.seen->appended, fixture(c.upstream));
    // The first test guards the second: indexing a const json object with a missing key is
    // undefined behaviour.
    EXPECT_FALSE(record.contains("contextChanges") && record["contextChanges"].contains("cacheWarning"));
    // The answer was published for the conversation's continuation.
    EXPECT_TRUE(std::filesystem::exists(data_root / "continuations"));
  }
}

const LiveCase kMessagesCases[] = {
    {"chat", "upstream_chat.sse", kChatCompletionsProtocol, "messages_from_chat.sse", "claude-test"},
    {"messages", "upstream_messages.sse", kAnthropicMessagesProtocol, "messages_from_messages.sse", "claude-test"},
    {"responses", "upstream_responses.sse", kResponsesProtocol, "messages_from_responses.sse", "claude-test"},
};

// Runs the same answer from three upstream dialects, including one already in the client's own,
// through the converting relay.
TEST_P(RelayGolden, MessagesClientGetsTextLiveAndToolBlocksAtTheEnd) {
  for (const LiveCase &c : kMessagesCases) {
    SCOPED_TRACE(c.name);
    net::WatchSender<bool> stop(false);
    CaptureProbe probe(c.model);
    ConvertedRelayInputs inputs{
        LiveUpstream{memory_body(pieces(fixture(c.upstream), GetParam())), true, std::string(c.protocol),
                     golden_tools(), std::move(probe.capture), stop.subscribe()},
        c.model};
    auto relay = relay_converted_stream(std::move(inputs));
    Drained out = drain(*relay);
    EXPECT_FALSE(out.error.has_value());
    expect_frames(fixture(c.golden), out.text());

    ASSERT_TRUE(probe.finished());
    EXPECT_EQ(probe.record()["clientRawBody"], out.text());
    // The answer ends in tool calls, so each upstream's own finish marker must come out as the
    // messages dialect's "tool_use".
    EXPECT_EQ(probe.record()["response"]["body"]["stop_reason"], "tool_use");
  }
}

TEST_P(RelayGolden, ChatAndGeminiClientsGetTheirOwnChunks) {
  const std::pair<const char *, const char *> cases[] = {{"chat-completions", "chat_from_responses.sse"},
                                                         {"gemini", "gemini_from_responses.sse"}};
  for (const auto &[label, golden] : cases) {
    SCOPED_TRACE(label);
    // This relay takes just the client label and a body, with no capture or stop signal, so only
    // the frames can be compared.
    auto relay = relay_client_stream(label, memory_body(pieces(fixture("upstream_responses.sse"), GetParam())));
    Drained out = drain(*relay);
    EXPECT_FALSE(out.error.has_value());
    expect_frames(fixture(golden), out.text());
  }
}

// Whole event blocks per piece, and pieces that cut blocks (and separators) apart.
INSTANTIATE_TEST_SUITE_P(Pieces, RelayGolden, ::testing::Values(0u, 7u, 1u));

}  // namespace
}  // namespace tessary::dialects
