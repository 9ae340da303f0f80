/*
 * Turns a hand-picked directory into a canonical path, or a refusal that says which condition
 * failed. The catalog is asked first, then the path's form and isolation, and last the client
 * itself, so each message presumes the earlier checks passed.
 */
#include "clients/client_installation_choice.hpp"

#include <system_error>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/lexical_paths.hpp"
#include "clients/client_detection.hpp"
#include "clients/client_identity.hpp"
#include "clients/client_model_support.hpp"
#include "clients/clients_messages.hpp"
#include "platform/full_sync.hpp"

namespace tessary::clients {
namespace fs = std::filesystem;
using nlohmann::json;
namespace {

bool allows_model_management(const json &catalog, std::string_view id) {
  for (const auto &entry : catalog) {
    // The first entry with the id decides, even if a later duplicate differs; a missing or
    // non-boolean flag counts as no.
    if (base::json_text_member(entry, "id") != id) continue;
    const json *managed = base::json_member(entry, "modelManagement");
    return managed != nullptr && managed->is_boolean() && managed->get<bool>();
  }
  return false;
}

}  // namespace

Result<fs::path> select_client_installation(std::string_view catalog_text,
                                            const std::optional<fs::path> &isolation_root, std::string_view client_id,
                                            std::string_view chosen_path) {
  TSY_ASSIGN_OR_RETURN(auto catalog, base::parse_json(catalog_text));
  if (!catalog.is_array()) return fail(kModelSetupUnsupported);
  const std::string id = canonical_client_name(client_id);
  if (!allows_model_management(catalog, id)) return fail(kModelSetupUnsupported);

  std::error_code ec;
  const fs::path chosen(chosen_path);
  // The empty test must precede front(), which is undefined on an empty view. Relative paths are
  // refused, so the result never depends on the working directory.
  if (chosen_path.empty() || chosen_path.front() != '/' || !fs::is_directory(chosen, ec))
    return fail(kChooseInstallDirectory);
  // Resolving links before the isolation check means a link inside the root that leads outside is
  // refused.
  const fs::path path = fs::canonical(chosen, ec);
  if (ec) return platform::os_error(ec.value());
  if (isolation_root) {
    const fs::path root = fs::canonical(*isolation_root, ec);
    if (ec) return platform::os_error(ec.value());
    if (!base::path_is_at_or_under(path, root)) return fail(kInstallOutsideIsolation);
  }

  // Both checks search only roots derived from the chosen directory, so a copy installed elsewhere
  // can't make them pass.
  const ClientSearchContext roots = installation_search_roots(path);
  if (!detect_client_installation(roots, id)) return fail(kInstallNotFound);
  if (!client_supports_model_config(roots, id)) return fail(kInstallTooOld);
  return path;
}

}  // namespace tessary::clients
