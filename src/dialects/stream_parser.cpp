/*
 * Builds one complete answer out of a stream's events. UpstreamStreamAssembly turns pieces of text
 * into JSON events through SseEventReader and hands them in order to the assembler chosen by
 * protocol. A Responses completion event ends the reading at once; the Chat and Messages
 * assemblers collect until the body ends and build their answer in finish(). The first failure or
 * the completed answer is kept in State, and later calls are answered from it.
 * parse_upstream_stream drives the same path for a body that is already whole.
 */
#include "dialects/stream_parser.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "base/time_text.hpp"
#include "dialects/dialects_messages.hpp"
#include "dialects/messages_answers.hpp"
#include "dialects/protocol.hpp"
#include "dialects/protocol_json.hpp"
#include "dialects/sse.hpp"

namespace tessary::dialects {
namespace {

using nlohmann::json;

// Finished Responses output items beyond this index are refused.
constexpr std::uint64_t kMaxOutputIndex = 4096;

// What an assembler wants after an event: read on, or stop with the answer it has.
enum class AssemblerStep { kContinue, kDone };

// One dialect's accumulation of events. `apply` sees every event in order; `finish`
// is called only when the body ended without a kDone.
class StreamAssembler {
 public:
  // Assemblers are owned and destroyed through a pointer to this base, which needs the virtual
  // destructor.
  virtual ~StreamAssembler() = default;
  virtual Result<AssemblerStep> apply(const json &event) = 0;
  virtual Result<json> finish() = 0;
  // The answer after apply() answered kDone.
  virtual json take_answer() = 0;
};

// Appends `piece` to the string member `name` of `object` (a missing or non-string
// member counts as empty).
void append_member_text(json &object, const char *name, std::string_view piece) {
  // Indexing a null value by name turns it into an object and creates the member, so the first
  // piece needs no preparation.
  json &target = object[name];
  if (!target.is_string()) target = "";
  target.get_ref<std::string &>() += piece;
}

// Takes the answer from the completion event and uses the separately delivered items only to fill
// an empty output. Reaching the end of the body without that event is always a failure.
class ResponsesAssembler : public StreamAssembler {
 public:
  Result<AssemblerStep> apply(const json &event) override {
    std::string_view type = base::json_text_member(event, "type");
    if (type == "response.output_item.added") {
      // An announcement without a usable index is passed over; the index is required only when the
      // item is finished.
      if (auto index = base::json_unsigned(base::json_member(event, "output_index"))) {
        const json *item = base::json_member(event, "item");
        announced_[*index] = item ? *item : json(nullptr);
      }
    } else if (type == "response.output_item.done") {
      auto index = base::json_unsigned(base::json_member(event, "output_index"));
      if (!index) return fail(kResponsesOutputIndexMissing);
      const json *item = base::json_member(event, "item");
      if (*index > kMaxOutputIndex || item == nullptr || !item->is_object()) {
        return fail(kResponsesOutputItemInvalid);
      }
      // A second finished item at the same index replaces the first. Erasing the announcement
      // leaves in announced_ just the items that were begun but never finished, which
      // complete_output() relies on.
      finished_[*index] = *item;
      announced_.erase(*index);
    } else if (type == "response.completed" || type == "response.incomplete") {
      const json *response = base::json_member(event, "response");
      if (response == nullptr || !response->is_object()) return fail(kResponsesCompletedInvalid);
      answer_ = *response;
      // The output is completed before kDone is answered, because the caller takes the answer
      // right after it and finish() is not called then.
      TSY_TRY(complete_output());
      return AssemblerStep::kDone;
    } else if (type == "response.failed" || type == "error") {
      return fail(kResponsesFailed);
    }
    return AssemblerStep::kContinue;
  }

  Result<json> finish() override { return fail(kResponsesStreamIncomplete); }
  json take_answer() override { return std::move(answer_); }

 private:
  // Some upstreams send the completion with an empty "output" and deliver the items
  // only as "output_item.done" events; the items then make up the output.
  Status complete_output() {
    const json *output = base::json_member(answer_, "output");
    // A non-empty output in the completion event wins over the collected items, even when some
    // announced item was never finished.
    if (output != nullptr && output->is_array() && !output->empty()) return ok_status();
    if (!announced_.empty()) return fail(kResponsesItemUnfinished);
    // With no items at all the answer keeps its output as it came, whether empty or missing.
    if (finished_.empty()) return ok_status();
    json items = json::array();
    std::uint64_t expected = 0;
    // The map runs in ascending index order, so the indexes must count up from 0 without a gap.
    // For 0, 1 and 3 the third step compares 3 with the expected 2 and fails, instead of handing
    // on an answer with an item missing.
    for (auto &[index, item] : finished_) {
      if (index != expected++) return fail(kResponsesItemOrderIncomplete);
      items.push_back(std::move(item));
    }
    answer_["output"] = std::move(items);
    return ok_status();
  }

  std::map<std::uint64_t, json> announced_;
  std::map<std::uint64_t, json> finished_;
  json answer_;
};

// Joins the deltas of the first choice into one message. apply() never answers kDone, so chunks
// that come after the finish reason, such as one with only usage, still count, and finish()
// decides whether the answer is complete.
class ChatAssembler : public StreamAssembler {
 public:
  explicit ChatAssembler(json answer) : answer_(std::move(answer)) {}

  Result<AssemblerStep> apply(const json &chunk) override {
    // Values from the stream replace the provisional id and model; a null leaves the last known
    // value in place.
    for (const char *name : {"model", "id"}) {
      const json *value = base::json_member(chunk, name);
      if (value != nullptr && !value->is_null()) answer_[name] = *value;
    }
    // Usage is read before the check on choices, because a chunk that reports usage may have an
    // empty choices array and would return early below.
    if (const json *usage = base::json_member(chunk, "usage"); usage && !usage->is_null()) {
      merge_json(usage_, *usage);
    }
    const json *choices = base::json_member(chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty()) return AssemblerStep::kContinue;
    const json &choice = (*choices)[0];
    if (const json *delta = base::json_member(choice, "delta")) {
      if (const json *text = base::json_member(*delta, "content"); text && text->is_string()) {
        content_ += text->get_ref<const std::string &>();
      }
      if (const json *text = base::json_member(*delta, "reasoning_content"); text && text->is_string()) {
        reasoning_ += text->get_ref<const std::string &>();
      }
      if (const json *calls = base::json_member(*delta, "tool_calls"); calls && calls->is_array()) {
        for (const auto &call : *calls) apply_tool_call_delta(call);
      }
    }
    // Chunks under way may carry a null reason, which must not wipe out one already seen; among
    // several reasons the last one stays.
    if (const json *reason = base::json_member(choice, "finish_reason"); reason && !reason->is_null()) {
      finish_reason_ = *reason;
    }
    return AssemblerStep::kContinue;
  }

  Result<json> finish() override {
    // The type is tested first because get_ref throws on a value that is not a string, and
    // finish_reason_ is null until a reason arrives.
    if (!finish_reason_.is_string() || !is_chat_finish_reason(finish_reason_.get_ref<const std::string &>())) {
      return fail(kChatStreamIncomplete);
    }
    json calls = json::array();
    // Calls come out in the order of their index, not of their arrival. One call without id, name
    // or parsable arguments fails the whole answer, so a half-received call never reaches the
    // client.
    for (auto &[index, call] : tool_calls_) {
      const json &function = call["function"];
      if (call["id"].get_ref<const std::string &>().empty() ||
          function["name"].get_ref<const std::string &>().empty() ||
          !base::try_parse_json(function["arguments"].get_ref<const std::string &>())) {
        return fail(kToolCallIncompleteNotRun);
      }
      // `function` refers into `call`, so the move has to come after the checks.
      calls.push_back(std::move(call));
    }
    // The message has all its members even when the stream sent nothing for them: empty strings
    // for the texts and an empty array for the tool calls.
    answer_["choices"] = json::array({{{"finish_reason", finish_reason_},
                                       {"message",
                                        {{"content", content_},
                                         {"reasoning_content", reasoning_},
                                         {"role", "assistant"},
                                         {"tool_calls", std::move(calls)}}}}});
    answer_["usage"] = std::move(usage_);
    return std::move(answer_);
  }

  json take_answer() override { return std::move(answer_); }

 private:
  void apply_tool_call_delta(const json &delta) {
    // A delta without a usable index belongs to call 0, so an upstream that leaves the index out
    // can have one call per answer.
    const std::uint64_t index = base::json_unsigned(base::json_member(delta, "index")).value_or(0);
    auto [it, created] = tool_calls_.try_emplace(index);
    json &call = it->second;
    if (created) {
      // The empty strings let later deltas and finish() take string references without testing the
      // type; a part that never arrives stays empty and is caught in finish().
      call = {{"id", ""}, {"type", "function"}, {"function", {{"arguments", ""}, {"name", ""}}}};
    }
    if (const json *id = base::json_member(delta, "id"); id && id->is_string()) {
      call["id"] = merge_text_segment(call["id"].get_ref<const std::string &>(), id->get_ref<const std::string &>());
    }
    if (const json *function = base::json_member(delta, "function")) {
      for (const char *name : {"name", "arguments"}) {
        if (const json *piece = base::json_member(*function, name); piece && piece->is_string()) {
          // Name and arguments arrive in pieces that need not be valid JSON by themselves: {"a"
          // followed by :1} gives {"a":1}.
          append_member_text(call["function"], name, piece->get_ref<const std::string &>());
        }
      }
    }
  }

  json answer_;
  json usage_;
  std::string content_;
  std::string reasoning_;
  json finish_reason_;
  std::map<std::uint64_t, json> tool_calls_;
};

// Collects content blocks by index and fills them from deltas. It reads on after "message_stop",
// so an error event behind it still fails the answer.
class MessagesAssembler : public StreamAssembler {
 public:
  explicit MessagesAssembler(json answer) : answer_(std::move(answer)) {}

  Result<AssemblerStep> apply(const json &event) override {
    std::string_view type = base::json_text_member(event, "type");
    if (type == "message_start") {
      const json *message = base::json_member(event, "message");
      if (message == nullptr || !message->is_object()) return fail(kMessagesStartInvalid);
      // The upstream's message replaces the provisional answer, id and model included; its
      // content, stop reason and usage are overwritten in finish().
      answer_ = *message;
      usage_ = base::json_member_or_null(*message, "usage");
    } else if (type == "content_block_start") {
      const json *block = base::json_member(event, "content_block");
      // A start event replaces whatever block had this index. Without a content block the entry is
      // null, which the first delta turns into an empty text block.
      blocks_[base::json_unsigned(base::json_member(event, "index")).value_or(0)] = block ? *block : json(nullptr);
    } else if (type == "content_block_delta") {
      apply_block_delta(event);
    } else if (type == "message_delta") {
      const json *delta = base::json_member(event, "delta");
      if (const json *reason = delta ? base::json_member(*delta, "stop_reason") : nullptr;
          reason && !reason->is_null()) {
        stop_reason_ = *reason;
      }
      if (const json *usage = base::json_member(event, "usage"); usage && usage->is_object()) {
        // Later counts are merged into those of "message_start" instead of replacing the whole
        // object.
        merge_json(usage_, *usage);
      }
    } else if (type == "message_stop") {
      stopped_ = true;
    } else if (type == "error") {
      return fail(kMessagesStreamFailed);
    }
    return AssemblerStep::kContinue;
  }

  Result<json> finish() override {
    // Both signs are needed: a stop reason without "message_stop" may mean a cut connection, and
    // "message_stop" alone does not say why the answer ended.
    if (stop_reason_.is_null() || !stopped_) {
      return fail(kMessagesStreamIncomplete);
    }
    json content = json::array();
    for (auto &[index, block] : blocks_) {
      // This member exists only on blocks that received input deltas, and it must be gone before
      // the block is handed on. The pieces {"q": and 1} become the input {"q":1}; a block without
      // such deltas keeps the input from its start event.
      if (block.is_object() && block.contains("partial_json")) {
        const json &partial = block["partial_json"];
        auto input = partial.is_string() ? base::try_parse_json(partial.get_ref<const std::string &>()) : std::nullopt;
        if (!input) return fail(kToolArgumentsJsonIncomplete);
        block["input"] = std::move(*input);
        block.erase("partial_json");
      }
      content.push_back(std::move(block));
    }
    answer_["content"] = std::move(content);
    answer_["stop_reason"] = std::move(stop_reason_);
    answer_["usage"] = std::move(usage_);
    return std::move(answer_);
  }

  json take_answer() override { return std::move(answer_); }

 private:
  void apply_block_delta(const json &event) {
    auto [it, created] = blocks_.try_emplace(base::json_unsigned(base::json_member(event, "index")).value_or(0));
    json &block = it->second;
    // A delta whose block was never started, or started without an object, is collected in a text
    // block.
    if (created || !block.is_object()) block = {{"text", ""}, {"type", "text"}};
    const json *delta = base::json_member(event, "delta");
    if (delta == nullptr) return;
    std::string_view type = base::json_text_member(*delta, "type");
    if (type == "text_delta") {
      append_member_text(block, "text", base::json_text_member(*delta, "text"));
    } else if (type == "thinking_delta") {
      append_member_text(block, "thinking", base::json_text_member(*delta, "thinking"));
    } else if (type == "input_json_delta") {
      // Argument pieces gather as text under a temporary member, because they can be parsed only
      // once the last one is there.
      append_member_text(block, "partial_json", base::json_text_member(*delta, "partial_json"));
    } else if (type == "signature_delta") {
      // The signature that lets a thinking block go back to the service that wrote it.
      append_member_text(block, "signature", base::json_text_member(*delta, "signature"));
    }
  }

  json answer_;
  json usage_;
  std::map<std::uint64_t, json> blocks_;
  json stop_reason_;
  bool stopped_ = false;
};

// The Responses assembler gets no provisional answer, since its completion event brings a whole
// response. Any unknown protocol name is treated as Messages.
std::unique_ptr<StreamAssembler> assembler_for(std::string_view protocol, json answer) {
  if (protocol == kResponsesProtocol) return std::make_unique<ResponsesAssembler>();
  if (protocol == kChatCompletionsProtocol) return std::make_unique<ChatAssembler>(std::move(answer));
  return std::make_unique<MessagesAssembler>(std::move(answer));
}

// The length of the body's first block with its closing blank line ("\n\n" once
// "\r\n" is read as "\n"), or of the whole body when no block is closed.
std::size_t end_of_first_block(std::string_view body) {
  // Each line feed is tested for another line end right before it. In "a\r\n\r\nb" the one at
  // offset 2 follows "a\r" and does not count; the one at offset 4 follows "\n\r", so the length
  // is 5.
  for (std::size_t at = body.find('\n'); at != std::string_view::npos; at = body.find('\n', at + 1)) {
    if ((at >= 1 && body[at - 1] == '\n') || (at >= 2 && body[at - 1] == '\r' && body[at - 2] == '\n')) {
      return at + 1;
    }
  }
  return body.size();
}

}  // namespace

// At most one of `answer` and `failure` is set, and either one ends the reading: feed() and
// finish() test both before they touch the reader again.
struct UpstreamStreamAssembly::State {
  std::unique_ptr<StreamAssembler> assembler;
  SseEventReader reader;
  bool any_event = false;
  std::optional<json> answer;          // set once the completion event came
  std::optional<std::string> failure;  // the first failure

  // Applies the events in order up to the completion event; answers those applied.
  Result<std::vector<json>> take(Result<std::vector<json>> events) {
    if (!events.ok()) {
      failure = events.error();
      return std::move(events).take_error();
    }
    for (std::size_t i = 0; i < events->size(); ++i) {
      // Set before the event is applied, so that finish() can tell a body without events from one
      // that was merely incomplete.
      any_event = true;
      Result<AssemblerStep> step = assembler->apply((*events)[i]);
      if (!step.ok()) {
        failure = step.error();
        return std::move(step).take_error();
      }
      if (*step == AssemblerStep::kDone) {
        answer = assembler->take_answer();
        // Events behind the completion event are dropped, so the caller sees just what was
        // applied: with five events and completion at i = 2, three remain.
        events->resize(i + 1);
        break;
      }
    }
    return events;
  }
};

UpstreamStreamAssembly::UpstreamStreamAssembly(std::string_view protocol, std::string_view model)
    : state_(std::make_unique<State>()) {
  // This provisional answer serves streams that never name their id or model; the id is made from
  // the current time in milliseconds.
  json answer = {{"id", "native_" + std::to_string(base::now_unix_ms())}, {"model", model}};
  state_->assembler = assembler_for(protocol, std::move(answer));
}

UpstreamStreamAssembly::~UpstreamStreamAssembly() = default;

Result<std::vector<json>> UpstreamStreamAssembly::feed(std::string_view piece) {
  if (state_->failure) return fail(*state_->failure);
  if (state_->answer) return std::vector<json>{};
  return state_->take(state_->reader.feed(piece));
}

Result<json> UpstreamStreamAssembly::finish() {
  // The last block may lack its blank line and still hold the completion event or a failure. The
  // returned events are not needed, because take() records both outcomes in the state.
  if (!state_->failure && !state_->answer) (void)state_->take(state_->reader.finish());
  if (state_->failure) return fail(*state_->failure);
  // The answer is moved out, so it can be fetched only once.
  if (state_->answer) return std::move(*state_->answer);
  if (!state_->any_event) return fail(kUpstreamStreamEmpty);
  // No completion event came, so the assembler decides from what it has collected; for Responses
  // that is always a failure.
  return state_->assembler->finish();
}

Result<json> parse_upstream_stream(std::string_view body, std::string_view protocol, std::string_view model) {
  UpstreamStreamAssembly assembly(protocol, model);
  // The body is fed one block at a time so that reading stops at a completion event:
  // what follows it is never parsed.
  while (!body.empty()) {
    const std::size_t cut = end_of_first_block(body);
    // A failure returns from here at once. After a completion event feed() answers with no events,
    // so the loop just runs through the remaining text.
    TSY_TRY(assembly.feed(body.substr(0, cut)));
    body.remove_prefix(cut);
  }
  return assembly.finish();
}

}  // namespace tessary::dialects
