/*
 * Reads the configuration and credential files of Codex and Claude Code and turns what they point
 * at into a store::Provider, or into a message when the setup is refused. For Codex, a custom
 * provider table is described directly, while the built-in provider goes through
 * external_codex_connection, which adds the credential from auth.json. The Claude check works in
 * the same way on the settings file and the sign-in file. Nothing is cached: paths, settings and
 * process arguments come from ClientWiringState and the files are read again on each call, so two
 * calls can see different contents.
 */
#include "clients/takeover_checks.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/claude/claude_provider.hpp"
#include "clients/claude/claude_settings.hpp"
#include "clients/client_config_rules.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_direct_ledger.hpp"
#include "clients/codex/codex_provider.hpp"
#include "clients/codex/codex_toml.hpp"
#include "clients/codex/codex_views.hpp"
#include "clients/gateway_wiring.hpp"
#include "net/url_parts.hpp"
#include "platform/process_args.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The IPv6 loopback address counts only for custom Codex providers; the other two checks use the
// shorter list below.
constexpr std::array<std::string_view, 3> kCustomProviderLoopback{"127.0.0.1", "localhost", "::1"};
constexpr std::array<std::string_view, 2> kLoopbackNames{"127.0.0.1", "localhost"};

// Test runs (--rpc, --smoke) talk to local stand-ins of the services.
bool loopback_allowed(const ClientWiringState &state) {
  return platform::has_argument(state.process_arguments, "--rpc") ||
         platform::has_argument(state.process_arguments, "--smoke");
}

template <std::size_t N>
bool host_in(const net::UrlParts &url, const std::array<std::string_view, N> &hosts) {
  // Host names ignore case, so the host is lowered before comparing: "LocalHost" matches
  // "localhost". The names in the lists must therefore be lower case.
  const std::string host = base::lower_ascii(url.host);
  for (std::string_view name : hosts)
    if (host == name) return true;
  return false;
}

bool is_web_url(const net::UrlParts &url) {
  // An address with a login embedded in it is turned down even when its scheme is right.
  return (url.scheme == "http" || url.scheme == "https") && !url.has_credentials;
}

std::string url_without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> top_text(const TomlDocument &document, const std::string &key) {
  auto value = toml_to_json(document.get({key}));
  // A value of another type, such as a number, counts as absent, so callers can give a default
  // with value_or.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A non-empty string member at the JSON pointer path.
std::string non_empty_text(const json &document, std::string_view path) {
  const json *value = base::json_path(document, path);
  // Missing, non-string and empty values all come back as "", so callers need only test for empty.
  if (value == nullptr || !value->is_string()) return "";
  return value->get<std::string>();
}

bool exists_no_follow(const fs::path &path) {
  std::error_code error;
  // The link itself is looked at, not its target, so a dangling symlink counts as existing.
  return fs::exists(fs::symlink_status(path, error));
}

// config.toml (missing = empty) with a running gateway's URL-only takeover undone, so the
// checks see the user's own URL fields.
Result<TomlDocument> codex_document_for_checks(const ClientWiringState &state) {
  TSY_ASSIGN_OR_RETURN(auto config, read_codex_config_document(state.codex_home));
  // Without a running gateway the file is taken as it stands, and the takeover record is not even
  // read.
  if (!state.gateway_running()) return std::move(config.document);
  TSY_ASSIGN_OR_RETURN(auto takeover, read_gateway_takeover_texts(state.data_dir));
  if (!takeover.has_value() || !(takeover)->codex_managed || !(takeover)->codex_url_only)
    return std::move(config.document);
  return codex_document_with_fields_back(config.document, (takeover)->codex_before, (takeover)->codex_written, true);
}

std::string codex_model_provider(const TomlDocument &document) {
  // Codex falls back to its built-in provider when the key is missing, and this does the same.
  return top_text(document, "model_provider").value_or("openai");
}

bool unified_history(const ClientWiringState &state) {
  return codex_enhancement(state.settings, "unifySessionHistory");
}

// auth.json: nothing when missing; a read error is the reader's message.
Result<std::optional<std::string>> read_codex_auth_text(const ClientWiringState &state) {
  return store::read_state_file(state.codex_home / "auth.json");
}

}  // namespace

Result<std::optional<store::Provider>> check_codex_takeover(const ClientWiringState &state) {
  TSY_ASSIGN_OR_RETURN(auto document, codex_document_for_checks(state));
  const std::string provider_id = codex_model_provider(document);
  // With unified session history on, the "tessary" table stands in for the built-in provider and
  // is judged like "openai". With it off, "tessary" is looked up below like any custom provider.
  if (provider_id == "openai" || (provider_id == "tessary" && unified_history(state)))
    return check_codex_external_connection(state);

  const std::optional<json> provider = toml_to_json(document.get({"model_providers", provider_id}));
  if (!provider || !provider->is_object()) return fail(kCodexProviderMissing);
  const json *base_url = base::json_member(*provider, "base_url");
  if (base_url == nullptr || !base_url->is_string() ||
      base::trim_ascii(base_url->get_ref<const std::string &>()).empty())
    return fail(kCodexBaseUrlMissing);
  const std::string &address = base_url->get_ref<const std::string &>();
  const std::optional<net::UrlParts> url = net::parse_url_parts(address);
  if (!url || !is_web_url(*url)) return fail(kCodexBaseUrlInvalid);
  if (host_in(*url, kCustomProviderLoopback) && !loopback_allowed(state)) return fail(kCodexBehindLocalProxy);

  const json *wire_api = base::json_member(*provider, "wire_api");
  std::string wire = "responses";
  // A missing wire_api means "responses", but one that is not a string becomes "" and so fails the
  // test below instead of taking the default.
  if (wire_api != nullptr) wire = wire_api->is_string() ? wire_api->get<std::string>() : "";
  if (wire != "responses" && wire != "chat") return fail(kCodexWireApiUnsupported);

  // Unlike the built-in connection further down, this one carries no credential: bearer_token
  // keeps its default.
  store::Provider candidate;
  candidate.id = "client-codex";
  candidate.codex_provider_id = provider_id;
  const std::string_view name = base::json_text_member(*provider, "name");
  candidate.display_name = name.empty() ? provider_id : std::string(name);
  candidate.base_url = url_without_trailing_slashes(address);
  // The two names differ between the file and the store: wire_api "chat" becomes
  // "chat-completions", while "responses" stays as it is.
  candidate.adapter = wire == "chat" ? "chat-completions" : "responses";
  candidate.codex_api_format = candidate.adapter;
  candidate.codex_model = top_text(document, "model").value_or("");
  candidate.claude_models = json::object();
  return std::optional<store::Provider>(std::move(candidate));
}

// Settles the credential first, because the choice of address depends on it. The address is the
// first of these that is there: openai_base_url, the "tessary" alias, chatgpt_base_url (for a
// ChatGPT login only), the official base for the kind of credential. With an API key and only
// chatgpt_base_url set, the official OpenAI base is therefore used.
Result<std::optional<ExternalCodexConnection>> external_codex_connection(const ClientWiringState &state) {
  using Answer = std::optional<ExternalCodexConnection>;
  // Both files must be absent to stop here; if either exists, the readers below decide.
  if (!exists_no_follow(codex_config_path(state.codex_home)) && !exists_no_follow(state.codex_home / "auth.json"))
    return Answer();
  TSY_ASSIGN_OR_RETURN(auto document, codex_document_for_checks(state));
  const std::string provider_id = codex_model_provider(document);
  const bool tessary_history = provider_id == "tessary" && unified_history(state);
  // check_codex_takeover filters custom providers out before it comes here, but
  // check_client_login_unchanged calls directly and can meet one.
  if (provider_id != "openai" && !tessary_history) return fail(kCodexExternalKept);

  TSY_ASSIGN_OR_RETURN(auto text, read_codex_auth_text(state));
  json auth = json::object();
  if (text.has_value()) {
    auto parsed = base::try_parse_json(*text);
    // A missing auth.json counts as an empty object, but one that does not parse is refused.
    // codex_auth_kind answers "unknown" for the same file.
    if (!parsed) return fail(kCodexAuthDamaged);
    auth = std::move(*parsed);
  }

  std::string credential = non_empty_text(auth, "/tokens/access_token");
  const bool chatgpt_login = !credential.empty();
  // The ChatGPT login wins when auth.json holds both a login token and a key.
  if (!chatgpt_login) credential = non_empty_text(auth, "/OPENAI_API_KEY");
  const std::string openai_url = top_text(document, "openai_base_url").value_or("");
  const std::string chatgpt_url = top_text(document, "chatgpt_base_url").value_or("");
  // A URL of the user's own or the unified history is enough to go on without a credential, so
  // bearer_token can be empty in the result.
  if (credential.empty() && openai_url.empty() && chatgpt_url.empty() && !tessary_history) return Answer();

  std::string address = openai_url;
  if (address.empty() && provider_id == "tessary") {
    const std::optional<json> alias = toml_to_json(document.get({"model_providers", "tessary", "base_url"}));
    if (alias && alias->is_string()) {
      std::string_view url = alias->get_ref<const std::string &>();
      constexpr std::string_view kCodexSuffix = "/codex";
      // Only an alias that ends in "/codex" is used, with that ending cut off: ".../v1/codex"
      // gives ".../v1". Any other alias leaves the address empty and the defaults below apply.
      if (url.size() >= kCodexSuffix.size() && url.substr(url.size() - kCodexSuffix.size()) == kCodexSuffix)
        address = std::string(url.substr(0, url.size() - kCodexSuffix.size()));
    }
  }
  if (address.empty() && chatgpt_login) address = chatgpt_url;
  if (address.empty()) address = chatgpt_login ? kOfficialChatgptBase : kOfficialOpenaiBase;

  const std::optional<net::UrlParts> url = net::parse_url_parts(address);
  if (!url) return fail(kUnreadableAddress);
  if (host_in(*url, kLoopbackNames) && !loopback_allowed(state)) return fail(kCodexBehindLocalProxy);

  ExternalCodexConnection found;
  found.chatgpt_login = chatgpt_login;
  store::Provider &candidate = found.connection;
  candidate.id = "openai";
  candidate.codex_provider_id = "openai";
  candidate.display_name = "ChatGPT";
  candidate.provider_preset = "auto";
  candidate.base_url = url_without_trailing_slashes(address);
  candidate.bearer_token = credential;
  candidate.adapter = "responses";
  candidate.codex_api_format = "responses";
  candidate.codex_model = top_text(document, "model").value_or("");
  candidate.claude_models = json::object();
  return Answer(std::move(found));
}

Result<std::optional<store::Provider>> check_codex_external_connection(const ClientWiringState &state) {
  TSY_ASSIGN_OR_RETURN(auto found, external_codex_connection(state));
  if (!found.has_value()) return std::optional<store::Provider>();
  return std::optional<store::Provider>(std::move((found)->connection));
}

// First looks for a sign that Claude Code is connected: one of three env values, or else a sign-in
// token. Only then is the address worked out, from ANTHROPIC_BASE_URL alone. The result describes
// the service but carries no credential.
Result<std::optional<store::Provider>> check_claude_takeover(const ClientWiringState &state) {
  using Answer = std::optional<store::Provider>;
  if (!exists_no_follow(claude_settings_file(state))) return Answer();
  auto settings = read_claude_settings(state);
  if (!settings.ok()) return std::move(settings).take_error();
  if (state.gateway_running()) {
    TSY_ASSIGN_OR_RETURN(auto takeover, read_gateway_takeover_texts(state.data_dir));
    if (takeover.has_value() && (takeover)->claude) {
      // This has to come before the presence test: from here on, settings is the result of
      // applying the recorded takeover pair, not the content read from the file.
      TSY_ASSIGN_OR_RETURN(
          auto back, write_claude_env_block(settings->dump(2), (takeover)->claude->first, (takeover)->claude->second));
      settings = std::move(back);
    }
  }

  bool present = false;
  for (const char *name : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}) {
    const json *value = base::json_member(base::json_member(*settings, "env"), name);
    // Blank and non-string values do not count, so a key of only spaces is no connection. The
    // sign-in file is read only when none of the three counts.
    if (value != nullptr && value->is_string() && !base::trim_ascii(value->get_ref<const std::string &>()).empty()) {
      present = true;
      break;
    }
  }
  if (!present) {
    TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(state.claude_dir / ".credentials.json"));
    if (text.has_value()) {
      // A sign-in file that is not JSON counts as not signed in, whereas a failed read above is
      // returned as an error.
      if (auto credentials = base::try_parse_json(*text))
        present = !non_empty_text(*credentials, "/claudeAiOauth/accessToken").empty();
    }
  }
  if (!present) return Answer();

  std::string address = non_empty_text(*settings, "/env/ANTHROPIC_BASE_URL");
  // A key or a sign-in without a base URL means the official service.
  if (address.empty()) address = kOfficialAnthropicBase;
  const std::optional<net::UrlParts> url = net::parse_url_parts(address);
  if (!url) return fail(kUnreadableAddress);
  if (!is_web_url(*url)) return fail(kClaudeBaseUrlInvalid);
  if (host_in(*url, kLoopbackNames) && !loopback_allowed(state)) return fail(kClaudeBehindLocalProxy);

  store::Provider candidate;
  candidate.id = "anthropic";
  candidate.codex_provider_id = "anthropic";
  candidate.display_name = "Claude";
  candidate.provider_preset = "auto";
  candidate.base_url = url_without_trailing_slashes(address);
  candidate.adapter = "anthropic-messages";
  candidate.codex_api_format = "anthropic-messages";
  candidate.claude_models = json::object();
  return Answer(std::move(candidate));
}

std::string codex_auth_kind(const ClientWiringState &state) {
  auto text = read_codex_auth_text(state);
  if (!text.ok() || !text->has_value()) return "unknown";
  const std::optional<json> auth = base::try_parse_json(**text);
  if (!auth || !auth->is_object()) return "unknown";
  // The token is tested before the key, as in external_codex_connection, so the two agree on a
  // file that holds both.
  if (!non_empty_text(*auth, "/tokens/access_token").empty()) return "chatgpt";
  if (!non_empty_text(*auth, "/OPENAI_API_KEY").empty()) return "api-key";
  return "unknown";
}

// With include_external, auth.json is read twice: once inside external_codex_connection and once
// here. Comparing the tokens catches a login that changed between the two reads, so the connection
// and the account id in the snapshot do not come from different logins. An API key connection is
// not compared.
Result<CodexSignInSnapshot> check_client_login_unchanged(const ClientWiringState &state, bool include_external) {
  std::optional<ExternalCodexConnection> external;
  if (include_external) {
    TSY_ASSIGN_OR_RETURN(auto found, external_codex_connection(state));
    external = std::move(found);
  }
  TSY_ASSIGN_OR_RETURN(auto text, read_codex_auth_text(state));
  json auth = json::object();
  // Content that is not a JSON object is treated as empty. The account id then stays empty, and if
  // the first read found a ChatGPT token, the comparison below refuses.
  if (text.has_value())
    if (auto parsed = base::try_parse_json(*text); parsed && parsed->is_object()) auth = std::move(*parsed);
  if (external && external->chatgpt_login && !external->connection.bearer_token.empty() &&
      non_empty_text(auth, "/tokens/access_token") != external->connection.bearer_token)
    return fail(kClientLoginChanged);

  CodexSignInSnapshot snapshot;
  if (external) snapshot.external = std::move(external->connection);
  snapshot.chatgpt_account_id = non_empty_text(auth, "/tokens/account_id");
  // The id beside the tokens is preferred; the top-level one is only a fallback.
  if (snapshot.chatgpt_account_id.empty()) snapshot.chatgpt_account_id = non_empty_text(auth, "/account_id");
  TSY_ASSIGN_OR_RETURN(auto cache, store::read_state_file(state.codex_home / "models_cache.json"));
  if (cache.has_value()) snapshot.models_cache = base::try_parse_json(*cache);
  // Read as it stands on disk: the gateway's URL-only takeover is not undone here, since only the
  // model is taken.
  TSY_ASSIGN_OR_RETURN(auto config, read_codex_config_document(state.codex_home));
  snapshot.model = top_text(config.document, "model").value_or("");
  return snapshot;
}

// An entry already at the path ends the check with success; the steps after that only decide
// whether the directory may be created. The order matters: the ledger and the form of the path
// come first, then the ancestors, then the creation, then a last look at the result.
Status check_client_config_dir(const ClientWiringState &state, std::string_view client) {
  fs::path dir;
  fs::path ledger;
  if (client == "codex") {
    dir = state.codex_home;
    ledger = codex_direct_ledger_path(state.data_dir);
  } else if (client == "claude") {
    dir = state.claude_dir;
    ledger = claude_direct_ledger_path(state.data_dir);
  } else {
    return fail(kInvalidClient);
  }

  std::error_code error;
  const fs::file_status status = fs::symlink_status(dir, error);
  // A file on the way (ENOTDIR) is judged with the ancestors below, like a missing one.
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory)
    return fail(error.message());
  if (fs::exists(status)) return {};
  // A ledger that outlives its directory is reported, not covered up by a new empty directory.
  if (exists_no_follow(ledger)) return fail(kClientConfigDirGone);

  bool dotted = false;
  // Whole parts are compared, so "/a/../b" is refused but a name such as "..b" is not.
  for (const fs::path &part : dir)
    if (part == "..") dotted = true;
  if (dir.empty() || !dir.is_absolute() || dotted) return fail(kClientConfigDirNotAbsolute);
  // "/a/b/" has an empty last part, and parent_path turns it into "/a/b". Without this step the
  // parent below would be the missing directory itself.
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
  const fs::path parent = dir.parent_path();
  // The root is its own parent, so "/" ends here.
  if (parent.empty() || parent == dir) return fail(kClientConfigDirNoParent);

  // Tests each ancestor from the root down: for a parent "/a/b" these are "/", "/a" and "/a/b". A
  // link at any step is refused, so the new directory lands where the path says. A plain file is
  // caught by the directory test before anything beneath it is looked up.
  fs::path walked;
  for (const fs::path &part : parent) {
    walked /= part;
    const fs::file_status step = fs::symlink_status(walked, error);
    if (error && error != std::errc::no_such_file_or_directory) return fail(error.message());
    if (!fs::exists(step)) return fail(kClientConfigParentMissing);
    if (fs::is_symlink(step) || !fs::is_directory(step)) return fail(kClientConfigDirThroughLink);
  }
  const fs::path canonical_parent = fs::canonical(parent, error);
  // Resolving the parent must give the same path back, which also refuses spellings the walk lets
  // through, such as a "." part.
  if (error || canonical_parent != parent) return fail(kClientConfigDirRedirected);

  // mkdir makes one level only and fails if the name has appeared since the first look, so an
  // entry put there in the meantime is not taken over. The umask can narrow the 0700 mode but not
  // widen it.
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(std::generic_category().message(errno));
  // Resolves the path once more after creation, so a redirection that came after the parent check
  // is noticed.
  const fs::path created = fs::canonical(dir, error);
  if (error || created != dir) return fail(kClientConfigDirChanged);
  return {};
}

fs::path claude_settings_file(const ClientWiringState &state) {
  auto path = resolve_claude_settings_path(state.data_dir, state.claude_dir, state.pending_restore);
  if (path.ok()) return std::move(*path);
  // The resolver's error is dropped here but not lost to check_claude_takeover: when this fallback
  // file exists, read_claude_settings resolves the path again and returns the error.
  return state.claude_dir / "settings.json";
}

Result<json> read_claude_settings(const ClientWiringState &state) {
  TSY_ASSIGN_OR_RETURN(auto path,
                       resolve_claude_settings_path(state.data_dir, state.claude_dir, state.pending_restore));
  // Comes before the read, so a path refused here is not opened.
  TSY_TRY(refuse_symlinked_config_path(path));
  TSY_ASSIGN_OR_RETURN(auto text, read_client_config_file(path));
  const std::string content = text.value_or("");
  // A missing or blank file is an empty object; anything else must be one.
  return parse_json_object_or_empty(base::trim_ascii(content).empty() ? std::string_view() : content);
}

json claude_route_state(const ClientWiringState &state) {
  const store::Provider *selected = selected_connection_for(state.settings, "claude");
  // Only null falls through to the settings. An empty object counts as the connection's own
  // answer, and the connections built above carry exactly that.
  if (selected != nullptr && !selected->claude_models.is_null()) return selected->claude_models;
  return state.settings.claude_models;
}

Status apply_claude_code_provider_at_settings_path(const ClientWiringState &state, bool takeover) {
  TSY_ASSIGN_OR_RETURN(auto path,
                       resolve_claude_settings_path(state.data_dir, state.claude_dir, state.pending_restore));
  return apply_claude_code_provider(state, path, takeover);
}

}  // namespace tessary::clients
