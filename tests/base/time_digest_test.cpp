#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crc32c.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/sha256_stream.hpp"
#include "base/time_text.hpp"

namespace tessary::base {
namespace {

TEST(TimeText, FormatsMillisecondsAsRfc3339) {
  EXPECT_EQ(base::unix_ms_to_rfc3339(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(base::unix_ms_to_rfc3339(1700000000123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(base::unix_ms_to_rfc3339(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(base::unix_ms_to_rfc3339(INT64_MAX), "");
  EXPECT_GT(base::now_unix_ms(), 1700000000000ULL);
}

TEST(Crc32c, KnownValuesAndContinuationAgreeWithOneCall) {
  // The check values of the Castagnoli polynomial, with lengths past and short of a
  // word so that both the word and byte steps count.
  EXPECT_EQ(crc32c(""), 0u);
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAu);
  EXPECT_EQ(crc32c(std::string(32, '\xff')), 0x62A8AB43u);
  const std::string text = "a journal entry of some length, cut anywhere";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(crc32c(text.substr(cut), crc32c(text.substr(0, cut))), crc32c(text)) << cut;
  }
  std::string flipped = text;
  flipped[17] ^= 0x01;
  EXPECT_NE(crc32c(flipped), crc32c(text));
}

TEST(Digest, Sha256IsLowercaseHex) {
  EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A thread's context is used again for each digest: a long input after short ones, and
  // another thread's digest alongside, start from nothing each time.
  const std::string million(1'000'000, 'a');
  std::string other;
  std::thread side([&] { other = base::sha256_hex("abc"); });
  EXPECT_EQ(base::sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  side.join();
  EXPECT_EQ(other, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(base::sha256_hex("abc"), other);
}

// A stream read part way gives the digest of what it has taken so far and goes on from
// there: every prefix of the pieces, then the whole.
TEST(Digest, StreamReadPartWayGoesOn) {
  const std::string pieces[] = {"", "ab", "c", std::string(200, 'x'), "tail"};
  base::Sha256Stream stream;
  std::string so_far;
  EXPECT_EQ(stream.hex_so_far(), base::sha256_hex(""));
  for (const std::string &piece : pieces) {
    stream.update(piece);
    so_far += piece;
    EXPECT_EQ(stream.hex_so_far(), base::sha256_hex(so_far)) << so_far.size();
    EXPECT_EQ(stream.hex_so_far(), base::sha256_hex(so_far)) << "read twice";
  }
  EXPECT_EQ(stream.finish_hex(), base::sha256_hex(so_far));
}

// A stream's state written down and taken up again goes on as the stream would have;
// bytes that are no such state are refused.
TEST(Digest, StreamStateTakenUpAgainGoesOn) {
  base::Sha256Stream stream;
  stream.update(std::string(1000, 'a'));
  const std::string state = stream.state_bytes();
  std::unique_ptr<base::Sha256Stream> resumed = base::Sha256Stream::resume(state);
  ASSERT_TRUE(resumed);
  resumed->update("tail");
  EXPECT_EQ(resumed->finish_hex(), base::sha256_hex(std::string(1000, 'a') + "tail"));
  EXPECT_FALSE(base::Sha256Stream::resume(""));
  EXPECT_FALSE(base::Sha256Stream::resume(state.substr(0, state.size() - 1)));
  EXPECT_FALSE(base::Sha256Stream::resume("x" + state.substr(1)));
}

TEST(JsonText, StoredIsSortedAndIndentedWireIsCompact) {
  nlohmann::json v = {{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}};
  EXPECT_EQ(base::wire_json(v), R"({"a":{"c":null,"d":true},"b":1})");
  EXPECT_EQ(base::stored_json(v), "{\n  \"a\": {\n    \"c\": null,\n    \"d\": true\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(base::json_text_member(nlohmann::json{{"n", 3}}, "n"), "");
  EXPECT_EQ(base::json_text_member(nlohmann::json{{"n", "x"}}, "n"), "x");
  EXPECT_EQ(base::json_text_member(nlohmann::json::array(), "n"), "");
  EXPECT_FALSE(base::parse_json("{").ok());
}

TEST(JsonText, NumberTooLargeForADoubleIsAFailureNotAnException) {
  EXPECT_FALSE(base::parse_json(R"({"sessions":[1e555555]})").ok());
  EXPECT_FALSE(base::try_parse_json("-1e400").has_value());
}

}  // namespace
}  // namespace tessary::base
