#pragma once
// The HTTP clients of the subscription accounts, one per service family, each with a
// time limit for the whole request (from connecting until the answer's body has been
// read) and the proxy of the environment (http_proxy, https_proxy, all_proxy,
// no_proxy), which the transfer library reads itself. Test runs talk only to their
// loopback test endpoint and use no proxy.
#include <chrono>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace tessary::accounts {

class ServiceClient {
 public:
  ServiceClient(std::chrono::milliseconds total_timeout, bool use_proxy);
  // Sends the request and reads the whole answer (see net::http_fetch).
  Result<net::HttpResponse> fetch(const net::HttpRequest &request) const;
  const net::HttpClientOptions &options() const { return options_; }

 private:
  net::HttpClientOptions options_;
};

struct ServiceClients {
  ServiceClient openai;   // identity service, API, ChatGPT usage
  ServiceClient github;   // GitHub and Copilot
  ServiceClient cursor;
  ServiceClient claude;
};

ServiceClients make_service_clients(bool test_run);

}  // namespace tessary::accounts
