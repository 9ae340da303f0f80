#pragma once
// Where the pages and fonts of a run come from: the front end compiled into the
// executable, or, for the pages of an isolated self-test run ("--pilot-root" with
// "--smoke") whose environment names an absolute directory in TESSARY_TEST_FRONTEND_DIR,
// the files of that directory (the window shell's own tests bring their pages that way).
// The front end's tables plug in here and only here.
#include <string>
#include <vector>

#include "shell/asset_scheme.hpp"
#include "shell/font_scheme.hpp"

namespace tessary::shell {

inline constexpr const char *kTestFrontendVariable = "TESSARY_TEST_FRONTEND_DIR";

// The embedded front end.
AssetSource embedded_asset_source();

// The embedded fonts: the front end's own table, or, in a build without it, the
// dashboard's fonts under their content names.
FontLookup embedded_font_lookup();

// The source for a run with these arguments.
// Whether this run serves a test's own pages from TESSARY_TEST_FRONTEND_DIR (above).
// Those pages drive themselves: no self-test scenario is injected into them.
bool serves_test_frontend(const std::vector<std::string> &arguments);

AssetSource asset_source_for_run(const std::vector<std::string> &arguments);

}  // namespace tessary::shell
