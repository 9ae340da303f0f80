#pragma once
// The stored (two-space indented) text of a JSON value made from its compact text,
// without building the value: a whole trace index is written from the compact texts its
// lists keep, and parsing each of them only to print it again would cost the most.
#include <string>
#include <string_view>

namespace tessary::base {

// stored_json of the value whose compact text (wire_json's) is `compact`, appended to
// `out` as `append_stored_json` appends it at `depth`: only the white space differs
// between the two forms.
void append_stored_json_text(std::string &out, std::string_view compact, int depth);

}  // namespace tessary::base
