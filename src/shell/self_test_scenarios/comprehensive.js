// The default scenario: every page renders, a request through the gateway is traced,
// the dashboard window opens, checks itself and closes.
await check("pages", async () => {
  for (const page of ["models", "settings", "signal"]) await navigate(page);
  expect(shown($("#captureBtn")), "Trace 页面没有开启按钮");
});
await check("state", async () => {
  const now = await state();
  expect(now.readiness && now.tracingEnabled === false, "初始状态无效");
  expect((document.body.dataset.loadIssues || "") === "", "页面加载未完成：" + document.body.dataset.loadIssues);
});
await check("test-service", () => useTestService());
const live = await check("trace-on", () => setTracing(true));
await check("gateway-request", async () => {
  const answer = await rpc("smokeRequest");
  expect(answer.status === 200, "网关请求失败：" + JSON.stringify(answer.body).slice(0, 300));
  expect(answer.visibleDuringRequest === true, "请求期间主窗口不可见");
  await waitFor(async () => (await state()).traces >= 1, "请求写入 Trace");
  expect(live.localBaseUrl, "缺少本地地址");
});
await check("dashboard", async () => {
  await press("#dashBtn", "仪表盘按钮");
  const report = await waitFor(() => rpc("smokeViewerReport"), "仪表盘自检报告", 30000);
  reportFields.viewer = report;
  expect(report.passed === true, "仪表盘自检失败：" + JSON.stringify(report.checks));
  expect(report.channel === "refused", "仪表盘窗口可以调用原生命令：" + report.channel);
  const resources = await rpc("smokeResources");
  expect(resources.windows >= 2, "仪表盘窗口未打开");
  await rpc("smokeCloseViewer");
  await waitFor(async () => (await rpc("smokeResources")).windows === resources.windows - 1, "仪表盘窗口关闭");
});
await check("trace-off", () => setTracing(false));
