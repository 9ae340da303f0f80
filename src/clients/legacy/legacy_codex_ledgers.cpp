/*
 * Holds the shared steps for recovering older Codex ledgers: reading and checking one, copying it
 * aside, and removing it. The raw text that the check answers is meant to be handed to the backup
 * and the removal, which depend on its exact bytes. Other functions recognise the older gateway's
 * URLs and probe whether it still runs. The last group limits recovery to a fixed set of fields in
 * the Codex TOML and reads or writes them as JSON values, with null standing for an absent field.
 */
#include "clients/legacy/legacy_codex_ledgers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/client_wiring_state.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/legacy/legacy_gateway_check.hpp"
#include "net/url_parts.hpp"
#include "platform/full_sync.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

constexpr int kConnectLimitMs = 1000;
constexpr const char *kFeaturesPrefix = "features.";
constexpr const char *kTessaryPrefix = "model_providers.tessary.";

const std::vector<std::string> &legacy_feature_flags() {
  static const std::vector<std::string> flags = {"js_repl", "image_gen", "image_generation", "imagegenext"};
  return flags;
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Answers the port when the URL is plain http to a loopback host with an explicit port in the
// legacy range, otherwise nothing. A URL without a port is therefore not a legacy one.
std::optional<int> legacy_port(std::string_view text) {
  auto url = net::parse_url_parts(text);
  if (!url || url->scheme != "http" || !is_loopback_host(url->host) || url->port.empty()) return std::nullopt;
  int port = 0;
  for (char c : url->port) {
    // The limit is tested before the next digit is added, so the number cannot pass 1000009 and an
    // overlong port cannot overflow the int. The range check below then rejects what is too large.
    if (c < '0' || c > '9' || port > 100000) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < kFirstLegacyPort || port > kLastLegacyPort) return std::nullopt;
  return port;
}

// Whether something accepts a TCP connection on the loopback address within the limit.
bool loopback_port_answers(bool ipv6, int port) {
  // Non-blocking, so that connect returns at once and the waiting is bounded by poll, not by the
  // system's own connect timeout.
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  if (ipv6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  }
  bool answered = rc == 0;
  // The connection is still being made. The socket turns writable on failure as well as on
  // success, so SO_ERROR has to be read to tell them apart. Running out of time counts as no
  // answer.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kConnectLimitMs) == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      answered = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return answered;
}

fs::path codex_ledger_file(const ClientWiringState &pilot, std::string_view file_name) {
  return pilot.data_dir / std::string(file_name);
}

// The provider key of an owned "model_providers.tessary.<key>" path, or "".
std::string_view tessary_key(std::string_view path) {
  if (!path.starts_with(kTessaryPrefix)) return {};
  return path.substr(std::string_view(kTessaryPrefix).size());
}

// Checks that a value has the JSON type its provider key needs. Null passes for every key because
// it means removal. The last branch takes any other key for a header table, so ownership of the
// path has to be checked first, as check_legacy_codex_field_value does.
Status check_value_kind(std::string_view key, const json &value) {
  if (value.is_null()) return {};
  static const std::vector<std::string_view> text_keys = {
      "name", "base_url", "wire_api", "experimental_bearer_token", "env_key", "env_key_instructions"};
  static const std::vector<std::string_view> flag_keys = {"requires_openai_auth", "supports_websockets"};
  bool ok;
  if (std::find(text_keys.begin(), text_keys.end(), key) != text_keys.end()) {
    ok = value.is_string();
  } else if (std::find(flag_keys.begin(), flag_keys.end(), key) != flag_keys.end()) {
    ok = value.is_boolean();
  } else if (key == "auth") {
    ok = value.is_object();
  } else {  // the two header tables: names to texts
    ok = value.is_object() && std::all_of(value.begin(), value.end(), [](const json &v) { return v.is_string(); });
  }
  return ok ? Status{} : fail(kLegacyFieldValueInvalid);
}

// A value item for `value`; "配置数值无效" for an integer TOML cannot hold.
Result<std::optional<TomlItem>> value_item(const json &value) {
  // An empty item is how a removal is passed on to set_codex_provider_field.
  if (value.is_null()) return std::optional<TomlItem>();
  // TOML integers are signed 64-bit: 9223372036854775807 still fits, and one more is refused here
  // instead of wrapping to a negative number.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(kConfigValueInvalid);
  auto item = toml_value_from_json(value);
  if (!item) return fail(kConfigValueInvalid);
  return item;
}

}  // namespace

// Answers the ledger's text and parsed value, or nothing when there is no ledger. The ledger must
// be a JSON object with an accepted version and must name the very configuration file in use now,
// so one from another Codex folder is refused.
Result<std::optional<LegacyLedger>> check_legacy_codex_ledger(const ClientWiringState &pilot,
                                                              std::string_view file_name,
                                                              std::initializer_list<int> accepted_versions) {
  // No ledger, nothing to recover: a machine without Codex (no Codex folder to check)
  // must not be refused here.
  const fs::path path = codex_ledger_file(pilot, file_name);
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link does not pass for a missing ledger. ENOENT
  // alone means absent; any other error is a refusal.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<LegacyLedger>();
    return fail(kOldCodexLedgerCorrupt);
  }
  const fs::path config = codex_config_path(pilot.codex_home);
  const fs::path parent = config.parent_path();
  if (parent.empty() || config.filename().empty()) return fail(kOldCodexPathInvalid);
  auto canonical = store::path_is_canonical(parent);
  if (!canonical.ok() || !*canonical) return fail(kOldCodexPathInvalid);
  // Checked before reading, so that an oversized file is not loaded. The size is tested again on
  // the text, because the file may have grown in between or may not be a regular file.
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > kLegacyLedgerLimit)
    return fail(kOldCodexLedgerTooLarge);
  auto text = store::read_state_file(path);
  if (!text.ok()) return fail(kOldCodexLedgerCorrupt);
  // The file may have gone since the lstat; that is treated like a ledger that was never there.
  if (!text->has_value()) return std::optional<LegacyLedger>();
  if ((*text)->size() > kLegacyLedgerLimit) return fail(kOldCodexLedgerTooLarge);
  auto value = base::try_parse_json(**text);
  if (!value || !value->is_object()) return fail(kOldCodexLedgerCorrupt);
  const json *version = base::json_member(*value, "version");
  // The version must be a JSON integer, so 1.0 or "1" does not match 1.
  const bool version_ok = version != nullptr && version->is_number_integer() &&
                          std::find(accepted_versions.begin(), accepted_versions.end(), version->get<std::int64_t>()) !=
                              accepted_versions.end();
  if (!version_ok || base::json_text_member(*value, "configPath") != config.string())
    return fail(kOldCodexLedgerMismatch);
  // Hands out the bytes as read, not a new serialisation: the backup's name is a digest of them,
  // and the removal compares the file with them.
  return std::optional<LegacyLedger>(LegacyLedger{std::move(**text), std::move(*value)});
}

// A ledger named "x.json" is copied to "legacy-recovery-x-<digest>.json".
Status backup_legacy_codex_ledger(const ClientWiringState &pilot, std::string_view file_name, std::string_view text) {
  std::string stem(file_name);
  if (stem.ends_with(".json")) stem.resize(stem.size() - 5);
  const fs::path backup = pilot.data_dir / ("legacy-recovery-" + stem + "-" + base::sha256_hex(text) + ".json");
  struct stat st {};
  // The digest in the name stands for the content, so an entry already there counts as the
  // finished backup and a repeated run stops here.
  if (::lstat(backup.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return platform::os_error(errno);
  return store::replace_file_if_unchanged(backup, "", text);
}

// Deletes the ledger while it still holds the text that was processed. A file already gone is
// success, so the step can be repeated; one that cannot be read counts as changed and stays.
Status remove_legacy_codex_ledger(const ClientWiringState &pilot, std::string_view file_name, std::string_view text) {
  const fs::path path = codex_ledger_file(pilot, file_name);
  auto now = store::read_state_file(path);
  if (!now.ok()) return fail(kOldCodexLedgerChanged);
  if (!now->has_value()) return {};
  if (**now != text) return fail(kOldCodexLedgerChanged);
  if (::unlink(path.c_str()) != 0) return platform::os_error(errno);
  return platform::sync_directory(path.parent_path());
}

bool is_legacy_gateway_url(std::string_view text) { return legacy_port(text).has_value(); }

Status check_legacy_gateway_stopped(std::string_view text) {
  const auto port = legacy_port(text);
  // A URL that is not a legacy one has no older gateway to wait for, so nothing is probed.
  if (!port) return {};
  auto url = net::parse_url_parts(text);
  // "localhost" may resolve to either loopback address; an old gateway on any counts.
  const bool v4 = url->host != "::1" && loopback_port_answers(false, *port);
  const bool v6 = url->host != "127.0.0.1" && loopback_port_answers(true, *port);
  if (v4 || v6) return fail(kOldCodexGatewayRunning);
  return {};
}

// Accepts a URL with a host and without credentials, query or fragment, unless it is one of the
// older gateway's. A loopback URL passes too when its port lies outside the legacy range.
bool is_plain_non_legacy_url(std::string_view text) {
  auto url = net::parse_url_parts(text);
  return url && !url->host.empty() && !url->has_credentials && !url->has_query && !url->has_fragment &&
         !is_legacy_gateway_url(text);
}

// Decides which fields recovery may touch. The whole rest of the path must match a listed name, so
// "features.image_gen" is owned but "features.image_gen.x" is not.
bool is_legacy_owned_field_path(std::string_view path) {
  if (path.starts_with(kFeaturesPrefix)) {
    const std::string_view flag = path.substr(std::string_view(kFeaturesPrefix).size());
    const auto &flags = legacy_feature_flags();
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
  }
  const std::string_view key = tessary_key(path);
  const auto &keys = codex_managed_provider_keys();
  return !key.empty() && std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Also writes: once path and value have passed, the field is set in `document`, or removed when
// the value is null. An unowned path or a value of the wrong type is refused before the document
// changes.
Status check_legacy_codex_field_value(TomlDocument &document, std::string_view path, const json &value) {
  if (!is_legacy_owned_field_path(path)) return fail(kLegacyFieldValueInvalid);
  if (path.starts_with(kFeaturesPrefix)) {
    if (!value.is_null() && !value.is_boolean()) return fail(kLegacyFieldValueInvalid);
    const std::string flag(path.substr(std::string_view(kFeaturesPrefix).size()));
    if (value.is_null()) return document.remove({"features", flag});
    // The value is a boolean at this point. The old item is passed along so that its decoration
    // carries over to the new one.
    return document.set({"features", flag},
                        toml_set_item_keep_decor(*toml_value_from_json(value), document.get({"features", flag})));
  }
  const std::string_view key = tessary_key(path);
  TSY_TRY(check_value_kind(key, value));
  TSY_ASSIGN_OR_RETURN(auto item, value_item(value));
  return set_codex_provider_field(document, "tessary", key, item);
}

// The reading counterpart of check_legacy_codex_field_value. An absent field reads as null, and
// null given to that function removes the field, so a value read here can be put back by it.
json legacy_codex_field_value(const TomlDocument &document, std::string_view path) {
  std::optional<TomlItem> item;
  if (path.starts_with(kFeaturesPrefix))
    item = document.get({"features", std::string(path.substr(std::string_view(kFeaturesPrefix).size()))});
  else
    item = toml_get_nested(document, "tessary", tessary_key(path));
  auto value = toml_to_json(item);
  return value ? *value : json();
}

}  // namespace tessary::clients
