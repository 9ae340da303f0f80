/*
 * Keeps conversations replayable across connections. Publishing stores one record per answer,
 * holding the input and output of the whole chain, and updates the session's owners.json, which
 * notes the owner of item ids and of opaque contents. Restoring reads both: it either leaves
 * previous_response_id to the upstream or replaces it with the recorded context, then filters out
 * what another owner produced. When an opaque compaction must be replaced, its context comes from
 * its source record or from Codex's history. Session document updates and restores run under one
 * lock.
 */
#include "dialects/continuation.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/ascii_text.hpp"
#include "base/digest.hpp"
#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "dialects/codex_history.hpp"
#include "dialects/continuation_items.hpp"
#include "dialects/continuation_layout.hpp"
#include "dialects/continuation_writer.hpp"
#include "dialects/dialects_messages.hpp"

namespace tessary::dialects {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bounds on the two maps in owners.json; the oldest entries are evicted beyond them.
constexpr std::size_t kMaxSeals = 2048;
constexpr std::size_t kMaxItems = 8192;

// One lock for the whole store: owners.json updates and restores never interleave.
// It guards reading and composing the session documents and queueing a publication;
// a record, which belongs to its one answer, is composed and dumped before it is taken.
// The writing itself is continuation_writer's (the sweep runs there too).
std::mutex g_store_mutex;

// Records are stored and looked up under this hash, so the file name does not depend on the
// characters in the response id.
std::string record_hash(std::string_view response_id) { return base::sha256_hex(response_id); }

// A missing member or one that is not an array reads as an empty list; the elements are copied.
JsonItems array_items(const json &doc, const char *name) {
  const auto it = doc.find(name);
  if (it == doc.end() || !it->is_array()) return {};
  return JsonItems(it->begin(), it->end());
}

// A member that is present but null counts as absent.
bool has_member(const json &doc, const char *name) {
  const auto it = doc.find(name);
  return it != doc.end() && !it->is_null();
}

// A record of the conversation by record hash: the current directory first, then the
// directory of the former layout.
Result<std::shared_ptr<const json>> read_record(const fs::path &data_root, const ContinuationConnection &connection,
                                                std::string_view session_key, std::string_view hash) {
  const std::string name = std::string(hash) + ".json";
  for (const fs::path &dir : {conversation_dir(data_root, connection, session_key),
                              older_conversation_dir(data_root, connection, session_key)}) {
    auto record = read_continuation_document(dir / name);
    // A read error ends the search just as a found record does; the older directory is tried only
    // when the record is absent.
    if (!record.ok() || record.value()) return record;
  }
  return std::shared_ptr<const json>();
}

// Makes doc[name] an object; answers whether it had to be replaced.
bool ensure_object_member(json &doc, const char *name) {
  if (doc.contains(name) && doc[name].is_object()) return false;
  doc[name] = json::object();
  return true;
}

// The session document after this answer, with its text pieces: the document the writer
// holds is changed in place and its pieces with it, so that a publication costs what it
// adds; a document read from disk (or shared) is copied and cut into pieces once.
Result<TakenContinuationDocument> updated_owners(const fs::path &path, const ContinuationConnection &connection,
                                                 const std::string &owner, std::uint64_t now, const std::string &hash,
                                                 const json &answer_output, std::string_view client_model) {
  static const json kNoOutput = json::array();
  const json &output = answer_output.is_array() ? answer_output : kNoOutput;
  // Takes the document out of the writer if it holds one; otherwise the stored one is read below.
  TakenContinuationDocument taken = take_continuation_document(path);
  if (!taken.doc) {
    TSY_ASSIGN_OR_RETURN(auto stored, read_session_document(path));
    // The stored document may be shared with the writer and readers: this one is a copy.
    taken.doc =
        std::make_shared<json>(stored.doc ? whole_session_document(*stored.doc, stored.pieces.get()) : json::object());
    // Any pieces belong to a different document, so they are dropped and cut anew from the copy.
    taken.pieces.reset();
  }
  json &owners = *taken.doc;

  const auto stored_flag = owners.find("usesDefaultModel");
  // The flag is worked out again only when the client's model changes or no flag is stored. If the
  // client asked for "a" while "a" was the default, it stays true after the default becomes "b",
  // and lookup_continuation can then answer "b".
  if (!(base::json_text_member(owners, "clientModel") == client_model && owners.contains("clientModel") &&
        stored_flag != owners.end())) {
    owners["usesDefaultModel"] = !client_model.empty() && client_model == connection.default_model;
  }
  owners["clientModel"] = std::string(client_model);
  owners["owner"] = owner;
  owners["at"] = now;
  owners["latestResponse"] = hash;
  // Keeps pointing at the last answer that contained a compaction; other answers leave it alone.
  if (std::any_of(output.begin(), output.end(), is_compaction_item)) owners["compactSource"] = hash;
  const bool items_replaced = ensure_object_member(owners, SessionDocumentText::kItems);
  const bool seals_replaced = ensure_object_member(owners, SessionDocumentText::kSeals);
  // Pieces describing a map that has just been replaced would no longer match the document.
  if (!taken.pieces || items_replaced || seals_replaced) taken.pieces = std::make_shared<SessionDocumentText>(owners);
  SessionDocumentText &pieces = *taken.pieces;
  for (const auto &item : output) {
    const std::string id = std::string(base::json_text_member(item, "id"));
    if (!id.empty()) {
      // An id seen again gets the new time and owner. The note that follows keeps the text pieces
      // in step with the document.
      owners[SessionDocumentText::kItems][id] = json{{"at", now}, {"owner", owner}};
      pieces.note_entry(owners, SessionDocumentText::kItems, id);
    }
    const std::string opaque = std::string(base::json_text_member(item, "encrypted_content"));
    if (!opaque.empty()) {
      const std::string seal = base::sha256_hex(opaque);
      // The opaque content is stored only as a hash. "source" names the record of this answer,
      // from which replace_foreign_compaction can rebuild the context.
      owners[SessionDocumentText::kSeals][seal] = json{{"at", now}, {"owner", owner}, {"source", hash}};
      pieces.note_entry(owners, SessionDocumentText::kSeals, seal);
    }
  }
  // Runs after all additions, so the new entries count towards the limits as well.
  pieces.evict_oldest(owners, SessionDocumentText::kItems, kMaxItems);
  pieces.evict_oldest(owners, SessionDocumentText::kSeals, kMaxSeals);
  return taken;
}

// The context a record stands for. An incomplete record has its dropped upstream
// compaction replaced by the conversation Codex's own history keeps for it.
Result<JsonItems> record_context(const json &record, const fs::path &codex_home, std::string_view session_key) {
  JsonItems items = array_items(record, "input");
  const auto complete = record.find("complete");
  // Only an explicit false marks a record as incomplete; one without the member is used as it
  // stands.
  if (complete == record.end() || *complete != json(false)) return items;

  const json &checkpoint = base::json_member_or_null(record, "checkpoint");
  const std::string hash = std::string(base::json_text_member(checkpoint, "hash"));
  const auto at = checkpoint.is_object() ? checkpoint.find("at") : checkpoint.end();
  // The position may equal the number of items, when the compaction was dropped at the very end. A
  // larger one would put the split past the end of the list.
  if (!is_record_hash(hash) || !checkpoint.is_object() || at == checkpoint.end() || !at->is_number_unsigned() ||
      at->get<std::uint64_t>() > items.size()) {
    return fail(std::string(kMissingCheckpoint));
  }
  // The session key serves as the Codex thread id, and the stored hash as the key of the
  // compaction.
  TSY_ASSIGN_OR_RETURN(auto history, dialects::restore_codex_conversation_context(codex_home, session_key, hash, true));
  if (!history || history->context.empty()) return fail(std::string(kMissingCheckpoint));

  // The split is where the dropped compaction stood. With five items and a position of 3, the
  // first three are merged with the history, and the last two follow unchanged.
  const auto split = static_cast<std::ptrdiff_t>(at->get<std::uint64_t>());
  JsonItems merged =
      merge_instruction_items(JsonItems(items.begin(), items.begin() + split), std::move(history->context));
  merged.insert(merged.end(), items.begin() + split, items.end());
  return merged;
}

// Walks a request's input against owners.json, keeping what this owner may replay.
class OpaqueItemFilter {
 public:
  // Most arguments are kept as references or views, so the connection, the session document and
  // its pieces must outlive the filter.
  OpaqueItemFilter(const fs::path &data_root, const fs::path &codex_home, const ContinuationConnection &connection,
                   std::string_view session_key, const json &owners, const SessionDocumentText *owner_pieces)
      : data_root_(data_root),
        codex_home_(codex_home),
        connection_(connection),
        session_key_(session_key),
        owners_(owners),
        owner_pieces_(owner_pieces),
        owner_(continuation_owner(connection)) {}

  // Items are handled in order because a foreign compaction replaces everything collected before
  // it. Local checkpoints are decoded, items without opaque content or with the owner's own pass,
  // and other foreign items lose their opaque part.
  Result<JsonItems> run(JsonItems items) {
    JsonItems out;
    for (auto &item : items) {
      TSY_ASSIGN_OR_RETURN(auto checkpoint, decode_local_checkpoint(item));
      if (checkpoint) {
        out.push_back(std::move(*checkpoint));
        continue;
      }
      // Done before the opaque content is looked at, so an item without any can lose a foreign id
      // too.
      strip_foreign_id(item);
      const std::string opaque = std::string(base::json_text_member(item, "encrypted_content"));
      if (opaque.empty()) {
        out.push_back(std::move(item));
        continue;
      }
      TSY_ASSIGN_OR_RETURN(auto foreign, is_foreign(opaque));
      if (!foreign) {
        out.push_back(std::move(item));
      } else if (is_compaction_item(item)) {
        // The collected items are handed over and come back merged with the rebuilt context. A
        // failure here fails the whole request.
        auto replaced = replace_foreign_compaction(std::move(out), opaque);
        if (!replaced.ok()) return replaced;
        out = std::move(replaced.value());
      } else {
        item.erase("encrypted_content");
        item.erase("id");
        // Reasoning whose opaque part is gone, and which has no content or summary either, has
        // nothing left to say and is dropped.
        const bool empty_reasoning = base::json_text_member(item, "type") == "reasoning" &&
                                     array_items(item, "content").empty() && array_items(item, "summary").empty();
        if (!empty_reasoning) out.push_back(std::move(item));
      }
    }
    return out;
  }

 private:
  // An entry without a readable owner is not treated as foreign.
  bool owned_by_other(const json &entry) const {
    const auto it = entry.is_object() ? entry.find("owner") : entry.end();
    return entry.is_object() && it != entry.end() && it->is_string() && it->get_ref<const std::string &>() != owner_;
  }

  std::optional<json> owners_entry(const char *map, const std::string &key) const {
    json entry = session_document_entry(owners_, owner_pieces_, map, key);
    if (entry.is_null()) return std::nullopt;
    return entry;
  }

  void strip_foreign_id(json &item) const {
    const std::string id = std::string(base::json_text_member(item, "id"));
    if (id.empty()) return;
    const auto entry = owners_entry("items", id);
    if (entry && owned_by_other(*entry)) item.erase("id");
  }

  Result<bool> is_foreign(const std::string &opaque) {
    // A recorded seal settles the question at once; the checks below are for content this session
    // has no entry for.
    if (const auto seal = owners_entry("seals", base::sha256_hex(opaque))) return owned_by_other(*seal);
    // The history is read at most once per filter when it succeeds, since its answer holds for the
    // whole thread. An unknown thread counts as asked and leaves the provider empty.
    if (!provider_asked_) {
      TSY_ASSIGN_OR_RETURN(auto session,
                           dialects::restore_codex_conversation_context(codex_home_, session_key_, "", false));
      if (session) codex_provider_ = session->model_provider;
      provider_asked_ = true;
    }
    if (!codex_provider_.empty() && !provider_accepted(codex_provider_)) return true;
    // Last resort: the owner of the session as a whole, which updated_owners sets to the
    // connection of the latest stored answer.
    return owned_by_other(owners_);
  }

  bool provider_accepted(const std::string &provider) const {
    // With portable reasoning the connection's own ids play no part; "tessary" is accepted in both
    // cases.
    if (connection_.portable_reasoning) return provider == "openai" || provider == "tessary";
    return provider == connection_.id || provider == connection_.codex_provider_id || provider == "tessary";
  }

  // A compaction another service produced takes everything collected before it with
  // it: the context it stood for is rebuilt from its source record, or from Codex's
  // own history.
  Result<JsonItems> replace_foreign_compaction(JsonItems so_far, const std::string &opaque) {
    JsonItems rebuilt;
    const auto seal = owners_entry("seals", base::sha256_hex(opaque));
    const std::string source = seal ? std::string(base::json_text_member(*seal, "source")) : "";
    // Tested before the value is used as part of a file name; with no seal the source is empty and
    // Codex's history is tried instead.
    if (is_record_hash(source)) {
      TSY_ASSIGN_OR_RETURN(auto record, read_record(data_root_, connection_, session_key_, source));
      // A record that no longer exists falls through to the history, but one that exists and
      // cannot be restored ends with its own error.
      if (record) {
        auto context = record_context(*record, codex_home_, session_key_);
        if (!context.ok()) return context;
        rebuilt = std::move(context.value());
      }
    }
    if (rebuilt.empty()) {
      TSY_ASSIGN_OR_RETURN(auto history,
                           dialects::codex_checkpoint_for_session(codex_home_, session_key_, opaque, true));
      if (history) rebuilt = std::move(history->context);
    }
    // Going on without the context would silently lose the earlier conversation, so the request
    // fails.
    if (rebuilt.empty()) return fail(std::string(kForeignCompaction));
    return merge_instruction_items(so_far, std::move(rebuilt));
  }

  const fs::path &data_root_;
  const fs::path &codex_home_;
  const ContinuationConnection &connection_;
  std::string_view session_key_;
  const json &owners_;
  const SessionDocumentText *owner_pieces_;
  std::string owner_;
  // Set once the history lookup has succeeded, even if it found no thread.
  bool provider_asked_ = false;
  std::string codex_provider_;
};

}  // namespace

Result<PublishOutcome> publish_continuation(const fs::path &data_root, const ContinuationConnection &connection,
                                            std::string_view session_key, json request, const json &answer,
                                            std::string_view client_model) {
  // An answer is stored when it has an id and is either completed or a compaction result; others
  // cannot serve as a previous response.
  const std::string response_id = std::string(base::json_text_member(answer, "id"));
  if (response_id.empty() || (base::json_text_member(answer, "status") != "completed" &&
                              base::json_text_member(answer, "object") != "response.compaction")) {
    return PublishOutcome::NothingStored;
  }
  const fs::path dir = conversation_dir(data_root, connection, session_key);

  json input;
  // The request was passed by value, so its parts can be moved out without affecting the caller.
  if (auto found = request.find("input"); request.is_object() && found != request.end()) input = std::move(*found);
  TSY_ASSIGN_OR_RETURN(auto sanitized, find_local_checkpoint(std::move(input)));
  JsonItems items = std::move(sanitized.items);
  // False when a compaction had to be dropped; its hash and position are then noted so that
  // record_context can fill the gap.
  bool complete = sanitized.all_kept;
  json checkpoint;
  if (sanitized.last_dropped) {
    checkpoint = json{{"hash", sanitized.last_dropped->hash}, {"at", sanitized.last_dropped->at}};
  }
  json instructions;
  if (auto found = request.find("instructions"); request.is_object() && found != request.end())
    instructions = std::move(*found);

  const std::string previous_id = std::string(base::json_text_member(request, "previous_response_id"));
  if (!previous_id.empty()) {
    TSY_ASSIGN_OR_RETURN(auto previous, read_record(data_root, connection, session_key, record_hash(previous_id)));
    if (!previous) {
      // The earlier turns are unknown. The record is still stored, but without a checkpoint
      // record_context later refuses it.
      complete = false;
    } else {
      const json &record = *previous;
      // The previous record already holds its own chain and answer, so reading this one is enough.
      JsonItems chained = array_items(record, "input");
      const std::size_t shift = chained.size();
      chained.insert(chained.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
      items = std::move(chained);
      // Stricter than on reading: the earlier record must say true outright, so one gap marks the
      // later records in the chain too.
      complete = complete && base::json_member_or_null(record, "complete") == json(true);
      if (checkpoint.is_object()) {
        // The position counted from this request's own input. After six chained items, a position
        // of 2 becomes 8.
        checkpoint["at"] = checkpoint["at"].get<std::size_t>() + shift;
      } else if (const json *stored = base::json_member(record, "checkpoint"); stored && stored->is_object()) {
        // The earlier items stay at the front, so the stored position is valid without a shift. A
        // checkpoint of this request takes precedence, as it is the later one.
        checkpoint = *stored;
      }
      // The request's own instructions win; otherwise those of the chain are carried on.
      if (instructions.is_null()) instructions = base::json_member_or_null(record, "instructions");
    }
  }

  const json &answer_output = base::json_member_or_null(answer, "output");
  TSY_ASSIGN_OR_RETURN(auto output, find_local_checkpoint(answer_output));
  // The answer becomes part of the stored input, which lets the next request in the chain continue
  // from this record alone.
  items.insert(items.end(), std::make_move_iterator(output.items.begin()), std::make_move_iterator(output.items.end()));

  const std::string owner = continuation_owner(connection);
  const std::uint64_t now = base::now_unix_ms();
  // Built member by member: the request's parts are moved in, not copied.
  auto record = std::make_shared<json>(json::object());
  json &fields = *record;
  fields["at"] = now;
  fields["owner"] = owner;
  if (auto model = request.find("model"); request.is_object() && model != request.end()) {
    fields["model"] = std::move(*model);
  } else {
    fields["model"] = nullptr;
  }
  fields["complete"] = complete;
  fields["checkpoint"] = std::move(checkpoint);
  fields["instructions"] = std::move(instructions);
  fields["input"] = json(std::move(items));
  std::string text = base::stored_json(*record);
  // Checked before the lock is taken, so an oversized record changes neither the store nor the
  // session document.
  if (text.size() > kMaxContinuationRecordBytes) return fail(std::string(kContinuationTooLarge));
  const std::string hash = record_hash(response_id);
  std::vector<ContinuationDocument> documents;
  documents.push_back({dir / (hash + ".json"), std::move(record), std::move(text)});
  // Held from taking the session document until it is queued; another publication in between would
  // start from a document without this answer.
  std::lock_guard lock(g_store_mutex);
  const fs::path owners_path = dir / "owners.json";
  Result<TakenContinuationDocument> owners =
      updated_owners(owners_path, connection, owner, now, hash, answer_output, client_model);
  // A session document that cannot be updated leaves the record stored all the same.
  if (owners.ok())
    documents.push_back({owners_path, std::move(owners.value().doc), "", std::move(owners.value().pieces)});
  TSY_TRY(put_continuation_documents(data_root, std::move(documents)));
  // Reported after the record has been queued, so the answer can still be continued by its id.
  if (!owners.ok()) return std::move(owners).take_error();
  return PublishOutcome::Stored;
}

Result<json> restore_continuation_now(const fs::path &data_root, const fs::path &codex_home,
                                      const ContinuationConnection &connection, std::string_view session_key,
                                      json request, bool must_restore) {
  // Held for the whole restore, including the reads of Codex's history.
  std::lock_guard lock(g_store_mutex);
  TSY_ASSIGN_OR_RETURN(auto stored_owners,
                       read_session_document(conversation_dir(data_root, connection, session_key) / "owners.json"));
  static const json kNoOwners = json::object();
  // Refers into stored_owners, which must stay alive for as long as the filter uses it.
  const json &owners = stored_owners.doc ? *stored_owners.doc : kNoOwners;

  const std::string previous_id = std::string(base::json_text_member(request, "previous_response_id"));
  if (!previous_id.empty()) {
    TSY_ASSIGN_OR_RETURN(auto found, read_record(data_root, connection, session_key, record_hash(previous_id)));
    if (!found) {
      // Without must_restore the request goes back untouched, with its previous_response_id, for
      // the upstream to resolve.
      if (must_restore) return fail(std::string(kUnknownPreviousResponse));
      return request;
    }
    const json &record = *found;
    const std::string model = std::string(base::json_text_member(request, "model"));
    const json &requested_model = base::json_member_or_null(request, "model");
    // Both the owner and the model must match the record; a different model on the same connection
    // gets the full replay.
    const bool same_upstream = base::json_text_member(record, "owner") == continuation_owner(connection) &&
                               base::json_member_or_null(record, "model") == requested_model;
    // Address and model are searched together, in any letter case; a match means the upstream is
    // not relied on to remember earlier responses, so the context is sent in full.
    const bool keeps_state = base::lower_ascii(connection.base_url + " " + model).find("deepseek") == std::string::npos;
    // previous_response_id survives only if all three conditions hold. The same upstream with
    // must_restore set still gets the whole input written out.
    if (!(same_upstream && !must_restore && keeps_state)) {
      if (!request.is_object()) return fail(std::string(kInvalidRequest));
      TSY_ASSIGN_OR_RETURN(auto context, record_context(record, codex_home, session_key));
      JsonItems input = std::move(context);
      for (auto &item : input_items(base::json_member_or_null(request, "input"))) input.push_back(std::move(item));
      request["input"] = json(std::move(input));
      // Instructions in the new request take precedence over the recorded ones.
      if (!has_member(request, "instructions") && has_member(record, "instructions")) {
        request["instructions"] = base::json_member_or_null(record, "instructions");
      }
      // The input now holds the earlier turns; leaving the id would refer to them a second time.
      request.erase("previous_response_id");
    }
  }

  // Kept for the comparison at the end, so the filter works on a copy.
  const JsonItems original = input_items(base::json_member_or_null(request, "input"));
  OpaqueItemFilter filter(data_root, codex_home, connection, session_key, owners, stored_owners.pieces.get());
  TSY_ASSIGN_OR_RETURN(auto filtered, filter.run(original));
  JsonItems items = std::move(filtered);
  // Runs after the filter, so it converts only items that may be replayed.
  if (connection.portable_reasoning) {
    TSY_ASSIGN_OR_RETURN(auto portable, convert_reasoning_items(std::move(items)));
    items = std::move(portable);
  }
  // The input is written back only if something changed, so an input that passes unchanged keeps
  // the form the client sent.
  if (request.is_object() && items != original) request["input"] = json(std::move(items));
  return request;
}

// The arguments are taken by value because the coroutine may still run after the caller's own
// objects are gone.
boost::asio::awaitable<Result<json>> restore_continuation(boost::asio::any_io_executor blocking, fs::path data_root,
                                                          fs::path codex_home, ContinuationConnection connection,
                                                          std::string session_key, json request, bool must_restore) {
  namespace asio = boost::asio;
  const auto caller = co_await asio::this_coro::executor;
  // Continues on the blocking executor, since the restore waits for a lock and reads files.
  co_await asio::post(asio::bind_executor(blocking, asio::use_awaitable));
  Result<json> result =
      restore_continuation_now(data_root, codex_home, connection, session_key, std::move(request), must_restore);
  // Returns to the caller's executor before the result is handed back, also when the restore has
  // failed.
  co_await asio::post(asio::bind_executor(caller, asio::use_awaitable));
  co_return result;
}

Result<std::string> lookup_continuation(const fs::path &data_root, const ContinuationConnection &connection,
                                        std::string_view session_key, std::string_view requested_model) {
  // Without a session or a configured default there is nothing to replace, and no file is read.
  if (session_key.empty() || connection.default_model.empty()) return std::string(requested_model);
  std::lock_guard lock(g_store_mutex);
  TSY_ASSIGN_OR_RETURN(
      auto owners, read_continuation_document(conversation_dir(data_root, connection, session_key) / "owners.json"));
  // The current default replaces the requested model only if the session recorded that same model
  // as its default. With "a" recorded and "b" now the default, asking for "a" gives "b", while
  // asking for "c" gives "c".
  if (owners && base::json_member_or_null(*owners, "usesDefaultModel") == json(true) &&
      base::json_member_or_null(*owners, "clientModel") == json(requested_model)) {
    return connection.default_model;
  }
  return std::string(requested_model);
}

}  // namespace tessary::dialects
