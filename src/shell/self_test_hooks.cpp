/*
 * Answers the named calls of a self-test script with window operations, counter snapshots, report
 * files and synthetic HTTP requests. The process arguments decide at registration which handlers
 * exist; each one takes its input from a MainLayerCall and returns JSON or a refusal. Application
 * state is read under the pilot mutex, with the trace store's mutex taken inside it where needed,
 * and copied out so that file, network and window waits run without those locks. Handlers that
 * show or hide the main window then poll its recorded visibility, so they block the calling thread
 * for a while.
 */
#include "shell/self_test_hooks.hpp"

#include <charconv>
#include <chrono>
#include <thread>

#include "base/json_members.hpp"
#include "base/json_text.hpp"
#include "clients/codex/codex_config.hpp"
#include "clients/codex/codex_toml.hpp"
#include "net/http_client.hpp"
#include "net/url_parts.hpp"
#include "platform/paths.hpp"
#include "platform/process_args.hpp"
#include "shell/exit_sequence.hpp"
#include "shell/shell_config.hpp"
#include "shell/shell_messages.hpp"
#include "shell/tray_menu.hpp"
#include "store/state_files.hpp"
#include "trace/trace_store.hpp"

namespace tessary::shell {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::argument_value;
using platform::has_argument;

namespace {

// Looked up in the trace root, which viewer_report takes from the trace store.
constexpr const char *kViewerReportFile = "native-viewer-smoke.json";
// A synthetic request may stream for a while (a held answer waits for its peer).
constexpr std::chrono::seconds kRequestLimit{120};
// How long a hidden or shown main window may take before the request goes on without it.
constexpr std::chrono::seconds kVisibilityLimit{3};

// A missing member and one of another type, such as "800" in quotes, both give nullopt, so callers
// need one check. Integers and fractions are both read as double.
std::optional<double> number_member(const json &object, std::string_view name) {
  const json *value = base::json_member(object, name);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// --- windows ---------------------------------------------------------------------------

Result<json> resize_window(const MainLayerCall &call, SelfTestWindows &windows) {
  const json &wanted = call_argument(call);
  if (!wanted.is_object()) return fail(kSmokeWindowSizeMissing);
  auto width = number_member(wanted, "width");
  if (!width) return fail(kSmokeWidthMissing);
  auto height = number_member(wanted, "height");
  if (!height) return fail(kSmokeHeightMissing);
  // Checked after the argument's shape, so a malformed call is refused the same way with or
  // without a window.
  if (!call.app.window_exists(kMainWindowLabel)) return fail(kSmokeWindowMissing);
  // The bounds come before the casts because converting a double outside the range of int is
  // undefined. Within them a fraction is cut off: 800.9 asks for 800.
  if (*width < 1 || *height < 1 || *width > 16384 || *height > 16384) return fail(kSmokeWindowResizeFailed);
  // The answer is the size the window really has, which may differ from the one asked for;
  // everything below works with this size.
  auto native = windows.resize_main(static_cast<int>(*width), static_cast<int>(*height));
  if (!native) return fail(kSmokeWindowResizeFailed);
  // The page's own size is examined after the resize, so a refusal from here on leaves the window
  // at its new size.
  const json &viewport = base::json_member_or_null(wanted, "viewport");
  auto page_width = number_member(viewport, "width");
  if (!page_width) return fail(kSmokePageWidthMissing);
  auto page_height = number_member(viewport, "height");
  if (!page_height) return fail(kSmokePageHeightMissing);
  // Keeps the inset below from going negative.
  if (*page_width > native->width || *page_height > native->height) return fail(kSmokePageLargerThanWindow);
  // With a native size of 1200 by 800 and a page of 1200 by 760, nativeInset is 0 by 40.
  return json{{"width", native->width},
              {"height", native->height},
              {"viewport", {{"width", *page_width}, {"height", *page_height}}},
              {"nativeInset", {{"width", native->width - *page_width}, {"height", native->height - *page_height}}}};
}

// A window without a recorded state counts as hidden.
bool main_visible(ShellApp &app) {
  auto state = app.window_state(kMainWindowLabel);
  return state && state->visible;
}

// The window shell records a visibility change on the main thread, later; the request
// waits for it so that "visibleDuringRequest" says what the user saw.
void wait_for_visibility(ShellApp &app, bool visible) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto until = std::chrono::steady_clock::now() + kVisibilityLimit;
  // Running out of time is not reported, so callers that need the outcome read the visibility
  // again. An already matching state returns without sleeping.
  while (main_visible(app) != visible && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Result<json> manager_window(const MainLayerCall &call) {
  // Refused up front, so "show" cannot be used here to bring back a main window that no longer
  // exists.
  if (!call.app.window_exists(kMainWindowLabel)) return fail(kMainWindowMissing);
  const json &action = call_argument(call);
  // Comparing JSON with text is false for other types, so null or a number falls through both
  // branches and merely reads the visibility.
  if (action == "show") {
    call.app.show_main_window();
    wait_for_visibility(call.app, true);
  } else if (action == "close") {
    call.app.close_window(kMainWindowLabel);
    wait_for_visibility(call.app, false);
  }
  // Read after the wait: a "show" that did not take effect in time answers visible false instead
  // of failing.
  return json{{"visible", main_visible(call.app)}};
}

Result<json> window_themes(SelfTestWindows &windows) {
  TSY_ASSIGN_OR_RETURN(auto themes, windows.themes());
  // Starting from an explicit object makes an empty set of windows answer {} rather than null.
  json answer = json::object();
  for (auto &[label, theme] : themes) answer[label] = theme;
  return answer;
}

// --- counters and reports --------------------------------------------------------------

Result<json> resources(const MainLayerCall &call, SelfTestWindows &windows) {
  json counters;
  {
    // Held around dashboard_counters, which takes the trace store's mutex and then the cache's
    // inside this one. Keep that order wherever these locks are combined.
    std::lock_guard lock(call.pilot.mutex);
    counters = dashboard_counters(*call.pilot.state);
  }
  // Outside the block above because the count waits for the main thread, which must not happen
  // under the pilot mutex.
  TSY_ASSIGN_OR_RETURN(auto count, windows.window_count());
  counters["windows"] = count;
  return counters;
}

Result<json> viewer_report(const MainLayerCall &call) {
  fs::path root;
  {
    // Both locks protect just the copy of the path; the file is read after they are released.
    std::lock_guard lock(call.pilot.mutex);
    std::lock_guard store(call.pilot.state->trace_store->mutex);
    root = call.pilot.state->trace_store->store.trace_root;
  }
  // A read error ends the hook here, while a missing file arrives as an empty optional and is
  // handled below.
  TSY_ASSIGN_OR_RETURN(auto text, store::read_state_file(root / kViewerReportFile));
  // The dashboard page has not reported yet: the script asks again.
  if (!text) return json(nullptr);
  auto report = base::try_parse_json(*text);
  // Text that does not parse is a refusal, not null, so the script does not take it for a report
  // still to come.
  if (!report) return fail(kSmokeReportNotJson);
  return *report;
}

// --- context ---------------------------------------------------------------------------

// The "--smoke-upstream" value when it names an http service on this machine.
Result<std::optional<std::string>> local_upstream(const std::vector<std::string> &arguments, bool allow_localhost_name,
                                                  const char *refusal) {
  auto upstream = argument_value(arguments, "--smoke-upstream");
  // No switch is a success without a value. The callers decide what that means: smoke_context
  // reports null, client_request has refused before asking.
  if (!upstream) return std::optional<std::string>();
  auto parts = net::parse_url_parts(*upstream);
  if (!parts) return fail(kSmokeUpstreamAddressInvalid);
  const bool local_host = parts->host == "127.0.0.1" || (allow_localhost_name && parts->host == "localhost");
  // An address of another scheme or with credentials in it gets the caller's own refusal text,
  // even when its host is local.
  if (parts->scheme != "http" || !local_host || parts->has_credentials) return fail(refusal);
  return upstream;
}

Result<json> smoke_context(const MainLayerCall &call) {
  // An upstream that is given but refused fails the whole context; it is not reported as null.
  TSY_ASSIGN_OR_RETURN(auto upstream, local_upstream(call.arguments, true, kSmokeLocalUpstreamOnly));
  json duration = nullptr;
  if (auto value = argument_value(call.arguments, "--smoke-duration-ms")) {
    std::uint64_t number = 0;
    const auto *end = value->data() + value->size();
    auto [ptr, error] = std::from_chars(value->data(), end, number);
    // The number must fill the whole value: "5000" gives 5000, while "5000ms" stops at the "m" and
    // leaves null. Empty, negative and overflowing values also stay null, without an error.
    if (error == std::errc() && ptr == end) duration = number;
  }
  return json{{"upstream", upstream ? json(*upstream) : json(nullptr)},
              {"physical", has_argument(call.arguments, "--smoke-physical")},
              {"nativeOfficial", has_argument(call.arguments, "--smoke-native-official")},
              {"performanceDurationMs", duration}};
}

// --- requests --------------------------------------------------------------------------

json answer_of(const net::HttpResponse &response) {
  // A body that is not JSON is passed on as a string, so the script can still see it beside the
  // status.
  auto body = base::try_parse_json(response.body);
  return json{{"status", response.status}, {"body", body ? *body : json(response.body)}};
}

Result<json> client_request(const MainLayerCall &call) {
  const json &client = call_argument(call, 0);
  const json &service = call_argument(call, 1);
  if (!client.is_string()) return fail(kSmokeClientMissing);
  if (!service.is_string()) return fail(kSmokeServiceMissing);
  // Both values become path segments of the address below, so anything but the four known pairs is
  // refused.
  if ((client != "codex" && client != "claude") || (service != "a" && service != "b"))
    return fail(kSmokeClientTestInvalid);
  // local_upstream treats a missing switch as success, and the dereference of the upstream below
  // needs a value.
  if (!argument_value(call.arguments, "--smoke-upstream")) return fail(kSmokeUpstreamMissing);
  TSY_ASSIGN_OR_RETURN(auto upstream, local_upstream(call.arguments, false, kClientAcceptanceLocalOnly));
  net::HttpRequest request;
  request.method = "POST";
  request.url = *upstream + "/control/run/" + client.get<std::string>() + "/" + service.get<std::string>();
  net::HttpClientOptions options;
  // The service is on this machine, so the request goes to it directly whatever proxy is
  // configured.
  options.use_proxy = false;
  options.total_timeout = kRequestLimit;
  TSY_ASSIGN_OR_RETURN(auto response, net::http_fetch(request, options));
  // The status is not judged here: an error status with a JSON body is handed to the script like a
  // success. A body that does not parse fails, with the status in the message.
  auto body = base::try_parse_json(response.body);
  if (!body) return fail(kSmokeUpstreamAnswerInvalidPrefix + std::to_string(response.status) + "）");
  return *body;
}

// Returns a finished string, so the caller can send its request without the lock. Nullopt means
// that no gateway exists at this moment.
std::optional<std::string> gateway_base_url(core::SharedPilot &pilot) {
  std::lock_guard lock(pilot.mutex);
  if (!pilot.state->gateway) return std::nullopt;
  return "http://127.0.0.1:" + std::to_string(pilot.state->gateway->port());
}

Result<json> model_request(const MainLayerCall &call) {
  // The gateway and the argument are both checked before the window is hidden, so these refusals
  // leave it as it was.
  auto base_url = gateway_base_url(call.pilot);
  if (!base_url) return fail(kSmokeGatewayDown);
  TSY_ASSIGN_OR_RETURN(auto plan, smoke_model_request(call_argument(call)));
  net::HttpRequest request;
  request.method = "POST";
  request.url = *base_url + plan.path;
  request.headers = {{"content-type", "application/json"}, {"authorization", "Bearer pilot-smoke"}};
  // Both switches are needed for this header. Its value is fixed, so the requests of such a run
  // share one thread id.
  if (has_argument(call.arguments, "--pilot-root") && has_argument(call.arguments, "--smoke-performance"))
    request.headers.push_back({"x-codex-thread-id", "isolated-performance-session"});
  request.body = plan.body.dump();
  // Hidden before sending and waited for, so that the request really runs behind a hidden window.
  if (plan.toggle_visibility) {
    call.app.hide_window(kMainWindowLabel);
    wait_for_visibility(call.app, false);
  }
  net::HttpClientOptions options;
  options.use_proxy = false;
  options.total_timeout = kRequestLimit;
  // The result is kept without an early return, because a failed request must still reach the step
  // that shows the window again.
  auto response = net::http_fetch(request, options);
  // Sampled before the window is shown again; later it would say true for a request that ran
  // hidden. Without the toggle it is simply the current visibility.
  const bool visible = main_visible(call.app);
  if (plan.toggle_visibility) {
    call.app.show_main_window();
    wait_for_visibility(call.app, true);
  }
  // The failure is returned here, once the window is back.
  if (!response) return fail(response.error());
  json answer = answer_of(*response);
  answer["visibleDuringRequest"] = visible;
  return answer;
}

// --- outside change ----------------------------------------------------------------------

Result<json> external_client_conflict(const MainLayerCall &call) {
  fs::path codex_home;
  std::string origin;
  {
    std::lock_guard lock(call.pilot.mutex);
    core::Dadod &state = *call.pilot.state;
    // This hook rewrites a Codex configuration, so it checks the state's own isolation flag
    // besides the condition for its registration.
    if (!state.isolated) return fail(kSmokeIsolatedWebViewOnly);
    if (!state.gateway) return fail(kSmokeIsolatedGatewayDown);
    // Derived from the data root of this run, which is why the isolation check has to come first.
    codex_home = platform::codex_home_dir(state.data_root);
    origin = "http://127.0.0.1:" + std::to_string(state.gateway->port());
  }
  auto config = clients::read_codex_config_document(codex_home);
  // The configuration must already point to this gateway's origin, port included; otherwise there
  // is no connection for the edit to break.
  if (!config || !clients::codex_gateway_base_url(config->document, {origin})) return fail(kSmokeNeedsCodexGateway);
  // The edit is made on a copy, and config->text stays as it was read for the replacement below.
  clients::TomlDocument edited = config->document;
  auto url = clients::toml_value_from_json(kSmokeConflictBaseUrl);
  if (!url) return fail(kSmokeNeedsCodexGateway);
  TSY_TRY(clients::toml_set_model_provider_key(edited, "tessary", "base_url", *url));
  // Hands over the text read above as the expected content beside the new text. A failure ends the
  // hook before a conflict is reported.
  TSY_TRY(store::replace_file_if_unchanged(clients::codex_config_path(codex_home), config->text, edited.text()));
  // What the application now finds in the file: Codex no longer reaches the gateway.
  auto reread = clients::read_codex_config_document(codex_home);
  json conflict = {{"baseUrl", kSmokeConflictBaseUrl}};
  // A configuration that cannot be read after the edit also counts as detected, with the reason in
  // "error". Otherwise it is detected when the gateway's origin is no longer found.
  if (!reread) {
    conflict["detected"] = true;
    conflict["error"] = reread.error();
  } else {
    conflict["detected"] = !clients::codex_gateway_base_url(reread->document, {origin});
    conflict["error"] = nullptr;
  }
  return json{{"codexConflict", conflict}};
}

void add(MainLayer &layer, const char *name, MainLayerMethod method) { layer.add_method(name, std::move(method)); }

}  // namespace

// Takes the trace store's mutex itself, so the caller must not hold it already; resources() calls
// this under the pilot mutex. The counters are read under that one lock and so belong together.
json dashboard_counters(core::Dadod &state) {
  std::lock_guard lock(state.trace_store->mutex);
  trace::TraceStore &store = state.trace_store->store;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  {
    // The cache has a mutex of its own, held just for the walk over its entries.
    std::lock_guard cache(store.summary_cache->mutex);
    // Sums the sizes stored in the entries without touching the files: two entries of 100 and 250
    // bytes give 2 files and 350 bytes.
    for (const auto &[path, entry] : store.summary_cache->entries) {
      ++files;
      bytes += entry.total_size;
    }
  }
  return json{{"eventReceivers", store.live_events->receiver_count()},
              {"pageCacheFiles", files},
              {"pageCacheBytes", bytes},
              {"recordingSessions", store.session_leases.snapshot().size()},
              {"historyRunning", store.refresh_scheduled->load()}};
}

// Builds the plan without sending anything, so the argument rules can be checked apart from a
// gateway and a window. model_request adds the origin, the headers and the method.
Result<SmokeModelRequest> smoke_model_request(const json &args) {
  SmokeModelRequest plan;
  // A bare true asks for the hidden window; an object never does, whatever its members say.
  plan.toggle_visibility = args == true;
  // True, null and other non-objects act as an object without members, so they lead to the plain
  // request.
  const json options = args.is_object() ? args : json::object();
  // Just JSON true switches a flag on; "true" in quotes or 1 leaves it off.
  auto flag = [&options](std::string_view name) {
    const json *value = base::json_member(options, name);
    return value != nullptr && *value == true;
  };
  const json *client = base::json_member(options, "client");
  // An explicit null is the same as no client. Any other value than "opencode" is refused rather
  // than replaced by the default.
  if (client != nullptr && !client->is_null()) {
    if (*client != "opencode") return fail(kSmokeIsolatedClientInvalid);
    plan.path = "/clients/opencode/v1/chat/completions";
    plan.body = {{"model", "gpt-4.1"},
                 {"stream", true},
                 {"messages", {{{"role", "user"}, {"content", "isolated native WebKit smoke"}}}}};
    // Returns before the flags are read, so "hold", "tool" and "toolResult" have no effect for
    // this client.
    return plan;
  }
  plan.path = "/v1/responses";
  plan.body = {{"model", "pilot-model"}, {"input", "isolated native WebKit smoke"}};
  if (flag("hold")) plan.body["input"] = "isolated native held smoke";
  const bool tool_result = flag("toolResult");
  // "toolResult" includes the tool turn: "tool" alone gives one input item, "toolResult" gives
  // three.
  if (flag("tool") || tool_result) {
    json input = json::array({{{"type", "message"}, {"role", "user"}, {"content", "isolated WebKit tool turn"}}});
    if (tool_result) {
      // The call and its output carry the same call_id, which is what ties the result to the call.
      input.push_back(
          {{"type", "function_call"}, {"call_id", "webview-tool-call"}, {"name", "lookup"}, {"arguments", "{}"}});
      input.push_back({{"type", "function_call_output"},
                       {"call_id", "webview-tool-call"},
                       {"output", "isolated read-only result"}});
    }
    // Replaces the text set above, so when "hold" comes together with a tool flag the tool input
    // wins.
    plan.body["input"] = std::move(input);
  }
  return plan;
}

// Registers in stages, and each early return leaves out all later hooks. A new hook therefore
// belongs below the return whose condition it needs: the first asks for "--smoke", the second for
// a "--pilot-root" with a value.
void add_self_test_hooks(MainLayer &layer, SelfTestWindows &windows) {
  const std::vector<std::string> &arguments = layer.arguments();
  const bool smoke = has_argument(arguments, "--smoke");
  // The tray's trace items: the front end runs its own tracing toggle on the event.
  add(layer, "smokeTrayAction", [smoke](const MainLayerCall &call) -> Result<json> {
    // The flag was copied at registration, so the refusal does not depend on the arguments of the
    // call.
    if (!smoke) return fail(kSmokeOnlyIsolated);
    const json &on = call_argument(call);
    if (!on.is_boolean()) return fail(core::kInvalidSwitch);
    emit_tray_trace_action(call.app, on.get<bool>());
    return json(nullptr);
  });
  if (!smoke) return;
  const bool isolated = argument_value(arguments, "--pilot-root").has_value();
  // The lambdas keep this pointer and run long after this function has returned.
  SelfTestWindows *native = &windows;

  add(layer, "smokeResizeWindow", [native](const MainLayerCall &call) { return resize_window(call, *native); });
  add(layer, "smokeManagerWindow", manager_window);
  add(layer, "smokeWindowThemes", [native](const MainLayerCall &) { return window_themes(*native); });
  add(layer, "smokeViewerReport", viewer_report);
  add(layer, "smokeCloseViewer", [](const MainLayerCall &call) -> Result<json> {
    // Without a dashboard this does nothing and still succeeds, so a script may call it more than
    // once.
    if (call.app.window_exists(kDashboardWindowLabel)) call.app.close_window(kDashboardWindowLabel);
    return json(nullptr);
  });
  add(layer, "smokeDashboardWindow", [native](const MainLayerCall &call) -> Result<json> {
    const json &action = call_argument(call);
    // An action that is not text is passed as "", which changes nothing and just reads the state.
    // The temporary string lives until the call has returned, long enough for the string_view
    // parameter.
    return native->dashboard_window(action.is_string() ? action.get_ref<const std::string &>() : "");
  });
  add(layer, "smokeNotice", [](const MainLayerCall &call) -> Result<json> {
    const json &notice = call_argument(call);
    // A null notice is refused instead of being sent to the page as an event without content.
    if (notice.is_null()) return fail(kSmokeNoticeMissing);
    call.app.emit("pilot-notice", notice);
    return json(nullptr);
  });
  add(layer, "smokeContext", smoke_context);
  add(layer, "smokeRequest", model_request);
  if (!isolated) return;
  add(layer, "smokeResources", [native](const MainLayerCall &call) { return resources(call, *native); });
  add(layer, "smokeSetupContext", [](const MainLayerCall &call) -> Result<json> {
    std::filesystem::path root;
    {
      std::lock_guard lock(call.pilot.mutex);
      root = call.pilot.state->data_root;
    }
    // What an update's relaunched version left when it came up, for the run after it.
    auto marker = store::read_state_file(root / kUpdateRestartedMarker);
    // A failed read, a missing marker and a marker that is not JSON all end as null in
    // "restarted".
    std::optional<json> restarted = marker.ok() && marker->has_value() ? base::try_parse_json(**marker) : std::nullopt;
    return json{{"update", has_argument(call.arguments, "--smoke-setup-update")},
                {"restarted", restarted.value_or(json(nullptr))}};
  });
  add(layer, "smokeExternalClientConflict", external_client_conflict);
  // Needs the isolated root as well as its own switch, being below the second return.
  if (has_argument(arguments, "--smoke-provider-switch")) add(layer, "smokeClientRequest", client_request);
}

}  // namespace tessary::shell
