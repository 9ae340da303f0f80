/*
 * Answers a fixed JSON array, built anew on each call.
 */
#include "base/edition.hpp"

#include <nlohmann/json.hpp>

namespace tessary::base {

nlohmann::json edition_native_clients() { return nlohmann::json::array({"codex", "claude"}); }

}  // namespace tessary::base
