/*
 * Sends HTTP requests in two ways under the same time limit and proxy setting: fetch is an
 * ordinary call, send a coroutine on the asynchronous client. read_capped_body gathers a streamed
 * body up to a cap.
 */
#include "accounts/service_clients.hpp"

namespace tessary::accounts {

ServiceClient::ServiceClient(std::chrono::milliseconds total_timeout, bool use_proxy) {
  options_.total_timeout = total_timeout;
  options_.use_proxy = use_proxy;
  net::AsyncHttpOptions async_options;
  async_options.connect_timeout = total_timeout;
  async_options.total_timeout = total_timeout;
  async_options.use_proxy = use_proxy;
  // Copies of a ServiceClient share this one asynchronous client.
  async_ = std::make_shared<net::AsyncHttpClient>(async_options);
}

boost::asio::awaitable<net::HttpSendOutcome> ServiceClient::send(net::AsyncHttpRequest request) const {
  co_return co_await async_->send(std::move(request));
}

boost::asio::awaitable<CappedBody> read_capped_body(net::BodyStream &body, std::size_t cap) {
  CappedBody out;
  while (auto chunk = co_await body.next()) {
    if (!chunk->ok()) {
      out.broken = true;
      break;
    }
    // Subtracting cannot wrap, as the bytes kept never exceed the cap. With cap 10 and 8 held, 2
    // more fit and 3 set too_large; the first 8 stay in out, so check the flags before using the
    // bytes.
    if (chunk->value().size() > cap - out.bytes.size()) {
      out.too_large = true;
      break;
    }
    out.bytes += chunk->value();
  }
  co_return out;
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
