// Day and night on the main page and the dashboard page, with the native windows'
// themes recorded beside them.
async function viewerShows(theme) {
  return waitFor(async () => {
    const report = await rpc("smokeViewerReport");
    return report && report.theme === theme && report.passed === true ? report : null;
  }, "仪表盘主题 " + theme, 20000);
}
// The dashboard's own check reports each theme once, the first time it sees it.
async function themeIs(theme, firstTime) {
  await waitFor(() => document.documentElement.dataset.theme === theme, "主页面主题 " + theme);
  const viewer = firstTime ? await viewerShows(theme) : null;
  const native = await rpc("smokeWindowThemes");
  expect(["main", "dashboard"].every((label) => native[label] === theme),
    "原生窗口主题不是 " + theme + "：" + JSON.stringify(native));
  return { viewer, native };
}
// The dashboard shows a summary of recorded traffic: one traced request gives it one.
await check("traced-request", async () => {
  await useTestService();
  await setTracing(true);
  expect((await rpc("smokeRequest")).status === 200, "网关请求失败");
});
await check("dashboard-open", async () => {
  await press("#dashBtn", "仪表盘按钮");
  await viewerShows("day");
});
await check("night", async () => {
  const answer = await rpc("setTheme", "night");
  expect(answer.theme === "night", "核心未保存夜间主题");
  reportFields.night = await themeIs("night", true);
});
await check("day", async () => {
  const answer = await rpc("setTheme", "day");
  expect(answer.theme === "day", "核心未保存日间主题");
  reportFields.day = await themeIs("day", false);
  await rpc("smokeCloseViewer");
});
