// The main production page as a user first meets it: the three pages and their public
// elements, the client panels, the capture sources, and a request of another client's
// dialect (Chat Completions) converted by the gateway for a Responses service.
await check("production-page", async () => {
  expect(shown($("#dashBtn")), "缺少仪表盘按钮");
  await navigate("signal");
  expect(shown($("#captureBtn")), "缺少 Trace 按钮");
});
await check("client-panels", async () => {
  await navigate("models");
  await waitFor(() => shown($("#clientPicker")) || shown($("#modelServiceSwitch")) || $("#page-models .empty-state"),
    "客户端面板");
});
await check("settings-page", async () => {
  await navigate("settings");
  await waitFor(() => shown($("#provider-add")) && $("#backupEntry") && $("#repairCenterTrigger"), "设置页面元素");
});
const connection = await check("test-service", () => useTestService());
await check("capture-sources", async () => {
  await setTracing(true);
  await waitFor(() => shown($("#sources-title")), "捕获来源");
});
await check("converted-client-request", async () => {
  const route = await rpc("getClientRoute", "opencode");
  await rpc("setClientRoute", { client: "opencode", providerId: connection.id, model: "pilot-model",
    configDigest: route && route.configDigest, takeoverConfirmed: true });
  const answer = await rpc("smokeRequest", { client: "opencode" });
  expect(answer.status === 200, "转换请求失败：" + JSON.stringify(answer.body).slice(0, 300));
  expect(JSON.stringify(answer.body).includes("served"), "转换请求未得到服务回答");
});
await check("trace-off", () => setTracing(false));
