#include "clients/codex/codex_config.hpp"

#include "clients/client_config_rules.hpp"
#include "clients/codex/codex_toml.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

std::filesystem::path codex_config_path(const std::filesystem::path &codex_home) {
  return codex_home / "config.toml";
}

Result<CodexConfig> read_codex_config_document(const std::filesystem::path &codex_home) {
  const std::filesystem::path path = codex_config_path(codex_home);
  TSY_TRY(refuse_symlinked_config_path(path));
  auto text = store::read_state_file(path);
  if (!text.ok()) return std::move(text).take_error();
  CodexConfig config{text->value_or(""), TomlDocument()};
  auto document = parse_codex_toml(config.text);
  if (!document.ok()) return std::move(document).take_error();
  config.document = std::move(*document);
  return config;
}

}  // namespace tessary::clients
