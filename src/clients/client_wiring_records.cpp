/*
 * Computes the new text of a client's file together with a record of its earlier state, leaving
 * the writing to the caller. JSON changes are delegated whole, while dotenv changes are made here
 * one variable at a time.
 */
#include "clients/client_wiring_records.hpp"

#include "clients/formats/dotenv_lines.hpp"
#include "store/state_files.hpp"

namespace tessary::clients {

using nlohmann::json;

std::string client_gateway_base_url(std::uint16_t port, std::string_view client_id) {
  return "http://127.0.0.1:" + std::to_string(port) + "/clients/" + std::string(client_id);
}

Result<ClientFileWrite> json_group_file_write(const std::filesystem::path &path, const std::vector<JsonGroup> &groups) {
  TSY_ASSIGN_OR_RETURN(auto written, write_json_group_evidence(path, groups));
  return ClientFileWrite{path, std::move(written.first), std::move(written.second)};
}

Result<ClientFileWrite> write_env_evidence(const std::filesystem::path &path,
                                           const std::vector<std::pair<std::string, std::string>> &values) {
  TSY_ASSIGN_OR_RETURN(auto read, store::read_state_file(path));
  const bool existed = read.has_value();
  const std::string before = existed ? *read : std::string();
  std::string text = before;
  json patches = json::array();
  // Each round edits the text left by the previous one, so a name listed twice records the first
  // managed value as the second patch's "before".
  for (const auto &[name, value] : values) {
    TSY_TRY(count_duplicate_env_lines(text, name));
    auto now = env_get_value(text, name);
    patches.push_back({{"key", name}, {"before", now ? json(*now) : json(nullptr)}, {"managed", value}});
    TSY_ASSIGN_OR_RETURN(auto next, env_set_value(text, name, value));
    text = std::move(next);
  }
  // A missing file and an empty one both give an empty "before"; only "beforeExisted" tells them
  // apart. The record copies the text, so it must be built before the move below.
  json record = {{"file", path.string()}, {"before", before},   {"beforeExisted", existed},
                 {"content", text},       {"patches", patches}, {"env", true}};
  return ClientFileWrite{path, std::move(text), std::move(record)};
}

}  // namespace tessary::clients
