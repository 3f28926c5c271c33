// The language switch and start-up: repaints every page's texts when the language changes, then
// opens the first page and connects.

function repaintTexts() {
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
Room.rebuild();
loadConfig();
T.connect(handlers);
maybeDemo();
if (T.name === "http") loadLinks();
Host.start();
tellLang();
