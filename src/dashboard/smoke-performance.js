// Self-test: measures loading the state, a records page and one full record, sending a
// progress report after each phase and a final complete report.
(function () {
  "use strict";
  var checks = [];
  function send(doc) {
    return fetch("__native-viewer-smoke", { method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify(doc) });
  }
  function timed(phase, url) {
    var started = performance.now();
    return fetch(url).then(function (r) {
      if (!r.ok) throw new Error(phase + ": HTTP " + r.status);
      return r.json();
    }).then(function (body) {
      checks.push({ phase: phase, ms: Math.round(performance.now() - started) });
      return send({ passed: false, complete: false, phase: phase, checks: checks }).then(function () { return body; });
    });
  }
  var sessionPath = null;
  timed("state", "api/state").then(function (state) {
    var sessions = (state.sessions || []).filter(function (s) { return !s.hidden; });
    if (!sessions.length) return null;
    sessionPath = "api/session/" + sessions[sessions.length - 1].id;
    return timed("records", sessionPath + "?summary=1&limit=80");
  }).then(function (page) {
    var traces = page && page.traces || [];
    if (!traces.length) return null;
    return timed("record", sessionPath + "?requestId=" + encodeURIComponent(traces[traces.length - 1].id) + "&limit=1");
  }).then(function () {
    return send({ passed: true, complete: true, phase: "done", checks: checks });
  }).catch(function (error) {
    return send({ passed: false, complete: true, phase: "failed", error: String(error), checks: checks });
  });
})();
