#include "accounts/service_clients.hpp"

namespace tessary::accounts {

ServiceClient::ServiceClient(std::chrono::milliseconds total_timeout, bool use_proxy) {
  options_.total_timeout = total_timeout;
  options_.use_proxy = use_proxy;
}

Result<net::HttpResponse> ServiceClient::fetch(const net::HttpRequest &request) const {
  return net::http_fetch(request, options_);
}

ServiceClients make_service_clients(bool test_run) {
  using std::chrono::seconds;
  const bool proxy = !test_run;
  return ServiceClients{ServiceClient(seconds(25), proxy), ServiceClient(seconds(25), proxy),
                        ServiceClient(seconds(30), proxy), ServiceClient(seconds(25), proxy)};
}

}  // namespace tessary::accounts
