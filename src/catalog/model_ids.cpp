/*
 * Builds comparable keys from model ids in layers: model_lookup_key trims, lower-cases and drops
 * the "models/" prefix, and the date and version strippers start from its result.
 * compact_model_key instead takes its text as given, so callers normalise the case first. A second
 * group folds provider ids through an alias table and ranks a provider against the vendor part of
 * a canonical model id. Nothing here changes shared state, and keys compare byte by byte, so both
 * sides of a comparison must go through the same functions.
 */
#include "catalog/model_ids.hpp"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/ascii_text.hpp"
#include "base/json_members.hpp"
#include "catalog/plain_catalogs.hpp"

namespace tessary::catalog {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Plain ASCII takes the short path; other text goes through ICU with the root locale, so the key
// does not change with the locale of the process.
std::string lower_case(std::string_view text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
  // ASCII.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return base::lower_ascii(text);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// True when the text is made of ASCII digits only (and is not empty).
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

// Checks neither bounds nor characters: the caller must have verified that both positions hold
// digits. "20240613" at 4 gives 6.
int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// The month test has to come first because month - 1 indexes the table. 29 February passes for
// 2024 and 2000 but not for 2100.
bool is_calendar_date(int year, int month, int day) {
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
  return day <= last;
}

}  // namespace

std::string model_lookup_key(std::string_view id) {
  // Lower-cased first, so that "Models/" counts as the prefix too.
  const std::string lowered = lower_case(base::trim_ascii(id));
  // A view into `lowered`, so stripping repeated prefixes copies nothing until the return.
  // "models/" alone ends up empty, which the lookups treat as no match.
  std::string_view text = lowered;
  while (text.starts_with("models/")) text.remove_prefix(7);
  return std::string(text);
}

std::string last_path_segment(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::string compact_model_key(std::string_view text) {
  const std::string segment = last_path_segment(text);
  std::string out;
  const auto *bytes = reinterpret_cast<const uint8_t *>(segment.data());
  const auto length = static_cast<int32_t>(segment.size());
  int32_t at = 0;
  while (at < length) {
    const int32_t start = at;
    UChar32 c = 0;
    // Moves `at` past one whole UTF-8 sequence and makes c negative for a malformed one, which is
    // then dropped. Letters and digits of any script are copied as their original bytes.
    U8_NEXT(bytes, at, length, c);
    if (c >= 0 && u_isalnum(c))
      out.append(segment, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
  }
  return out;
}

// Only the text after the last separator is examined, so "m1-20240613" becomes "m1", while
// "m1-2024-06-13" stays whole because its last part is just "13". A vendor prefix is kept.
std::string strip_date_suffix(std::string_view id) {
  std::string key = model_lookup_key(id);
  const auto separator = key.find_last_of("-_");
  if (separator == std::string::npos) return key;
  const std::string_view suffix = std::string_view(key).substr(separator + 1);
  if ((suffix.size() != 6 && suffix.size() != 8) || !all_digits(suffix)) return key;
  int year = 0;
  std::size_t at = 0;
  if (suffix.size() == 8) {
    // Eight digits count as a date only for the years 2000 to 2099; other numbers stay part of the
    // id.
    if (!suffix.starts_with("20")) return key;
    year = two_digits(suffix, 0) * 100 + two_digits(suffix, 2);
    at = 4;
  } else {
    year = 2000 + two_digits(suffix, 0);
    at = 2;
  }
  // Keeps version numbers that merely have the right length: "241301" would need a month 13, so it
  // is not removed.
  if (!is_calendar_date(year, two_digits(suffix, at), two_digits(suffix, at + 2))) return key;
  key.resize(separator);
  return key;
}

// Looser than strip_date_suffix: digits are judged by their count, not by the calendar.
// "acme/m1-2024-06-13" and "m1-0613" both give "m1", while the three digits of "m1-001" stay and
// give "m1001".
std::string normalize_model_id(std::string_view id) {
  std::string key = last_path_segment(model_lookup_key(id));
  // "-YYYY-MM-DD" at the end.
  const auto ends_with_dashed_date = [](std::string_view k) {
    if (k.size() < 11) return false;
    const std::string_view tail = k.substr(k.size() - 11);
    return tail[0] == '-' && all_digits(tail.substr(1, 4)) && tail[5] == '-' && all_digits(tail.substr(6, 2)) &&
           tail[8] == '-' && all_digits(tail.substr(9, 2));
  };
  if (ends_with_dashed_date(key)) {
    key.resize(key.size() - 11);
  } else {
    const auto dash = key.rfind('-');
    if (dash != std::string::npos) {
      const std::string_view tail = std::string_view(key).substr(dash + 1);
      if (tail.size() >= 4 && tail.size() <= 8 && all_digits(tail)) key.resize(dash);
    }
  }
  // Runs after the date removal, so "m1-ga-0613" loses both parts, while "m1-0613-ga" loses only
  // "-ga" and gives "m10613".
  if (key.ends_with("-ga")) key.resize(key.size() - 3);
  std::string out;
  for (char c : key)
    if (is_ascii_alnum(c)) out.push_back(c);
  return out;
}

// Matches exactly and with regard to case; an unlisted id comes back unchanged. No target is also
// a source in the table, so applying the function twice gives the same result as once.
std::string canonical_provider_id(std::string_view provider) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> table{{
      {"zai", "zhipuai"},
      {"bytedance-seed", "volcengine"},
      {"meituan", "longcat"},
      {"moonshotai-cn", "moonshotai"},
      {"alibaba-cn", "alibaba"},
      {"google-vertex", "google"},
  }};
  for (const auto &[from, to] : table)
    if (provider == from) return std::string(to);
  return std::string(provider);
}

bool is_reference_provider(std::string_view provider) {
  // These two count whatever the embedded list holds; other ids must have their canonical form in
  // it.
  if (provider == "tencent" || provider == "meta") return true;
  const std::string canonical = canonical_provider_id(provider);
  const auto &ids = reference_provider_ids();
  return std::find(ids.begin(), ids.end(), canonical) != ids.end();
}

unsigned reference_priority(std::string_view provider, std::string_view canonical_model_id) {
  const auto slash = canonical_model_id.find('/');
  const std::string_view vendor =
      slash == std::string_view::npos ? canonical_model_id : canonical_model_id.substr(0, slash);
  // Tested before the cloud hosts, and with both sides folded: "google-vertex" gets 0 for a
  // "google/..." model.
  if (canonical_provider_id(provider) == canonical_provider_id(vendor)) return 0;
  if (provider == "amazon-bedrock" || provider == "aws-bedrock" || provider == "bedrock") return 1;
  if (provider == "azure" || provider == "azure-cognitive-services") return 2;
  return 99;
}

bool effort_rank_less(std::string_view a, std::string_view b) {
  static constexpr std::array<std::string_view, 7> order{"none", "minimal", "low", "medium", "high", "xhigh", "max"};
  // An unknown name gets rank 7, one past "max", so two unknown names are equivalent and the order
  // stays valid for sorting.
  const auto rank = [](std::string_view name) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), name) - order.begin());
  };
  return rank(a) < rank(b);
}

}  // namespace tessary::catalog
