// One stage of the page's state across full restarts of the process (the harness runs
// the stages in order on one root whose web data is kept): the preferences the start
// carried over are in the page's storage, and what an earlier stage stored is still
// there.
const stage = window.__nativeRendererRestartStage;
reportFields.stage = stage;
const marker = "tessary:self-test:restart-stage";
await check("stage", () => expect(Number.isInteger(stage) && stage >= 1, "缺少重启阶段"));
await check("carried-preferences", async () => {
  const expected = window.__nativeRendererPreferencesExpected || {};
  const boot = window.__nativeRendererPreferencesBoot || {};
  for (const [name, value] of Object.entries(expected))
    expect(boot[name] === value, "偏好未迁入本地存储：" + name);
  reportFields.preferences = Object.keys(expected);
});
await check("earlier-stage-kept", async () => {
  const previous = Number(localStorage.getItem(marker) || "0");
  reportFields.previousStage = previous;
  expect(previous === stage - 1, "上一阶段的页面状态未保留（" + previous + "）");
  localStorage.setItem(marker, String(stage));
});
// The page's WebCrypto key as the window shell holds it: ready at every start, and a
// migration (as the settings offer it when needed) keeps it ready.
await check("webcrypto-key", async () => {
  const before = (await state()).webCryptoStorage;
  expect(before && before.status === "ready", "网页登录密钥未就绪：" + JSON.stringify(before));
  const after = (await rpc("migrateWebCryptoKey")).webCryptoStorage;
  expect(after && after.status === "ready", "迁移后网页登录密钥未就绪：" + JSON.stringify(after));
  reportFields.webCryptoStorage = after;
});
