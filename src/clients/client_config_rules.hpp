#pragma once
// Checks the client-wiring code makes before it touches a client's configuration:
// the path, the model name, and whether the client's model is ours to configure.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "clients/clients_messages.hpp"

namespace tessary::clients {

// Refuses when the path or one of its ancestors is a symbolic link (examined without
// following links; an entry that cannot be examined, such as one not made yet, passes).
Status refuse_symlinked_config_path(const std::filesystem::path &path);

// A client's configuration file as the state-file reader reads it (nothing when absent);
// a file that cannot be read is refused naming it, with the reader's reason.
Result<std::optional<std::string>> read_client_config_file(const std::filesystem::path &path);

// At most 256 bytes, not blank, no control character (U+0000 to U+001F, U+007F to
// U+009F); for crush also neither '$' nor '`'. The name is used as given, untrimmed.
Status validate_client_model_name(std::string_view client_id, std::string_view model);

// The clients whose model configuration the application writes itself.
bool is_configurable_client(std::string_view client_id);
// Every client that has a configuration writer, in their fixed order; qoder is listed
// (its files can carry evidence) though `is_configurable_client` leaves it out.
std::span<const std::string_view> configuration_writer_clients();

}  // namespace tessary::clients
