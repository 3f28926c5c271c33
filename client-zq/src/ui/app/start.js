// The language switch and start-up: repaints every page's texts when the language changes, then
// opens the first page and connects.

function repaintTexts() {
  paintNoKey();
  paintLinkState(); paintKicker(); liveTag(liveKey, liveLit); paintStatusText(); paintPadName(); fitRail();
  paintChain(); paintDevSel(); paintLinkSel(); paintSwatches(); paintSticks(S.lastPad); paintRaw(S.lastPad); chipTitles();
  if (!demoOn) $("vib-msg").textContent = tt(vibKey);
  if (page === "diag") paintDiag();
  if (updLast) paintUpdate(updLast);
}
// The window hears the page's language at once (its tray menu follows it); the program stores it only
// when it is the user's pick: a page shown in the browser's language changes nothing of the program's.
function tellLang() {
  var code = lang() || "es";
  post("lang:" + code);
  if (!window.I18N || !window.I18N.picked()) return langTold;
  langTold = call("cfg", { key: "language", value: code }).then(function () {}, function () {});
  return langTold;
}
// The host names some of its entries itself (the desktop, the PC commands, the paired computers'
// texts): it is told the language first, and its lists are asked for again after that.
window.addEventListener("langchange", function () {
  repaintTexts();
  tellLang().then(function () { Host.rebuild(); Room.rebuild(); });
});

// The start page's two jobs: the streaming host (ready, how many devices are paired, who plays) and the
// phone link (not set up, connecting, connected).
// Painted with the status line (which every change of the link repaints) and with the host's state.
function paintJobs() {
  if (!Host || !links) return;
  var s = Host.snapshot() || {}, st = $("job-host-state"), more = $("job-host-more");
  if (s.error) { st.textContent = tt("host.tag.error"); st.dataset.tone = "bad"; more.textContent = s.error.key && tt(s.error.key) !== s.error.key ? tt(s.error.key) : ""; }
  else if (!s.on) { st.textContent = tt("host.tag.off"); st.dataset.tone = ""; more.textContent = tt("main.jobs.host.off"); }
  else if (s.session) { st.textContent = tf("main.jobs.host.playing", { client: s.session.client || "—" }); st.dataset.tone = "ok"; more.textContent = ""; }
  else {
    st.textContent = s.clients ? tf("main.jobs.host.ready", { n: s.clients }) : tt("main.jobs.host.ready0");
    st.dataset.tone = "ok";
    more.textContent = s.clients ? "" : tt("main.jobs.host.how");
  }
  var ps = $("job-phone-state"), pm = $("job-phone-more"), cur = links.items.filter(function (i) { return i.current; })[0];
  var notSetUp = links.setup === false && !S.srvOnline;
  $("job-phone-setup").hidden = !notSetUp;
  if (notSetUp) { ps.textContent = tt("main.jobs.phone.none"); ps.dataset.tone = ""; pm.textContent = tt("main.jobs.phone.why"); }
  else if (links.off) { ps.textContent = tt("main.link.off"); ps.dataset.tone = ""; pm.textContent = ""; }
  else if (S.srvOnline) { ps.textContent = tf("main.jobs.phone.connected", { name: cur ? linkLabel(cur) : "—" }); ps.dataset.tone = "ok"; pm.textContent = ""; }
  else {
    ps.textContent = tt("main.conn.connecting"); ps.dataset.tone = "warn";
    pm.textContent = S.statusKey ? tf(S.statusKey, statusVars()) : (S.statusText || "");
  }
}
$("job-phone-setup").addEventListener("click", function () {
  go("ajustes");
  var f = $("cfg-server");
  if (f) f.focus();
});

// The first-run note stays until the user dismisses it, in this browser.
var FIRST_KEY = "quorblend_first_run_done";
function firstRunDone() { try { return window.localStorage.getItem(FIRST_KEY) === "1"; } catch (e) { return false; } }
$("first").hidden = firstRunDone() || T.keyless;
$("first-ok").addEventListener("click", function () {
  $("first").hidden = true;
  try { window.localStorage.setItem(FIRST_KEY, "1"); } catch (e) { /* shown again next time */ }
});

// Opened without its key the program answers nothing: how to open it is the page's whole content.
function paintNoKey() {
  $("nokey").hidden = !T.keyless;
  if (T.keyless) $("nokey-file").textContent = tf("main.nokey.file", { address: location.origin + "/#t=" });
}

window.kjNav = go;
window.kjCfg = loadConfig;

go("inicio");
bind("ses", "—", true);
bind("hz", "— Hz", true);
bind("srv-addr", "—", true);
resetSilhouette();
paintLinkState();
paintChain();
paintPadName();
paintStatusText();
fitRail();
paintSwatches();
paintSticks(null);
paintRaw(null);
paintDevSel();
paintLinkSel();
paintNoKey();
Room.rebuild();
loadConfig();
T.connect(handlers);
maybeDemo();
if (T.name === "http") loadLinks();
Host.start();
tellLang();
