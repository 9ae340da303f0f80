// The setup side of the installed application's update: the setup context tells the
// run which stage it is in, and the update state answers for this copy. The stage is
// "checked" on the first run ("--smoke-setup-update") and "restarted" after the restart
// ("--smoke-setup-restart").
const setup = await check("setup-context", () => rpc("smokeSetupContext"));
expect(typeof setup.update === "boolean", "设置上下文无效");
reportFields.stage = setup.update ? "checked" : "restarted";
await check("update-state", async () => {
  const update = await rpc("getUpdateState");
  expect(update && typeof update === "object" && !Array.isArray(update), "更新状态无效");
  reportFields.updateState = update;
});
