#pragma once
// The trace background the user chose: checked by its content, kept once in the data
// root's "appearance" folder under a name taken from its digest, and selected in the
// settings.
//
//   <data root>/appearance/<first 24 hex digits of SHA-256>-background
//
// The same image chosen again finds its file and writes nothing.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/pilot_state.hpp"
#include "shell/shell_messages.hpp"

namespace tessary::shell {

inline constexpr std::uint64_t kBackgroundImageLimit = 8u * 1024u * 1024u;  // inclusive

// "image/png", "image/jpeg" or "image/webp" by the first bytes; nullptr for anything
// else, whatever the file's name says.
const char *background_image_type(std::string_view content);

// Reads `chosen`, checks size and type, stores it and selects it (skin "custom"); the
// status snapshot with "traceAppearance.customImageUrl" as a data URL. Locks the state
// only after the file was read.
Result<nlohmann::json> store_trace_background(core::SharedPilot &pilot, const std::filesystem::path &chosen);

}  // namespace tessary::shell
