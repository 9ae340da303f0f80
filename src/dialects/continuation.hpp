#pragma once
// The continuation store: per conversation, the context of every completed Responses
// answer, so that a request continuing with "previous_response_id" can be sent in
// full to a service that cannot resolve that id; and a record of which service
// produced each opaque ("encrypted_content") item, so that such items are never
// replayed to another one.
//
// Layout under <data root>/continuations/<32 hex of SHA-256 of the conversation key>/:
//   <SHA-256 hex of a response id>.json  one record per completed answer:
//       {"at", "checkpoint", "complete", "input", "instructions", "model", "owner"}
//   owners.json  the session document:
//       {"at", "clientModel", "compactSource", "items", "latestResponse", "owner",
//        "seals", "usesDefaultModel"}
//     "items": output item id -> {"at", "owner"}, at most 8192 entries;
//     "seals": SHA-256 hex of opaque content -> {"at", "owner", "source"}, at most 2048.
//     Past either cap the entries with the oldest "at" are evicted.
// The owner is a hash over the connection's service and credentials; the bearer
// token itself is never written here.
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace tessary::dialects {

// What the store needs to know of the connection a request goes to.
struct ContinuationConnection {
  std::string id;
  std::string base_url;
  std::string adapter;
  std::string bearer_token;
  std::string subscription_account_id;
  std::string codex_provider_id;
  // The connection's current default model; empty when it has none.
  std::string default_model;
  // Set when the connection asks for portable reasoning (either of its two flags).
  bool portable_reasoning = false;
};

enum class PublishOutcome { NothingStored, Stored };

// Records a completed answer (queued for the writer while background writing is on,
// continuation_writer.hpp; then readable at once). `request` is the request as sent
// upstream (taken apart: its input items move into the record), `answer` the Responses
// object, `client_model` the model the client named.
Result<PublishOutcome> publish_continuation(const std::filesystem::path &data_root,
                                            const ContinuationConnection &connection, std::string_view session_key,
                                            nlohmann::json request, const nlohmann::json &answer,
                                            std::string_view client_model);

// The request to send: its stored context restored where the upstream cannot resolve
// "previous_response_id" itself, and foreign opaque items stripped or replaced.
// `codex_home` is where Codex keeps the history that can stand in for a compaction.
Result<nlohmann::json> restore_continuation_now(const std::filesystem::path &data_root,
                                                const std::filesystem::path &codex_home,
                                                const ContinuationConnection &connection, std::string_view session_key,
                                                nlohmann::json request, bool must_restore);

// The same, with the file work done on `blocking` (one task per call); resumes on the
// caller's executor.
boost::asio::awaitable<Result<nlohmann::json>> restore_continuation(
    boost::asio::any_io_executor blocking, std::filesystem::path data_root, std::filesystem::path codex_home,
    ContinuationConnection connection, std::string session_key, nlohmann::json request, bool must_restore);

// The model to use for a continued session: the connection's current default when
// the session's client asked for what was the default model.
Result<std::string> lookup_continuation(const std::filesystem::path &data_root,
                                        const ContinuationConnection &connection, std::string_view session_key,
                                        std::string_view requested_model);

}  // namespace tessary::dialects
