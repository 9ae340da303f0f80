#include "clients/client_config_rules.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "base/utf8_text.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {
namespace {

constexpr std::size_t kMaxModelNameBytes = 256;

// The clients that have a configuration writer, in the order the route rules list them.
// It is narrower than the catalog's model-management flag, which also marks clients
// that are only detected and listed (zed, goose, ...) and the Codex and Claude clients,
// wired by their own code. qoder has a writer but its model is not configured by us.
constexpr std::array<std::string_view, 15> kConfigurableClients = {
    "opencode",       "gemini-cli", "qwen-code",        "pi",    "mimo-code", "crush",     "qoder",     "droid",
    "codebuddy-code", "workbuddy",  "deepseek-harness", "cline", "vscode",    "kimi-code", "grok-build"};

bool is_link_entry(const std::filesystem::path &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
  }
  return false;
}

}  // namespace

Status refuse_symlinked_config_path(const std::filesystem::path &path) {
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    if (is_link_entry(at)) return fail(kConfigPathSymlinked);
    if (at == at.parent_path()) break;
  }
  return ok_status();
}

Result<std::optional<std::string>> read_client_config_file(const std::filesystem::path &path) {
  auto read = store::read_state_file(path);
  if (!read.ok()) return fail(kClientFileUnreadablePrefix + path.string() + "（" + read.error() + "）");
  return std::move(*read);
}

Status validate_client_model_name(std::string_view client_id, std::string_view model) {
  if (model.size() > kMaxModelNameBytes || !base::is_valid_utf8(model) || base::trim_white_space(model).empty() ||
      has_control_character(model)) {
    return fail(kInvalidModelName);
  }
  if (client_id == "crush" && model.find_first_of("$`") != std::string_view::npos) return fail(kInvalidModelName);
  return ok_status();
}

bool is_configurable_client(std::string_view client_id) {
  return client_id != "qoder" &&
         std::find(kConfigurableClients.begin(), kConfigurableClients.end(), client_id) != kConfigurableClients.end();
}

std::span<const std::string_view> configuration_writer_clients() { return kConfigurableClients; }

}  // namespace tessary::clients
