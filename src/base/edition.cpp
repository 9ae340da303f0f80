#include "maintenance/update/edition.hpp"

#include <nlohmann/json.hpp>

namespace tessary::maintenance::update {

nlohmann::json edition_native_clients() { return nlohmann::json::array({"codex", "claude"}); }

}  // namespace tessary::maintenance::update
