#pragma once
// The headers a forwarded model request carries upstream: the credential the target
// takes, the Messages version, the client's own headers less those that must not
// leave (credentials, hop-by-hop, and for subscriptions the client's identity), then a
// subscription's own headers.
#include <string>
#include <vector>

#include "gateway/gateway_message.hpp"
#include "gateway/request_preparation.hpp"
#include "net/http_client.hpp"

namespace tessary::gateway {

struct UpstreamHeaders {
  std::vector<net::HttpHeader> headers;  // in sending order
  bool omitted_version = false;          // the client's "version" was left out
  // Credential values of the outgoing request, to scrub from diagnostics.
  std::vector<std::string> secrets;
  // Names of the headers a subscription account added: vendors carry credentials in
  // headers of their own, so the trace keeps none of these values.
  std::vector<std::string> account_header_names;
};

// `subscription_headers` are the account's own pairs (subscriptions only); `sent_model`
// the body's "model" as sent ("" when it has none).
UpstreamHeaders build_upstream_headers(const ForwardValues &values, const http::fields &client_headers,
                                       const std::vector<std::string> &managed_credentials,
                                       const std::vector<net::HttpHeader> &subscription_headers,
                                       std::string_view sent_model);

}  // namespace tessary::gateway
