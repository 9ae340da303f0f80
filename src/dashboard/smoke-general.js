// Self-test: checks the rendered dashboard (fonts, layout, live connection) and sends one report.
(function () {
  "use strict";
  var started = Date.now();
  // Inside the application the dashboard window has the native channel, and every
  // command from it is refused: only the main window may call native code. What it
  // answered goes with the report.
  var channel = "waiting";
  function tryChannel() {
    var ipc = window.__TESSARY_IPC__;
    if (!ipc) { channel = "absent"; return; }
    ipc.invoke("pilot_rpc", { method: "getState", args: [] }).then(
      function () { channel = "answered"; },
      function (error) { channel = error === "操作只允许在主窗口发起" ? "refused" : "failed: " + String(error); });
  }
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
      body: JSON.stringify({ passed: passed, checks: list, channel: channel, elapsedMs: Date.now() - started }) });
  }
  function poll() {
    var list = checks();
    var settled = channel !== "waiting";
    if ((settled && list.every(function (c) { return c.ok; })) || Date.now() - started > 20000) { send(list); return; }
    setTimeout(poll, 250);
  }
  if (document.fonts) {
    document.fonts.load("14px TsySans");
    document.fonts.load("12px TsyMono");
  }
  tryChannel();
  window.addEventListener("load", poll);
})();
