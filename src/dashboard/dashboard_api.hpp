#pragma once
// The dashboard's API: the page with the current theme built in, the theme and state
// documents, and the routes to one conversation's records (records_page.hpp) and to
// deleting or revealing a session (session_actions.hpp). Runs on a blocking worker (it
// reads session logs). A failure is a plain text; the dashboard server answers it as a
// 404 JSON error.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "trace/trace_store.hpp"

namespace tessary::dashboard {

inline constexpr std::string_view kDashboardThemeMarker = "<!--tsy-native-viewer-theme-->";

struct DashboardRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // the request URI's path and query
};

// An answer too large to hold at once, made a piece at a time (on a worker thread) as
// the client takes it.
class AnswerPieces {
 public:
  virtual ~AnswerPieces() = default;
  // Appends the next piece of the body to `out`; false once the body is complete. A
  // failure ends the answer where it stands.
  virtual Result<bool> next(std::string &out) = 0;
};

struct DashboardAnswer {
  std::string body;
  std::string content_type;
  // When set, the body is made by these pieces instead (`body` is empty).
  std::shared_ptr<AnswerPieces> pieces;
};

Result<DashboardAnswer> dashboard_api(const DashboardRequest &request, const trace::TraceStoreHandle &store);

// `page` with its one theme marker replaced by the script that sets
// window.__TSY_NATIVE_VIEWER_THEME__ to `theme`, followed (unless `language` is empty)
// by the one that sets window.__TSY_NATIVE_VIEWER_LANGUAGE__ to `language`, so that the
// page is drawn in the interface language from the start; fails unless the marker
// occurs once.
Result<std::string> inject_dashboard_theme(std::string_view page, std::string_view theme,
                                           std::string_view language = {});

// `page` with "<script>" + `script` + "</script>" put before every "</body>" (the
// self-test scripts of "--smoke" runs).
std::string add_page_script(std::string_view page, std::string_view script);

// The dashboard page as compiled into the executable.
Result<std::string_view> dashboard_page_text();

}  // namespace tessary::dashboard
