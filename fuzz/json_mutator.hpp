#pragma once
// A structure-aware mutator for the targets whose input is or holds JSON: a request
// body, an event stream's "data:" lines, the parts or lines of a stored file. Random
// bytes rarely make valid JSON with the member names a parser looks for, so most
// mutations parse one JSON document found in the input and change it as JSON (a member
// turned into another type, a value swapped for another part of the document, a member
// added, renamed or dropped), then write it back in place. The rest go to the engine's
// own byte mutations, which also draw on the target's dictionary (fuzz/*.dict).
//
// A target opts in with TESSARY_JSON_MUTATOR(prefix), `prefix` being the number of
// leading bytes that are not part of the JSON (a selector byte). The corpus regression
// build has no engine and leaves the mutator out.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef TESSARY_FUZZ_REGRESSION

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *data, std::size_t size, std::size_t max_size);

namespace tessary::fuzzing {

using nlohmann::json;

// A stretch of the input that holds one JSON document.
struct JsonSpan {
  std::size_t begin;
  std::size_t end;
};

// Mutated strings need not be UTF-8: they are written with replacement characters
// instead of stopping the run.
inline std::string compact_text(const json &value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

inline bool parses_as_document(std::string_view text) {
  if (text.empty() || (text.front() != '{' && text.front() != '[')) return false;
  return !json::parse(text, nullptr, false).is_discarded();
}

// Where JSON documents sit: the whole input after the prefix, each "\n--\n" part, each
// line (after a "data:" field name); each also one byte in, for parts that begin with
// a selector byte.
inline std::vector<JsonSpan> json_spans(std::string_view input, std::size_t prefix) {
  std::vector<JsonSpan> spans;
  auto consider = [&](std::size_t begin, std::size_t end) {
    for (std::size_t skip = 0; skip < 2 && begin + skip < end; ++skip) {
      const std::size_t from = begin + skip;
      if (parses_as_document(input.substr(from, end - from))) {
        for (const JsonSpan &known : spans) {
          if (known.begin == from && known.end == end) return;
        }
        spans.push_back({from, end});
        return;
      }
    }
  };
  if (prefix > input.size()) return spans;
  consider(prefix, input.size());
  for (std::string_view separator : {std::string_view("\n--\n"), std::string_view("\n")}) {
    std::size_t start = prefix;
    while (start <= input.size()) {
      std::size_t end = input.find(separator, start);
      if (end == std::string_view::npos) end = input.size();
      std::size_t begin = start;
      std::size_t stop = end;
      if (stop > begin && input[stop - 1] == '\r') --stop;
      if (input.substr(begin, stop - begin).starts_with("data:")) {
        begin += 5;
        while (begin < stop && input[begin] == ' ') ++begin;
      }
      consider(begin, stop);
      start = end + separator.size();
    }
  }
  return spans;
}

class JsonMutation {
 public:
  explicit JsonMutation(unsigned seed) : random_(seed) {}

  // Changes one node of `document` in place.
  void mutate(json &document) {
    std::vector<json *> nodes;
    collect(document, nodes);
    json &node = *nodes[pick(nodes.size())];
    const json donor = *nodes[pick(nodes.size())];
    switch (pick(9)) {
      case 0:
        node = other_kind(node);
        break;
      case 1:
        node = donor;  // a value from elsewhere, often of another type
        break;
      case 2:
        node = json::array({node});
        break;
      case 3:
        node = json{{any_key(nodes), node}};
        break;
      case 4:
        if (node.is_object()) {
          node[any_key(nodes)] = donor;
        } else if (node.is_array()) {
          node.insert(node.begin() + pick(node.size() + 1), donor);
        } else {
          node = other_kind(node);
        }
        break;
      case 5:
        remove_one(node);
        break;
      case 6:
        rename_one(node, nodes);
        break;
      case 7:
        if (node.is_string()) {
          node = mutated_text(node.get<std::string>());
        } else {
          node = boundary_number();
        }
        break;
      default:
        node = boundary_number();
        break;
    }
  }

 private:
  std::size_t pick(std::size_t count) { return count == 0 ? 0 : random_() % count; }

  static void collect(json &value, std::vector<json *> &nodes) {
    nodes.push_back(&value);
    if (value.is_object() || value.is_array()) {
      for (auto &child : value) collect(child, nodes);
    }
  }

  // A member name used somewhere in the document, or a byte mutation of one.
  std::string any_key(const std::vector<json *> &nodes) {
    std::vector<std::string> keys;
    for (const json *node : nodes) {
      if (!node->is_object()) continue;
      for (auto it = node->begin(); it != node->end(); ++it) keys.push_back(it.key());
    }
    std::string key = keys.empty() ? std::string("type") : keys[pick(keys.size())];
    return pick(3) == 0 ? mutated_text(key) : key;
  }

  json other_kind(const json &value) {
    switch (pick(7)) {
      case 0:
        return value.is_string() ? json(nullptr) : json(compact_text(value));
      case 1:
        return json::object();
      case 2:
        return json::array();
      case 3:
        return boundary_number();
      case 4:
        return nullptr;
      case 5:
        return pick(2) == 0;
      default:
        return value.is_object() || value.is_array() ? json(value.size()) : json::object({{"type", value}});
    }
  }

  json boundary_number() {
    static const json kNumbers[] = {0,
                                    1,
                                    -1,
                                    2,
                                    4096,
                                    4097,
                                    65535,
                                    2147483648LL,
                                    -9223372036854775807LL - 1,
                                    18446744073709551615ULL,
                                    0.5,
                                    -0.0,
                                    1e308,
                                    33554432,
                                    33554433};
    return kNumbers[pick(std::size(kNumbers))];
  }

  // The engine's byte mutations (and dictionary) applied to a text.
  std::string mutated_text(std::string text) {
    if (text.empty()) text = "x";
    const std::size_t room = text.size() + 64;
    text.resize(room);
    const std::size_t size = LLVMFuzzerMutate(reinterpret_cast<std::uint8_t *>(text.data()), room - 64, room);
    text.resize(size);
    return text;
  }

  void remove_one(json &value) {
    if (value.is_object() && !value.empty()) {
      auto it = value.begin();
      std::advance(it, pick(value.size()));
      value.erase(it);
    } else if (value.is_array() && !value.empty()) {
      value.erase(value.begin() + pick(value.size()));
    } else {
      value = nullptr;
    }
  }

  void rename_one(json &value, const std::vector<json *> &nodes) {
    if (!value.is_object() || value.empty()) {
      value = other_kind(value);
      return;
    }
    // The new name first: erasing the member ends the nodes beneath it.
    const std::string key = any_key(nodes);
    auto it = value.begin();
    std::advance(it, pick(value.size()));
    json moved = std::move(it.value());
    value.erase(it);
    value[key] = std::move(moved);
  }

  std::minstd_rand random_;
};

inline std::size_t mutate_json_input(std::uint8_t *data, std::size_t size, std::size_t max_size, unsigned seed,
                                     std::size_t prefix) {
  std::minstd_rand random(seed);
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  const std::vector<JsonSpan> spans = json_spans(input, prefix);
  // One mutation in four, and inputs without JSON, go to the byte mutator.
  if (spans.empty() || random() % 4 == 0) return LLVMFuzzerMutate(data, size, max_size);
  const JsonSpan span = spans[random() % spans.size()];
  json document = json::parse(input.substr(span.begin, span.end - span.begin), nullptr, false);
  JsonMutation mutation(static_cast<unsigned>(random()));
  const int rounds = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < rounds; ++i) mutation.mutate(document);
  const std::string text = compact_text(document);
  const std::size_t new_size = size - (span.end - span.begin) + text.size();
  if (new_size > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::string out;
  out.reserve(new_size);
  out.append(input.substr(0, span.begin));
  out.append(text);
  out.append(input.substr(span.end));
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace tessary::fuzzing

#define TESSARY_JSON_MUTATOR(prefix)                                                                         \
  extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size, std::size_t max_size, \
                                                 unsigned int seed) {                                        \
    return ::tessary::fuzzing::mutate_json_input(data, size, max_size, seed, (prefix));                      \
  }

#else

#define TESSARY_JSON_MUTATOR(prefix)

#endif
