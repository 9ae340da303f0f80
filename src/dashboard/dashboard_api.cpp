/*
 * Routes a dashboard request by its path to the page, the theme, the state document or one
 * session's action or records. The page is assembled per request from the embedded text, with the
 * store's current theme and language injected and, in smoke runs, a test script added. Store
 * fields are copied under the store's mutex, and slower work on those copies follows after its
 * release. JSON routes share `json_answer`; failures travel back as plain text for the server to
 * wrap.
 */
#include "dashboard/dashboard_api.hpp"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/script_json.hpp"
#include "catalog/embedded_resource.hpp"
#include "dashboard/dashboard_messages.hpp"
#include "dashboard/records_page.hpp"
#include "dashboard/session_actions.hpp"
#include "dashboard/state_document.hpp"
#include "net/request_target.hpp"
#include "platform/process_args.hpp"
#include "trace/index/trace_index.hpp"
#include "trace/trace_store.hpp"

namespace tessary::dashboard {

// Defined in the generated embedded_dashboard.cpp.
catalog::EmbeddedResource &dashboard_page_resource();
std::string_view dashboard_smoke_general_script();
std::string_view dashboard_smoke_performance_script();
std::string_view dashboard_smoke_theme_script();
std::string_view dashboard_smoke_window_lifecycle_script();

namespace {

using nlohmann::json;

constexpr std::string_view kSessionPrefix = "/api/session/";
constexpr std::string_view kRevealSuffix = "/reveal";

DashboardAnswer json_answer(const json &value) { return {base::wire_json(value), "application/json", nullptr}; }

Result<DashboardAnswer> serve_page(const trace::TraceStoreHandle &handle) {
  std::string theme;
  std::string language;
  {
    // Both values are copied under one lock, so they belong together, and the page is built
    // without holding up other users of the store.
    std::lock_guard lock(handle->mutex);
    theme = handle->store.theme_text;
    language = handle->store.language_text;
  }
  TSY_ASSIGN_OR_RETURN(auto page, dashboard_page_text());
  auto injected = inject_dashboard_theme(page, theme, language);
  if (!injected.ok()) return fail(injected.error());
  // The variant flags count only alongside "--smoke". If several are given, performance wins over
  // window lifecycle, and that over theme; with none, the general script runs.
  if (platform::process_has_argument("--smoke")) {
    std::string_view script = dashboard_smoke_general_script();
    if (platform::process_has_argument("--smoke-performance")) {
      script = dashboard_smoke_performance_script();
    } else if (platform::process_has_argument("--smoke-window-lifecycle")) {
      script = dashboard_smoke_window_lifecycle_script();
    } else if (platform::process_has_argument("--smoke-theme")) {
      script = dashboard_smoke_theme_script();
    }
    *injected = add_page_script(*injected, script);
  }
  return DashboardAnswer{std::move(*injected), "text/html; charset=utf-8", nullptr};
}

}  // namespace

Result<std::string_view> dashboard_page_text() { return catalog::embedded_resource_text(dashboard_page_resource()); }

Result<std::string> inject_dashboard_theme(std::string_view page, std::string_view theme, std::string_view language) {
  std::size_t first = page.find(kDashboardThemeMarker);
  // The second search starts just past the first hit, so both a missing and a repeated marker are
  // refused before anything is built.
  if (first == std::string_view::npos ||
      page.find(kDashboardThemeMarker, first + kDashboardThemeMarker.size()) != std::string_view::npos) {
    return fail(kThemeInjectionPointMissing);
  }
  std::string out;
  // A capacity hint to save reallocations; longer output still fits because the string grows.
  out.reserve(page.size() + theme.size() + 80);
  out.append(page.substr(0, first));
  out += "<script>window.__TSY_NATIVE_VIEWER_THEME__=";
  // The theme goes in as an encoded JSON string, since raw quotes or line breaks in it would break
  // the assignment.
  out += base::script_safe_json(json(std::string(theme)));
  out += ";</script>";
  if (!language.empty()) {
    out += "<script>window.__TSY_NATIVE_VIEWER_LANGUAGE__=";
    out += base::script_safe_json(json(std::string(language)));
    out += ";</script>";
  }
  // Resumes after the marker, which therefore does not appear in the output.
  out.append(page.substr(first + kDashboardThemeMarker.size()));
  return out;
}

std::string add_page_script(std::string_view page, std::string_view script) {
  constexpr std::string_view kBodyEnd = "</body>";
  std::string out;
  std::size_t at = 0;
  // Each round copies the text up to the next closing body tag and continues behind it. A page
  // without that tag comes back unchanged through the final append.
  for (std::size_t found; (found = page.find(kBodyEnd, at)) != std::string_view::npos; at = found + kBodyEnd.size()) {
    out.append(page.substr(at, found - at));
    out += "<script>";
    out += script;
    out += "</script></body>";
  }
  out.append(page.substr(at));
  return out;
}

Result<DashboardAnswer> dashboard_api(const DashboardRequest &request, const trace::TraceStoreHandle &store) {
  const std::string &path = request.path;
  if (path == "/" || path == "/dashboard" || path == "/index.html") return serve_page(store);
  if (path == "/api/theme") {
    std::lock_guard lock(store->mutex);
    return json_answer({{"theme", store->store.theme_text}, {"language", store->store.language_text}});
  }
  if (path == "/api/state") return serve_state(store, request.target);
  if (!path.starts_with(kSessionPrefix)) return fail(kPathNotServed);
  // The rest of the path is taken as it stands, without decoding: "/api/session/ab/reveal" gives
  // "ab/reveal" here, and the reveal branch cuts that to "ab".
  std::string id = path.substr(kSessionPrefix.size());
  // Parsed before the branches, so a query that fails to parse fails all session routes, even
  // those that do not use the pairs.
  TSY_ASSIGN_OR_RETURN(auto query, net::query_pairs(request.target));
  TSY_ASSIGN_OR_RETURN(auto answer, [&]() -> Result<json> {
    // Tested before DELETE, so a DELETE on a reveal path is answered as a wrong method instead of
    // deleting a session whose id ends in the suffix.
    if (id.ends_with(kRevealSuffix)) {
      if (request.method != "POST") return fail(kMethodNotAllowed);
      return reveal_dashboard_session(store, id.substr(0, id.size() - kRevealSuffix.size()));
    }
    if (request.method == "DELETE") return delete_dashboard_session(store, id, query);
    DashboardLogSnapshot snapshot;
    {
      std::lock_guard lock(store->mutex);
      // The snapshot is taken under the lock and the records page is made from it afterwards, so
      // building a long page does not block the store. Methods other than DELETE end up here as
      // reads.
      snapshot = take_dashboard_snapshot(store->store, id);
    }
    return dashboard_records_page(snapshot, id, request.target);
  }());
  return json_answer(answer);
}

}  // namespace tessary::dashboard
