#pragma once
// The user-facing texts of the base layer, one constant per text. The front end and
// other programs match some of these texts, so each is kept byte for byte; a text that is
// shown with a detail appended ends in its separator.

namespace tessary::base {

// JSON text
// Parsing JSON that nests deeper than the limit; the limit and "levels deep" follow.
inline constexpr const char *kJsonTooDeep = "JSON nested more than ";

}  // namespace tessary::base
