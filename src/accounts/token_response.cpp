/*
 * Posts a form to the token endpoint and turns the answer into JSON or a message for the user.
 * post_token_request encodes and sends the fields, read_token_response reads the body up to a size
 * cap, and judge_token_response decides the result. The last step does no I/O, so it can also
 * judge a body that was read elsewhere.
 */
#include "accounts/token_response.hpp"

#include <array>
#include <variant>

#include "accounts/accounts_messages.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"

namespace tessary::accounts {
namespace {

using nlohmann::json;

// Compared exactly, including case. A code not listed here goes on to the later checks in
// judge_token_response.
constexpr std::array<std::string_view, 5> kReloginCodes = {"invalid_grant", "invalid_client", "invalid_refresh_token",
                                                           "refresh_token_expired", "token_expired"};

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_encoded(std::string &out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    // Where char is signed, a byte such as 0xE4 would be negative and index outside kHex;
    // unsigned, it gives "%E4". A space becomes "%20", not "+".
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// The body's "error" when it is text, else the "code" of its "error" object.
std::string error_code(const json &body) {
  // Both {"error": "invalid_grant"} and {"error": {"code": "invalid_grant"}} yield invalid_grant.
  const json &error = base::json_member_or_null(body, "error");
  if (error.is_string()) return error.get<std::string>();
  return std::string(base::json_text_member(error, "code"));
}

}  // namespace

std::string form_encode(const FormFields &fields) {
  std::string out;
  for (const auto &[name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    append_encoded(out, name);
    out.push_back('=');
    append_encoded(out, value);
  }
  return out;
}

Result<json> judge_token_response(int status, const CappedBody &body) {
  // Size and interruption come before parsing, so a cut-off body is not reported as bad JSON.
  // Parsing comes before the status, so an HTML page sent with a 502 gets the invalid-reply
  // message carrying 502.
  if (body.too_large) return fail(kTokenReplyTooLarge);
  if (body.broken) return fail(kTokenReplyInterrupted);
  std::optional<json> parsed = base::try_parse_json(body.bytes);
  if (!parsed) return fail(kTokenReplyInvalidHttpPrefix + std::to_string(status) + "）");
  if (status >= 200 && status <= 299) return std::move(*parsed);
  const std::string code = error_code(*parsed);
  for (std::string_view relogin : kReloginCodes)
    if (code == relogin) return fail(std::string(kReloginPrefix) + "：" + code);
  if (code == "access_denied") return fail(kPlanAuthorizationRefused);
  if (code == "invalid_scope") return fail(kInvalidScope);
  return fail(kTokenRequestHttpPrefix + std::to_string(status) + "），请稍后重试");
}

boost::asio::awaitable<Result<json>> read_token_response(net::AsyncHttpAnswer answer) {
  // answer is a by-value parameter, so the body it owns stays alive in this coroutine while the
  // read is suspended.
  CappedBody body = co_await read_capped_body(*answer.body, kTokenResponseLimit);
  co_return judge_token_response(answer.status, body);
}

boost::asio::awaitable<Result<json>> post_token_request(const SubscriptionStores &stores, const FormFields &fields) {
  net::AsyncHttpRequest request;
  request.method = "POST";
  request.url = stores.endpoints.openai_issuer + "/api/accounts/oauth/token";
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
  request.body = form_encode(fields);
  net::HttpSendOutcome outcome = co_await stores.clients.openai.send(std::move(request));
  if (auto *failure = std::get_if<net::HttpSendFailure>(&outcome))
    co_return fail(std::string(failure->timeout ? kRefreshWaitedTooLong : kAuthServiceUnreachable));
  co_return co_await read_token_response(std::move(std::get<net::AsyncHttpAnswer>(outcome)));
}

}  // namespace tessary::accounts
