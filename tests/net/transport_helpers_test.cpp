/*
 * Checks the small helpers around the loopback server and its event streams, each through direct
 * calls with fixed input and expected output. The listener test works on real sockets; the others
 * need no network and compare status codes or exact text. Where a rule has many edge cases they
 * stand in a table, and the failure message shows the input, so a new case needs only a new row.
 */
#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/error_response.hpp"
#include "net/loopback_http.hpp"
#include "net/route_suffix.hpp"
#include "net/sse_data.hpp"

namespace tessary::net {
namespace {

namespace http = boost::beast::http;

// The descriptor must be open: on failure fcntl returns -1, which has every bit set and would read
// as marked.
bool marked_close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A child process that inherits the listener keeps the port after the server closed it.
TEST(LoopbackListener, ListenerAndAcceptedConnectionsAreCloseOnExec) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor acceptor(io);
  auto port = listen_on_loopback(acceptor);
  ASSERT_TRUE(port.ok()) << port.error();
  EXPECT_TRUE(marked_close_on_exec(acceptor.native_handle()));

  tcp::socket client(io);
  client.connect({boost::asio::ip::make_address_v4("127.0.0.1"), *port});
  // Connecting and accepting on one thread does not deadlock, because the kernel completes the
  // connection in the listen queue before accept is called.
  tcp::socket accepted = acceptor.accept();
  // Pins the reason keep_from_children exists: the flag on the listener does not carry over to
  // accepted sockets, so each one has to be marked after accept.
  EXPECT_FALSE(marked_close_on_exec(accepted.native_handle())) << "Asio accepts without the flag";
  EXPECT_TRUE(keep_from_children(accepted));
  EXPECT_TRUE(marked_close_on_exec(accepted.native_handle()));
  accepted.close();
  EXPECT_FALSE(keep_from_children(accepted));
}

TEST(TransferCodingRefusal, OnlyChunkedAloneLetsTheBodyBeRead) {
  struct Case {
    std::vector<const char *> fields;  // the Transfer-Encoding values, one field each
    unsigned status;
  };
  // Status 0 means no refusal. Names match in any case, and parameters and empty list items are
  // skipped. A list that does not end in chunked, names it twice or holds no coding at all gives
  // 400; another coding ahead of a single final chunked gives 501. Several fields count as one
  // list, so "gzip" and "chunked" in two fields give 501 just like "gzip, chunked".
  const Case cases[] = {
      {{}, 0},
      {{"chunked"}, 0},
      {{" Chunked\t"}, 0},
      {{"chunked;ext=1"}, 0},
      {{"identity"}, 400},
      {{"foo"}, 400},
      {{""}, 400},
      {{" , "}, 400},
      {{"chunked, identity"}, 400},
      {{"chunked, chunked"}, 400},
      {{"chunked", "chunked"}, 400},
      {{"gzip", "identity"}, 400},
      {{"gzip, chunked"}, 501},
      {{"gzip", "chunked"}, 501},
      {{"identity, chunked"}, 501},
      {{",,gzip ,, chunked,"}, 501},
  };
  for (const Case &c : cases) {
    http::fields head;
    std::string shown;
    for (const char *value : c.fields) {
      // It has to be insert, which adds a field, because set would replace the earlier one and the
      // rows with two fields would test only their last value.
      head.insert(http::field::transfer_encoding, value);
      shown += std::string("[") + value + "]";
    }
    EXPECT_EQ(transfer_coding_refusal(head), c.status) << shown;
  }
}

TEST(ErrorResponse, MessagesClientsGetTheAnthropicErrorShape) {
  HttpAnswer answer = error_response(503, "anthropic-messages", "模型服务未配置");
  EXPECT_EQ(answer.status, 503u);
  EXPECT_EQ(answer.content_type, "application/json");
  EXPECT_EQ(answer.body, R"({"error":{"message":"模型服务未配置","type":"api_error"},"type":"error"})");
}

// All four labels must give the same body, which unlike the one above has no outer "type" key.
TEST(ErrorResponse, GeminiAndOtherClientsGetTheOpenAiShape) {
  for (const char *label : {"gemini", "responses", "chat-completions", "forwarding"}) {
    HttpAnswer answer = error_response(404, label, "请先为客户端选择模型服务");
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, R"({"error":{"message":"请先为客户端选择模型服务","type":"gateway_protocol_error"}})")
        << label;
  }
}

TEST(StripApiRouteSuffix, RemovesTrailingSlashesAndAtMostOneRoute) {
  struct Case {
    const char *in;
    const char *out;
  };
  // Slashes at the end go first, then one route: "/messages/responses" loses only "/responses".
  // "/responses/compact" counts as a single route, while a bare "/completions" is none and stays.
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"https://api.example.com/v1///", "https://api.example.com/v1"},
      {"https://api.example.com/v1/chat/completions", "https://api.example.com/v1"},
      {"https://api.example.com/v1/chat/completions/", "https://api.example.com/v1"},
      {"https://api.example.com/v1/responses/compact", "https://api.example.com/v1"},
      {"https://api.example.com/v1/responses", "https://api.example.com/v1"},
      {"https://api.example.com/v1/messages", "https://api.example.com/v1"},
      {"https://api.example.com/messages/responses", "https://api.example.com/messages"},
      {"https://api.example.com/v1/messages/", "https://api.example.com/v1"},
      {"https://api.example.com/v1/completions", "https://api.example.com/v1/completions"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(strip_api_route_suffix(c.in), c.out) << c.in;
}

TEST(SseDataLines, PayloadKeepsTrailingSpaceLineTrimsBothEnds) {
  // The block mixes line endings, blanks and a tab after the colon, and lines that carry no data,
  // which the readers must skip.
  std::string block = "event: x\r\ndata:  {\"a\":1} \r\n: comment\ndata:\tb\n";
  SseLineReader payloads(block);
  EXPECT_EQ(next_sse_data_payload(payloads), "{\"a\":1} ");
  EXPECT_EQ(next_sse_data_payload(payloads), "b");
  EXPECT_EQ(next_sse_data_payload(payloads), std::nullopt);

  // Reading uses a reader up, as the nullopt above shows, so the second pass over the block needs
  // a new one.
  SseLineReader lines(block);
  EXPECT_EQ(next_sse_data_line(lines), "{\"a\":1}");
  EXPECT_EQ(next_sse_data_line(lines), "b");
  EXPECT_EQ(next_sse_data_line(lines), std::nullopt);

  // The newline stands only between payloads, not after the last, and a block without data gives
  // an empty string.
  EXPECT_EQ(joined_sse_data_payloads(block), "{\"a\":1} \nb");
  EXPECT_EQ(joined_sse_data_lines("id: 1\n"), "");
}

TEST(SseDataFrame, WritesCompactJsonWithSortedKeys) {
  nlohmann::json value = nlohmann::json::object();
  value["z"] = 1;
  // Keys go in as z before a and y before b, yet come out sorted, because the library's default
  // object type keeps its keys in order.
  value["a"] = {{"y", true}, {"b", nullptr}};
  EXPECT_EQ(sse_data_frame(value), "data: {\"a\":{\"b\":null,\"y\":true},\"z\":1}\n\n");
}

}  // namespace
}  // namespace tessary::net
