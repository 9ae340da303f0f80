/*
 * Explicitly instantiates the templates its header declares extern, so that other translation
 * units link to these copies.
 */
#include "base/json_instance.hpp"

template class nlohmann::basic_json<>;
template class std::vector<nlohmann::json>;
template class std::map<std::string, nlohmann::json, std::less<>>;
