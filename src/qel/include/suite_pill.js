// The suite pill: a small badge on every portal page that shows the project's parse health and
// links the apps of the suite. It polls the front's /project/state.
(function () {
  "use strict";
  var apps = [
    ["hub", "/"], ["catalog", "/catalog/"], ["api", "/portal"], ["chat", "/chat"],
    ["profiling", "/profiling"], ["scheduler", "/scheduler"], ["explorer", "/explorer"],
    ["dashboards", "/dashboards"], ["executions", "/executions"]
  ];
  var pill = document.createElement("div");
  pill.id = "qel-suite-pill";
  pill.style.cssText = "position:fixed;bottom:12px;right:12px;padding:6px 10px;" +
    "border-radius:12px;font:12px sans-serif;background:#eee;color:#222;z-index:9999";
  var label = document.createElement("span");
  label.textContent = "qel: …";
  pill.appendChild(label);
  apps.forEach(function (a) {
    var link = document.createElement("a");
    link.href = a[1];
    link.textContent = a[0];
    link.style.marginLeft = "6px";
    pill.appendChild(link);
  });
  function paint(state) {
    label.textContent = "qel: " + state.state + " · gen " + state.generation;
    pill.style.background = state.state === "ok" ? "#dff5e1" : "#fde2e1";
  }
  function poll() {
    fetch("/project/state").then(function (r) { return r.json(); }).then(paint)
      .catch(function () { label.textContent = "qel: offline"; });
  }
  document.addEventListener("DOMContentLoaded", function () {
    document.body.appendChild(pill);
    poll();
    setInterval(poll, 5000);
  });
})();
