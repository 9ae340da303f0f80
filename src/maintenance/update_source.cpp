/*
 * Chooses the update feed's address and performs GET requests whose redirects are followed by
 * hand. Each address in a chain passes the same source rules before a connection is opened, which
 * is why the loop resolves and checks every target itself. The caller receives the open exchange
 * together with the address that finally answered.
 */
#include "maintenance/update_source.hpp"

#include <cstdlib>

#include "base/ascii_text.hpp"
#include "base/utf8_text.hpp"
#include "maintenance/maintenance_messages.hpp"
#include "platform/process_args.hpp"

namespace tessary::maintenance {

namespace {

constexpr int kMaxRedirects = 5;

// Other 3xx answers, such as 304, count as final and go back to the caller.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// An unusable environment value falls back to the default without an error. The source rules are
// not applied here but when an address is requested.
std::string update_feed_base() {
  const char *value = std::getenv("TESSARY_UPDATE_SERVER_URL");
  if (value != nullptr) {
    const std::string text(value);
    if (base::is_valid_utf8(text) && !base::trim_white_space(text).empty()) return text;
  }
  return kDefaultFeedBase;
}

bool is_self_test_run(const std::vector<std::string> &arguments) {
  return platform::has_argument(arguments, "--rpc") || platform::has_argument(arguments, "--smoke");
}

Result<net::UrlParts> update_source_rules(std::string_view url, const std::vector<std::string> &arguments) {
  auto parts = net::parse_url_parts(url);
  if (!parts) return fail(kBadUpdateUrl);
  if (parts->has_credentials) return fail(kUpdateSourceRule);
  if (parts->scheme == "https") return *parts;
  if (parts->scheme == "http" && (parts->host == "127.0.0.1" || parts->host == "localhost") &&
      is_self_test_run(arguments))
    return *parts;
  return fail(kUpdateSourceRule);
}

Result<CheckedGet> get_update_url(const std::string &url, net::HttpClientOptions options,
                                  const std::vector<std::string> &arguments, const char *transport_failure,
                                  std::chrono::milliseconds total_budget) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + total_budget;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    TSY_TRY(update_source_rules(current, arguments));
    if (total_budget.count() > 0) {
      // Each request gets what the earlier ones left: with a budget of 10000 ms and 4000 ms used,
      // the next may take 6000 ms. Less than one millisecond rounds down to 0 and fails here.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return fail(transport_failure);
      options.total_timeout = left;
    }
    auto exchange = net::HttpExchange::open({.method = "GET", .url = current}, options);
    if (!exchange) return fail(transport_failure);
    const int status = (*exchange)->status();
    if (!is_redirect(status)) return CheckedGet{std::move(*exchange), current};
    const std::string location = (*exchange)->header("location");
    // Without a target there is nothing to follow, so the redirect answer itself is returned and
    // the caller must look at its status.
    if (location.empty()) return CheckedGet{std::move(*exchange), current};
    // Hops count from 0, so requests 0 to 5 may be made; a redirect from the sixth request fails.
    if (hop >= kMaxRedirects) return fail(transport_failure);
    auto next = net::resolve_url_reference(current, location);
    if (!next) return fail(kBadUpdateUrl);
    current = *next;
  }
}

}  // namespace tessary::maintenance
