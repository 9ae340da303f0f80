// Self-test: reports each theme preference once the page's colours and byte formatting match it.
(function () {
  var reported = {};
  function expectedDark(theme) {
    return theme === "night" || theme === "dark" ||
      (theme === "system" && window.matchMedia("(prefers-color-scheme: dark)").matches);
  }
  function check() {
    fetch("api/theme").then(function (r) { return r.json(); }).then(function (doc) {
      var theme = doc.theme;
      if (reported[theme]) return;
      var dark = document.documentElement.classList.contains("dark");
      var background = getComputedStyle(document.body).backgroundColor;
      var bytesShown = /\d (B|KB|MB|GB|TB)/.test(document.getElementById("summary").textContent);
      if (dark === expectedDark(theme) && bytesShown) {
        reported[theme] = true;
        fetch("__native-viewer-smoke", { method: "POST", headers: { "content-type": "application/json" },
          body: JSON.stringify({ passed: true, theme: theme, language: doc.language, dark: dark, background: background }) });
      }
    }).catch(function () { /* tried again on the next turn */ });
  }
  setInterval(check, 300);
})();
