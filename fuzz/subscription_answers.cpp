// Upstream answers seen by the subscription accounts: token-endpoint answers, the
// ChatGPT token check, quota classification, cooldowns and the answer-stream scan take
// any bytes without crashing; a refused token reply leaves the account unchanged; a
// cooldown always ends within one day and no earlier than a second from now. The first
// two bytes pick the status, the third the retry-after header.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "accounts/account_cooldowns.hpp"
#include "accounts/chatgpt_token_response.hpp"
#include "accounts/routing_state.hpp"
#include "accounts/token_response.hpp"
#include "base/json_text.hpp"
#include "fuzz_support.hpp"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  const int status = 100 + (data[0] << 8 | data[1]) % 500;
  const std::string retry_after = data[2] % 4 == 0 ? std::to_string(data[2] * 1000) : std::string(1, char(data[2]));
  const std::string_view text = fuzzing::as_text(data + 3, size - 3);
  constexpr std::uint64_t kNow = 1800000000;

  (void)accounts::judge_token_response(status, accounts::CappedBody{std::string(text)});
  if (auto reply = base::try_parse_json(text)) {
    accounts::Account account;
    account.access = "before";
    if (!accounts::parse_chatgpt_token_response(*reply, account, kNow).ok() && account.access != "before") std::abort();
  }

  accounts::RoutingState routing([] { return kNow; });
  (void)accounts::is_quota_exhausted_error(status, text);
  accounts::classify_stream_quota_error(routing, "acct", text);
  if (accounts::record_account_cooldown(routing, "acct", status, {{"retry-after", retry_after}}, text)) {
    const std::uint64_t until = routing.cooldowns["acct"].until;
    if (until < kNow + 1 || until > kNow + 86400) std::abort();
  }
  return 0;
}
