/*
 * Holds the page side of the native bridge and builds the texts native code sends through it. A
 * command leaves through the script's invoke and is answered by the text from reply_text; an event
 * arrives as a script from event_script that calls __emit. The script and both builders must agree
 * on the member names ok, value and error.
 */
#include "shell/host_script.hpp"

#include "base/json_text.hpp"
#include "base/script_json.hpp"

namespace tessary::shell {

namespace {

// Each listen call wraps its callback in an entry of its own, so one function registered twice can
// be removed once. __emit walks a copy of the list, so a callback that unlistens during delivery
// does not make its neighbour be skipped.
constexpr const char *kHostScript = R"JS((function () {
  "use strict";
  if (window.__TESSARY_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.tessary;
  var listeners = Object.create(null);

  function invoke(command, payload) {
    if (!channel) return Promise.reject("原生宿主不可用");
    var sent;
    try {
      sent = channel.postMessage({ command: String(command), payload: payload === undefined ? null : payload });
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
    }
    return Promise.resolve(sent).then(function (text) {
      var answer = JSON.parse(text);
      if (answer && answer.ok === true) return answer.value;
      throw answer && typeof answer.error === "string" ? answer.error : "原生命令答复无效";
    });
  }

  function listen(name, callback) {
    var key = String(name);
    var list = listeners[key] || (listeners[key] = []);
    var entry = { callback: callback };
    list.push(entry);
    return function () {
      var at = list.indexOf(entry);
      if (at >= 0) list.splice(at, 1);
    };
  }

  function emit(name, payload) {
    var list = listeners[String(name)];
    if (!list) return;
    list.slice().forEach(function (entry) {
      try {
        entry.callback(payload);
      } catch (error) {
        // The page's own error handlers see it; the other listeners still run.
        setTimeout(function () { throw error; });
      }
    });
  }

  Object.defineProperty(window, "__TESSARY_IPC__", {
    // The windows have the desktop's own frame: the page draws no title bar of its own.
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit, nativeFrame: true }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";

}  // namespace

const std::string &host_script() {
  static const std::string script = kHostScript;
  return script;
}

// Name and payload are both embedded as JSON literals, so quotes in them cannot end the call
// early. In a page without the bridge object the script does nothing.
std::string event_script(std::string_view event, const nlohmann::json &payload) {
  return "(function () { var ipc = window.__TESSARY_IPC__; if (ipc) ipc.__emit(" +
         base::script_safe_json(nlohmann::json(std::string(event))) + ", " + base::script_safe_json(payload) +
         "); })();";
}

// The page's invoke passes on the error only when it is a string; with anything else it rejects
// with its own generic text.
std::string reply_text(const Result<nlohmann::json> &answer) {
  if (answer.ok()) return base::wire_json({{"ok", true}, {"value", answer.value()}});
  return base::wire_json({{"ok", false}, {"error", answer.error()}});
}

}  // namespace tessary::shell
