/*
 * Drives decode_request_body over requests built in memory and checks both outcomes of its
 * variant: a request with its decoded body, or a refusal with a status and a message. Requests
 * come from make_request, which hands the body out in chunks through next_body_chunk, and go to
 * run_encoding, which runs the coroutine to its end on a private io_context. A probe shared with
 * the chunk source shows whether the body was read at all. The cases cover the accepted header
 * values, the size limits before and after decoding, the hold_bytes callback, and damaged or
 * joined frames.
 */
#include "dialects/request_encoding.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <zstd.h>

namespace tessary::dialects {
namespace {

namespace asio = boost::asio;

// Serves as both limits: compressed bytes are held to it before decoding, and a decoded body of
// exactly this size still passes.
constexpr std::size_t kCap = 16 * 1024 * 1024;

std::string zstd_compress(const std::string &plain) {
  // The bound is the worst case for a single pass, so the call cannot run out of room. The buffer
  // is cut to the n bytes written afterwards, as leftover zero bytes would follow the frame as
  // garbage.
  std::string out(ZSTD_compressBound(plain.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Held by shared_ptr so that a test can still read the count after the request has been moved into
// the coroutine.
struct BodyProbe {
  int reads = 0;
};

// A request whose body arrives in chunks of at most 64 KiB; counts the reads.
IncomingRequest make_request(std::vector<RequestHeader> headers, std::string body,
                             std::shared_ptr<BodyProbe> probe = std::make_shared<BodyProbe>(), bool fail_read = false) {
  IncomingRequest request;
  request.headers = std::move(headers);
  // Body and position live on the heap because the chunk source outlives this function; copies of
  // the source share one position.
  auto data = std::make_shared<std::string>(std::move(body));
  auto offset = std::make_shared<std::size_t>(0);
  request.next_body_chunk = [data, offset, probe, fail_read]() -> asio::awaitable<Result<std::optional<std::string>>> {
    // Counted before the early returns, so a failed read and the one that reports the end count
    // too.
    ++probe->reads;
    if (fail_read) co_return fail("connection reset");
    // An empty optional marks the end; an empty body gives it on the first read.
    if (*offset >= data->size()) co_return std::optional<std::string>{};
    // The last chunk is the shorter rest: 100000 bytes arrive as 65536 and then 34464.
    const std::size_t n = std::min<std::size_t>(64 * 1024, data->size() - *offset);
    std::string chunk = data->substr(*offset, n);
    *offset += n;
    co_return std::optional<std::string>(std::move(chunk));
  };
  return request;
}

// The future carries out the coroutine's result, or rethrows from get() what it threw, which fails
// the test.
std::variant<IncomingRequest, RequestRefusal> run_encoding(IncomingRequest request) {
  asio::io_context io;
  auto future = asio::co_spawn(io, decode_request_body(std::move(request)), asio::use_future);
  io.run();
  return future.get();
}

// Compares names exactly, case included, so a test has to ask for the spelling it put into the
// request.
bool has_header(const IncomingRequest &r, std::string_view name) {
  for (const auto &h : r.headers)
    if (h.name == name) return true;
  return false;
}

// The length describes the packed bytes and would be wrong for the decoded body, so it goes
// together with the encoding header, while unrelated headers stay.
TEST(RequestEncoding, UpperCaseZstdWithTrailingSpaceIsDecodedAndLosesLengthHeaders) {
  const std::string plain = R"({"model":"m","input":"hi"})";
  const std::string packed = zstd_compress(plain);
  auto result = run_encoding(make_request(
      {{"Content-Encoding", "ZSTD "}, {"Content-Length", std::to_string(packed.size())}, {"authorization", "Bearer x"}},
      packed));
  auto *request = std::get_if<IncomingRequest>(&result);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(request->body.has_value());
  EXPECT_EQ(*request->body, plain);
  EXPECT_FALSE(has_header(*request, "Content-Encoding"));
  EXPECT_FALSE(has_header(*request, "Content-Length"));
  EXPECT_TRUE(has_header(*request, "authorization"));
}

// With nothing to decode, the body stays in its chunk source for a later reader, and even the
// identity header is kept.
TEST(RequestEncoding, IdentityAndAbsentHeaderLeaveTheBodyUnread) {
  for (auto headers : {std::vector<RequestHeader>{{"content-encoding", "identity"}},
                       std::vector<RequestHeader>{{"content-type", "application/json"}}}) {
    auto probe = std::make_shared<BodyProbe>();
    auto result = run_encoding(make_request(headers, "plain", probe));
    auto *request = std::get_if<IncomingRequest>(&result);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(probe->reads, 0);
    EXPECT_FALSE(request->body.has_value());
    EXPECT_EQ(request->headers.size(), 1u);
  }
}

TEST(RequestEncoding, EncodingsOtherThanZstdAreRefusedWith415) {
  // An empty or blank value differs from a missing header and is refused, as is a list that merely
  // contains zstd. The last value shares only a prefix with zstd, so the whole value has to match.
  for (std::string value : {"", "  ", "gzip", "br", "zstd, gzip", "zst\xc3\xa4"}) {
    auto result = run_encoding(make_request({{"content-encoding", value}}, "x"));
    auto *refusal = std::get_if<RequestRefusal>(&result);
    ASSERT_NE(refusal, nullptr) << value;
    EXPECT_EQ(refusal->status, 415u);
    EXPECT_EQ(refusal->message, "不支持的请求压缩格式");
  }
}

TEST(RequestEncoding, DecodedBodyOfExactlySixteenMebibytesPassesAndOneByteMoreIsRefused) {
  const std::string at_cap(kCap, 'a');
  auto ok = run_encoding(make_request({{"content-encoding", "zstd"}}, zstd_compress(at_cap)));
  auto *request = std::get_if<IncomingRequest>(&ok);
  // The message is evaluated only if the assertion fails, which is when the variant holds a
  // refusal, so std::get does not throw on success.
  ASSERT_NE(request, nullptr) << std::get<RequestRefusal>(ok).message;
  EXPECT_EQ(request->body->size(), kCap);

  auto over = run_encoding(make_request({{"content-encoding", "zstd"}}, zstd_compress(at_cap + "b")));
  auto *refusal = std::get_if<RequestRefusal>(&over);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->status, 400u);
  EXPECT_EQ(refusal->message, "解压后的请求超过 16 MB 上限");
}

TEST(RequestEncoding, CompressedBodyPastTheCapIsRefusedWith413BeforeDecoding) {
  // Not zstd at all: a 400 here would mean the decoder ran before the size check.
  auto result = run_encoding(make_request({{"content-encoding", "zstd"}}, std::string(kCap + 1, 'x')));
  auto *refusal = std::get_if<RequestRefusal>(&result);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->status, 413u);
  EXPECT_EQ(refusal->message, "请求过大");
}

// A body that cannot be read (a malformed chunk size, a client gone) is a bad request,
// not one too large.
TEST(RequestEncoding, BodyReadFailureIsRefusedWith400) {
  // The first read already fails. The message differs from the one for bytes that arrived but are
  // not valid zstd.
  auto result = run_encoding(make_request({{"content-encoding", "zstd"}}, "", std::make_shared<BodyProbe>(), true));
  auto *refusal = std::get_if<RequestRefusal>(&result);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->status, 400u);
  EXPECT_EQ(refusal->message, "无效请求正文");
}

// What the decoding holds is told as it grows, so a bomb is stopped at the holder's
// limit rather than after it has inflated whole.
TEST(RequestEncoding, HolderIsToldTheGrowingBytesAndItsRefusalStopsTheDecoding) {
  const std::string packed = zstd_compress(std::string(kCap, 'a'));
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  std::vector<std::size_t> told;
  IncomingRequest request = make_request({{"content-encoding", "zstd"}}, packed);
  // Records each figure before judging it, so the last entry is the one that ended the decoding.
  request.hold_bytes = [&told](std::size_t held) -> std::optional<RequestRefusal> {
    told.push_back(held);
    if (held > kLimit) return RequestRefusal{503, "busy"};
    return std::nullopt;
  };
  auto result = run_encoding(std::move(request));
  auto *refusal = std::get_if<RequestRefusal>(&result);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->status, 503u);
  EXPECT_EQ(refusal->message, "busy");
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.front(), packed.size());  // the compressed body, read in one piece here
  // Sorted because each figure is a running total, not an increment.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_GT(told.back(), kLimit);
  // The overshoot may be the compressed body and about one output block, far less than the 12 MiB
  // still to be decoded past the limit.
  EXPECT_LT(told.back(), kLimit + packed.size() + ZSTD_DStreamOutSize() + 1);

  // Allowed all the way, it is told the whole decoded body with the compressed one.
  told.clear();
  IncomingRequest allowed = make_request({{"content-encoding", "zstd"}}, packed);
  allowed.hold_bytes = [&told](std::size_t held) -> std::optional<RequestRefusal> {
    told.push_back(held);
    return std::nullopt;
  };
  auto whole = run_encoding(std::move(allowed));
  ASSERT_NE(std::get_if<IncomingRequest>(&whole), nullptr);
  EXPECT_EQ(told.back(), packed.size() + kCap);
}

TEST(RequestEncoding, BytesThatAreNotACompleteZstdFrameAreRefusedWith400) {
  const std::string packed = zstd_compress(std::string(10000, 'q') + "tail");
  // An empty body under a zstd header counts as incomplete, not as an empty request. The last body
  // lacks its final 3 bytes: whatever was decoded up to there must not be passed on.
  for (const std::string &body : {std::string("not zstd at all"), std::string(), packed.substr(0, packed.size() - 3)}) {
    auto result = run_encoding(make_request({{"content-encoding", "zstd"}}, body));
    auto *refusal = std::get_if<RequestRefusal>(&result);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->status, 400u);
    EXPECT_EQ(refusal->message, "无效 zstd 请求正文");
  }
}

// The decoder has to go on after the end of the first frame; stopping there would give only the
// first half of the JSON.
TEST(RequestEncoding, ConcatenatedFramesDecodeToOneBody) {
  auto result =
      run_encoding(make_request({{"content-encoding", "zstd"}}, zstd_compress("{\"a\":") + zstd_compress("1}")));
  auto *request = std::get_if<IncomingRequest>(&result);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(*request->body, "{\"a\":1}");
}

}  // namespace
}  // namespace tessary::dialects
