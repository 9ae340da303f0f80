/*
 * Walks a JSON tree to tell whether two values have the same text, either directly or through a
 * 128-bit digest. json_fingerprint feeds the tree, depth first, into one FingerprintBuilder whose
 * two lanes carry the state from word to word, so the order of the calls is part of the result.
 * identical_json walks two trees in step and stops at the first difference.
 */
#include "trace/files/trace_index_text.hpp"

#include <bit>
#include <cstdint>

namespace tessary::trace {
namespace {

using nlohmann::json;

// Folds 64-bit words into two lanes of a fingerprint (splitmix64's finaliser per word,
// the lanes seeded and stepped apart).
class FingerprintBuilder {
 public:
  void word(std::uint64_t w) {
    high_ = mix(high_ ^ w);
    low_ = mix(low_ + w * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL);
  }
  // The length goes in first and a tail word always follows, even when it is 0, so neighbouring
  // strings cannot run into each other. Ten characters make three words: 10, the first eight
  // packed low byte first, and the last two.
  void bytes(std::string_view text) {
    word(text.size());
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
      std::uint64_t w = 0;
      for (std::size_t i = 0; i < 8; ++i) w |= std::uint64_t{static_cast<unsigned char>(text[at + i])} << (8 * i);
      word(w);
    }
    std::uint64_t tail = 0;
    for (std::size_t i = 0; at + i < text.size(); ++i)
      tail |= std::uint64_t{static_cast<unsigned char>(text[at + i])} << (8 * i);
    word(tail);
  }
  void value(const json &v) {
    // The type word keeps 1 and true apart, which would otherwise both feed the word 1; null adds
    // nothing beyond its type.
    word(static_cast<std::uint64_t>(v.type()));
    switch (v.type()) {
      case json::value_t::object:
        word(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
          bytes(it.key());
          value(it.value());
        }
        break;
      case json::value_t::array:
        word(v.size());
        for (const auto &element : v) value(element);
        break;
      case json::value_t::string:
        bytes(v.get_ref<const std::string &>());
        break;
      case json::value_t::boolean:
        word(v.get<bool>() ? 1 : 0);
        break;
      case json::value_t::number_integer:
        word(static_cast<std::uint64_t>(v.get<std::int64_t>()));
        break;
      case json::value_t::number_unsigned:
        word(v.get<std::uint64_t>());
        break;
      case json::value_t::number_float:
        word(std::bit_cast<std::uint64_t>(v.get<double>()));
        break;
      case json::value_t::binary: {
        const auto &binary = v.get_binary();
        bytes(std::string_view(reinterpret_cast<const char *>(binary.data()), binary.size()));
        break;
      }
      default:
        break;
    }
  }
  JsonFingerprint finish() const { return {high_, low_}; }

 private:
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t high_ = 0x6a09e667f3bcc908ULL;
  std::uint64_t low_ = 0xbb67ae8584caa73bULL;
};

}  // namespace

JsonFingerprint json_fingerprint(const json &value) {
  FingerprintBuilder builder;
  builder.value(value);
  return builder.finish();
}

bool identical_json(const json &a, const json &b) {
  // The library's == finds 1 equal to 1.0, so the types have to be compared before any value is.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !identical_json(x.value(), y.value())) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!identical_json(a[i], b[i])) return false;
      }
      return true;
    }
    // Compared by bits: == would call 0.0 and -0.0 equal, and a NaN different from itself.
    case json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

}  // namespace tessary::trace
