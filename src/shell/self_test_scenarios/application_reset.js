// The application reset's dialogs: the repair centre offers the reset, its danger
// confirmation carries the client-configuration option, and declining it changes
// nothing (the page's local storage and IndexedDB keep what was put there).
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
