// Switching ChatGPT's model service in the rendered Models page: the choice reaches the
// core, and a request through the gateway afterwards goes to the chosen service (the
// loopback service answers with the path it was asked on).
const context = await rpc("smokeContext");
expect(typeof context.upstream === "string", "缺少本地测试服务（--smoke-upstream）");
// A value typed into a field of the page (the page reads it from the event).
function typeInto(selector, value, event = "input") {
  const node = $(selector);
  expect(node, "缺少输入框 " + selector);
  node.value = value;
  node.dispatchEvent(new Event(event, { bubbles: true }));
}
// A service added in the Settings page's editor, as a user adds one; the page lists it.
async function addService(name, prefix) {
  await closeOverlays();
  await navigate("settings");
  await press("#provider-add", "添加配置");
  await press("#customProvider", "自定义服务");
  await waitFor(() => shown($("#providerEditor #provider-url")), "服务编辑器");
  typeInto("#provider-name", name);
  typeInto("#provider-url", context.upstream + prefix + "/v1");
  typeInto("#provider-adapter", "responses", "change");
  typeInto("#provider-key", "sk-smoke-" + prefix.slice(1));
  await press("#providerEditor .modal-footer button.primary", "保存");
  const connection = await waitFor(async () => {
    const providers = await rpc("getProviders");
    return ((providers && providers.connections) || []).find((item) => item.displayName === name);
  }, "已保存 " + name);
  await closeOverlays();
  return connection;
}
// ChatGPT must be found installed (the harness puts its command on the root's search
// path); it is taken into management in the client management, as a user does.
await check("codex-listed", () => manageClient("codex", true));
const services = await check("services", async () => [await addService("Service A", "/a"), await addService("Service B", "/b")]);
async function choose(name) {
  // The first-use welcome may open late on a slow start, over the page.
  await closeOverlays();
  await navigate("models");
  await press("#modelServiceSwitch .picker-button", "模型服务选择");
  await press(() => $$("#modelServiceSwitch [role=\"option\"]").find((node) => textOf(node).includes(name)), name);
  const confirm = await waitFor(() => withText(".dialog button, .modal button", "备份并切换") || $("#modelServiceSwitch .picker-value"), "切换");
  if (textOf(confirm).includes("备份并切换")) confirm.click();
  await waitFor(() => textOf($("#modelServiceSwitch .picker-value")).includes(name), "已选择 " + name, 20000);
}
// The chosen service's default model, picked from the list the page reads from it.
async function chooseModel(model) {
  const row = () => $$("#page-models .row").find((node) => textOf(node.querySelector(".row-title")) === "默认模型");
  await waitFor(() => {
    return row() && $$("#page-models .inline-error").length === 0 && !row().querySelector(".spinner");
  }, "模型列表");
  await press(() => row() && row().querySelector(".picker-button"), "默认模型选择");
  await press(() => row() && Array.from(row().querySelectorAll("[role=\"option\"]")).find((node) => textOf(node).includes(model)), model);
  await waitFor(() => textOf(row().querySelector(".picker-value")).includes(model), "已选择模型 " + model, 20000);
}
async function servedBy(prefix) {
  const answer = await rpc("smokeRequest");
  expect(answer.status === 200, "请求失败：" + JSON.stringify(answer.body).slice(0, 300));
  const text = JSON.stringify(answer.body);
  expect(text.includes("served " + prefix + "/"), "请求未到达所选服务：" + text.slice(0, 300));
}
await check("switch-to-a", async () => {
  await choose("Service A");
  await chooseModel("pilot-model");
});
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
