// The page's frame: error reporters, the shared helpers every page uses (texts, calls, elements),
// scaling, the window buttons, navigation between the pages, the accent colour and the report sheet.
// The main script is the files of this folder, joined by the page assembly
// (client-zq/tools/page-assets.mjs) in its fixed order into one strict function body: what one file
// declares at its top level the other files see, and nothing reaches the window unless a file puts it
// there.

// ---- error reporters first, so a failure during start-up is reported too ----
function report(text) {
  try {
    var tr = document.kjTransport;
    if (tr) tr.beacon("/__jserr?msg=" + encodeURIComponent(text));
  } catch (e) { /* nothing more to do */ }
}
window.addEventListener("error", function (e) {
  var file = String(e.filename || "").split("/").pop();
  report((e.message || "error") + " @ " + file + ":" + (e.lineno || 0));
});
window.addEventListener("unhandledrejection", function (e) {
  var r = e.reason;
  report("promesa sin atender: " + (r && r.message ? r.message : String(r)));
});

var T = document.kjTransport;
T.beacon("/__jsok?page");
// The background comes from the program by absolute address (the web view's own origin is not the
// bridge's). It is served to anyone, so its address goes without the access key, which must not end
// up in the markup; a host without addresses keeps the plain background.
(function () {
  var bg = T.url("/__bg").split("?")[0];
  if (bg) document.documentElement.style.setProperty("--fondo-imagen", 'url("' + bg + '")');
})();

var $ = function (id) { return document.getElementById(id); };
function tt(key) { return typeof window.t === "function" ? window.t(key) : key; }
// Settles once the program has the page's current language: the host's lists wait for it.
var langTold = Promise.resolve();
function lang() { return window.I18N ? window.I18N.getLang() : "es"; }
function rtl() { return !!(window.I18N && window.I18N.isRtl()); }
function tf(key, vars) {
  var s = window.I18N ? window.I18N.tp(key, vars || {}) : key;
  if (typeof s !== "string") s = tt(key);
  var wrap = rtl();
  Object.keys(vars || {}).forEach(function (k) {
    var v = String(vars[k]);
    if (wrap) v = "\u2068" + v + "\u2069";
    s = s.split("{" + k + "}").join(v);
  });
  return s;
}
function loc() { return lang() === "ar" ? "ar-u-nu-latn" : lang(); }
// Settings and the sound stage's steps reach the program in the order they were made: each waits for
// the one of its kind before, so a later one sent on another connection never lands first (a setting
// left at the earlier value, a pause landing on the source started after it).
var inOrder = { cfg: Promise.resolve(), hostStage: Promise.resolve() };
function call(name, params) {
  if (!Object.prototype.hasOwnProperty.call(inOrder, name)) return T.call(name, params || {});
  var sent = inOrder[name].then(function () { return T.call(name, params || {}); });
  inOrder[name] = sent.then(function () {}, function () {});
  return sent;
}
function post(msg) { try { if (window.ipc && window.ipc.postMessage) window.ipc.postMessage(msg); } catch (e) { /* no host window */ } }
function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}
function bind(name, text, muted) {
  var els = document.querySelectorAll('[data-bind="' + name + '"]');
  for (var i = 0; i < els.length; i++) { els[i].textContent = text; els[i].classList.toggle("muted", !!muted); }
}
window.addEventListener("error", function (e) {
  var s = $("tstatetxt");
  if (s) { s.textContent = "JS: " + (e.message || e.error); s.style.color = "#E9604C"; }
});

// ---- canvas scaling ----
var app = $("app");
function scale() {
  var w = window.innerWidth, h = window.innerHeight;
  var s = Math.min(w / 1500, h / 800);
  var x = Math.max(0, (w - 1500 * s) / 2), y = Math.max(0, (h - 800 * s) / 2);
  app.style.transform = "translate(" + x.toFixed(1) + "px," + y.toFixed(1) + "px) scale(" + s + ")";
}
window.addEventListener("resize", scale);
scale();

// ---- window buttons ----
$("drag").addEventListener("mousedown", function (e) {
  if (e.button !== 0 || e.target.closest("button")) return;
  post("drag");
});
$("w-min").addEventListener("click", function () { post("min"); });
$("w-max").addEventListener("click", function () { post("max"); });
$("w-close").addEventListener("click", function () { post("close"); });

// ---- navigation ----
var ORDER = ["inicio", "diag", "host", "sonido", "ajustes"];
var page = "inicio";
var hooks = { enter: {}, leave: {} };
function go(p) {
  if (ORDER.indexOf(p) < 0) return;
  var prev = page;
  page = p;
  document.querySelectorAll("section.page").forEach(function (s) { s.classList.toggle("on", s.getAttribute("data-page") === p); });
  document.querySelectorAll(".navitem").forEach(function (b) {
    var on = b.getAttribute("data-p") === p;
    b.classList.toggle("on", on);
    if (on) b.setAttribute("aria-current", "page"); else b.removeAttribute("aria-current");
  });
  if (prev !== p && hooks.leave[prev]) hooks.leave[prev]();
  if (hooks.enter[p]) hooks.enter[p]();
}
document.querySelectorAll(".navitem").forEach(function (b) { b.addEventListener("click", function () { go(b.getAttribute("data-p")); }); });
document.addEventListener("click", function (e) {
  var g = e.target.closest && e.target.closest("[data-goto]");
  if (g) go(g.getAttribute("data-goto"));
});
document.addEventListener("keydown", function (e) {
  if (e.ctrlKey && !e.altKey && e.key >= "1" && e.key <= "5") {
    e.preventDefault();
    go(ORDER[Number(e.key) - 1]);
  } else if (e.key === "Escape") {
    if (!$("sheet").hidden) closeSheet();
    $("devmenu").hidden = true;
  }
});

function fitRail() {
  document.querySelectorAll(".navitem .nl").forEach(function (l) {
    var size = 11;
    l.style.fontSize = size + "px";
    while (l.scrollWidth > l.clientWidth && size > 8.5) { size -= 0.5; l.style.fontSize = size + "px"; }
  });
}

// ---- accent ----
function applyAccent(v) {
  v = v == null ? "" : String(v);
  if (v === "") v = "D7E344";
  if (v.charAt(0) === "#") v = v.slice(1);
  if (!/^[0-9a-fA-F]{6}$/.test(v)) return false;
  var r = parseInt(v.slice(0, 2), 16), g = parseInt(v.slice(2, 4), 16), b = parseInt(v.slice(4, 6), 16);
  var root = document.documentElement.style;
  root.setProperty("--acento", "#" + v);
  root.setProperty("--acento-suave", "rgba(" + r + "," + g + "," + b + ",.13)");
  root.setProperty("--sobre-acento", (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255 > 0.45 ? "#0B0C02" : "#F5F7FA");
  return true;
}

// ---- report sheet ----
var sheetOpener = null;
function openSheet(name) {
  sheetOpener = document.activeElement;
  $("sheet").hidden = false;
  document.querySelectorAll("#sheet [data-pane]").forEach(function (p) { p.hidden = p.getAttribute("data-pane") !== name; });
  $("sheet-copy").hidden = false;
  $("sheet-title").textContent = tt("set.info.report.k");
  $("sheetpre").textContent = "…";
  call("diag").then(function (text) { $("sheetpre").textContent = text; },
    function () { $("sheetpre").textContent = tt("main.conn.hostNotResponding"); });
  $("sheet-copy").focus();
}
function closeSheet() {
  $("sheet").hidden = true;
  if (sheetOpener && sheetOpener.focus) sheetOpener.focus();
}
document.addEventListener("click", function (e) {
  var b = e.target.closest && e.target.closest("[data-sheet]");
  if (!b) return;
  var v = b.getAttribute("data-sheet");
  if (v === "close") closeSheet(); else openSheet(v);
});
$("sheet-copy").addEventListener("click", function () {
  var btn = $("sheet-copy"), text = $("sheetpre").textContent;
  function done(key) {
    btn.textContent = tt(key);
    if (key === "ui.copied") setTimeout(function () { btn.textContent = tt("ui.copy"); }, 1500);
  }
  function fallback() {
    try {
      var r = document.createRange();
      r.selectNodeContents($("sheetpre"));
      var s = window.getSelection();
      s.removeAllRanges();
      s.addRange(r);
      done(document.execCommand("copy") ? "ui.copied" : "ui.copyManual");
    } catch (e) { done("ui.copyManual"); }
  }
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(function () { done("ui.copied"); }, fallback);
  } else fallback();
});
