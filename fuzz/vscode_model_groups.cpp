// The VS Code model-group list: any bytes are refused or edited without a crash, and
// for every list that is accepted
//   - after our group is written in, the list holds exactly one group named "Tessary",
//     equal to the one written, and every other element as it was;
//   - restoring from the record of that write gives back the list's values.
#include "clients/vscode_model_groups.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "clients/formats/jsonc_editor.hpp"
#include "fuzz_support.hpp"

using namespace tessary;
using nlohmann::json;

namespace {

[[noreturn]] void groups_property_failed(const char *what, const std::string &text) {
  std::fprintf(stderr, "vscode_model_groups property failed: %s\n%s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text(fuzzing::as_text(data, size));
  auto original = clients::jsonc_to_value(text);
  const json group = {{"name", "Tessary"}, {"vendor", "customendpoint"}, {"models", json::array({{{"id", "m"}}})}};
  auto written = clients::parse_vscode_model_groups(text, group);
  if (!written.ok()) return 0;
  if (!original.ok() || !original->is_array()) groups_property_failed("a list that does not read was edited", text);

  json before_group = nullptr;
  json others = json::array();
  for (const json &element : *original) {
    if (element.is_object() && element.value("name", json()) == "Tessary") {
      before_group = element;
    } else {
      others.push_back(element);
    }
  }
  auto after = clients::jsonc_to_value(*written);
  if (!after.ok() || !after->is_array()) groups_property_failed("the edited list does not read", *written);
  json kept = json::array();
  int ours = 0;
  for (const json &element : *after) {
    if (element.is_object() && element.value("name", json()) == "Tessary") {
      ++ours;
      if (element != group) groups_property_failed("the written group differs", *written);
    } else {
      kept.push_back(element);
    }
  }
  if (ours != 1 || kept != others) groups_property_failed("the other elements changed", *written);

  const json record = {{"beforeGroup", before_group}, {"managedGroup", group}};
  auto restored = clients::replace_vscode_model_group(*written, record);
  if (!restored.ok()) groups_property_failed("the restore refused its own write", *written);
  auto back = clients::jsonc_to_value(*restored);
  if (!back.ok() || *back != *original) groups_property_failed("the restore did not give the list back", *restored);
  return 0;
}
