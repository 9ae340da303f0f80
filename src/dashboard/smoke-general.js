// Self-test: checks the rendered dashboard (fonts, layout, live connection) and sends one report.
(function () {
  "use strict";
  var started = Date.now();
  function byId(id) { return document.getElementById(id); }
  function laidOut(node) { var r = node && node.getBoundingClientRect(); return !!r && r.width > 0 && r.height > 0; }
  function checks() {
    return [
      { name: "title", ok: document.title === "Trace 仪表盘" || document.title === "Trace dashboard" },
      { name: "summary", ok: laidOut(byId("summary")) && /会话|Sessions/.test(byId("summary").textContent) },
      { name: "sessions", ok: laidOut(byId("sessions")) },
      { name: "records", ok: laidOut(byId("records")) },
      { name: "fonts", ok: !!document.fonts && document.fonts.check("14px TsySans") && document.fonts.check("12px TsyMono") },
      { name: "live", ok: byId("live").className === "on" },
      { name: "theme", ok: typeof window.__TSY_NATIVE_VIEWER_THEME__ === "string" }
    ];
  }
  function send(list) {
    var passed = list.every(function (c) { return c.ok; });
    fetch("__native-viewer-smoke", { method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify({ passed: passed, checks: list, elapsedMs: Date.now() - started }) });
  }
  function poll() {
    var list = checks();
    if (list.every(function (c) { return c.ok; }) || Date.now() - started > 20000) { send(list); return; }
    setTimeout(poll, 250);
  }
  if (document.fonts) {
    document.fonts.load("14px TsySans");
    document.fonts.load("12px TsyMono");
  }
  window.addEventListener("load", poll);
})();
