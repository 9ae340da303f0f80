#include "accounts/subscription_endpoints.hpp"

#include "accounts/accounts_messages.hpp"
#include "net/url_parts.hpp"
#include "platform/process_args.hpp"

namespace tessary::accounts {

SubscriptionEndpoints subscription_endpoints(const std::optional<std::string> &test_endpoint) {
  if (!test_endpoint) {
    // The values are matched to the struct's fields by position. They are all strings, so a
    // swapped pair would still compile.
    return SubscriptionEndpoints{
        "https://auth.openai.com",
        "https://api.openai.com/v1",
        "https://chatgpt.com/backend-api/wham/usage",
        "https://chatgpt.com/backend-api",
        "https://api.x.ai/v1",
        "https://api.github.com",
        "https://github.com",
        "https://api.githubcopilot.com",
        "https://api2.cursor.sh",
        "https://cursor.com",
        "https://api.anthropic.com/v1",
        "https://console.anthropic.com/v1/oauth/token",
    };
  }
  const std::string &e = *test_endpoint;
  return SubscriptionEndpoints{
      e, e + "/v1", e + "/backend-api/wham/usage", e + "/backend-api", e + "/grok/v1", e, e, e + "/v1", e,
      e, e + "/v1", e + "/claude/oauth/token",
  };
}

Result<std::optional<std::string>> subscription_test_endpoint(const std::vector<std::string> &arguments,
                                                              bool isolated) {
  constexpr const char *kFlag = "--subscription-test-endpoint";
  // An absent switch is a success holding nothing, which callers must tell apart from the failure
  // below.
  if (!platform::has_argument(arguments, kFlag)) return std::optional<std::string>();
  const auto value = platform::argument_value(arguments, kFlag);
  const auto url = value ? net::parse_url_parts(*value) : std::nullopt;
  // A switch without a value leaves `url` empty and is refused here too; `!url` has to come before
  // the tests that dereference it.
  if (!isolated || !platform::has_argument(arguments, "--rpc") || !url || url->scheme != "http" ||
      url->host != "127.0.0.1" || url->has_credentials || url->path != "/" || url->has_query || url->has_fragment)
    return fail(kSubscriptionTestEndpointLoopbackOnly);
  // The address as the parser read it, not as typed: "http://127.1:4100/a/../" is
  // accepted as loopback, and the endpoint built on it must name that same place.
  return std::optional<std::string>(net::url_origin(*url));
}

}  // namespace tessary::accounts
