#include "accounts/native_auth.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/test_home.hpp"

namespace tessary::accounts {
namespace {

namespace fs = std::filesystem;
const std::string kSecret(64, 'a');

TEST(NativeAuthRequest, RefusalsAndActivation) {
  int raised = 0;
  ActivationSignal signal = [&] { ++raised; };
  struct Case {
    std::string line;
    bool with_window;
    nlohmann::json answer;
    int raised;
  };
  const std::string wrong(64, 'b');
  const std::vector<Case> cases = {
      {"not json", true, {{"error", "认证请求无效"}}, 0},
      {"[1]", true, {{"error", "认证请求无效"}}, 0},
      {R"({"action":"activate"})", true, {{"error", "认证请求未授权"}}, 0},
      {R"({"secret":")" + wrong + R"(","action":"activate"})", true, {{"error", "认证请求未授权"}}, 0},
      {R"({"secret":")" + kSecret + R"(x","action":"activate"})", true, {{"error", "认证请求未授权"}}, 0},
      {R"({"secret":")" + kSecret + R"(","action":"activate","reveal":true})", true, {{"activated", true}}, 1},
      {R"({"secret":")" + kSecret + R"(","action":"activate"})", true, {{"activated", true}}, 1},
      {R"({"secret":")" + kSecret + R"(","action":"activate","reveal":false})", true, {{"activated", true}}, 0},
      {R"({"secret":")" + kSecret + R"(","action":"activate"})", false, {{"error", "此进程没有应用窗口"}}, 0},
  };
  for (const Case &c : cases) {
    raised = 0;
    EXPECT_EQ(handle_native_auth_request(c.line, kSecret, c.with_window ? signal : ActivationSignal(), {}), c.answer)
        << c.line;
    EXPECT_EQ(raised, c.raised) << c.line;
  }
}

class NativeAuthSocket : public testing::TempHome {};

TEST_F(NativeAuthSocket, SecondInstanceActivatesThroughTheSessionFile) {
  const fs::path root = dir("root");
  std::atomic<int> raised{0};
  auto listener = start_native_auth_server(root, [&] { ++raised; });
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto session = parse_native_auth_session(testing::read_file(root / kNativeAuthSessionFile));
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(fs::path(session->endpoint), (*listener)->socket_path());
  EXPECT_EQ(fs::status((*listener)->socket_path().parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all);

  EXPECT_TRUE(request_running_instance(root, true));
  EXPECT_EQ(raised.load(), 1);
  EXPECT_TRUE(request_running_instance(root, false));
  EXPECT_EQ(raised.load(), 1);

  (*listener)->stop();
  EXPECT_FALSE(request_running_instance(root, true));
  (*listener)->remove_files(root);
  EXPECT_FALSE(fs::exists(root / kNativeAuthSessionFile));
  EXPECT_FALSE(fs::exists((*listener)->socket_path().parent_path()));
}

TEST_F(NativeAuthSocket, WindowlessProcessRefusesActivation) {
  const fs::path root = dir("root");
  auto listener = start_native_auth_server(root, {});
  ASSERT_TRUE(listener.ok());
  EXPECT_FALSE(request_running_instance(root, true));
  (*listener)->remove_files(root);
}

TEST_F(NativeAuthSocket, ForeignSessionFileIsKept) {
  const fs::path root = dir("root");
  auto listener = start_native_auth_server(root, {});
  ASSERT_TRUE(listener.ok());
  const std::string foreign = R"({"endpoint":"/tmp/tsy-auth-other/auth.sock","secret":")" + kSecret + "\"}";
  testing::write_file(root / kNativeAuthSessionFile, foreign);
  (*listener)->remove_files(root);
  EXPECT_EQ(testing::read_file(root / kNativeAuthSessionFile), foreign);
  EXPECT_FALSE(fs::exists((*listener)->socket_path()));
}

TEST(NativeAuthSessionFile, ParseRules) {
  EXPECT_TRUE(parse_native_auth_session(R"({"endpoint":"/s","secret":")" + kSecret + "\"}").ok());
  EXPECT_FALSE(parse_native_auth_session(R"({"endpoint":"/s","secret":"abc"})").ok());
  EXPECT_FALSE(parse_native_auth_session(R"({"endpoint":1,"secret":")" + kSecret + "\"}").ok());
  EXPECT_FALSE(parse_native_auth_session("[]").ok());
}

}  // namespace
}  // namespace tessary::accounts
