// The application reset, in two processes. The first run finds no reset record: the
// repair centre offers the reset, its danger confirmation carries the client-
// configuration option, declining it changes nothing (the page's local storage and
// IndexedDB keep what was put there), and then the reset is carried out, which ends this
// process; the reset worker relaunches the program with the same arguments. The
// relaunched run (stage "relaunched") finds the reset record and checks that the data
// root is fresh and the page's storage empty, and it alone writes the report.
const marker = "tessary:self-test:reset-sentinel";
function openDatabase() {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open("tessary-self-test", 1);
    request.onupgradeneeded = () => request.result.createObjectStore("items");
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}
function inStore(database, mode, act) {
  return new Promise((resolve, reject) => {
    const transaction = database.transaction("items", mode);
    const request = act(transaction.objectStore("items"));
    transaction.oncomplete = () => resolve(request.result);
    transaction.onerror = () => reject(transaction.error);
  });
}
const sentinelConnection = "Reset Sentinel";
const record = await check("reset-record", () => rpc("getApplicationResetResult"));
reportFields.stage = record ? "relaunched" : "before-reset";
if (!record) {
  await check("page-storage", async () => {
    localStorage.setItem(marker, "kept");
    const database = await openDatabase();
    await inStore(database, "readwrite", (items) => items.put("kept", marker));
    database.close();
  });
  await check("reset-dialog", async () => {
    await navigate("settings");
    await press("#repairCenterTrigger", "诊断与修复");
    await press("#resetApplication", "重置按钮");
    const dialog = await waitFor(() => dialogTitled("重置 Tessary"), "重置确认");
    expect(textOf(dialog).includes("同时删除 Claude 与 ChatGPT／Codex 的核心配置"), "缺少客户端配置选项");
    await press(() => dialogButton(dialog, "取消"), "取消");
    await waitFor(() => !dialogTitled("重置 Tessary"), "重置确认关闭");
  });
  await check("declined-reset-keeps-everything", async () => {
    expect(localStorage.getItem(marker) === "kept", "本地存储被清除");
    const database = await openDatabase();
    const value = await inStore(database, "readonly", (items) => items.get(marker));
    database.close();
    expect(value === "kept", "IndexedDB 被清除");
    const now = await state();
    expect(now.readiness && !now.resetting, "核心状态在取消后改变");
    await closeOverlays();
  });
  await check("data-to-clear", async () => {
    const saved = await rpc("saveProvider", {
      id: "", displayName: sentinelConnection, baseUrl: "http://127.0.0.1:9/v1", adapter: "responses",
      bearerToken: "sk-reset-sentinel", codexModel: "pilot-model",
    });
    expect(saved.connections.some((item) => item.displayName === sentinelConnection), "无法保存测试连接");
  });
  // The process ends during this check; a report written after it means it did not.
  await check("reset-carried-out", async () => {
    // A background operation of the start (an update check, a model read) refuses the
    // reset until it ends, and the refusal asks to try again: so does a person.
    for (let attempt = 1; ; attempt++) {
      await navigate("settings");
      await press("#repairCenterTrigger", "诊断与修复");
      await press("#resetApplication", "重置按钮");
      const dialog = await waitFor(() => dialogTitled("重置 Tessary"), "重置确认");
      await press(() => dialogButton(dialog, "重置"), "重置");
      // A refused reset says so in a notice; a reset under way ends this process first.
      const refusal = await waitFor(
        () => $$(".notice-error, .notice-warning").map(textOf).find((text) => text) || null,
        "重置后应用退出",
        90000,
      );
      if (attempt >= 5 || !refusal.includes("后台操作仍在运行")) throw new Error("重置失败：" + refusal);
      for (const close of $$(".notice-close, .modal-close")) close.click();
      await new Promise((resolve) => setTimeout(resolve, 2000));
    }
  });
} else {
  await check("reset-completed", async () => {
    expect(record.status === "completed", "重置未完成：" + String(record.reason || record.status));
    expect(typeof record.backupPath === "string" && record.backupPath, "缺少备份路径");
    reportFields.resetRecord = record;
  });
  await check("fresh-data-root", async () => {
    const providers = await rpc("getProviders");
    const connections = (providers && providers.connections) || [];
    expect(!connections.some((item) => item.displayName === sentinelConnection), "重置后连接仍在");
    const now = await state();
    expect(now.readiness && !now.resetting, "核心状态未就绪");
  });
  await check("page-storage-cleared", async () => {
    expect(localStorage.getItem(marker) === null, "本地存储未清除");
    const database = await openDatabase();
    const value = await inStore(database, "readonly", (items) => items.get(marker));
    database.close();
    expect(value === undefined, "IndexedDB 未清除");
  });
  // The page tells of the finished reset once, and closing its dialog acknowledges it
  // (the start of the run closes dialogs already open, as Escape does).
  await check("reset-notice", async () => {
    const seen = async () => (await rpc("getApplicationResetResult")).noticeSeen === true;
    const dialog = await waitFor(async () => dialogTitled("重置完成") || ((await seen()) && "seen"), "重置完成对话框");
    if (dialog !== "seen") {
      expect(textOf(dialog).includes(record.backupPath), "对话框未显示备份路径");
      await press(() => dialogButton(dialog, "继续"), "继续");
    }
    await waitFor(seen, "重置记录已确认");
    await closeOverlays();
  });
}
