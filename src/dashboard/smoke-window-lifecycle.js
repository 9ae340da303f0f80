// Self-test: reports once the summary panel is laid out and shows text.
(function () {
  var opened = Date.now();
  function poll() {
    var summary = document.getElementById("summary");
    var r = summary.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && !/加载中|Loading/.test(summary.textContent) && summary.textContent.trim()) {
      fetch("__native-viewer-smoke", { method: "POST", headers: { "content-type": "application/json" },
        body: JSON.stringify({ passed: true, openedAt: opened, title: document.title,
          width: window.innerWidth, height: window.innerHeight }) });
      return;
    }
    setTimeout(poll, 100);
  }
  poll();
})();
