#include "base/release_stamp.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json_members.hpp"
#include "base/json_text.hpp"

// Volatile, so the compiler reads the slot at run time instead of folding the text it
// was built with: a stamped copy of the executable must see its own slot.
extern "C" __attribute__((used)) volatile const char tessary_release_stamp[tessary::base::kReleaseStampSize] =
    "TSY-RELEASE-STAMP-1\n"
#include "release_stamp.inc"
    ;

namespace tessary::base {

namespace {

constexpr char kStampHead[] = "TSY-RELEASE-STAMP-1\n";

struct ReleaseStamp {
  std::string version;
  nlohmann::json keys;
};

// A slot that does not read is a broken build, never outside input.
[[noreturn]] void broken_stamp(const char *what) {
  std::fprintf(stderr, "tessary: the release stamp of this build is broken: %s\n", what);
  std::abort();
}

ReleaseStamp read_stamp() {
  std::string text;
  for (std::size_t i = sizeof(kStampHead) - 1; i < kReleaseStampSize && tessary_release_stamp[i] != '\0'; ++i)
    text.push_back(tessary_release_stamp[i]);
  for (std::size_t i = 0; i + 1 < sizeof(kStampHead); ++i)
    if (tessary_release_stamp[i] != kStampHead[i]) broken_stamp("no head");
  auto document = try_parse_json(text);
  if (!document || !document->is_object()) broken_stamp("not a JSON object");
  const nlohmann::json *version = json_member(*document, "version");
  const nlohmann::json *keys = json_member(*document, "keys");
  if (version == nullptr || !version->is_string() || keys == nullptr || !keys->is_object())
    broken_stamp("no version or keys");
  return {version->get<std::string>(), *keys};
}

const ReleaseStamp &stamp() {
  static const ReleaseStamp value = read_stamp();
  return value;
}

}  // namespace

const std::string &release_version() { return stamp().version; }

std::string release_version_line(std::string_view version) { return "tessary " + std::string(version); }

const nlohmann::json &trusted_release_keys() { return stamp().keys; }

}  // namespace tessary::base
