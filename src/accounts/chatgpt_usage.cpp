/*
 * Reads the usage windows of the user's own login over HTTP, turns the reply into details plus a
 * headline, and keeps readings in one JSON cache file under the data root.
 * `read_official_chatgpt_quota` drives it: the login text is read, the request is made, and the
 * login text is read again to prove it did not change. The HTTP status then decides whether the
 * cache entry is written, dropped or shown in place of a live reading. Cache access goes through
 * one process-wide mutex, and writers load, edit and replace the whole file while holding it.
 */
#include "accounts/chatgpt_usage.hpp"

#include <cmath>
#include <mutex>
#include <variant>

#include "accounts/accounts_messages.hpp"
#include "accounts/official_logins.hpp"
#include "accounts/routing_state.hpp"
#include "accounts/service_clients.hpp"
#include "accounts/subscription_stores.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "net/async_http_client.hpp"
#include "store/state_files.hpp"

namespace tessary::accounts {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr const char *kCacheFile = "official-chatgpt-usage-cache.json";
// In bytes. A body over this limit ends up in the same error as one that is not JSON.
constexpr std::size_t kUsageBodyLimit = 1048576;

// One mutex for the process, whatever the data root. It is not recursive, so code that already
// holds it must call `load_cache`, not `read_usage_cache`, which would lock it a second time.
std::mutex &cache_mutex() {
  static std::mutex m;
  return m;
}

json empty_cache() { return {{"version", 1}, {"accounts", json::object()}}; }

// `symlink_status` looks at the link itself and not at its target. A missing path or a failed
// query is not reported as a link, so it gives false.
bool is_link(const std::filesystem::path &path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

// The cache file; the mutex is held by the caller.
json load_cache(const std::filesystem::path &data_root) {
  const auto path = data_root / kCacheFile;
  // A link is never followed: the cache then counts as empty.
  if (is_link(path)) return empty_cache();
  auto text = store::read_state_file(path);
  if (!text.ok() || !text->has_value()) return empty_cache();
  std::optional<json> cache = base::try_parse_json(**text);
  // Past this check `accounts` is known to be an object, so callers index it directly. Any other
  // content counts as an empty cache, and the next write replaces it.
  if (!cache || !cache->is_object() || base::json_member_or_null(*cache, "version") != json(1) ||
      !base::json_member_or_null(*cache, "accounts").is_object())
    return empty_cache();
  return std::move(*cache);
}

// Anything but a real boolean becomes null, so the view can tell "unknown" from "false".
json flag_or_null(const json &value) { return value.is_boolean() ? value : json(); }

// Gathered over several `read_limit` calls. `best` is the remaining percentage and reset time of
// the tightest main window, and `complete` turns false once a main window lacks either value.
struct Reading {
  json windows = json::array();
  bool complete = true;
  std::optional<std::pair<double, std::uint64_t>> best;
};

// Appends one entry per window present, with null for each value that cannot be read. For the main
// limit it also tracks the headline: 30 percent used in the primary window and 80 in the secondary
// leave 70 and 20, so `best` becomes 20 with the secondary window's reset time.
void read_limit(const json &limit, const json &limit_id, const json &slug, bool main, Reading &reading) {
  for (const char *which : {"primary_window", "secondary_window"}) {
    const json &window = base::json_member_or_null(limit, which);
    // An absent window does not make the reading incomplete, so a limit with a single window can
    // still give a headline.
    if (!window.is_object()) continue;
    const std::optional<double> used = counted_percent(base::json_member_or_null(window, "used_percent"));
    const std::optional<std::uint64_t> resets = base::json_unsigned(base::json_member(window, "reset_at"));
    const std::optional<std::uint64_t> seconds = base::json_unsigned(base::json_member(window, "limit_window_seconds"));
    reading.windows.push_back({{"limitId", limit_id},
                               {"normalModelSlug", slug},
                               {"window", which},
                               {"usedPercent", used ? json(*used) : json()},
                               {"remainingPercent", used ? json(100 - *used) : json()},
                               {"resetsAt", resets ? json(*resets) : json()},
                               {"windowSeconds", seconds ? json(*seconds) : json()},
                               {"allowed", flag_or_null(base::json_member_or_null(limit, "allowed"))},
                               {"limitReached", flag_or_null(base::json_member_or_null(limit, "limit_reached"))}});
    if (!main) continue;
    // An unreadable main window might be the tightest one, so no headline may be built from the
    // others. The window itself has already been listed above.
    if (!used || !resets) {
      reading.complete = false;
      continue;
    }
    const double remaining = 100 - *used;
    // The comparison is strict, so on a tie the primary window, read first, keeps its reset time.
    if (!reading.best || remaining < reading.best->first) reading.best = std::pair{remaining, *resets};
  }
}

// The login file's text (empty when missing) or the read failure.
Result<std::string> read_login_text(const std::filesystem::path &path) {
  auto text = store::read_state_file(path);
  if (!text.ok()) return fail(kOfficialLoginFileUnreadableCheck);
  return text->value_or(std::string());
}

// Empty text, which also stands for a missing file, becomes a login without members instead of an
// error. The caller then finds no access token and asks the user to sign in.
Result<json> login_of(const std::string &text) {
  if (text.empty()) return json::object();
  std::optional<json> login = base::try_parse_json(text);
  if (!login) return fail(kOfficialLoginFileUnreadableCheck);
  return std::move(*login);
}

// `details` stays null when no HTTP answer arrived. `error` can be set together with `details`, as
// it is for a 401.
struct Live {
  json details;
  std::optional<json> headline;
  std::optional<std::string> error;
};

// `login` is a reference held across suspension, so the caller must keep it alive until the result
// is back. `read_official_chatgpt_quota` does so by awaiting the call with the login in its own
// frame.
asio::awaitable<Live> fetch_usage(const UsageRequest &request, const json &login, std::uint64_t checked_at) {
  net::AsyncHttpOptions options;
  options.connect_timeout = std::chrono::seconds(8);
  options.total_timeout = std::chrono::seconds(8);
  options.use_proxy = request.use_proxy;
  auto client = std::make_shared<net::AsyncHttpClient>(options);
  net::AsyncHttpRequest get;
  get.url = request.usage_url;
  get.headers = {{"authorization", "Bearer " + official_access_token(login)}, {"user-agent", "Tessary/1.1.7"}};
  if (std::string account = official_chatgpt_account_id(login); !account.empty())
    get.headers.push_back({"ChatGPT-Account-Id", account});
  Live live;
  net::HttpSendOutcome outcome = co_await client->send(std::move(get));
  if (std::holds_alternative<net::HttpSendFailure>(outcome)) {
    live.error = "读取官方额度失败，请检查网络后重试";
    co_return live;
  }
  auto &answer = std::get<net::AsyncHttpAnswer>(outcome);
  // Set before the status is looked at, so that a refused or failed answer still carries its
  // `httpStatus` to the caller's cache decision.
  live.details = {
      {"source", "chatgpt-wham"}, {"checkedAt", checked_at}, {"httpStatus", answer.status}, {"windows", json::array()}};
  if (answer.status >= 200 && answer.status <= 299) {
    CappedBody body = co_await read_capped_body(*answer.body, kUsageBodyLimit);
    // A broken or oversized body is not parsed at all, because the bytes at hand may be only part
    // of the answer.
    std::optional<json> reply = body.broken || body.too_large ? std::nullopt : base::try_parse_json(body.bytes);
    if (!reply) {
      live.error = "官方额度响应无法识别，请重试";
      co_return live;
    }
    // The parser knows no clock, so the time is added here, and details and headline get the same
    // one. Details are kept even when there is no headline.
    auto [details, headline] = parse_chatgpt_usage(*reply);
    details["checkedAt"] = checked_at;
    live.details = std::move(details);
    if (headline) {
      (*headline)["checkedAt"] = checked_at;
      live.headline = std::move(headline);
    } else {
      live.error = "官方暂未返回完整额度，请稍后刷新或查看官方用量页";
    }
  } else if (answer.status == 401) {
    live.error = "官方登录暂时未通过验证（HTTP 401），请在 ChatGPT 中确认登录后刷新";
  } else {
    live.error = "读取官方额度失败（HTTP " + std::to_string(answer.status) + "），请稍后重试";
  }
  co_return live;
}

}  // namespace

UsageRequest chatgpt_usage_request(const SubscriptionStores &stores) {
  return {stores.codex_home / "auth.json", stores.endpoints.chatgpt_usage, stores.data_root, !stores.test_run};
}

std::optional<double> counted_percent(const json &value) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  // Values out of range are refused, not clamped, which keeps `100 - used` between 0 and 100 as
  // well.
  if (!std::isfinite(v) || v < 0 || v > 100) return std::nullopt;
  return v;
}

// Lists the main limit's windows first, then those of the additional limits. Members that are
// missing or of the wrong type become null instead of failing the whole reply.
std::pair<json, std::optional<json>> parse_chatgpt_usage(const json &reply) {
  Reading reading;
  // The only call with `main` set, so additional limits show up in `windows` but cannot change the
  // headline.
  read_limit(base::json_member_or_null(reply, "rate_limit"), "codex", nullptr, true, reading);
  const json &additional = base::json_member_or_null(reply, "additional_rate_limits");
  if (additional.is_array()) {
    for (const json &limit : additional)
      read_limit(base::json_member_or_null(limit, "rate_limit"), base::json_member_or_null(limit, "limit_name"),
                 base::json_member_or_null(limit, "normal_model_slug"), false, reading);
  }
  const json &plan = base::json_member_or_null(reply, "plan_type");
  const std::optional<std::uint64_t> credits = base::json_unsigned(
      base::json_member(base::json_member_or_null(reply, "rate_limit_reset_credits"), "available_count"));
  json details = {{"source", "chatgpt-wham"},
                  {"httpStatus", 200},
                  {"planType", plan.is_string() ? plan : json()},
                  {"ordinaryUsageAllowed",
                   flag_or_null(base::json_member_or_null(base::json_member_or_null(reply, "rate_limit"), "allowed"))},
                  {"availableResetCredits", credits ? json(*credits) : json()},
                  {"windows", std::move(reading.windows)}};
  std::optional<json> headline;
  // Both tests are needed: a reply without any main window leaves `complete` true but `best`
  // empty.
  if (reading.complete && reading.best)
    headline = json{{"remainingPercent", reading.best->first}, {"resetsAt", reading.best->second}};
  return {std::move(details), std::move(headline)};
}

// Returns a whole copy, so callers can work on it after the lock is released.
json read_usage_cache(const std::filesystem::path &data_root) {
  std::lock_guard lock(cache_mutex());
  return load_cache(data_root);
}

// Loading, comparing and replacing happen under one lock, so two writers in this process cannot
// lose each other's entries. A failed write is ignored; the cache is only a fallback for the view.
void write_usage_cache_entry(const std::filesystem::path &data_root, const json &view) {
  std::lock_guard lock(cache_mutex());
  const auto path = data_root / kCacheFile;
  if (is_link(path)) return;
  const std::string id(base::json_text_member(view, "id"));
  const std::string key(base::json_text_member(view, "accountKey"));
  // Without an id and a key the reading could not be matched to its login later, so nothing is
  // stored.
  if (id.empty() || key.empty() || key == base::sha256_hex(std::string(2, '\0'))) return;
  const json &details = base::json_member_or_null(view, "quotaDetails");
  json cache = load_cache(data_root);
  const json &old = base::json_member_or_null(cache["accounts"], id);
  const auto old_checked =
      base::json_unsigned(base::json_member(base::json_member_or_null(old, "quotaDetails"), "checkedAt"));
  const auto new_checked = base::json_unsigned(base::json_member(details, "checkedAt"));
  // A late writer must not overwrite a newer reading of the same login: with 200 stored, a reading
  // from 150 is dropped, while one from 200 or later replaces it. A different key is replaced
  // whatever its time, and a new reading without a time counts as 0.
  if (base::json_text_member(old, "accountKey") == key && old_checked && *old_checked > new_checked.value_or(0)) return;
  // Just these members reach the file; others, such as `ordinaryUsageAllowed`, are left out.
  // Absent members are skipped, not stored as null.
  json kept = json::object();
  for (const char *member : {"source", "checkedAt", "httpStatus", "planType", "windows", "availableResetCredits"})
    if (const json *value = base::json_member(details, member)) kept[member] = *value;
  cache["accounts"][id] = {{"accountKey", key}, {"quotaDetails", std::move(kept)}};
  (void)store::replace_file_atomically(path, base::stored_json(cache));
}

// An unknown id erases nothing, but the file is still rewritten.
void remove_usage_cache_entry(const std::filesystem::path &data_root, const std::string &account_id) {
  std::lock_guard lock(cache_mutex());
  json cache = load_cache(data_root);
  cache["accounts"].erase(account_id);
  (void)store::replace_file_atomically(data_root / kCacheFile, base::stored_json(cache));
}

// Fills the view from the cache if the view is connected, its key equals the stored one and some
// window is still usable. At every early return the view stays as it was.
void apply_cached_quota(const std::filesystem::path &data_root, json &view, std::uint64_t now) {
  if (base::json_text_member(view, "status") != "connected") return;
  const std::string key(base::json_text_member(view, "accountKey"));
  if (key.empty()) return;
  json cache = read_usage_cache(data_root);
  const json &entry = base::json_member_or_null(cache["accounts"], base::json_text_member(view, "id"));
  if (base::json_text_member(entry, "accountKey") != key) return;
  json details = base::json_member_or_null(entry, "quotaDetails");
  const auto checked = base::json_unsigned(base::json_member(details, "checkedAt"));
  // Rejects a reading without a time or dated after `now`, which can happen when the clock was set
  // back.
  if (!checked || *checked < 1 || *checked > now) return;
  json windows = json::array();
  const json &cached_windows = base::json_member_or_null(details, "windows");
  if (cached_windows.is_array())
    for (const json &window : cached_windows)
      if (quota_window_usable(window, now, *checked)) windows.push_back(window);
  // Leaves any live details already in the view in place when the cache has nothing usable to
  // offer.
  if (windows.empty()) return;
  details["windows"] = std::move(windows);
  // Replaces the details as a whole, including the `httpStatus` of a failed live answer.
  // `quotaCached` marks them as not live.
  view["quotaDetails"] = std::move(details);
  view["quotaCached"] = true;
}

Result<json> official_external_login_view(const std::filesystem::path &login_file,
                                          const std::filesystem::path &data_root, std::uint64_t now) {
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(login_file));
  Result<json> login = login_of(text.value_or(std::string()));
  if (!login.ok()) return login;
  json view = official_account_view_entry(std::string(kExternalOfficialId), *login);
  apply_cached_quota(data_root, view, now);
  return view;
}

// `request` and `now` are taken by value, so the coroutine's frame owns them while it is
// suspended.
asio::awaitable<Result<json>> read_official_chatgpt_quota(UsageRequest request, std::function<std::uint64_t()> now) {
  TSY_CO_ASSIGN_OR_RETURN(auto before, read_login_text(request.login_file));
  TSY_CO_ASSIGN_OR_RETURN(auto login, login_of(before));
  const std::string id(kExternalOfficialId);
  json view = official_account_view_entry(id, login);
  // Having no token is not a failure: the view comes back with a prompt to sign in, and the cached
  // reading goes, as it belonged to an earlier login.
  if (official_access_token(login).empty()) {
    remove_usage_cache_entry(request.data_root, id);
    view["quotaError"] = "请先在 ChatGPT 或 Codex CLI 中登录，完成后刷新";
    co_return view;
  }
  // Taken before the request, so the stored time is never later than the answer it describes.
  const std::uint64_t checked_at = now();
  Live live = co_await fetch_usage(request, login, checked_at);
  if (!live.details.is_null()) view["quotaDetails"] = live.details;
  if (live.headline) view["quota"] = *live.headline;

  // The login file can change while the request is under way. Comparing the full text before the
  // cache is touched keeps a reading made with the old login from being shown or stored for the
  // new one. Any difference, even in a refreshed token, fails the operation.
  Result<std::string> after = read_login_text(request.login_file);
  if (!after.ok() || *after != before) co_return fail(kOfficialLoginChangedRefreshQuota);

  // Stays empty when no answer came, and an empty optional equals none of the numbers below, so
  // that case ends in the cached reading. A 401 or 403 drops the entry instead, because the login
  // it belongs to was refused.
  const auto status = base::json_unsigned(base::json_member(live.details, "httpStatus"));
  if (status == 200u)
    write_usage_cache_entry(request.data_root, view);
  else if (status == 401u || status == 403u)
    remove_usage_cache_entry(request.data_root, id);
  else
    apply_cached_quota(request.data_root, view, now());
  // Set last and apart from the cache choice, so an error can stand beside cached windows.
  if (live.error) view["quotaError"] = *live.error;
  co_return view;
}

}  // namespace tessary::accounts
