// What every scenario shares. It runs inside a function that receives `suite`; the
// scenario's own body is handed to `runScenario`, which waits for the main page, runs
// it, and always ends with one report.
"use strict";
const ipc = window.__TESSARY_IPC__;
const started = Date.now();
const checks = [];
const pageErrors = [];
// Members a scenario adds to its report (stage, timings, resources...).
const reportFields = {};
let pending = null;

window.addEventListener("error", (event) => pageErrors.push(String(event.message || event.error || "error")));
window.addEventListener("unhandledrejection", (event) => {
  const reason = event.reason;
  pageErrors.push(String((reason && reason.message) || reason));
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const rpc = (method, ...args) => ipc.invoke("pilot_rpc", { method, args });
const $ = (selector) => document.querySelector(selector);
const $$ = (selector) => Array.from(document.querySelectorAll(selector));
const textOf = (node) => (node && node.textContent ? node.textContent.trim() : "");
const errorText = (error) => String((error && error.message) || error);

function expect(condition, message) {
  if (!condition) throw new Error(message);
}
function shown(node) {
  if (!node || !node.isConnected) return false;
  const box = node.getBoundingClientRect();
  return box.width > 0 && box.height > 0 && getComputedStyle(node).visibility !== "hidden";
}
// The page gives no event for most of what is waited on here; every wait has a limit.
async function waitFor(probe, what, limit = 30000) {
  const until = Date.now() + limit;
  for (;;) {
    let value;
    try {
      value = await probe();
    } catch (error) {
      value = undefined;
    }
    if (value) return value;
    if (Date.now() > until) throw new Error("等待超时：" + what);
    await sleep(40);
  }
}
// The first element of `selector` whose text holds `text`.
function withText(selector, text) {
  return $$(selector).find((node) => textOf(node).includes(text)) || null;
}
async function press(find, what) {
  const node = await waitFor(() => {
    const found = typeof find === "string" ? $(find) : find();
    return found && !found.disabled && shown(found) ? found : null;
  }, what || String(find));
  node.click();
  return node;
}
function key(name) {
  const target = document.activeElement || document.body;
  target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
}
// Closes the guided tour and any dialog left open, as the Escape key does.
async function closeOverlays() {
  const open = () => $(".tour") || $(".modal-backdrop") || $(".dialog-backdrop");
  for (let round = 0; round < 12 && open(); round++) {
    key("Escape");
    await sleep(80);
  }
  expect(!open(), "无法关闭引导或对话框");
}
async function navigate(page) {
  window.dispatchEvent(new CustomEvent("tessary:navigate", { detail: page }));
  await waitFor(() => {
    const node = document.getElementById("page-" + page);
    return node && !node.hidden && document.body.dataset.page === page;
  }, "页面 " + page);
}
function nextEvent(name, limit = 15000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      stop();
      reject(new Error("等待超时：事件 " + name));
    }, limit);
    const stop = ipc.listen(name, (payload) => {
      clearTimeout(timer);
      stop();
      resolve(payload);
    });
  });
}
async function progress() {
  await ipc.invoke("pilot_smoke_progress", { checks: checks.slice(-300), pending });
}
// One named check: recorded as pending while it runs, as passed when it returns.
async function check(name, body) {
  pending = name;
  await progress();
  const result = await body();
  checks.push(name);
  return result;
}
// The dialog whose heading holds `title`.
function dialogTitled(title) {
  return $$(".dialog, .modal").find((node) => textOf(node.querySelector("h2, h1")).includes(title)) || null;
}
function dialogButton(dialog, label) {
  return Array.from(dialog.querySelectorAll("button")).find((node) => textOf(node).includes(label)) || null;
}

// Takes `client` into management (on true) or out of it in the Settings page's client
// management, as a user does; the client must be found installed. The core and the
// page's own list must both agree afterwards.
async function manageClient(client, on) {
  await closeOverlays();
  await navigate("settings");
  await press(() => $$("#page-settings .link-button").find((node) => textOf(node) === "客户端管理"), "客户端管理");
  const dialog = await waitFor(() => $("#configurationDialog"), "客户端管理对话框");
  const row = () => dialog.querySelector('[data-client="' + client + '"]');
  const managed = async () => (await rpc("getModelClients")).includes(client);
  if ((await managed()) !== on) {
    await press(() => row() && dialogButton(row(), on ? "添加" : "移除"), (on ? "添加 " : "移除 ") + client);
    await waitFor(async () => (await managed()) === on, client + (on ? " 已纳入管理" : " 已移除"));
  }
  await waitFor(() => row() && dialogButton(row(), on ? "移除" : "添加"), client + " 的管理按钮");
  await closeOverlays();
}

// --- the core's state and a local model service -----------------------------------------

const state = () => rpc("getState");
// A connection to the loopback test service, with ChatGPT (Codex) routed to it.
async function useTestService(name = "Smoke Service") {
  const context = await rpc("smokeContext");
  expect(typeof context.upstream === "string", "缺少本地测试服务（--smoke-upstream）");
  const saved = await rpc("saveProvider", {
    id: "", displayName: name, baseUrl: context.upstream + "/v1", adapter: "responses",
    bearerToken: "sk-smoke-test", codexModel: "pilot-model",
  });
  const connection = saved.connections.find((item) => item.displayName === name) || saved.connections[0];
  await rpc("switchClientProvider", { client: "codex", providerId: connection.id, takeOverExternalConfig: true });
  return connection;
}
// Tracing on or off through the Trace page's dial, as a user does.
async function setTracing(on) {
  // The first-use welcome may open late on a slow start.
  await closeOverlays();
  await navigate("signal");
  if (on) {
    await press("#captureBtn", "开启 Trace");
    await waitFor(() => $("#stopCaptureBtn") && document.body.dataset.capturing === "true", "Trace 已开启", 30000);
  } else {
    await press("#stopCaptureBtn", "关闭 Trace");
    await waitFor(() => $("#captureBtn") && document.body.dataset.capturing !== "true", "Trace 已关闭", 30000);
  }
  const now = await state();
  expect(now.tracingEnabled === on, "核心的 Trace 状态与页面不一致");
  return now;
}

function runScenario(body) {
  (async () => {
    let error = null;
    try {
      await waitFor(() => $(".shell") && document.body.dataset.page, "主页面渲染", 60000);
      checks.push("main-page");
      await closeOverlays();
      await body();
      pending = null;
    } catch (failure) {
      error = errorText(failure);
      // What the page showed when it failed.
      reportFields.headings = $$(".dialog h2, .modal h2, .tour h2, .drawer h2").map(textOf);
      reportFields.notices = $$(".notice").map(textOf);
      reportFields.pageData = Object.assign({}, document.body.dataset);
    }
    // A run left with the gateway up would not end on its own (and would keep clients
    // wired to it): stop it before the report.
    try {
      const now = await state();
      if (error !== null) reportFields.core = { tracingEnabled: now.tracingEnabled, traceTransition: now.traceTransition };
      if (now.tracingEnabled) await rpc("toggleTracing", false);
    } catch (failure) {
      if (error === null) error = "无法停止 Trace：" + errorText(failure);
    }
    const report = Object.assign({}, reportFields, {
      suite, passed: error === null, checks, error, pending: error === null ? null : pending,
      elapsedMs: Date.now() - started, pageErrors,
    });
    await ipc.invoke("pilot_smoke_report", { report });
  })();
}
