// A soak over the main window, the trace dashboard and the resources they hold: rounds
// of page changes and traced requests for the configured time, with their timings.
const context = await rpc("smokeContext");
const duration = typeof context.performanceDurationMs === "number" ? context.performanceDurationMs : 4000;
const timings = { rounds: [], requestMs: [], pageMs: [] };
reportFields.timings = timings;
await check("test-service", () => useTestService());
await check("trace-on", () => setTracing(true));
const before = await check("resources-before", () => rpc("smokeResources"));
await check("soak", async () => {
  const until = Date.now() + duration;
  let round = 0;
  do {
    const roundStarted = Date.now();
    for (const page of ["models", "settings", "signal"]) {
      const at = performance.now();
      await navigate(page);
      timings.pageMs.push(Math.round(performance.now() - at));
    }
    const at = performance.now();
    const answer = await rpc("smokeRequest");
    timings.requestMs.push(Math.round(performance.now() - at));
    expect(answer.status === 200, "请求失败：" + JSON.stringify(answer.body).slice(0, 300));
    timings.rounds.push(Date.now() - roundStarted);
    round += 1;
    pending = "soak round " + round;
    await progress();
  } while (Date.now() < until);
  await waitFor(async () => (await state()).traces >= round, "所有请求写入 Trace");
});
await check("dashboard", async () => {
  await press("#dashBtn", "仪表盘按钮");
  const report = await waitFor(async () => {
    const viewer = await rpc("smokeViewerReport");
    return viewer && (viewer.complete === true || viewer.passed === true) ? viewer : null;
  }, "仪表盘性能报告", 30000);
  reportFields.viewer = report;
  expect(report.passed === true, "仪表盘自检失败");
  await rpc("smokeCloseViewer");
  await waitFor(async () => (await rpc("smokeResources")).windows === before.windows, "仪表盘窗口关闭");
});
await check("resources-released", async () => {
  // An event stream of the closed dashboard ends when the server next writes to it (its
  // heartbeat at the latest).
  let last = null;
  const after = await waitFor(async () => {
    last = await rpc("smokeResources");
    return last.recordingSessions === 0 && last.eventReceivers <= before.eventReceivers ? last : null;
  }, "资源释放", 30000).catch((error) => {
    throw new Error(errorText(error) + " " + JSON.stringify({ before, last }));
  });
  reportFields.resources = { before, after };
});
await check("trace-off", () => setTracing(false));
