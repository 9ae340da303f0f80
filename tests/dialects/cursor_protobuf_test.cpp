/*
 * Checks the protobuf wire helpers from single varints up to nested JSON values, and the small
 * UUID and chat-text helpers beside them. Malformed input is spelled out byte by byte, while
 * larger messages are built with the same writers that the parser is then tested against. Values
 * pass from `encode_value` to `decode_value` and are compared as JSON, and limits are tried on
 * both sides of the boundary. Failures are compared by their exact error text.
 */
#include "dialects/cursor_protobuf.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dialects/dialects_messages.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Takes ints so that character literals and values above 0x7F can be mixed without a narrowing
// error. Zero bytes are kept, since the string grows by `push_back`.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string nest_lists(int levels, const std::string &innermost) {
  std::string value = innermost;
  for (int i = 0; i < levels; ++i) {
    std::string list;
    put_bytes_field(list, 1, value);
    // The writers append, so the old value has to go first. Left in place, it would stay in front
    // of the new list, and decoding goes by the first field. One level around `20 01` gives `32 04
    // 0A 02 20 01`.
    value.clear();
    put_bytes_field(value, 6, list);
  }
  return value;
}

TEST(CursorProtobuf, VarintRoundTripsAndTenthByteIsBounded) {
  for (std::uint64_t v : std::initializer_list<std::uint64_t>{0, 1, 127, 128, 300, 1ULL << 63, UINT64_MAX}) {
    std::string buf;
    write_varint(buf, v);
    auto read = read_varint(buf, 0);
    ASSERT_TRUE(read.ok()) << v;
    EXPECT_EQ(read->value, v);
    EXPECT_EQ(read->position, buf.size());
  }
  // Nine continuation bytes cover 63 bits with zeros, so the tenth may add just bit 63. There 0x01
  // gives 1 << 63, while 0x02 would be bit 64 and overflows.
  const std::string nine = bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80});
  auto top = read_varint(nine + bytes({0x01}), 0);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->value, 1ULL << 63);
  auto overflow = read_varint(nine + bytes({0x02}), 0);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error(), kCursorProtobufIntegerOverflow);
  auto cut = read_varint(bytes({0x80, 0x80}), 0);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), kCursorProtobufTruncated);
}

TEST(CursorProtobuf, MalformedMessagesFailWithTheirOwnText) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {bytes({0x0A, 0x05, 'a', 'b'}), kCursorProtobufTruncated},  // length past the end
      {bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), kCursorProtobufLengthOverflow},
      {bytes({0x09, 1, 2, 3}), kCursorProtobufTruncated},  // fixed64 short
      {bytes({0x00, 0x01}), kCursorProtobufFieldInvalid},
      {bytes({0x0B}), kCursorProtobufWireTypeInvalid},  // group start
      {bytes({0x0E}), kCursorProtobufWireTypeInvalid},  // wire type 6
      {bytes({0x08}), kCursorProtobufTruncated},        // varint value missing
  };
  // A tag byte is field number times eight plus wire type: 0x0A is field 1 with a length, 0x0B
  // field 1 with type 3, 0x00 the forbidden field 0. The ten-byte length in the second case is
  // UINT64_MAX, which has to be told apart from a length that merely runs past the end.
  for (const auto &c : cases) {
    auto parsed = parse_fields(c.input);
    ASSERT_FALSE(parsed.ok()) << c.error;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(CursorProtobuf, FieldsKeepWireOrderAndEveryWireType) {
  std::string msg;
  // A zero varint and an empty string are still written, so they count towards the five fields
  // expected below.
  put_varint_field(msg, 3, 0);
  put_bytes_field(msg, 1, "");
  put_bytes_field(msg, 3, "x");
  msg += bytes({0x15, 1, 2, 3, 4});              // field 2 fixed32
  msg += bytes({0x21, 1, 2, 3, 4, 5, 6, 7, 8});  // field 4 fixed64
  auto parsed = parse_fields(msg);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->size(), 5u);
  EXPECT_EQ((*parsed)[0].number, 3u);
  EXPECT_EQ((*parsed)[0].varint, 0u);
  EXPECT_EQ((*parsed)[1].bytes, "");
  EXPECT_EQ((*parsed)[2].bytes, "x");
  EXPECT_EQ((*parsed)[3].bytes, bytes({1, 2, 3, 4}));
  EXPECT_EQ((*parsed)[4].bytes.size(), 8u);
  EXPECT_EQ(first_string(*parsed, 3), "");  // the first field 3 is the varint
  EXPECT_EQ(first_varint(*parsed, 9), 0u);
  EXPECT_EQ(first_string(*parsed, 9), "");
  EXPECT_TRUE(parse_fields("")->empty());
}

TEST(CursorProtobuf, FieldLimitAllowsExactlyOneHundredThousandAndOne) {
  std::string msg;
  for (int i = 0; i < 100001; ++i) put_varint_field(msg, 1, 1);
  ASSERT_TRUE(parse_fields(msg).ok());
  // One more field makes 100002, the first count that is refused.
  put_varint_field(msg, 1, 1);
  auto over = parse_fields(msg);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), kCursorProtobufFieldLimit);
}

TEST(CursorProtobuf, FirstStringReplacesInvalidUtf8ButValueStringRejectsIt) {
  std::string msg;
  put_bytes_field(msg, 1, bytes({'a', 0xFF, 'b', 0xE2, 0x82}));
  // The lone 0xFF and the cut-off sequence E2 82 each become one U+FFFD. The literal is split
  // because a `b` straight after `\xBD` would be read as another hex digit.
  EXPECT_EQ(first_string(*parse_fields(msg), 1),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  std::string value;
  put_bytes_field(value, 3, bytes({'a', 0xFF}));
  auto decoded = decode_value(value, 0);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error(), "invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(CursorProtobuf, StructAndListRoundTrip) {
  const json cases[] = {
      json::parse(R"({"a":[1.5,"x",true,null,{"b":{}}],"c":[],"d":false,"e":-3.0})"),
      json::parse(R"([[],[[]],{"k":"v"}])"),
      json(nullptr),
      json("só"),
  };
  // The empty containers must come back as containers, not as null, which is what zero bytes
  // decode to.
  for (const auto &value : cases) {
    auto back = decode_value(encode_value(value), 0);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, value) << value.dump();
  }
  // Integers travel as doubles.
  EXPECT_EQ(decode_value(encode_value(json(7)), 0)->get<double>(), 7.0);
}

TEST(CursorProtobuf, EncodingWritesDefaultsExplicitly) {
  // Defaults can't be left out here, because an empty value decodes to null: `false` is field 4
  // with an explicit 0, and an empty list is field 6 with length 0.
  EXPECT_EQ(encode_value(json(false)), bytes({0x20, 0x00}));
  EXPECT_EQ(encode_value(json(nullptr)), bytes({0x08, 0x00}));
  EXPECT_EQ(encode_value(json::array()), bytes({0x32, 0x00}));
  EXPECT_EQ(encode_value(json::object()), bytes({0x2A, 0x00}));
  EXPECT_EQ(encode_value(json(1.0)).substr(0, 1), bytes({0x11}));
}

TEST(CursorProtobuf, DecodingEdgeCases) {
  EXPECT_TRUE(decode_value("", 0)->is_null());
  auto short_number = decode_value(bytes({0x15, 0, 0, 0, 0}), 0);  // field 2 as fixed32
  ASSERT_FALSE(short_number.ok());
  EXPECT_EQ(short_number.error(), kCursorNumberInvalid);
  auto unknown = decode_value(bytes({0x38, 0x01}), 0);  // field 7
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), kCursorArgumentTypeInvalid);
  // Only the first field decides.
  EXPECT_EQ(*decode_value(bytes({0x20, 0x01, 0x08, 0x00}), 0), json(true));
  // A struct entry without a value becomes null; a repeated key keeps the later one.
  std::string entry_no_value, entry_a1, entry_a2, fields;
  // Entries hold the key in field 1 and the value in field 2. They are repeated as field 1 of the
  // struct, which is field 5 of a value.
  put_bytes_field(entry_no_value, 1, "k");
  put_bytes_field(entry_a1, 1, "a");
  put_bytes_field(entry_a1, 2, encode_value(json(1)));
  put_bytes_field(entry_a2, 1, "a");
  put_bytes_field(entry_a2, 2, encode_value(json("later")));
  put_bytes_field(fields, 1, entry_no_value);
  put_bytes_field(fields, 1, entry_a1);
  put_bytes_field(fields, 1, entry_a2);
  std::string value;
  put_bytes_field(value, 5, fields);
  EXPECT_EQ(*decode_value(value, 0), json::parse(R"({"a":"later","k":null})"));
}

TEST(CursorProtobuf, NestingDepthSixtyFourDecodesSixtyFiveFails) {
  // 64 lists around a bool: the bool sits at depth 64.
  ASSERT_TRUE(decode_value(nest_lists(64, encode_value(json(true))), 0).ok());
  auto too_deep = decode_value(nest_lists(65, encode_value(json(true))), 0);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error(), kCursorArgumentsTooDeep);
}

TEST(CursorProtobuf, UuidIsVersionFourText) {
  auto a = new_uuid_v4();
  auto b = new_uuid_v4();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*a)[i], '-');
  EXPECT_EQ((*a)[14], '4');
  // Position 19 holds the variant, whose top bits are 10, leaving 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST(CursorProtobuf, ChatTextHelpers) {
  const json content =
      json::parse(R"([{"type":"image_url","image_url":{"url":"x"}},{"text":"a"},{"type":"text","text":"b"}])");
  // The image part has no text and adds no blank line, while the part without a `type` still
  // counts.
  EXPECT_EQ(content_text(content), "a\nb");
  EXPECT_EQ(content_text(json(5)), "");
  const json messages = json::parse(R"([{"role":"system","content":"s"},{"role":"user","content":"u"},
      {"role":"developer","content":[{"type":"text","text":"d"}]}])");
  EXPECT_EQ(instruction_texts(messages), (std::vector<std::string>{"s", "d"}));
  const json tools =
      json::parse(R"([{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":""}},
      {"type":"web_search"},{"type":"function","function":{}},{"type":"function","function":{"name":"b"}}])");
  // Entries with an empty name, no name or another type are dropped, and the order of the rest is
  // kept.
  auto callable = callable_function_tools(tools);
  ASSERT_EQ(callable.size(), 2u);
  EXPECT_EQ(callable[1]["function"]["name"], "b");
}

}  // namespace
}  // namespace tessary::dialects
