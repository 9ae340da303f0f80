// The subscription routing panel's data and the account strategies: every strategy the
// panel offers is stored by the core and read back; an unknown one is refused.
await check("settings-models", async () => {
  await navigate("settings");
  await waitFor(() => shown($("#provider-add")), "模型配置");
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
