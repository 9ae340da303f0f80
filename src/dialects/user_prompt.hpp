#pragma once
// The first real user text of a model request, whichever dialect it is in.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessary::dialects {

// "input" when it is a string; otherwise the text of the first "user" item of "input",
// then "messages", then "contents" (a string "content", or the "text" of its parts
// joined with line feeds) that is not one of the context messages the Codex client
// adds on its own. "" when there is none.
std::string extract_first_user_prompt(const nlohmann::json &body);

}  // namespace tessary::dialects
