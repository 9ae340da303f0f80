#pragma once
// Official ChatGPT accounts saved by the application: `official-chatgpt-accounts.json`,
// a JSON array of entries {id: "official-chatgpt-" + flow id, auth: the login document
// the Codex app server wrote}.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::accounts::official_accounts {

struct Entry {
  std::string id;
  nlohmann::json auth;  // an object, kept as the app server wrote it
};

// The saved accounts together with the file's text as last read or written, against
// which the next save checks that nobody else changed the file.
struct Store {
  std::vector<Entry> entries;
  std::optional<std::string> file_text;
};

// A stored record (see accounts/stored_records.hpp); nothing when it is damaged.
std::optional<Entry> read_entry(const nlohmann::json &record, bool repeated_keys);

}  // namespace tessary::accounts::official_accounts
