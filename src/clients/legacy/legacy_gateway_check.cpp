/*
 * Decides whether a gateway of an older version may still be alive, by reading its leftover state
 * files and then probing loopback ports. The check first judges the recorded process, then gathers
 * local URLs from the records, and at last connects to the ports these name. Presence of any
 * record is remembered, because it widens the probing to the whole older port range when no URL
 * names a port in it. A missing file is normal and skipped, while an unreadable or damaged one
 * ends the check with its own message. Nothing on disk is changed.
 */
#include "clients/legacy/legacy_gateway_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/loopback_address.hpp"
#include "net/url_parts.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 16 MiB, or 16777216 bytes; a file of exactly this size is still accepted.
constexpr std::uintmax_t kLegacyFileLimit = 16u << 20;
constexpr int kProbeTimeoutMs = 100;

// A loopback address with its port: "http"/"https" on localhost, 127.0.0.1 or ::1.
std::optional<std::uint16_t> loopback_port(std::string_view url, bool legacy_only) {
  auto parts = net::parse_url_parts(url);
  if (!parts) return std::nullopt;
  if (parts->host != "localhost" && parts->host != "127.0.0.1" && parts->host != "::1") return std::nullopt;
  if (legacy_only && parts->scheme != "http") return std::nullopt;
  if (parts->scheme != "http" && parts->scheme != "https") return std::nullopt;
  unsigned port = parts->scheme == "https" ? 443 : 80;
  if (!parts->port.empty()) {
    // The default is cleared before the digits are added up. The bound is tested before each
    // multiplication, so the value never passes 655359 and cannot overflow; "45233" grows as 4,
    // 45, 452, 4523, 45233.
    port = 0;
    for (char c : parts->port) {
      if (c < '0' || c > '9' || port > 65535) return std::nullopt;
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
  }
  if (port == 0 || port > 65535) return std::nullopt;
  // Both ends of the range belong to it: 45242 passes and 45243 does not.
  if (legacy_only && (port < kFirstLegacyPort || port > kLastLegacyPort)) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Whether the port answers on 127.0.0.1 or ::1, each tried for at most 100 ms.
bool port_served(std::uint16_t port) {
  LoopbackSocketAddr v4;
  v4.address = {127, 0, 0, 1};
  v4.port = port;
  LoopbackSocketAddr v6;
  v6.ipv6 = true;
  v6.address[15] = 1;
  v6.port = port;
  return loopback_address_answers(v4, kProbeTimeoutMs) || loopback_address_answers(v6, kProbeTimeoutMs);
}

// Whether the live process `pid` may be the older gateway: it runs this program's
// file, or which file it runs cannot be read (another user's process). A pid the
// system gave to an unrelated program since does not block start-up.
bool may_be_our_program(long pid, const fs::path &own_executable) {
  std::error_code error;
  fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return true;
  std::string text = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix to the link target once the running file was removed or replaced, for
  // example by an update. Without cutting it off, a gateway still running from the replaced file
  // would not compare equal.
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  if (own_executable.empty()) return true;
  // The link in /proc names the resolved file, so the own path is resolved too; a start through a
  // symbolic link would otherwise compare unequal. If resolving fails, the path is compared as
  // given.
  fs::path own = fs::weakly_canonical(own_executable, error);
  if (error) own = own_executable;
  return fs::path(text) == own;
}

// A missing file gives an empty optional, text that is no JSON gives the message `damaged`, and a
// failed read keeps the reader's own message. Callers can thus tell "not there" from "there but
// unusable".
Result<std::optional<json>> read_record(const fs::path &data_dir, std::string_view relative, const char *damaged) {
  TSY_ASSIGN_OR_RETURN(auto text, read_legacy_gateway_file(data_dir, relative));
  if (!text.has_value()) return std::optional<json>();
  auto parsed = base::try_parse_json(*text);
  if (!parsed) return fail(damaged);
  return std::optional<json>(std::move(*parsed));
}

// Accepts a null pointer, so a member lookup can be passed on unchecked; a value that is no string
// is skipped, not reported.
void collect_text(const json *value, std::vector<std::string> &urls) {
  if (value != nullptr && value->is_string()) urls.push_back(value->get<std::string>());
}

// Every text inside `value`, at any depth.
void collect_all_texts(const json &value, std::vector<std::string> &urls) {
  if (value.is_string()) {
    urls.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    // For an object this walks the member values, not their names.
    for (const auto &item : value) collect_all_texts(item, urls);
  }
}

// The record's form is checked in full before the process is looked at, so a damaged record stops
// start-up even when its process is long gone.
Status check_runtime(const json &runtime, const fs::path &own_executable) {
  if (!runtime.is_object()) return fail(kLegacyRuntimeDamaged);
  const json &pid = base::json_member_or_null(runtime, "pid");
  if (!pid.is_number_integer() || !base::json_positive(&pid)) return fail(kLegacyPidInvalid);
  const json &version = base::json_member_or_null(runtime, "version");
  if (!version.is_string() || version.get_ref<const std::string &>().empty()) return fail(kLegacyVersionInvalid);
  for (const char *name : {"gatewayPort", "controlPort"}) {
    auto port = base::json_unsigned(base::json_member(runtime, name));
    if (!port || *port == 0 || *port > 65535) return fail(kLegacyPortInvalid);
  }
  const auto value = *base::json_positive(&pid);
  // Keeps the pid within a signed 32-bit integer: 2147483647 passes, 2147483648 is refused before
  // the value is narrowed.
  if (value > static_cast<std::uint64_t>(INT32_MAX)) return fail(kLegacyPidInvalid);
  const long id = static_cast<long>(value);
  // Both tests are needed: a process that ended no longer matters, and a live one may merely have
  // been given the same pid.
  if (process_exists(id) && may_be_our_program(id, own_executable)) return fail(kLegacyGatewayAlive);
  return {};
}

}  // namespace

// Looks at the path itself before reading, using lstat so that a link in the last component is
// seen as a link and not followed.
Result<std::optional<std::string>> read_legacy_gateway_file(const fs::path &data_dir, std::string_view relative) {
  const fs::path path = data_dir / fs::path(std::string(relative));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent such as "gateway" is not a directory, so the file cannot exist
    // either; other errors are reported, not taken for absence.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(kLegacyFileUnreadable);
  }
  auto canonical = store::path_is_canonical(path);
  if (!canonical.ok() || !*canonical) return fail(kLegacyPathLinked);
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kLegacyFileLimit)
    return fail(kLegacyFileNotPlain);
  auto text = store::read_state_file(path);
  if (!text.ok()) return fail(kLegacyFileUnreadable);
  return std::move(*text);
}

// Keeps just the URLs that `loopback_port` accepts, on any port and with http or https; remote
// addresses are dropped. Text that does not parse is an error, which the process check turns into
// its damaged-record message.
Result<std::vector<std::string>> read_legacy_gateway_port(std::string_view codex_config_text) {
  TSY_ASSIGN_OR_RETURN(auto document, parse_codex_toml(codex_config_text));
  std::vector<std::string> urls;
  for (const char *key : {"openai_base_url", "chatgpt_base_url"}) {
    auto value = toml_to_json(document.get({key}));
    if (value && value->is_string() && loopback_port(value->get<std::string>(), false))
      urls.push_back(value->get<std::string>());
  }
  auto providers = toml_to_json(document.get({"model_providers"}));
  if (providers && providers->is_object()) {
    for (const auto &[id, table] : providers->items()) {
      const json &base_url = base::json_member_or_null(table, "base_url");
      if (base_url.is_string() && loopback_port(base_url.get<std::string>(), false))
        urls.push_back(base_url.get<std::string>());
    }
  }
  return urls;
}

Status check_legacy_gateway_process(const fs::path &data_dir, const fs::path &own_executable) {
  // Set by every record that exists. While it stays false no URL has been collected either, so a
  // fresh data directory passes without a single probe.
  bool found_state = false;

  // The older gateway's own files.
  TSY_ASSIGN_OR_RETURN(auto runtime, read_legacy_gateway_file(data_dir, "gateway/runtime.json"));
  // Only the presence of these two files counts; their content is not looked at, but a failed read
  // still ends the check.
  for (const char *name : {"gateway/bootstrap.json", "gateway/control.token"}) {
    TSY_ASSIGN_OR_RETURN(auto other, read_legacy_gateway_file(data_dir, name));
    found_state = found_state || other.has_value();
  }
  TSY_ASSIGN_OR_RETURN(auto fallbacks, read_record(data_dir, "gateway/client-fallbacks.json", kLegacyRuntimeDamaged));
  if (runtime.has_value()) {
    found_state = true;
    auto parsed = base::try_parse_json(*runtime);
    if (!parsed) return fail(kLegacyRuntimeDamaged);
    TSY_TRY(check_runtime(*parsed, own_executable));
  }

  // The local URLs the older version pointed clients at.
  std::vector<std::string> urls;
  if (fallbacks.has_value()) {
    found_state = true;
    const json &entries = *fallbacks;
    if (!entries.is_structured()) return fail(kLegacyRecordDamaged);
    for (const auto &entry : entries)
      if (entry.is_object()) collect_text(base::json_member(entry, "localBaseUrl"), urls);
  }
  for (const char *name : {"trace-client-backups/claude.json", "trace-client-backups/codex.json"}) {
    TSY_ASSIGN_OR_RETURN(auto backup, read_record(data_dir, name, kLegacyRecordDamaged));
    if (!backup.has_value()) continue;
    found_state = true;
    if (!(backup)->is_object()) return fail(kLegacyRecordDamaged);
    collect_text(base::json_member(*backup, "writtenLocalUrl"), urls);
    collect_text(base::json_member(*backup, "originalBaseUrl"), urls);
  }
  TSY_ASSIGN_OR_RETURN(auto suspension,
                       read_record(data_dir, "codex-local-proxy-suspension.json", kLegacyRecordDamaged));
  // Nothing is taken from this record beyond its presence, though it must still parse as JSON.
  found_state = found_state || suspension.has_value();
  TSY_ASSIGN_OR_RETURN(auto direct_restore, read_record(data_dir, "codex-direct-restore.json", kLegacyRecordDamaged));
  if (direct_restore.has_value()) {
    found_state = true;
    if (!(direct_restore)->is_object()) return fail(kLegacyRecordDamaged);
    // The texts gathered here need not be URLs; those that are no loopback address fall out when
    // `loopback_port` reads them below.
    collect_all_texts(base::json_member_or_null(*direct_restore, "fields"), urls);
  }
  TSY_ASSIGN_OR_RETURN(auto config_state,
                       read_record(data_dir, "codex-direct-config-state.json", kLegacyRecordDamaged));
  if (config_state.has_value()) {
    found_state = true;
    if (!(config_state)->is_object()) return fail(kLegacyRecordDamaged);
    const json &written = base::json_member_or_null(*config_state, "writtenContent");
    if (written.is_string()) {
      auto local = read_legacy_gateway_port(written.get_ref<const std::string &>());
      if (!local.ok()) return fail(kLegacyRecordDamaged);
      urls.insert(urls.end(), local->begin(), local->end());
    }
  }
  TSY_ASSIGN_OR_RETURN(auto desktop, read_record(data_dir, "claude-desktop-sync-state.json", kLegacyRecordDamaged));
  if (desktop.has_value()) {
    found_state = true;
    if (!(desktop)->is_object()) return fail(kLegacyRecordDamaged);
    const json &profile = base::json_member_or_null(*desktop, "writtenProfileContent");
    if (profile.is_string()) {
      auto parsed = base::try_parse_json(profile.get_ref<const std::string &>());
      if (!parsed || !parsed->is_object()) return fail(kLegacyProfileDamaged);
      collect_text(base::json_member(*parsed, "inferenceGatewayBaseUrl"), urls);
    }
  }

  // Any loopback address still answering.
  std::vector<std::uint16_t> legacy_ports;
  for (const std::string &url : urls) {
    if (auto port = loopback_port(url, false); port && port_served(*port)) return fail(kLegacyGatewayServed);
    if (auto port = loopback_port(url, true)) legacy_ports.push_back(*port);
  }

  // The older gateway's ports, all probed at once.
  if (legacy_ports.empty() && found_state)
    for (unsigned port = kFirstLegacyPort; port <= kLastLegacyPort; ++port)
      legacy_ports.push_back(static_cast<std::uint16_t>(port));
  // `std::unique` removes only neighbouring duplicates, so the ports must be sorted first.
  std::sort(legacy_ports.begin(), legacy_ports.end());
  legacy_ports.erase(std::unique(legacy_ports.begin(), legacy_ports.end()), legacy_ports.end());
  // One char per port lets each thread write its own element without a data race;
  // `std::vector<bool>` packs its elements into shared words and would not allow that.
  std::vector<char> served(legacy_ports.size(), 0);
  {
    // The threads join when this block ends, so every result is written before `served` is
    // searched. Both vectors must keep their size until then, since the threads refer to them. One
    // port can take two waits of 100 ms, so ten in a row could take 2 s, while side by side they
    // take about 200 ms.
    std::vector<std::jthread> probes;
    probes.reserve(legacy_ports.size());
    for (std::size_t i = 0; i < legacy_ports.size(); ++i)
      probes.emplace_back([&served, &legacy_ports, i] { served[i] = port_served(legacy_ports[i]) ? 1 : 0; });
  }
  if (std::find(served.begin(), served.end(), 1) != served.end()) return fail(kLegacyGatewayServed);
  return {};
}

Status migrate_legacy_gateway_helper(const fs::path &data_dir, [[maybe_unused]] bool final) {
  return check_legacy_gateway_process(data_dir, platform::own_executable());
}

}  // namespace tessary::clients
