// The title bar's selectors: which pad the page shows and which phone the PC is linked to.

// pad selector
var devList = [];
function paintDevSel() {
  var cur = devList.filter(function (d) { return d.current; })[0];
  var label;
  if (devList.length) label = alias() || (cur ? cur.name : (S.haveMeta ? S.padName : tt("dev.none")));
  else label = S.haveMeta ? S.padName : tt("dev.none");
  $("devsel-lbl").textContent = label;
  var sel = $("devsel");
  if (devList.length > 1) sel.setAttribute("aria-haspopup", "menu"); else sel.removeAttribute("aria-haspopup");
  sel.title = devList.length > 1 ? tt("misc.devsel.chooseTitle") : tt("dev.title");
  $("devsel-dot").className = "dot" + (S.attached ? " acc" : (cur ? " ok" : ""));
  var m = $("devmenu");
  m.textContent = "";
  devList.forEach(function (d) {
    var b = el("button");
    b.setAttribute("role", "menuitem");
    if (d.current) b.classList.add("on");
    b.appendChild(el("span", "tag", tt(d.current ? "main.dev.showing" : (d.inUse ? "main.dev.inUseByOther" : "main.dev.freeSlot"))));
    b.appendChild(el("span", "", d.name));
    b.appendChild(el("span", "sub", d.meta || ""));
    b.addEventListener("click", function () {
      m.hidden = true;
      if (!d.current) call("select", { vid: d.vid, pid: d.pid }).catch(function () {});
    });
    m.appendChild(b);
  });
}
$("devsel").addEventListener("click", function (e) {
  e.stopPropagation();
  var m = $("devmenu");
  if (!m.hidden) { m.hidden = true; return; }
  if (devList.length > 1) { m.hidden = false; $("linkmenu").hidden = true; }
});

// phone selector
// setup: whether a phone link was ever set up (the built-in address alone is none).
var links = { off: false, setup: true, items: [] };
function linkLabel(i) { return i.name || String(i.addr || "").replace(/:7575$/, ""); }
function paintLinkSel() {
  var cur = links.items.filter(function (i) { return i.current; })[0];
  $("linksel-lbl").textContent = links.off ? tt("main.link.off") : (cur ? linkLabel(cur) : tt("main.link.none"));
  $("linksel-dot").className = "dot" + (cur ? (cur.linked ? " ok" : " fair") : "");
  var m = $("linkmenu");
  m.textContent = "";
  links.items.forEach(function (i) {
    var b = el("button");
    b.setAttribute("role", "menuitem");
    b.appendChild(el("span", "tag", tt(i.current ? (i.linked ? "main.link.connected" : "main.link.connecting") : "main.link.connect")));
    b.appendChild(el("span", "", linkLabel(i)));
    if (i.name) b.appendChild(el("span", "sub", i.addr));
    b.addEventListener("click", function () { m.hidden = true; call("link", { addr: i.addr }).then(takeLinks, function () {}); });
    m.appendChild(b);
  });
  if (!links.off) {
    m.appendChild(el("hr"));
    var d = el("button", "", tt("main.link.disconnect"));
    d.setAttribute("role", "menuitem");
    d.addEventListener("click", function () { m.hidden = true; call("link", { off: 1 }).then(takeLinks, function () {}); });
    m.appendChild(d);
  }
}
function takeLinks(r) {
  if (r && Array.isArray(r.items)) {
    links = { off: !!r.off, setup: r.setup !== false, items: r.items };
    paintLinkSel(); paintStatusText();
  }
}
function loadLinks() { return call("links").then(takeLinks, function () {}); }
if (T.name === "android") $("linksel").parentNode.hidden = true;
$("linksel").addEventListener("click", function (e) {
  e.stopPropagation();
  var m = $("linkmenu");
  if (!m.hidden) { m.hidden = true; return; }
  loadLinks().then(function () { m.hidden = false; $("devmenu").hidden = true; });
});
document.addEventListener("click", function (e) {
  if (!e.target.closest(".menu")) { $("devmenu").hidden = true; $("linkmenu").hidden = true; }
});
if (T.name === "http") setInterval(function () { if ($("linkmenu").hidden) loadLinks(); }, 3000);
