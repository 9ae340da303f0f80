/*
 * Checks the trace record the gateway builds when an upstream answer begins. One test sends many
 * targets through the record builder on a single thread and compares each record's catalog
 * identity with one worked out directly from the target. The other builds a whole record for each
 * kind of exchange and compares it with stored JSON, once with the request body lent and once with
 * it given up. That second path also checks what is left in the prepared request after bodies have
 * moved into the record, and that the byte count returned with the record agrees with a walk over
 * it.
 */
#include "gateway/forward_trace.hpp"

#include <set>

#include <gtest/gtest.h>

#include "base/json_memory.hpp"
#include "catalog/connection_cache.hpp"
#include "store/settings.hpp"
#include "trace/writer/trace_record_capture.hpp"

namespace tessary::gateway {
namespace {

using nlohmann::json;

// Id and display name are the same for every target, so two targets can differ in identity only
// through their base URL or token.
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
  // The smallest request that yields a record: the input is a plain string, nothing is translated,
  // and no origin, override or header is supplied.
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

// The expected value comes straight from the target's provider and not through the record builder,
// so an identity remembered for another target cannot slip into both sides of a comparison.
std::string identity_of(const RouteTargetPtr &target) {
  return catalog::connection_cache_key(store::write_provider(target->provider));
}

// Each record names the catalog identity of the target it went to, whatever targets the
// same thread served before: targets in turn, more targets than the thread remembers, a
// target gone and a new one made (possibly where the old one lay), and a copy of a
// target with another key.
TEST(ForwardTraceRecord, NamesTheCatalogIdentityOfItsOwnTarget) {
  // Keeps all six targets alive through both rounds, so each has an address of its own here; the
  // reuse of an address is left to the loop further down.
  std::vector<RouteTargetPtr> targets;
  for (int i = 0; i < 6; ++i)
    targets.push_back(target_at("https://service-" + std::to_string(i) + ".test/v1", "sk-" + std::to_string(i)));
  std::set<std::string> identities;
  // The second round returns to each target after the five others have been served, when an
  // identity remembered for it may have been pushed out or replaced.
  for (int round = 0; round < 2; ++round)
    for (const RouteTargetPtr &target : targets) {
      // Being const, the record can only be looked up with operator[], not extended, so the
      // members read below have to exist already.
      const json record = record_for(target);
      EXPECT_EQ(record["catalogIdentity"], identity_of(target)) << target->provider.base_url;
      EXPECT_EQ(record["provider"]["id"], "conn");
      identities.insert(record["catalogIdentity"].get<std::string>());
    }
  // Twelve records must give exactly six identities. This shows that the targets really differ,
  // without which the comparisons above would also hold for a single constant identity.
  EXPECT_EQ(identities.size(), targets.size());
  // Whether the allocator hands out the old block again is up to it, so the sequence is repeated
  // to give that several chances.
  for (int i = 0; i < 8; ++i) {
    // Same base URL as the target made below, so only the token tells the two apart. Its record is
    // built first so that the thread has served it before it goes.
    RouteTargetPtr gone = target_at("https://gone.test/v1", "sk-old");
    EXPECT_EQ(record_for(gone)["catalogIdentity"], identity_of(gone));
    // Releases the test's reference before the next target is made; in the other order the new one
    // could never lie at the old address.
    gone.reset();
    RouteTargetPtr made = target_at("https://gone.test/v1", "sk-new-" + std::to_string(i));
    EXPECT_EQ(record_for(made)["catalogIdentity"], identity_of(made)) << i;
  }
  // Copied after targets[0] has been served twice, so whatever the copy brings along was settled
  // under the old token.
  auto renewed = std::make_shared<RouteTarget>(*targets[0]);
  renewed->provider.bearer_token = "sk-renewed";
  EXPECT_EQ(record_for(renewed)["catalogIdentity"], identity_of(renewed));
  // Shows that the token is part of the identity; otherwise the line above would pass even with
  // the identity of the original target.
  EXPECT_NE(identity_of(renewed), identity_of(targets[0]));
}

// What a record at the answer head is built from, beyond a plain Responses request.
struct HeadCase {
  // Shown in failure messages. The cases name their fields with designated initializers, which C++
  // requires in declaration order, so moving a field here means reordering the cases that set it.
  const char *name;
  // Also changes the client name to claude-cli, the client protocol to anthropic-messages, and
  // marks the version header as omitted.
  bool messages_client = false;
  // Also makes chat-completions the upstream protocol and sets transformed in the record's
  // contextChanges.
  bool translated = false;  // sent as a translated body the record takes
  // Sets history_restored too. The record then says compact with the mode gateway-summary,
  // although the path is the ordinary one.
  bool compaction_emulated = false;
  // The path ending in /compact is enough on its own to make the record compact, with the mode
  // upstream.
  const char *path = "/v1/responses";
  // Supplies the model m-over and marks the model as remapped; the record reports the override
  // under serviceSwitch.
  bool model_override = false;
  bool origin = false;       // came in the Gemini dialect
  bool native_chat = false;  // came as Chat Completions and went upstream as it came
  // Supplies a Cursor wire, whose addresses replace the target's in the record's upstream part.
  bool cursor = false;
  // Has no default, so each case must set it: a case that left it out would pass a null pointer to
  // the parser.
  const char *expected;  // the record's stored text
};

// `body_given`: the caller gives up the untranslated body too, as it does when the
// answer goes back as it came and no continuation is kept from it.
json head_record(const HeadCase &c, bool body_given) {
  // The same target for every case, which is why all the expected texts share one catalogIdentity.
  // A change in how that key is derived alters all of them at once.
  const RouteTargetPtr target = target_at("https://svc.test/v1", "sk-1");
  ForwardValues values;
  values.target = target;
  values.messages_client = c.messages_client;
  // Together with trace number 7 this gives the id trace-1700000000123-7. The last three digits
  // are milliseconds and must survive in startedAt, which ends in 20.123Z.
  values.start_ms = 1700000000123;
  // The order matters only if a case sets several flags: native chat wins over another dialect,
  // which wins over a Messages client. The origin passed below follows the same order for the
  // first two.
  values.client_name = c.native_chat       ? "api-client"
                       : c.origin          ? "gemini-cli"
                       : c.messages_client ? "claude-cli"
                                           : "codex-cli";
  values.conversation_key = values.client_name + ":s";
  values.client_label = c.messages_client ? "anthropic-messages" : "responses";
  // A request that is neither translated nor native chat goes upstream in the client's own
  // protocol: responses for the plain case, anthropic-messages for the Messages client.
  values.upstream_protocol = c.translated || c.native_chat ? "chat-completions" : values.client_label;
  values.native_chat = c.native_chat;
  values.transformed = c.translated;
  values.compaction_emulated = c.compaction_emulated;
  PreparedRequest prepared;
  // The text is what clientFirstPrompt shows, also when a translated body is sent, unless the
  // request came in with an origin of its own.
  prepared.body = {{"model", "m"}, {"input", json::array({{{"role", "user"}, {"content", "first words"}}})}};
  // The message has a role but no content, so a first prompt cannot be read from here. The model
  // m-up differs from m to show which body the record's request.model was taken from: m-up
  // whenever a translation was sent.
  if (c.translated) prepared.translated = {{"model", "m-up"}, {"messages", json::array({{{"role", "user"}}})}};
  // The system message comes first on purpose of the check: clientFirstPrompt must be "chat
  // words", not "be brief". The same body serves as what the client sent and as what went
  // upstream, and the record's normalizedRequest lists its messages as input items.
  const json chat_body = {{"model", "m"},
                          {"messages", json::array({{{"role", "system"}, {"content", "be brief"}},
                                                    {{"role", "user"}, {"content", "chat words"}}})}};
  if (c.native_chat) prepared.body = chat_body;
  prepared.body_is_json = true;
  prepared.url = "https://svc.test/v1/responses?key=k";
  // Differs from the model in either body, so clientModel in the record can only have come from
  // this field.
  prepared.client_model = "client-m";
  prepared.model_remapped = c.model_override;
  prepared.history_restored = c.compaction_emulated;
  UpstreamHeaders sent;
  // Each header meets a different rule. Authorization is left out of the record, X-Extra is
  // redacted because its value is a listed secret, X-Vendor because its name is an account header,
  // and x-api-key although its value k is not among the secrets. Accept holds a control character
  // and is recorded as an empty string.
  sent.headers = {{"Authorization", "Bearer sk-1"},
                  {"X-Extra", "sk-1"},
                  {"X-Vendor", "v"},
                  {"Accept", "a\x01"},
                  {"x-api-key", "k"}};
  sent.secrets = {"sk-1"};
  // Given in lower case while the header was sent as X-Vendor, so the match has to ignore case.
  sent.account_header_names = {"x-vendor"};
  // Appears in the record as omittedUpstreamHeaders with the entry version.
  sent.omitted_version = c.messages_client;
  const std::optional<std::string> override_model =
      c.model_override ? std::optional<std::string>("m-over") : std::nullopt;
  // With an origin, the record's request holds the origin's path and body, while the body sent
  // upstream moves to upstream.requestBody and the untranslated one is kept as normalizedRequest.
  // The topK setting has no counterpart in the other protocols and must leave a conversion note.
  Origin origin{"gemini-cli",
                "/v1beta/models/m:generateContent",
                "gemini",
                {{"contents", json::array({{{"role", "user"}, {"parts", json::array({{{"text", "from gemini"}}})}}})},
                 {"generationConfig", {{"topK", 3}}}}};
  Origin chat_origin{"api-client", "/v1/chat/completions", "chat-completions", chat_body};
  // The run address becomes upstream.url, the second one upstream.baseUrl, and the JSON object is
  // recorded as transportRequest.
  CursorWire wire{"https://agent.test/run", "https://agent.test", {{"conversationId", "c1"}}};
  // Set-Cookie must not reach the record, and the DEL character in X-Request-Id turns its value
  // into an empty string. Only Content-Type is recorded as it came.
  const std::vector<net::HttpHeader> answer_headers{
      {"Content-Type", "application/json"}, {"Set-Cookie", "s"}, {"X-Request-Id", "r\x7f"}};
  // The status 201 is expected twice in the record, under response and under upstream.
  TraceRecordInput input{.values = values,
                         .prepared = prepared,
                         .sent_headers = sent,
                         .method = "POST",
                         .path = c.path,
                         .origin = c.native_chat ? &chat_origin
                                   : c.origin    ? &origin
                                                 : nullptr,
                         .model_override = override_model,
                         .trace_number = 7,
                         .upstream_status = 201,
                         .upstream_headers = answer_headers,
                         .cursor_wire = c.cursor ? &wire : nullptr};
  if (c.translated) {
    input.translated_to_take = &prepared.translated;
    // Measured before the record is built, because afterwards prepared.translated holds only its
    // model and its former size can no longer be found.
    input.translated_bytes = base::json_held_bytes(prepared.translated);
  }
  // A pointer to the prepared body allows the builder to move from it; left unset, the body may
  // only be read.
  if (body_given) input.body_to_take = &prepared.body;
  // A copy, since the original may be moved from during the build and the checks below need its
  // former content.
  const json body_before = prepared.body;
  HeadRecord head = build_head_record(input, nullptr, {});
  // The untranslated body is taken only when given and it is what went upstream; it
  // leaves its model behind the same way.
  if (body_given && !c.translated) {
    EXPECT_EQ(prepared.body, json({{"model", body_before["model"]}})) << c.name;
  } else {
    // Covers a body that was not offered, and one that was offered although a translation went
    // upstream; both must come out unchanged.
    EXPECT_EQ(prepared.body, body_before) << c.name;
  }
  // A taken body leaves its model behind for what reads it afterwards.
  if (c.translated) {
    EXPECT_EQ(prepared.translated, json({{"model", "m-up"}})) << c.name;
  }
  // The head members are counted as a walk of the record would count them, the taken
  // body by what it held before it moved.
  EXPECT_EQ(head.head_member_bytes, trace::head_members_held_bytes(head.record)) << c.name;
  // The record is a member of a local, which a plain return would copy; the explicit move avoids
  // that.
  return std::move(head.record);
}

// The record at the answer head, member for member, for each kind of exchange: a plain
// Responses request, a Messages client with a service switch, a translated body taken
// into the record, compactions asked for by path and emulated, a request that came in
// another dialect and a Cursor exchange.
TEST(ForwardTraceRecord, HeadRecordHoldsEveryMemberOfItsExchange) {
  // The cases that pass an origin, in another dialect or as native chat, are the ones whose
  // expected record has sourceLabel, normalizedRequest and upstream.requestBody. A new member in
  // the record has to be added to every expected text it appears in, because whole records are
  // compared.
  const HeadCase
      cases
          [] =
              {
                  {.name = "plain",
                   .expected =
                       R"({"apiType":"responses","captureMode":"reverse-proxy","catalogIdentity":"fbb844cf3b9bd84621e9bf2620c811d410d8ce24799c61bae359534afee897b7","clientConversationKey":"codex-cli:s","clientFirstPrompt":"first words","compact":false,"contextChanges":{"clientModel":"client-m","clientProtocol":"responses","historyRestored":false,"modelRemapped":false,"transformed":false,"upstreamProtocol":"responses"},"id":"trace-1700000000123-7","protocol":"openai-responses","provider":{"connectionId":"conn","id":"conn","name":"Conn"},"request":{"body":{"input":[{"content":"first words","role":"user"}],"model":"m"},"headers":{"Accept":"","X-Extra":"[redacted]","X-Vendor":"[redacted]","x-api-key":"[redacted]"},"method":"POST","model":"m","path":"/v1/responses","url":"https://svc.test/v1/responses?key=k"},"response":{"headers":{"Content-Type":"application/json","X-Request-Id":""},"statusCode":201},"source":"codex-cli","startedAt":"2023-11-14T22:13:20.123Z","startedAtMs":1700000000123,"timings":{},"upstream":{"baseUrl":"https://svc.test/v1","connectionId":"conn","statusCode":201,"url":"https://svc.test/v1/responses?key=k"}})"},
                  {.name = "messages", .messages_client = true, .model_override = true, .expected = R"({"apiType":"messages","captureMode":"reverse-proxy","catalogIdentity":"fbb844cf3b9bd84621e9bf2620c811d410d8ce24799c61bae359534afee897b7","clientConversationKey":"claude-cli:s","clientFirstPrompt":"first words","compact":false,"contextChanges":{"clientModel":"client-m","clientProtocol":"anthropic-messages","historyRestored":false,"modelRemapped":true,"omittedUpstreamHeaders":["version"],"serviceSwitch":{"model":"m-over","providerId":"conn","providerName":"Conn"},"transformed":false,"upstreamProtocol":"anthropic-messages"},"id":"trace-1700000000123-7","protocol":"anthropic-messages","provider":{"connectionId":"conn","id":"conn","name":"Conn"},"request":{"body":{"input":[{"content":"first words","role":"user"}],"model":"m"},"headers":{"Accept":"","X-Extra":"[redacted]","X-Vendor":"[redacted]","x-api-key":"[redacted]"},"method":"POST","model":"m","path":"/v1/responses","url":"https://svc.test/v1/responses?key=k"},"response":{"headers":{"Content-Type":"application/json","X-Request-Id":""},"statusCode":201},"source":"claude-cli","startedAt":"2023-11-14T22:13:20.123Z","startedAtMs":1700000000123,"timings":{},"upstream":{"baseUrl":"https://svc.test/v1","connectionId":"conn","statusCode":201,"url":"https://svc.test/v1/responses?key=k"}})"},
                  {.name = "translated",
                   .translated = true,
                   .expected =
                       R"({"apiType":"responses","captureMode":"reverse-proxy","catalogIdentity":"fbb844cf3b9bd84621e9bf2620c811d410d8ce24799c61bae359534afee897b7","clientConversationKey":"codex-cli:s","clientFirstPrompt":"first words","compact":false,"contextChanges":{"clientModel":"client-m","clientProtocol":"responses","historyRestored":false,"modelRemapped":false,"transformed":true,"upstreamProtocol":"chat-completions"},"id":"trace-1700000000123-7","protocol":"openai-responses","provider":{"connectionId":"conn","id":"conn","name":"Conn"},"request":{"body":{"messages":[{"role":"user"}],"model":"m-up"},"headers":{"Accept":"","X-Extra":"[redacted]","X-Vendor":"[redacted]","x-api-key":"[redacted]"},"method":"POST","model":"m-up","path":"/v1/responses","url":"https://svc.test/v1/responses?key=k"},"response":{"headers":{"Content-Type":"application/json","X-Request-Id":""},"statusCode":201},"source":"codex-cli","startedAt":"2023-11-14T22:13:20.123Z","startedAtMs":1700000000123,"timings":{},"upstream":{"baseUrl":"https://svc.test/v1","connectionId":"conn","statusCode":201,"url":"https://svc.test/v1/responses?key=k"}})"},
                  {.name = "compact path",
                   .path = "/v1/responses/compact",
                   .expected =
                       R"({"apiType":"responses","captureMode":"reverse-proxy","catalogIdentity":"fbb844cf3b9bd84621e9bf2620c811d410d8ce24799c61bae359534afee897b7","clientConversationKey":"codex-cli:s","clientFirstPrompt":"first words","compact":true,"contextChanges":{"clientModel":"client-m","clientProtocol":"responses","compactionMode":"upstream","historyRestored":false,"modelRemapped":false,"transformed":false,"upstreamProtocol":"responses"},"id":"trace-1700000000123-7","protocol":"openai-responses","provider":{"connectionId":"conn","id":"conn","name":"Conn"},"request":{"body":{"input":[{"content":"first words","role":"user"}],"model":"m"},"headers":{"Accept":"","X-Extra":"[redacted]","X-Vendor":"[redacted]","x-api-key":"[redacted]"},"method":"POST","model":"m","path":"/v1/responses/compact","url":"https://svc.test/v1/responses?key=k"},"response":{"headers":{"Content-Type":"application/json","X-Request-Id":""},"statusCode":201},"source":"codex-cli","startedAt":"2023-11-14T22:13:20.123Z","startedAtMs":1700000000123,"timings":{},"upstream":{"baseUrl":"https://svc.test/v1","connectionId":"conn","statusCode":201,"url":"https://svc.test/v1/responses?key=k"}})"},
                  {.name = "emulated compaction",
                   .translated = true,
                   .compaction_emulated = true,
                   .expected =
                       R"({"apiType":"responses","captureMode":"reverse-proxy","catalogIdentity":"fbb844cf3b9bd84621e9bf2620c811d410d8ce24799c61bae359534afee897b7","clientConversationKey":"codex-cli:s","clientFirstPrompt":"first words","compact":true,"contextChanges":{"clientModel":"client-m","clientProtocol":"responses","compactionMode":"gateway-summary","historyRestored":true,"modelRemapped":false,"transformed":true,"upstreamProtocol":"chat-completions"},"id":"trace-1700000000123-7","protocol":"openai-responses","provider":{"connectionId":"conn","id":"conn","name":"Conn"},"request":{"body":{"messages":[{"role":"user"}],"model":"m-up"},"headers":{"Accept":"","X-Extra":"[redacted]","X-Vendor":"[redacted]","x-api-key":"[redacted]"},"method":"POST","model":"m-up","path":"/v1/responses","url":"https://svc.test/v1/responses?key=k"},"response":{"headers":{"Content-Type":"application/json","X-Request-Id":""},"statusCode":201},"source":"codex-cli","startedAt":"2023-11-14T22:13:20.123Z","startedAtMs":1700000000123,"timings":{},"upstream":{"baseUrl":"https://svc.test/v1","connectionId":"conn","statusCode":201,"url":"https://svc.test/v1/responses?key=k"}})"},
                  {.name = "other dialect", .translated = true, .origin = true, .expected = R"({"apiType":"gemini","captureMode":"reverse-proxy","catalogIdentity":"fbb844cf3b9bd84621e9bf2620c811d410d8ce24799c61bae359534afee897b7","clientConversationKey":"gemini-cli:s","clientFirstPrompt":"from gemini","compact":false,"contextChanges":{"clientModel":"client-m","clientProtocol":"responses","conversionNotes":["topK 无跨协议等价项，使用上游采样规则"],"historyRestored":false,"modelRemapped":false,"transformed":true,"upstreamProtocol":"chat-completions"},"id":"trace-1700000000123-7","normalizedRequest":{"input":[{"content":"first words","role":"user"}],"model":"m"},"protocol":"gemini","provider":{"connectionId":"conn","id":"conn","name":"Conn"},"request":{"body":{"contents":[{"parts":[{"text":"from gemini"}],"role":"user"}],"generationConfig":{"topK":3}},"headers":{"Accept":"","X-Extra":"[redacted]","X-Vendor":"[redacted]","x-api-key":"[redacted]"},"method":"POST","model":"m-up","path":"/v1beta/models/m:generateContent","url":"/v1beta/models/m:generateContent"},"response":{"headers":{"Content-Type":"application/json","X-Request-Id":""},"statusCode":201},"source":"gemini-cli","sourceLabel":"Gemini CLI","startedAt":"2023-11-14T22:13:20.123Z","startedAtMs":1700000000123,"timings":{},"upstream":{"baseUrl":"https://svc.test/v1","connectionId":"conn","requestBody":{"messages":[{"role":"user"}],"model":"m-up"},"statusCode":201,"url":"https://svc.test/v1/responses?key=k"}})"},
                  {.name = "native chat", .native_chat = true, .expected = R"({"apiType":"chat-completions","captureMode":"reverse-proxy","catalogIdentity":"fbb844cf3b9bd84621e9bf2620c811d410d8ce24799c61bae359534afee897b7","clientConversationKey":"api-client:s","clientFirstPrompt":"chat words","compact":false,"contextChanges":{"clientModel":"client-m","clientProtocol":"responses","historyRestored":false,"modelRemapped":false,"transformed":false,"upstreamProtocol":"chat-completions"},"id":"trace-1700000000123-7","normalizedRequest":{"input":[{"content":"be brief","role":"system"},{"content":"chat words","role":"user"}],"model":"m"},"protocol":"chat-completions","provider":{"connectionId":"conn","id":"conn","name":"Conn"},"request":{"body":{"messages":[{"content":"be brief","role":"system"},{"content":"chat words","role":"user"}],"model":"m"},"headers":{"Accept":"","X-Extra":"[redacted]","X-Vendor":"[redacted]","x-api-key":"[redacted]"},"method":"POST","model":"m","path":"/v1/chat/completions","url":"/v1/chat/completions"},"response":{"headers":{"Content-Type":"application/json","X-Request-Id":""},"statusCode":201},"source":"api-client","sourceLabel":"API 客户端","startedAt":"2023-11-14T22:13:20.123Z","startedAtMs":1700000000123,"timings":{},"upstream":{"baseUrl":"https://svc.test/v1","connectionId":"conn","requestBody":{"messages":[{"content":"be brief","role":"system"},{"content":"chat words","role":"user"}],"model":"m"},"statusCode":201,"url":"https://svc.test/v1/responses?key=k"}})"},
                  {.name = "cursor",
                   .cursor = true,
                   .expected =
                       R"({"apiType":"responses","captureMode":"reverse-proxy","catalogIdentity":"fbb844cf3b9bd84621e9bf2620c811d410d8ce24799c61bae359534afee897b7","clientConversationKey":"codex-cli:s","clientFirstPrompt":"first words","compact":false,"contextChanges":{"clientModel":"client-m","clientProtocol":"responses","historyRestored":false,"modelRemapped":false,"transformed":false,"upstreamProtocol":"responses"},"id":"trace-1700000000123-7","protocol":"openai-responses","provider":{"connectionId":"conn","id":"conn","name":"Conn"},"request":{"body":{"input":[{"content":"first words","role":"user"}],"model":"m"},"headers":{"Accept":"","X-Extra":"[redacted]","X-Vendor":"[redacted]","x-api-key":"[redacted]"},"method":"POST","model":"m","path":"/v1/responses","url":"https://svc.test/v1/responses?key=k"},"response":{"headers":{"Content-Type":"application/json","X-Request-Id":""},"statusCode":201},"source":"codex-cli","startedAt":"2023-11-14T22:13:20.123Z","startedAtMs":1700000000123,"timings":{},"upstream":{"baseUrl":"https://agent.test","connectionId":"conn","statusCode":201,"transport":"cursor-connect-protobuf","transportRequest":{"conversationId":"c1"},"url":"https://agent.test/run"}})"},
              };
  // Whether or not the caller gives up the body, the record is the same.
  for (const HeadCase &c : cases) {
    // head_record builds its inputs anew on each call, so a body taken in one pass cannot affect
    // the next.
    for (const bool body_given : {false, true}) {
      const json record = head_record(c, body_given);
      // Parsing without exceptions turns a malformed expected text into a discarded value, which
      // fails the comparison and still prints the record. Both sides are JSON values, so the order
      // of object members in the text does not matter, while the order within arrays does.
      EXPECT_EQ(record, json::parse(c.expected, nullptr, false))
          << c.name << (body_given ? " (body given)" : "") << "\n"
          << record.dump();
    }
  }
}

}  // namespace
}  // namespace tessary::gateway
