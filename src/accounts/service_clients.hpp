#pragma once
// The HTTP clients of the subscription accounts, one per service family, each with a
// time limit for the whole request (from connecting until the answer's body has been
// read) and the proxy of the environment (http_proxy, https_proxy, all_proxy,
// no_proxy), which the transfer library reads itself. Test runs talk only to their
// loopback test endpoint and use no proxy.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/async_http_client.hpp"
#include "net/http_client.hpp"

namespace tessary::accounts {

class ServiceClient {
 public:
  ServiceClient(std::chrono::milliseconds total_timeout, bool use_proxy);
  // Sends the request and reads the whole answer (see net::http_fetch).
  Result<net::HttpResponse> fetch(const net::HttpRequest &request) const;
  // The same limits for a coroutine on a single-threaded io_context: the answer head,
  // or why none came. Its body is read within the same time limit.
  boost::asio::awaitable<net::HttpSendOutcome> send(net::AsyncHttpRequest request) const;
  const net::HttpClientOptions &options() const { return options_; }

 private:
  net::HttpClientOptions options_;
  std::shared_ptr<net::AsyncHttpClient> async_;
};

// An answer body read whole: the bytes, or which of the two ways it failed.
struct CappedBody {
  std::string bytes;
  bool too_large = false;  // more than the cap arrived
  bool broken = false;     // the transfer failed before the end
};
boost::asio::awaitable<CappedBody> read_capped_body(net::BodyStream &body, std::size_t cap);

struct ServiceClients {
  ServiceClient openai;  // identity service, API, ChatGPT usage
  ServiceClient github;  // GitHub and Copilot
  ServiceClient cursor;
  ServiceClient claude;
};

ServiceClients make_service_clients(bool test_run);

}  // namespace tessary::accounts
