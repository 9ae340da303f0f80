/*
 * Pins down the bytes and JSON built for a Cursor request and the shape given to its errors:
 * Connect frames, the digest-keyed blob store, client headers, error bodies, model choice and the
 * run message. The expected values are mostly exact literals, so a change in field order or key
 * order shows up as a failure. The tests share no state. The last one ties the pieces together,
 * walking the nested protobuf fields of a prepared run and following a digest from the state into
 * the run's blobs.
 */
#include "dialects/cursor_connect.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "dialects/cursor_protobuf.hpp"
#include "dialects/cursor_run.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

TEST(CursorConnect, FrameHasFlagsAndBigEndianLength) {
  // The explicit length of 7 is needed because the literal starts with NUL bytes, which would
  // otherwise end the string at once. The literal is split before "ab" because a and b are hex
  // digits and would be absorbed into the \x02 escape.
  EXPECT_EQ(connect_frame("ab"), std::string("\x00\x00\x00\x00\x02"
                                             "ab",
                                             7));
  // A length of 300 is 0x012c, so the four length bytes are 00 00 01 2c, and the flag takes the
  // byte in front of them.
  const std::string end = connect_frame(std::string(300, 'x'), kConnectEndStreamFlag);
  EXPECT_EQ(end.substr(0, 5), std::string("\x02\x00\x00\x01\x2c", 5));
}

TEST(CursorConnect, BlobStoreKeysByRawDigestAndKeepsOneCopy) {
  CursorBlobStore store;
  const std::string d1 = store_blob(store, "hello");
  const std::string d2 = store_blob(store, "hello");
  EXPECT_EQ(d1, d2);
  // The key is the 32 raw digest bytes, not the 64 hex characters; hex is used below only to
  // compare it with sha256_hex.
  EXPECT_EQ(d1.size(), 32u);
  EXPECT_EQ(base::hex_encode(d1), base::sha256_hex("hello"));
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.at(d1), "hello");
}

TEST(CursorConnect, ClientHeadersInOrder) {
  auto headers = cursor_client_headers();
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0].name, "connect-protocol-version");
  EXPECT_EQ(headers[1].value, "cli-2026.09.23-86fc751");
  EXPECT_EQ(headers[2].value, "cli");
  EXPECT_EQ(headers[3].name, "x-ghost-mode");
}

TEST(CursorConnect, ErrorBodyStatusAndMessage) {
  // Each row gives an upstream error, the HTTP status it came with and the expected result. A
  // recognised code overrides the status, so resource_exhausted turns 400 into 429; otherwise an
  // error status is kept and 200 becomes 502. The message falls back from detail text to message,
  // then code, then the HTTP status, and a bare "Error" is passed over for the code. In the last
  // row "Last" beats the earlier "D", and the empty debug entry after it does not erase it.
  struct Case {
    const char *error;
    int status;
    int want_status;
    const char *want_message;
    const char *want_type;
  } cases[] = {
      {R"({"message":"HTTP 404"})", 404, 404, "Cursor：HTTP 404", "upstream_error"},
      {R"({"code":"resource_exhausted","message":"Error"})", 400, 429, "Cursor：resource_exhausted",
       "resource_exhausted"},
      {R"({"error":{"code":"weird"}})", 200, 502, "Cursor：weird", "weird"},
      {R"({"error":{"code":"permission_denied","message":"no"}})", 200, 403, "Cursor：no", "permission_denied"},
      {R"({"code":"unauthenticated"})", 500, 401, "Cursor：unauthenticated", "unauthenticated"},
      {R"({"code":"invalid_argument","message":"m"})", 500, 400, "Cursor：m", "invalid_argument"},
      {R"({"code":"unavailable","message":"m"})", 200, 503, "Cursor：m", "unavailable"},
      {R"({})", 200, 502, "Cursor：HTTP 502", "upstream_error"},
      {R"({"error":"text","message":"outer"})", 418, 418, "Cursor：outer", "upstream_error"},
      {R"({"code":"x","message":"m","details":[{"debug":{"details":{"title":"T","detail":"D"}}},
          {"debug":{"details":{"title":"","detail":"Last"}}},{"debug":{}}]})",
       400, 400, "Cursor：Last", "x"},
  };
  for (const auto &c : cases) {
    const json body = cursor_error_body(json::parse(c.error), c.status);
    EXPECT_EQ(body["_cursor_status"], c.want_status) << c.error;
    EXPECT_EQ(body["error"]["message"], c.want_message) << c.error;
    EXPECT_EQ(body["error"]["type"], c.want_type) << c.error;
  }
  // The limit is 1000 characters of message text, with the prefix not counted.
  const json long_message = cursor_error_body(json{{"message", std::string(1200, 'x') + "é"}}, 500);
  EXPECT_EQ(long_message["error"]["message"], "Cursor：" + std::string(1000, 'x'));
  // The limit counts characters, not bytes: 999 x's plus one two-byte é is 1000 characters in 1001
  // bytes. A cut at 1000 bytes would split the é and leave invalid UTF-8.
  const json multibyte = cursor_error_body(json{{"message", std::string(999, 'x') + "éé"}}, 500);
  EXPECT_EQ(multibyte["error"]["message"], "Cursor：" + std::string(999, 'x') + "é");
}

TEST(CursorRunModel, ChoiceFollowsTheDirectory) {
  // The "default" entry, which "auto" resolves to, lists its non-max default last, so taking the
  // first variant or the first one marked as a default would fail. The "strict" entry has no slug
  // and falls back to its name, and supportsNonMaxMode false forces max mode even though isMaxMode
  // is false. An empty slug also falls back to the name.
  const json directory = json::parse(R"({"models":[
    {"name":"default","variants":[{"legacySlug":"plain"},{"isDefaultMaxConfig":true,"legacySlug":"maxed","isMaxMode":true},
                                  {"isDefaultNonMaxConfig":true,"legacySlug":"chosen","parameterValues":[{"id":"effort","value":"high"},{}]}]},
    {"name":"strict","variants":[{"supportsNonMaxMode":false,"isMaxMode":false}]},
    {"name":"loose","variants":[{"legacySlug":""}]},
    {"name":"novariants"}]})");
  struct Case {
    const char *model;
    std::string slug;
    bool max;
    // The count for "auto" is 2 because the empty object in parameterValues is kept as a parameter
    // too.
    std::size_t params;
  } cases[] = {
      {"auto", "chosen", false, 2},           {"strict", "strict", true, 0},    {"loose", "loose", false, 0},
      {"novariants", "novariants", false, 0}, {"unknown", "unknown", false, 0},
  };
  for (const auto &c : cases) {
    auto choice = choose_cursor_model(json{{"model", c.model}}, &directory);
    EXPECT_EQ(choice.slug, c.slug) << c.model;
    EXPECT_EQ(choice.max_mode, c.max) << c.model;
    EXPECT_EQ(choice.parameters.size(), c.params) << c.model;
  }
  auto with_params = choose_cursor_model(json{{"model", "auto"}}, &directory);
  EXPECT_EQ(with_params.parameters[0], std::make_pair(std::string("effort"), std::string("high")));
  // Without a directory "auto" still maps to "default", and a model that is not a string gives an
  // empty slug instead of throwing.
  EXPECT_EQ(choose_cursor_model(json{{"model", "auto"}}, nullptr).slug, "default");
  EXPECT_EQ(choose_cursor_model(json{{"model", 5}}, nullptr).slug, "");
  // With no non-max default, the variant marked as the max default is chosen ahead of the unmarked
  // one, and its max mode carries over.
  const json max_default =
      json::parse(R"({"models":[{"name":"m","variants":[{"isDefaultMaxConfig":true,"isMaxMode":true},{}]}]})");
  EXPECT_TRUE(choose_cursor_model(json{{"model", "m"}}, &max_default).max_mode);
}

TEST(CursorRunModel, ToolChoiceNoneOffersNothing) {
  const json tools = json::parse(R"([{"type":"function","function":{"name":"a"}}])");
  EXPECT_EQ(cursor_offered_tools(json{{"tools", tools}}).size(), 1u);
  EXPECT_EQ(cursor_offered_tools(json{{"tools", tools}, {"tool_choice", "required"}}).size(), 1u);
  EXPECT_TRUE(cursor_offered_tools(json{{"tools", tools}, {"tool_choice", "none"}}).empty());
}

TEST(CursorRunModel, RunMessageCarriesStateModelAndTools) {
  const json request = json::parse(R"({"model":"m","tool_choice":"none",
      "tools":[{"type":"function","function":{"name":"a"}}],"messages":[{"role":"user","content":"hi"}]})");
  auto run = prepare_cursor_run(request, nullptr);
  ASSERT_TRUE(run.ok()) << run.error();
  auto client = parse_fields(run->run_message);
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(client->size(), 1u);
  EXPECT_EQ((*client)[0].number, 1u);
  auto message = parse_fields((*client)[0].bytes);
  std::vector<std::uint64_t> order;
  for (const auto &f : *message) order.push_back(f.number);
  // The positions used below depend on this order: index 0 is field 1 (the state), index 2 is
  // field 3 (the model details) and index 3 is field 4 (the tools).
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 9, 19}));
  EXPECT_EQ((*message)[3].bytes, "");  // the tool list is there, and empty
  EXPECT_EQ(first_varint(*message, 19), 1u);
  auto state = parse_fields((*message)[0].bytes);
  std::vector<std::uint64_t> state_order;
  for (const auto &f : *state) state_order.push_back(f.number);
  EXPECT_EQ(state_order, (std::vector<std::uint64_t>{1, 8, 10, 22}));
  // Field 1 of the state holds a digest rather than the message itself; the JSON text is found
  // under that key in the run's blobs.
  EXPECT_EQ(run->blobs.at((*state)[0].bytes), R"({"content":[{"text":"hi","type":"text"}],"role":"user"})");
  EXPECT_EQ(first_string(*state, 22), "cli");
  auto details = parse_fields((*message)[2].bytes);
  EXPECT_EQ(details->size(), 3u);  // no max mode field
  EXPECT_EQ((*run->summary)["model"], "m");
  EXPECT_EQ((*run->summary)["tools"], json::array());
  // The id is compared between the two outputs rather than with a constant, so the summary must
  // report the same conversation that was sent.
  EXPECT_EQ((*run->summary)["conversationId"], first_string(*message, 5));
}

}  // namespace
}  // namespace tessary::dialects
