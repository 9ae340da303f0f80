#include "gateway/request_activity.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "gateway/ingress.hpp"
#include "gateway/request_memory.hpp"

namespace tessary::gateway {
namespace {

namespace asio = boost::asio;

TEST(RequestActivity, LeasesCountUntilTheLastCopyGoes) {
  auto activity = std::make_shared<RequestActivity>();
  Result<Lease> first = request_status_gate(activity);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(activity->active_request_count(), 1u);
  {
    Lease copy = *first;
    Result<Lease> second = request_status_gate(activity);
    EXPECT_EQ(activity->active_request_count(), 2u);
  }
  EXPECT_EQ(activity->active_request_count(), 1u);
  first = Lease();
  EXPECT_EQ(activity->active_request_count(), 0u);
}

// What a request holds of the memory bound only grows, is shared by the copies of its
// lease and goes with the last of them; a hold that would pass the bound changes
// nothing.
TEST(RequestActivity, HeldBytesStayUnderTheBoundAndGoWithTheLease) {
  auto activity = std::make_shared<RequestActivity>(1000);
  Lease first = *request_status_gate(activity);
  Lease second = *request_status_gate(activity);
  EXPECT_TRUE(first.hold_request_bytes(600));
  EXPECT_TRUE(first.hold_request_bytes(400));  // never lowered
  EXPECT_EQ(activity->held_request_bytes(), 600u);
  EXPECT_FALSE(second.hold_request_bytes(401));
  EXPECT_EQ(activity->held_request_bytes(), 600u);
  EXPECT_TRUE(second.hold_request_bytes(400));
  EXPECT_FALSE(first.hold_request_bytes(601));
  EXPECT_EQ(activity->held_request_bytes(), 1000u);
  {
    Lease copy = first;
    first = Lease();
    EXPECT_EQ(activity->held_request_bytes(), 1000u);
  }
  EXPECT_EQ(activity->held_request_bytes(), 400u);
  EXPECT_TRUE(Lease().hold_request_bytes(1u << 30));  // no admission, no bound
  second = Lease();
  EXPECT_EQ(activity->held_request_bytes(), 0u);
}

// A body costs its bytes and what its parsed values take: 112 bytes a member, 80 a
// string value, 96 an array or object, 32 any other value, and a string's text again
// past 15 bytes (plus 17). Quotes and brackets inside strings are only text.
TEST(RequestBodyWeight, CountsParsedValuesAndTheTextTheyCopy) {
  struct Case {
    std::string body;
    std::uint64_t members;
    std::uint64_t strings;
    std::uint64_t containers;
    std::uint64_t scalars;
    std::uint64_t long_text;  // bytes of keys and strings longer than 15
  };
  const std::string sixteen(16, 'x');
  const std::vector<Case> cases = {
      {"", 0, 0, 0, 0, 0},
      {R"({"a":1})", 1, 0, 1, 1, 0},
      {R"({"a":1,"b":[1,2,3]})", 2, 0, 2, 4, 0},
      {R"({"text":"a,b:{c}[d]"})", 1, 1, 1, 0, 0},
      {R"({"q":"say \"x:y,\" then"})", 1, 1, 1, 0, 17 + 17},  // its 17 bytes, escapes as written
      {R"({"p":"C:\\","n":[true,null]})", 2, 1, 2, 2, 0},
      {R"(["","",""])", 0, 3, 1, 0, 0},
      {"{\"" + sixteen + "\" : \"" + sixteen + "\"}", 1, 1, 1, 0, 2 * (16 + 17)},
  };
  for (const Case &c : cases) {
    const BodyWeight weight = request_body_weight(c.body);
    EXPECT_EQ(weight.bytes,
              c.body.size() + c.members * 112 + c.strings * 80 + c.containers * 96 + c.scalars * 32 + c.long_text)
        << c.body;
    EXPECT_EQ(weight.values, c.strings + c.containers + c.scalars) << c.body;
  }
}

TEST(RequestActivity, StoppingRefusesWithoutTakingALease) {
  auto activity = std::make_shared<RequestActivity>();
  Result<Lease> running = request_status_gate(activity);
  activity->set_stopping();
  Result<Lease> refused = request_status_gate(activity);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kGatewayStoppingText);
  EXPECT_EQ(activity->active_request_count(), 1u);
  EXPECT_TRUE(activity->stopping());
}

// An inner body that yields its pieces and then never ends, and says when it is gone.
class EndlessBody final : public net::BodyStream {
 public:
  EndlessBody(std::vector<std::string> pieces, bool &dropped) : pieces_(std::move(pieces)), dropped_(dropped) {}
  ~EndlessBody() override { dropped_ = true; }
  asio::awaitable<std::optional<net::BodyChunk>> next() override {
    if (position_ < pieces_.size()) co_return net::BodyChunk(pieces_[position_++]);
    ADD_FAILURE() << "read past the declared length";
    co_return net::BodyChunk(fail("never ends"));
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t position_ = 0;
  bool &dropped_;
};

TEST(WrapForwardedResponse, DeclaredLengthEndsTheBodyAndFreesTheLeaseAtItsLastByte) {
  auto activity = std::make_shared<RequestActivity>();
  bool dropped = false;
  GatewayResponse answer;
  answer.headers.set(http::field::content_length, "5");
  answer.body = std::make_unique<EndlessBody>(std::vector<std::string>{"12", "345"}, dropped);
  GatewayResponse wrapped = wrap_forwarded_response(std::move(answer), *request_status_gate(activity));

  asio::io_context io;
  std::vector<std::uint64_t> counts_after_piece;
  std::string seen;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto piece = co_await wrapped.body->next()) {
          seen += **piece;
          counts_after_piece.push_back(activity->active_request_count());
        }
        ended = true;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(seen, "12345");
  EXPECT_EQ(counts_after_piece, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_TRUE(dropped);  // the upstream is let go with the last byte
  EXPECT_TRUE(ended);
}

TEST(WrapForwardedResponse, WithoutALengthTheLeaseLastsUntilTheEndOrTheDrop) {
  auto activity = std::make_shared<RequestActivity>();
  GatewayResponse answer;
  std::vector<net::BodyChunk> pieces;
  pieces.emplace_back(std::string("a"));
  pieces.emplace_back(fail("upstream cut"));
  answer.body = std::make_unique<net::MemoryBody>(std::move(pieces));
  GatewayResponse failing = wrap_forwarded_response(std::move(answer), *request_status_gate(activity));
  GatewayResponse dropped = wrap_forwarded_response(GatewayResponse{}, *request_status_gate(activity));
  EXPECT_EQ(activity->active_request_count(), 2u);

  asio::io_context io;
  std::optional<std::string> error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto piece = co_await failing.body->next()) {
          EXPECT_EQ(activity->active_request_count(), piece->ok() ? 2u : 1u);
          if (!piece->ok()) error = piece->error();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(error, std::optional<std::string>("upstream cut"));
  EXPECT_EQ(activity->active_request_count(), 1u);
  dropped = GatewayResponse();  // the server let go of an answer it never finished
  EXPECT_EQ(activity->active_request_count(), 0u);
}

}  // namespace
}  // namespace tessary::gateway
