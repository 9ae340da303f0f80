// Reminders and confirmations while a streamed request is unfinished: the main window
// closes to hidden with the gateway still serving, a plain stop of tracing asks first
// and keeps tracing when told to wait, and a quit asks before ending anything.
await check("test-service", () => useTestService());
await check("trace-on", () => setTracing(true));
// The loopback service holds this answer until the harness sees the last reminder checked.
const held = rpc("smokeRequest", { hold: true });
held.catch(() => {});
await check("request-unfinished", () => waitFor(async () => (await state()).activeRequests >= 1, "请求进行中"));
await check("close-hides-and-keeps-serving", async () => {
  await rpc("smokeCloseWindow");
  await waitFor(async () => (await rpc("smokeManagerWindow", "query")).visible === false, "主窗口隐藏");
  const now = await state();
  expect(now.tracingEnabled === true && now.activeRequests >= 1, "关闭窗口中断了 Gateway 或请求");
  expect((await rpc("smokeManagerWindow", "show")).visible === true, "主窗口无法恢复");
  await waitFor(() => document.visibilityState === "visible", "页面恢复可见");
});
await check("busy-trace-stop-asks", async () => {
  await press("#stopCaptureBtn", "关闭 Trace");
  const dialog = await waitFor(() => dialogTitled("关闭 Trace"), "进行中请求的停止确认");
  await press(() => dialogButton(dialog, "继续等待"), "继续等待");
  await waitFor(() => !dialogTitled("关闭 Trace"), "确认框关闭");
  const now = await state();
  expect(now.tracingEnabled === true && now.activeRequests >= 1, "继续等待后 Trace 被关闭");
});
await check("exit-confirmation", async () => {
  const asked = nextEvent("pilot-exit-requested");
  await rpc("smokeRequestExit");
  await asked;
  const dialog = await waitFor(() => dialogTitled("退出 Tessary"), "退出确认");
  await press(() => dialogButton(dialog, "继续运行"), "继续运行");
  await waitFor(() => !dialogTitled("退出 Tessary"), "退出确认关闭");
  expect((await state()).tracingEnabled === true, "取消退出后 Gateway 已停止");
});
await check("held-request-finishes", async () => {
  const answer = await held;
  expect(answer.status === 200, "保持的请求失败：" + JSON.stringify(answer.body).slice(0, 300));
  await waitFor(async () => (await state()).activeRequests === 0, "请求结束");
});
await check("trace-off", () => setTracing(false));
