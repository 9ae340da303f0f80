#pragma once

// The JSON value type, compiled once. Nearly every file uses nlohmann::json, and the
// debug build emits (and the sanitizers instrument) every member a file calls again in
// each translation unit; declaring the instantiation extern here, in the precompiled
// header every target shares, leaves the one copy to json_instance.cpp.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class std::vector<nlohmann::json>;
extern template class std::map<std::string, nlohmann::json, std::less<>>;
