#include "clients/subscription_route_marker.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "clients/clients_messages.hpp"
#include "support/test_home.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using tessary::testing::read_file;
using tessary::testing::write_file;

class SubscriptionRouteMarker : public tessary::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    data_ = dir("data");
    subscribed_.id = "conn";
    subscribed_.subscription_account_id = "claude-subscription-1";
  }
  fs::path data_;
  store::Provider subscribed_;
};

TEST_F(SubscriptionRouteMarker, MarkerHoldsTheDigestAndMatchesOnlyTheSameText) {
  const std::string text = "model = \"x\"\n";
  ASSERT_TRUE(write_subscription_route_marker(data_, "codex", text).ok());
  EXPECT_EQ(read_file(data_ / "subscription-codex-route.json"), base::sha256_hex(text));
  EXPECT_EQ(read_file(data_ / "subscription-codex-route.json").size(), 64u);

  EXPECT_EQ(subscription_route_marker_matches(data_, &subscribed_, "codex", text).value(), true);
  EXPECT_EQ(subscription_route_marker_matches(data_, &subscribed_, "codex", text + "\n").value(), false);
  EXPECT_EQ(subscription_route_marker_matches(data_, &subscribed_, "claude", text).value(), false);  // missing

  store::Provider keyed = subscribed_;
  keyed.subscription_account_id.clear();
  EXPECT_EQ(subscription_route_marker_matches(data_, &keyed, "codex", text).value(), false);
  EXPECT_EQ(subscription_route_marker_matches(data_, nullptr, "codex", text).value(), false);
}

TEST_F(SubscriptionRouteMarker, MarkerWithATrailingNewlineDoesNotMatch) {
  write_file(data_ / "subscription-claude-route.json", base::sha256_hex("settings") + "\n");
  EXPECT_EQ(subscription_route_marker_matches(data_, &subscribed_, "claude", "settings").value(), false);
}

TEST_F(SubscriptionRouteMarker, UnreadableMarkerIsItsMessage) {
  write_file(home() / "elsewhere", base::sha256_hex("settings"));
  fs::create_symlink(home() / "elsewhere", data_ / "subscription-claude-route.json");
  auto matches = subscription_route_marker_matches(data_, &subscribed_, "claude", "settings");
  ASSERT_FALSE(matches.ok());
  EXPECT_FALSE(matches.error().empty());
  EXPECT_FALSE(write_subscription_route_marker(data_, "claude", "settings").ok());
  EXPECT_EQ(read_file(home() / "elsewhere"), base::sha256_hex("settings"));  // the link target is untouched
}

TEST_F(SubscriptionRouteMarker, KeyThatIsNotAPlainNameIsRefused) {
  for (const char *key : {"../codex", "", "Codex", "a/b"}) {
    auto written = write_subscription_route_marker(data_, key, "x");
    ASSERT_FALSE(written.ok()) << key;
    EXPECT_EQ(written.error(), kInvalidClient);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace tessary::clients
