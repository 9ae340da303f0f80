#pragma once
// A dashboard server over the fixture's trace store, and a raw HTTP/1.1 client that
// sends exactly the headers a test names (Host and Origin included).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/dashboard_server.hpp"
#include "trace/index/trace_commit.hpp"
#include "trace/trace_store_fixture.hpp"
#include "trace/writer/storage_writer.hpp"

namespace tessary::dashboard::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers, lower-cased names kept as sent
  std::string body;  // de-chunked
};

// A connected socket with a receive timeout; closes on destruction.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void send(const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads until `needle` appears in everything read so far (true) or the peer closes
  // or the timeout passes (false).
  bool read_until(const std::string &needle) {
    while (received_.find(needle) == std::string::npos) {
      if (!read_some()) return false;
    }
    return true;
  }
  void read_to_end() {
    while (read_some()) {
    }
  }
  const std::string &received() const { return received_; }

 private:
  bool read_some() {
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

inline std::string dechunk(const std::string &body) {
  std::string out;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) break;
    std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
    if (size == 0) break;
    out += body.substr(line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return out;
}

inline RawResponse parse_raw_response(const std::string &text) {
  RawResponse out;
  std::size_t split = text.find("\r\n\r\n");
  if (split == std::string::npos) return out;
  out.head = text.substr(0, split);
  out.body = text.substr(split + 4);
  if (out.head.size() > 12) out.status = std::stoi(out.head.substr(9, 3));
  std::string lower;
  for (char c : out.head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) out.body = dechunk(out.body);
  return out;
}

class DashboardServerTest : public trace::testing::TraceStoreTest {
 protected:
  void SetUp() override {
    TraceStoreTest::SetUp();
    shared_ = std::make_shared<DashboardShared>();
    start_server();
  }
  void TearDown() override {
    server_.reset();
    TraceStoreTest::TearDown();
  }
  void start_server(std::chrono::milliseconds heartbeat = kDashboardHeartbeat,
                    std::chrono::milliseconds request_timeout = kDashboardRequestTimeout) {
    server_.reset();
    auto started = DashboardServer::start(handle_, shared_, heartbeat, request_timeout);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(*started);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // Sends one request with exactly the given header lines and reads the whole answer.
  RawResponse request(const std::string &method, const std::string &target, const std::vector<std::string> &headers,
                      const std::string &body = "") {
    RawConnection connection(server_->port());
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto &line : headers) text += line + "\r\n";
    text += "Connection: close\r\n";
    if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    connection.send(text);
    connection.read_to_end();
    return parse_raw_response(connection.received());
  }
  // A request as the dashboard page sends it: Host, and Origin for other methods.
  RawResponse page_request(const std::string &method, const std::string &target, const std::string &body = "") {
    std::vector<std::string> headers = {"Host: " + host()};
    if (method != "GET") headers.push_back("Origin: http://" + host());
    return request(method, target, headers, body);
  }
  static nlohmann::json json_body(const RawResponse &response) {
    return nlohmann::json::parse(response.body, nullptr, false);
  }
  static std::string error_message(const RawResponse &response) {
    auto body = json_body(response);
    if (!body.is_object() || !body.contains("error")) return "<no error body: " + response.body + ">";
    return body["error"].value("message", "");
  }

  // Writes a record into session "conv-1" (or `key`) through the trace writer.
  void write_record(const std::string &id, const std::string &started_at, const std::string &key = "conv-1") {
    nlohmann::json record = make_record(id, "question " + id, "answer " + id);
    record["startedAt"] = started_at;
    record["clientConversationKey"] = key;
    std::lock_guard lock(handle_->mutex);
    Status written = trace::write_record_with_lease(store(), record, key);
    ASSERT_TRUE(written.ok()) << written.error();
    // As the store's writer does: the record is announced once it is on stable storage.
    Status synced = trace::sync_pending_files(store());
    ASSERT_TRUE(synced.ok()) << synced.error();
  }
  std::string session_id(std::size_t position = 0) {
    std::lock_guard lock(handle_->mutex);
    return store().sessions.at(position)["id"].get<std::string>();
  }

  DashboardSharedHandle shared_;
  std::unique_ptr<DashboardServer> server_;
};

}  // namespace tessary::dashboard::testing
