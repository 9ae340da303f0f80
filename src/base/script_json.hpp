#pragma once
// JSON written into a script (an injected script, or one inside an HTML script element).
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessary::base {

// Compact JSON that cannot end the script it stands in: "<" is written "\u003c" (no
// "</script>"), and the line and paragraph separators, which end a line in older script
// grammars, as "\u2028" and "\u2029".
std::string script_safe_json(const nlohmann::json &value);

}  // namespace tessary::base
