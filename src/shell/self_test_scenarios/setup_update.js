// The installed application's update. The setup context tells the run which stage it is
// in: on the first run ("--smoke-setup-update", stage "downloaded") the installed copy
// checks its feed from the Settings page, shows the new version and its notes, downloads
// it with progress until it is ready, hands its report over and restarts into the
// install, which ends the run. The update helper starts the new version, which leaves
// its marker in the root once it is up (with "--smoke-linux-update" on the first run);
// after it the harness starts the installed copy again ("--smoke-setup-restart", stage
// "restarted"), which checks the marker and the install's outcome. The harness
// publishes the release once automatic updates are off (so that only the page's own
// check finds it) and holds the second half of the archive until the page showed the
// download under way.
const setup = await check("setup-context", () => rpc("smokeSetupContext"));
expect(typeof setup.update === "boolean", "设置上下文无效");
reportFields.stage = setup.update ? "downloaded" : "restarted";
const updateAtStart = await check("update-state", async () => {
  const update = await rpc("getUpdateState");
  expect(update && typeof update === "object" && !Array.isArray(update), "更新状态无效");
  reportFields.updateState = update;
  return update;
});

if (setup.update) {
  // Only an installed copy updates itself; a portable one has no install mode.
  await check("installed-copy", async () => {
    expect(updateAtStart.installMode === "automatic", "测试副本不是安装版：" + String(updateAtStart.installMode));
    expect(typeof updateAtStart.currentVersion === "string", "缺少当前版本");
  });

  await check("automatic-updates-off", async () => {
    await closeOverlays();
    await navigate("settings");
    const toggle = () => $("#automaticUpdates");
    await waitFor(() => toggle() && shown(toggle()), "自动更新开关");
    if (toggle().getAttribute("aria-checked") === "true") await press("#automaticUpdates", "自动更新开关");
    await waitFor(
      async () => toggle().getAttribute("aria-checked") === "false" && (await state()).automaticUpdates === false,
      "自动更新已关闭",
    );
  });

  const updateCue = () => $("#page-settings .update-cue");
  const found = {};
  reportFields.found = found;
  await check("update-found", async () => {
    // The feed is published by the harness once it saw the step above; until then a
    // check finds nothing, so the version button is pressed again now and then.
    let pressedAt = 0;
    await waitFor(
      () => {
        const cue = updateCue();
        if (cue && cue.dataset.status === "available") return cue;
        const button = $("#versionButton");
        if (button && !button.disabled && Date.now() - pressedAt > 1000) {
          pressedAt = Date.now();
          button.click();
        }
        return null;
      },
      "发现新版本",
      60000,
    );
    const update = await rpc("getUpdateState");
    expect(update.status === "available" && update.updateAvailable === true, "更新状态不是可更新");
    expect(textOf(updateCue()).includes("发现新版本 " + update.targetVersion), "页面未显示新版本号");
    // The offer names the version and carries the release notes.
    const notice = await waitFor(
      () => $$(".notice").find((node) => textOf(node.querySelector(".notice-title")).includes(update.targetVersion)),
      "更新通知",
    );
    found.version = update.targetVersion;
    found.notes = textOf(notice.querySelector(".notice-description"));
    expect(found.notes && found.notes === String(update.releaseNotes).trim(), "页面未显示更新说明");
  });

  const percentShown = () => {
    const match = /，(\d+)%/.exec(textOf(updateCue()));
    return match ? Number(match[1]) : null;
  };
  await check("download-started", async () => {
    await press(() => updateCue() && dialogButton(updateCue(), "下载"), "下载按钮");
    await waitFor(() => updateCue() && updateCue().dataset.status === "downloading", "下载中");
  });
  // The harness holds the rest of the archive until this check is recorded.
  await check("download-progress", async () => {
    const percent = await waitFor(() => {
      const shownPercent = percentShown();
      return shownPercent !== null && shownPercent > 0 && shownPercent < 100 ? shownPercent : null;
    }, "下载进度");
    expect(textOf(updateCue()).includes("正在下载 Tessary " + found.version), "下载提示未显示版本");
    expect($("#page-settings .update-cue .meter"), "缺少下载进度条");
    found.partialPercent = percent;
  });
  await check("download-ready", async () => {
    await waitFor(() => updateCue() && updateCue().dataset.status === "ready", "下载完成", 60000);
    expect(textOf(updateCue()).includes("Tessary " + found.version + " 已准备好"), "页面未显示更新已准备好");
    const update = await rpc("getUpdateState");
    expect(update.status === "ready", "更新状态不是已准备好");
    expect(update.percent === 100 && update.transferred === update.size, "下载不完整");
    reportFields.updateState = update;
  });
  // A download started on the page asks to restart now. The run ends with the install,
  // so its report goes first; should the install not start, the failure replaces it.
  await check("report-before-install", async () => {
    const report = Object.assign({}, reportFields, {
      suite, passed: true, checks: checks.concat(["report-before-install"]), error: null, pending: null,
      elapsedMs: Date.now() - started, pageErrors,
    });
    await ipc.invoke("pilot_smoke_report", { report });
  });
  await check("restart-install", async () => {
    const dialog = await waitFor(() => dialogTitled("已准备好"), "重启更新对话框");
    await press(() => dialogButton(dialog, "重启更新"), "重启更新");
    await waitFor(() => false, "应用退出并安装更新", 60000);
  });
} else {
  // The new version that the update helper started left its marker on coming up.
  await check("restarted-marker", async () => {
    const marker = setup.restarted;
    expect(marker && typeof marker === "object", "新版本未留下启动标记");
    reportFields.restarted = marker;
    expect(marker.version === updateAtStart.currentVersion, "启动标记版本不是当前版本：" + String(marker.version));
    expect(Number.isInteger(marker.pid) && marker.pid > 0, "启动标记缺少进程号");
    expect(typeof marker.binary === "string" && marker.binary.endsWith("/bin/tessary"), "启动标记缺少程序路径");
  });
  await check("install-completed", async () => {
    const last = updateAtStart.lastInstall;
    expect(last && last.status === "completed", "安装结果不是已完成：" + JSON.stringify(last));
    expect(last.installed === true && last.startupVerified === true, "安装未确认新版本启动");
  });
}
