// The window through its life: the cold start's timings, resizing with the page
// following the native size, hiding and restoring with the page's visibility, the
// window state the page reads, the appearance panel, the dashboard window, and a client
// taken into management and removed again in the client management.
await check("cold-start", async () => {
  const windowState = await rpc("getWindowState");
  expect(windowState.nativeFrame === true && windowState.fullscreen === false, "窗口状态无效");
  expect(document.visibilityState === "visible", "冷启动后页面不可见");
});
await check("resize-follows-native-size", async () => {
  const size = { width: 1100, height: 760 };
  await rpc("smokeResizeWindow", Object.assign({ viewport: { width: 1, height: 1 } }, size));
  await waitFor(() => window.innerWidth <= size.width && window.innerHeight <= size.height, "网页尺寸跟随窗口");
  const answer = await rpc("smokeResizeWindow",
    Object.assign({ viewport: { width: window.innerWidth, height: window.innerHeight } }, size));
  expect(answer.nativeInset.width >= 0 && answer.nativeInset.height >= 0, "网页尺寸超出原生窗口");
  reportFields.resize = answer;
  let refusal = null;
  await rpc("smokeResizeWindow", Object.assign({ viewport: { width: size.width + 50, height: 10 } }, size))
    .catch((error) => { refusal = String(error); });
  expect(refusal === "测试网页尺寸超出原生窗口", "超出的网页尺寸未被拒绝：" + refusal);
});
await check("hide-and-restore", async () => {
  expect((await rpc("smokeManagerWindow", "close")).visible === false, "主窗口未隐藏");
  await waitFor(() => document.visibilityState === "hidden", "页面隐藏");
  expect((await rpc("smokeManagerWindow", "show")).visible === true, "主窗口未恢复");
  await waitFor(() => document.visibilityState === "visible", "页面恢复可见");
});
await check("appearance-panel", async () => {
  await useTestService();
  await setTracing(true);
  await press(".appearance-button", "外观按钮");
  const drawer = await waitFor(() => $$(".drawer").find(shown), "外观面板");
  // A press outside the panel closes it, at once as later.
  document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
  await waitFor(() => !drawer.isConnected, "外观面板关闭");
  expect($(".appearance-button").getAttribute("aria-expanded") === "false", "外观按钮仍为展开");
  // So does Escape.
  await press(".appearance-button", "外观按钮");
  const again = await waitFor(() => $$(".drawer").find(shown), "再次打开外观面板");
  key("Escape");
  await waitFor(() => !again.isConnected, "Esc 关闭外观面板");
  await setTracing(false);
});
await check("dashboard-window", async () => {
  expect((await rpc("smokeDashboardWindow")) === null, "没有仪表盘窗口时应答应为空");
  await press("#dashBtn", "仪表盘按钮");
  const report = await waitFor(() => rpc("smokeViewerReport"), "仪表盘自检报告", 30000);
  reportFields.viewer = report;
  expect(report.passed === true, "仪表盘自检失败");
  const windowState = await rpc("smokeDashboardWindow");
  expect(typeof windowState.fullscreen === "boolean" && typeof windowState.minimized === "boolean" &&
         typeof windowState.scale === "number", "仪表盘窗口状态无效");
  reportFields.dashboard = windowState;
  await rpc("smokeCloseViewer");
  await waitFor(async () => (await rpc("smokeDashboardWindow")) === null, "仪表盘窗口关闭");
});
// The harness installs ChatGPT's command-line client (a stand-in) on the root.
await check("client-removal", async () => {
  await manageClient("codex", true);
  await manageClient("codex", false);
});
