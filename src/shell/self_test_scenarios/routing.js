// The subscription routing panel and the account strategies: every strategy the panel
// offers is stored by the core and read back; an unknown one is refused.
await check("settings-models", async () => {
  await navigate("settings");
  await waitFor(() => shown($("#provider-add")), "模型配置");
});
// The routing panel in the page: the subscriptions tab of the configuration dialog, its
// read of the accounts and the sign-in choices of every platform.
await check("routing-panel", async () => {
  await press(() => $$("#page-settings .subsection-head .link-button").find((node) =>
    textOf(node.parentNode.querySelector(".subsection-title")) === "订阅账号"), "订阅账号管理");
  const panel = await waitFor(() => $("#configurationDialog .tab-panel[data-tab=\"subscriptions\"] .subscriptions"), "订阅账号面板");
  const signIn = await waitFor(() => {
    const buttons = Array.from(panel.querySelectorAll(".sign-in-row button")).map(textOf);
    return buttons.length >= 2 ? buttons : null;
  }, "登录平台");
  expect(signIn.includes("ChatGPT"), "缺少 ChatGPT 登录：" + JSON.stringify(signIn));
  expect(!panel.querySelector(".inline-error"), "订阅账号读取失败：" + textOf(panel.querySelector(".inline-error")));
  reportFields.signIn = signIn;
  await closeOverlays();
});
const accounts = await check("accounts", () => rpc("getSubscriptionAccounts"));
reportFields.accounts = accounts;
await check("strategies", async () => {
  for (const strategy of ["exhaust", "most-remaining", "reset-soon", "balanced"]) {
    const answer = await rpc("setSubscriptionRouting", { platform: "chatgpt", policy: { strategy } });
    expect(JSON.stringify(answer).includes(strategy), "策略未保存：" + strategy);
  }
});
await check("unknown-strategy-refused", async () => {
  let refusal = null;
  await rpc("setSubscriptionRouting", { platform: "chatgpt", policy: { strategy: "whatever" } })
    .catch((error) => { refusal = String(error); });
  expect(refusal !== null, "未知策略被接受");
});
