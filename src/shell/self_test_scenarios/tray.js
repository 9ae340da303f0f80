// The idle main window's close button and the tray's trace items. This platform has no
// application-rendered tray menu window: its command is refused with a fixed text.
await check("idle-close-hides", async () => {
  expect((await state()).tracingEnabled === false, "Trace 不应开启");
  await rpc("smokeCloseWindow");
  await waitFor(async () => (await rpc("smokeManagerWindow", "query")).visible === false, "主窗口隐藏");
  await waitFor(() => document.visibilityState === "hidden", "页面隐藏");
  expect((await rpc("smokeManagerWindow", "show")).visible === true, "主窗口无法恢复");
  await waitFor(() => document.visibilityState === "visible", "页面恢复可见");
});
await check("tray-window-refused", async () => {
  let refusal = null;
  await ipc.invoke("pilot_tray", { action: "show", report: {} }).catch((error) => { refusal = String(error); });
  expect(refusal === "此平台不使用 Windows 托盘菜单", "托盘窗口命令未被拒绝：" + refusal);
  reportFields.trayWindow = refusal;
});
await check("tray-action-needs-flag", async () => {
  let refusal = null;
  await rpc("smokeTrayAction", "on").catch((error) => { refusal = String(error); });
  expect(refusal === "无效开关", "非布尔开关未被拒绝：" + refusal);
});
await check("test-service", () => useTestService());
await check("tray-trace-start", async () => {
  await rpc("smokeCloseWindow");
  await waitFor(async () => (await rpc("smokeManagerWindow", "query")).visible === false, "主窗口隐藏");
  await rpc("smokeTrayAction", true);
  await waitFor(async () => (await state()).tracingEnabled === true, "托盘开启 Trace", 30000);
  expect((await rpc("smokeManagerWindow", "query")).visible === true, "托盘操作未显示主窗口");
  await waitFor(() => $("#stopCaptureBtn"), "页面显示 Trace 已开启", 30000);
});
await check("tray-trace-stop", async () => {
  await rpc("smokeTrayAction", false);
  await waitFor(async () => (await state()).tracingEnabled === false, "托盘关闭 Trace", 30000);
  await waitFor(() => $("#captureBtn"), "页面显示 Trace 已关闭", 30000);
});
