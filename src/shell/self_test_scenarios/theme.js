// Day and night on the main page, the dashboard page and the native windows.
async function themeIs(theme) {
  await waitFor(() => document.documentElement.dataset.theme === theme, "主页面主题 " + theme);
  const native = await waitFor(async () => {
    const themes = await rpc("smokeWindowThemes");
    return Object.values(themes).every((value) => value === theme) ? themes : null;
  }, "原生窗口主题 " + theme);
  return native;
}
await check("dashboard-open", async () => {
  await press("#dashBtn", "仪表盘按钮");
  await waitFor(() => rpc("smokeViewerReport"), "仪表盘自检报告", 30000);
});
await check("night", async () => {
  const answer = await rpc("setTheme", "night");
  expect(answer.theme === "night", "核心未保存夜间主题");
  const native = await themeIs("night");
  expect(native.main === "night" && native.dashboard === "night", "窗口主题不完整：" + JSON.stringify(native));
  reportFields.night = native;
});
await check("day", async () => {
  const answer = await rpc("setTheme", "day");
  expect(answer.theme === "day", "核心未保存日间主题");
  reportFields.day = await themeIs("day");
});
await check("dashboard-report", async () => {
  const report = await rpc("smokeViewerReport");
  reportFields.viewer = report;
  expect(report && report.passed === true, "仪表盘主题自检失败");
  await rpc("smokeCloseViewer");
});
