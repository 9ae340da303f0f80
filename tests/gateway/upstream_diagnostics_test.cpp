/*
 * Checks the diagnostic log of the gateway from the record to the file: JSON records are built for
 * failed requests, credentials and URL paths are hidden in their texts, and a writer appends each
 * record as one line. The file tests work in a temporary home and look at rotation, modes and
 * links on disk. Tests that use the writer wait for it to be idle before they read the file, while
 * append_diagnostic_line is called directly and its status checked at once.
 */
#include "gateway/upstream_diagnostics.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "platform/event_log.hpp"
#include "support/test_home.hpp"

namespace tessary::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::testing::read_file;
using tessary::testing::write_file;

class UpstreamDiagnosticsTest : public tessary::testing::TempHome {};

// Uses lstat, so a link would show its own mode and not its target's. The struct starts zeroed, so
// a path that cannot be read gives mode 0 and fails the comparisons.
unsigned mode_of(const fs::path &path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Parses each line on its own. A torn or mixed line makes json::parse throw and fails the test,
// and a missing file gives an empty list, which the size checks catch.
std::vector<json> lines_of(const fs::path &path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST_F(UpstreamDiagnosticsTest, LineThatWouldPassOneMebibyteStartsANewGeneration) {
  const fs::path root = dir("logs");
  const fs::path current = root / kDiagnosticsFile;
  const fs::path previous = root / kDiagnosticsPreviousFile;
  write_file(previous, "oldest\n");
  write_file(current, std::string(1048000, 'x'));
  json record = {{"event", "upstream_http_error"}, {"pad", std::string(560, 'p')}};
  // The extra byte is the newline that ends each record and counts towards the limit.
  const std::size_t line_size = base::wire_json(record).size() + 1;
  // Guards the set-up: if the full file and the new line fitted under the limit together, no
  // rotation would be due and the checks below would test nothing.
  ASSERT_GT(1048000 + line_size, kDiagnosticsRotateBytes);

  ASSERT_TRUE(append_diagnostic_line(root, record).ok());
  EXPECT_EQ(fs::file_size(previous), 1048000u);  // the full file, the older one gone
  EXPECT_EQ(read_file(current), base::wire_json(record) + "\n");
  EXPECT_EQ(mode_of(current), 0600u);
  EXPECT_EQ(mode_of(previous), 0600u);
  EXPECT_EQ(mode_of(root), 0700u);

  // Exactly at the limit the file stays.
  write_file(current, std::string(kDiagnosticsRotateBytes - line_size, 'y'));
  ASSERT_TRUE(append_diagnostic_line(root, record).ok());
  // The old content is the limit minus line_size, so the sum equals the limit. Rotation must
  // therefore need a size above it, not one equal to it.
  EXPECT_EQ(fs::file_size(current), kDiagnosticsRotateBytes);
  // Still the size of the first rotated file, which shows that the second append moved nothing.
  EXPECT_EQ(fs::file_size(previous), 1048000u);
}

TEST_F(UpstreamDiagnosticsTest, LinksAndOtherEntriesAreNeverWrittenThrough) {
  const fs::path real = dir("real-logs");
  const fs::path linked = home() / "linked-logs";
  fs::create_directory_symlink(real, linked);
  // A log folder that is itself a link is refused, and the folder behind it must stay without a
  // log file.
  EXPECT_FALSE(append_diagnostic_line(linked, json{{"a", 1}}).ok());
  EXPECT_FALSE(fs::exists(real / kDiagnosticsFile));

  const fs::path root = dir("logs");
  write_file(home() / "elsewhere.txt", "keep");
  fs::create_symlink(home() / "elsewhere.txt", root / kDiagnosticsFile);
  EXPECT_FALSE(append_diagnostic_line(root, json{{"a", 1}}).ok());
  EXPECT_EQ(read_file(home() / "elsewhere.txt"), "keep");

  const fs::path other = dir("other-logs");
  // A folder sits where the previous generation belongs. The append fails although there is no
  // current file yet and so nothing to rotate.
  fs::create_directory(other / kDiagnosticsPreviousFile);
  EXPECT_FALSE(append_diagnostic_line(other, json{{"a", 1}}).ok());
}

TEST_F(UpstreamDiagnosticsTest, WriterAppendsInOrderAndReportsFailuresToTheEventLog) {
  const fs::path root = dir("logs");
  UpstreamDiagnostics writer;
  for (int i = 0; i < 20; ++i) writer.append(root, json{{"n", i}});
  // The records are handed to the writer, so the file may be read only once it reports idle. The
  // limit of ten seconds keeps a stuck writer from hanging the test.
  ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(10)));
  auto lines = lines_of(root / kDiagnosticsFile);
  ASSERT_EQ(lines.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(lines[i]["n"], i);

  const fs::path linked = home() / "linked";
  fs::create_directory_symlink(root, linked);
  std::vector<std::string> logged;
  // The sink holds a reference to the local list. The writer has to be idle before the old sink is
  // put back, or the message could miss the list, and the old sink has to be back before the list
  // goes out of scope.
  auto previous = tessary::platform::set_event_log_sink([&](std::string_view line) { logged.emplace_back(line); });
  writer.append(linked, json{{"n", 99}});
  ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(10)));
  tessary::platform::set_event_log_sink(std::move(previous));
  EXPECT_EQ(logged, std::vector<std::string>{"Upstream diagnostic could not be saved."});
  EXPECT_EQ(lines_of(root / kDiagnosticsFile).size(), 20u);
}

TEST(DiagnosticRedaction, UrlsKeepTheirOriginAndCredentialsAreHidden) {
  const std::string text =
      "error sending request for url (https://api.example.com:8443/v1/responses?key=AIzaSECRET&x=1): "
      "Bearer sk-live-123 refused; also https://user:pw@host.example/p and api_key=abc;token=xyz&password=p "
      "SECRET-HEADER-VALUE";
  // The second argument lists values to hide wherever they occur. Its empty entry must be skipped,
  // as an empty string matches at every position.
  const std::string out = redact_diagnostic_text(text, {"SECRET-HEADER-VALUE", ""});
  // URLs shrink to scheme, host and port, which drops the user info, path and query together. A
  // named value ends at ";", "&" or a space, so the separators survive.
  EXPECT_EQ(out,
            "error sending request for url (https://api.example.com:8443): Bearer [redacted] refused; also "
            "https://host.example and api_key=[redacted];token=[redacted]&password=[redacted] [redacted]");
  for (const char *leak : {"AIzaSECRET", "sk-live-123", "/v1/responses", "user:pw", "abc", "xyz"})
    EXPECT_EQ(out.find(leak), std::string::npos) << leak;
  // The scheme is matched in any letter case, and its spelling and the tab after it are kept.
  EXPECT_EQ(redact_diagnostic_text("BEARER\tzzz", {}), "BEARER\t[redacted]");
}

TEST(DiagnosticRedaction, OriginsOmitDefaultPortsAndRefuseNonUrls) {
  // The host is lower-cased and port 443 vanishes because it is the default for https, while 8080
  // and 9 stay. Text that is no URL becomes a fixed marker instead of being copied into the
  // record.
  EXPECT_EQ(diagnostic_origin("https://API.Example.com:443/v1?key=1"), "https://api.example.com");
  EXPECT_EQ(diagnostic_origin("http://127.0.0.1:8080/x"), "http://127.0.0.1:8080");
  EXPECT_EQ(diagnostic_origin("http://[::1]:9/x"), "http://[::1]:9");
  EXPECT_EQ(diagnostic_origin("not a url"), "[invalid-url]");
}

TEST(DiagnosticRecords, FieldsOfEachKind) {
  json upstream = upstream_diagnostic("https://api.example.com/v1/responses", 0, {1700000000000, 7}, "responses",
                                      "conn-key", true, false);
  EXPECT_EQ(upstream["version"], 1);
  EXPECT_EQ(upstream["requestId"], "trace-1700000000000-7");
  EXPECT_EQ(upstream["upstreamOrigin"], "https://api.example.com");
  EXPECT_EQ(upstream["connectionHash"].get<std::string>().size(), 64u);
  EXPECT_EQ(upstream["connectTimeoutMs"], 3000);
  EXPECT_EQ(upstream["readTimeoutMs"], 90000);
  EXPECT_EQ(upstream["official"], true);
  EXPECT_EQ(upstream["oauth"], false);

  // An id header that does not qualify is left out whole, not cut or cleaned: one value here has
  // spaces and another is 129 characters long.
  add_upstream_http_error(upstream, 503,
                          {{"x-request-id", "req_123:abc"},
                           {"cf-ray", "bad value with spaces"},
                           {"x-oai-request-id", std::string(129, 'a')}});
  EXPECT_EQ(upstream["event"], "upstream_http_error");
  EXPECT_EQ(upstream["status"], 503);
  EXPECT_EQ(upstream["x-request-id"], "req_123:abc");
  EXPECT_FALSE(upstream.contains("cf-ray"));
  EXPECT_FALSE(upstream.contains("x-oai-request-id"));

  json failed = upstream_diagnostic("https://api.example.com/v1/responses", 0, {1, 2}, "responses", "k", false, false);
  // The first flag is the timeout and the second the connect failure. Nine causes are given, one
  // more than the record keeps, so that the limit shows in the length of errorChain.
  net::HttpSendFailure failure{"connect to https://api.example.com/v1/x failed",
                               {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
                               false,
                               true,
                               false};
  add_upstream_transport_error(failed, failure, {});
  EXPECT_EQ(failed["event"], "upstream_transport_error");
  EXPECT_EQ(failed["httpResponseReceived"], false);
  EXPECT_EQ(failed["connect"], true);
  ASSERT_EQ(failed["errorChain"].size(), 9u);  // the text and at most eight causes
  EXPECT_EQ(failed["errorChain"][0], "connect to https://api.example.com failed");

  json forwarding =
      forwarding_diagnostic("https://chatgpt.example/backend-api/wham/usage", base::now_unix_ms() + 60000);
  EXPECT_EQ(forwarding["protocol"], "forwarding");
  EXPECT_EQ(forwarding["elapsedMs"], 0);  // a clock that went back counts as 0
  EXPECT_EQ(forwarding["connectTimeoutMs"], 8000);
  EXPECT_TRUE(forwarding["readTimeoutMs"].is_null());
  EXPECT_EQ(forwarding["endpointHash"].get<std::string>().size(), 64u);
}

TEST_F(UpstreamDiagnosticsTest, PassThroughRecordsOnlyErrorsAndHidesHeaderValues) {
  const fs::path root = dir("logs");
  UpstreamDiagnostics writer;
  http::fields answer;
  // The Connection header names x-drop, so that header belongs to this one hop. It has to go
  // together with Connection itself, while x-keep passes on.
  answer.set(http::field::connection, "close, x-drop");
  answer.set("x-drop", "1");
  answer.set("x-keep", "1");
  forwarding_http_diagnostic(writer, root, 404, answer, "https://a.example/x", 0);
  // A redirect is no error, so this call adds no line. The two lines counted below come from the
  // 404 and the transport failure.
  forwarding_http_diagnostic(writer, root, 302, answer, "https://a.example/x", 0);
  EXPECT_EQ(answer.count("x-drop"), 0u);
  EXPECT_EQ(answer.count(http::field::connection), 0u);
  EXPECT_EQ(answer.count("x-keep"), 1u);

  http::fields outgoing;
  // The failure text holds the token without "Bearer", so the value to hide must be taken from
  // behind the scheme. Searching for the whole header value would miss it.
  outgoing.set(http::field::authorization, "Bearer tok-abc");
  outgoing.set("x-api-key", "key-def");
  net::HttpSendFailure failure{"server said key-def and tok-abc", {}, true, false, false};
  forwarding_transport_diagnostic(writer, root, failure, "https://a.example/x", 0, "response-body", outgoing);
  ASSERT_TRUE(writer.wait_idle(std::chrono::seconds(10)));
  auto lines = lines_of(root / kDiagnosticsFile);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["event"], "forwarding_http_error");
  EXPECT_EQ(lines[0]["status"], 404);
  EXPECT_EQ(lines[1]["event"], "forwarding_transport_error");
  EXPECT_EQ(lines[1]["phase"], "response-body");
  EXPECT_EQ(lines[1]["httpResponseReceived"], true);
  EXPECT_EQ(lines[1]["timeout"], true);
  EXPECT_EQ(lines[1]["errorChain"][0], "server said [redacted] and [redacted]");
}

}  // namespace
}  // namespace tessary::gateway
