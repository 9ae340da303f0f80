// Switching ChatGPT's model service in the rendered Models page: the choice reaches the
// core, and a request through the gateway afterwards goes to the chosen service (the
// loopback service answers with the path it was asked on).
const context = await rpc("smokeContext");
expect(typeof context.upstream === "string", "缺少本地测试服务（--smoke-upstream）");
async function saveService(name, prefix) {
  const saved = await rpc("saveProvider", {
    id: "", displayName: name, baseUrl: context.upstream + prefix + "/v1", adapter: "responses",
    bearerToken: "sk-smoke-" + prefix.slice(1), codexModel: "pilot-model",
  });
  return saved.connections.find((item) => item.displayName === name);
}
// An isolated root finds no installed client: ChatGPT is added to the managed clients
// the way the client management does it.
await check("codex-listed", async () => {
  const listed = await rpc("getModelClients");
  if (!Array.isArray(listed) || !listed.includes("codex")) await rpc("addModelClient", "codex");
});
const services = await check("services", async () => [await saveService("Service A", "/a"), await saveService("Service B", "/b")]);
async function choose(name) {
  await navigate("models");
  await press("#modelServiceSwitch .picker-button", "模型服务选择");
  await press(() => $$("#modelServiceSwitch [role=\"option\"]").find((node) => textOf(node).includes(name)), name);
  const confirm = await waitFor(() => withText(".dialog button, .modal button", "备份并切换") || $("#modelServiceSwitch .picker-value"), "切换");
  if (textOf(confirm).includes("备份并切换")) confirm.click();
  await waitFor(() => textOf($("#modelServiceSwitch .picker-value")).includes(name), "已选择 " + name, 20000);
}
async function servedBy(prefix) {
  const answer = await rpc("smokeRequest");
  expect(answer.status === 200, "请求失败：" + JSON.stringify(answer.body).slice(0, 300));
  const text = JSON.stringify(answer.body);
  expect(text.includes("served " + prefix + "/"), "请求未到达所选服务：" + text.slice(0, 300));
}
await check("switch-to-a", () => choose("Service A"));
await check("trace-on", () => setTracing(true));
await check("request-to-a", () => servedBy("/a"));
await check("switch-to-b-while-tracing", async () => {
  await choose("Service B");
  const now = await state();
  expect(now.tracingEnabled === true, "切换服务后 Trace 被关闭");
});
await check("request-to-b", () => servedBy("/b"));
reportFields.services = services.map((item) => item.id);
await check("trace-off", () => setTracing(false));
