// The continuation store's readers: a conversation directory whose owners.json and
// stored record hold any bytes, and a request and answer of any JSON, give a restored
// request, a lookup and a publish, or failures.
//
// Input parts, separated by "\n--\n": owners.json, the record of response "r0", the
// request (JSON), the answer (JSON). The first byte of the request part chooses whether
// the restore must succeed.
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "dialects/continuation.hpp"
#include "dialects/continuation_layout.hpp"
#include "fuzz_json.hpp"
#include "json_mutator.hpp"

using namespace tessary;

TESSARY_JSON_MUTATOR(0)

namespace {

dialects::ContinuationConnection fuzz_connection() {
  dialects::ContinuationConnection c;
  c.id = "conn-fuzz";
  c.base_url = "http://127.0.0.1:9/v1";
  c.adapter = "chat-completions";
  c.bearer_token = "sk-fuzz";
  c.codex_provider_id = "tessary";
  c.default_model = "model-default";
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  auto parts = fuzzing::split_parts(fuzzing::as_text(data, size), "\n--\n", 4);
  while (parts.size() < 4) parts.emplace_back();
  const auto &home = fuzzing::scratch().fresh();
  const auto root = home / "data";
  const auto codex_home = home / ".codex";
  const auto connection = fuzz_connection();
  const std::string session = "session-fuzz";

  const auto dir = dialects::conversation_dir(root, connection, session);
  fuzzing::write_file(dir / "owners.json", parts[0]);
  fuzzing::write_file(dir / (base::sha256_hex("r0") + ".json"), parts[1]);

  bool must_restore = false;
  std::string_view request_text = parts[2];
  if (!request_text.empty()) {
    must_restore = (request_text[0] & 1) != 0;
    request_text.remove_prefix(1);
  }
  (void)dialects::lookup_continuation(root, connection, session, "model-default");
  auto request = fuzzing::json_input(request_text);
  if (!request) return 0;
  auto restored = dialects::restore_continuation_now(root, codex_home, connection, session, *request, must_restore);
  if (restored.ok()) (void)restored->dump();

  auto answer = fuzzing::json_input(parts[3]);
  if (!answer) return 0;
  (void)dialects::publish_continuation(root, connection, session, *request, *answer, "model-default");
  (void)dialects::lookup_continuation(root, connection, session, "model-default");
  return 0;
}
