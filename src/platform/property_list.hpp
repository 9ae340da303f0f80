#pragma once
// Reading one value out of an application's property list (Info.plist), which this
// platform has no system tool for. Only the XML form is understood; a binary property
// list gives nothing, as does anything that is not a well-formed <plist><dict>.
#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

// The text of the <string> stored under `key` in the top-level dictionary, with
// character references and CDATA sections decoded. Nothing when the key is absent,
// its value is not a string, or the document cannot be read that far.
std::optional<std::string> property_list_string(std::string_view document, std::string_view key);

}  // namespace tessary::platform
