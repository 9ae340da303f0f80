/*
 * Keeps the remembered state of service switching as plain data. Digests serve as map keys, and
 * lookups compare stored Unix seconds with the caller's `now`, so an expired entry is ignored even
 * before pruning removes it. Saving prunes, renders and replaces the file in that order. Loading
 * checks the shape of the whole document, and a single bad entry discards all of it. Nothing here
 * takes a lock, so callers sharing a Runtime between threads must guard it themselves.
 */
#include "gateway/switching_runtime.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "store/state_files.hpp"

namespace tessary::gateway {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// An integer that fits the signed 64-bit range; nothing for anything else.
std::optional<std::int64_t> stored_integer(const json &value) {
  // The unsigned test has to come first because nlohmann's is_number_integer is also true for
  // unsigned numbers. Without it 9223372036854775808 would come back negative. A fraction such as
  // 5.0 is refused.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<Runtime> read_runtime(const json &document) {
  if (!document.is_object()) return std::nullopt;
  const json *affinity = base::json_member(document, "affinity");
  const json *blocked = base::json_member(document, "blocked");
  // Both maps must be present, even when empty; only "selected" may be missing, and is then null.
  if (affinity == nullptr || !affinity->is_object() || blocked == nullptr || !blocked->is_object()) return std::nullopt;
  Runtime runtime;
  runtime.selected = base::json_member_or_null(document, "selected");
  for (const auto &[key, entry] : affinity->items()) {
    std::optional<Affinity> read = deserialize_affinity(entry);
    if (!read) return std::nullopt;
    runtime.affinity.emplace(key, std::move(*read));
  }
  for (const auto &[key, until] : blocked->items()) {
    std::optional<std::int64_t> read = stored_integer(until);
    if (!read) return std::nullopt;
    runtime.blocked.emplace(key, *read);
  }
  return runtime;
}

}  // namespace

std::optional<std::string> switching_runtime_value(const Runtime &runtime, std::string_view client) {
  const json *entry = base::json_member(runtime.selected, client);
  if (entry == nullptr || !entry->is_string()) return std::nullopt;
  return entry->get<std::string>();
}

std::string switching_affinity_key(std::string_view client, std::string_view conversation,
                                   std::string_view selected_id) {
  // The line feeds keep the parts apart: without them "ab" with "c" and "a" with "bc" would hash
  // alike. Changing this layout leaves every stored affinity unreachable.
  std::string parts;
  parts.append(client).append("\n").append(conversation).append("\n").append(selected_id);
  return base::sha256_hex(parts);
}

// The map and the saved file carry this digest, not the token. After a change to one of the four
// values the old block no longer matches and stays only until it runs out.
std::string switching_block_key(const store::Provider &candidate) {
  return base::sha256_hex(candidate.id + "\n" + candidate.base_url + "\n" + candidate.bearer_token + "\n" +
                          candidate.codex_model);
}

std::int64_t switching_block_seconds(std::string_view retry_after) {
  const std::string_view text = base::trim_ascii(retry_after);
  // Only plain digits count as a number, so "-5", "1.5" and the HTTP date form all give the
  // default. The empty text needs its own test, since all_of is true for an empty range.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultBlockSeconds;
  std::uint64_t seconds = 0;
  // A number too long for 64 bits is still a number, and far past the longest block.
  if (std::from_chars(text.data(), text.data() + text.size(), seconds).ec != std::errc()) return kLongestBlockSeconds;
  // The upper bound is applied while the value is still unsigned; a cast first could turn a huge
  // number negative, and the clamp would then make it 1. "0" gives 1, "120" gives 120 and
  // "9000000" gives 604800.
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, kLongestBlockSeconds)), 1,
                                  kLongestBlockSeconds);
}

bool is_switching_blocked(const Runtime &runtime, const store::Provider &candidate, std::int64_t now) {
  auto found = runtime.blocked.find(switching_block_key(candidate));
  return found != runtime.blocked.end() && now < found->second;
}

void block_switching_provider(Runtime &runtime, const store::Provider &candidate, std::string_view retry_after,
                              std::int64_t now) {
  // A new block replaces an earlier one even when it ends sooner: at 1000 a "60" stores 1060,
  // whatever was there before. It reaches the disk only with the next save.
  runtime.blocked[switching_block_key(candidate)] = now + switching_block_seconds(retry_after);
}

std::optional<std::string> live_affinity(const Runtime &runtime, const std::string &key, std::int64_t now) {
  auto found = runtime.affinity.find(key);
  // With `at` 1000 the affinity still counts at 87399 and has expired at 87400. Pruning uses the
  // same comparison, so both agree on the last second.
  if (found == runtime.affinity.end() || found->second.at <= now - kAffinityLifetime) return std::nullopt;
  return found->second.provider;
}

void prune_switching_runtime(Runtime &runtime, std::int64_t now) {
  std::erase_if(runtime.affinity, [now](const auto &entry) { return entry.second.at <= now - kAffinityLifetime; });
  if (runtime.affinity.size() > kAffinityLimit) {
    std::vector<std::pair<std::int64_t, std::string>> by_age;
    by_age.reserve(runtime.affinity.size());
    for (const auto &[key, entry] : runtime.affinity) by_age.emplace_back(entry.at, key);
    const std::size_t excess = by_age.size() - kAffinityLimit;
    // Only the oldest entries must end up in front, so a full sort is not needed. With 4100
    // entries the excess is 4, and indexes 0 to 3 are dropped. Pairs compare by time and then by
    // key, which settles ties the same way each time.
    std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(excess), by_age.end());
    for (std::size_t i = 0; i < excess; ++i) runtime.affinity.erase(by_age[i].second);
  }
  std::erase_if(runtime.blocked, [now](const auto &entry) { return entry.second <= now; });
}

std::string render_switching_runtime(const Runtime &runtime) {
  ordered_json affinity = ordered_json::object();
  for (const auto &[key, entry] : runtime.affinity)
    affinity[key] = ordered_json{{"provider", entry.provider}, {"at", entry.at}};
  ordered_json blocked = ordered_json::object();
  for (const auto &[key, until] : runtime.blocked) blocked[key] = until;
  ordered_json document = ordered_json::object();
  // `selected` is a sorted-key json and crosses into the ordered document as text. The replace
  // handler puts a substitute character in place of invalid UTF-8, where the default handler would
  // throw.
  document["selected"] = ordered_json::parse(runtime.selected.dump(-1, ' ', false, json::error_handler_t::replace));
  document["affinity"] = std::move(affinity);
  document["blocked"] = std::move(blocked);
  return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status serialize_switching_runtime(Runtime &runtime, const std::filesystem::path &data_dir, std::int64_t now) {
  // This changes the caller's runtime too, and it stays pruned even when the write fails.
  prune_switching_runtime(runtime, now);
  return store::replace_file_atomically(data_dir / kSwitchingRuntimeFile, render_switching_runtime(runtime));
}

std::optional<Affinity> deserialize_affinity(const json &value) {
  const json *provider = base::json_member(value, "provider");
  const json *at = base::json_member(value, "at");
  if (provider == nullptr || !provider->is_string() || at == nullptr) return std::nullopt;
  std::optional<std::int64_t> seconds = stored_integer(*at);
  if (!seconds) return std::nullopt;
  return Affinity{provider->get<std::string>(), *seconds};
}

std::optional<Runtime> parse_switching_runtime(std::string_view text) {
  std::optional<json> document = base::try_parse_json(text);
  if (!document) return std::nullopt;
  return read_runtime(*document);
}

Runtime load_switching_runtime(const std::filesystem::path &data_dir) {
  Result<std::optional<std::string>> text = store::read_state_file(data_dir / kSwitchingRuntimeFile);
  // A failed read and an absent file are treated alike. A damaged file is left in place until the
  // next save replaces it.
  if (!text.ok() || !*text) return Runtime{};
  return parse_switching_runtime(**text).value_or(Runtime{});
}

}  // namespace tessary::gateway
