// The controller page ("inicio"): the pad's live state, its drawing, sticks, raw report, vibration
// panel and the demonstration while no pad is attached.

var S = {
  bridgeUp: false, srvOnline: false, haveMeta: false, attached: false, mode: "",
  hbCount: -1, lastHb: 0, lastFrame: 0, sessionStart: null, curHz: null, devKey: "", lastPad: null,
  frames: [], intervals: [], nHist: [], stab: { last: null, lost: 0, reorder: 0, count: 0 },
  presses: [], totalPresses: 0, prevBits: 0, statusKey: null, statusVars: null, statusText: "",
  padName: "", padMeta: "", serverName: "", addr: "", usbip: null, latency: null
};
for (var bi = 0; bi < 18; bi++) S.presses.push(0);
var BITS = ["?0", "?1", "menu", "view", "a", "b", "x", "y", "up", "down", "left", "right", "lb", "rb", "l3", "r3", "share", "guide"];
var LABEL = { a: "A", b: "B", x: "X", y: "Y", up: "↑", down: "↓", left: "←", right: "→", lb: "LB", rb: "RB",
  view: "VIEW", menu: "MENU", l3: "L3", r3: "R3", share: "SHARE", guide: "GUIDE" };
var DEMO_SEQ = ["a", "b", "x", "y", "rb", "lb", "up", "right", "down", "left", "r3", "l3", "view", "menu"];
var unknownNoted = false;

var chips = $("chips");
// Bits 0 and 1 have no button behind them: no chip (when they are ever lit, the raw card's note says so).
BITS.forEach(function (n, i) {
  if (i < 2) return;
  var c = el("span", "", LABEL[n]);
  c.setAttribute("data-bit", i);
  c.appendChild(el("small", "", ""));
  chips.appendChild(c);
});
function chipTitles() {
  chips.querySelectorAll("span").forEach(function (c) {
    var i = Number(c.getAttribute("data-bit")), n = BITS[i];
    c.title = i < 16 ? "bit " + i + " · " + n.toUpperCase() : n.toUpperCase();
  });
}
chipTitles();
var RAWROWS = [["LX", 0], ["RX", 2], ["LY", 1], ["RY", 3], ["LT", 4], ["RT", 5]];
RAWROWS.forEach(function (r) {
  var row = el("div");
  row.innerHTML = '<div style="display:flex;justify-content:space-between;font-size:11px"><span>' + r[0] +
    '</span><span class="mono" id="rv-' + r[1] + '">—</span></div><div class="bar"><i id="rb-' + r[1] + '" style="left:50%;width:0"></i></div>';
  $("rawrows").appendChild(row);
});

function alias() { try { return S.devKey ? localStorage.getItem("kj-alias:" + S.devKey) : null; } catch (e) { return null; } }
function now() { return performance.now(); }
// renaming the pad: the alias stays in this PC's local storage
var renaming = false;
$("dev-rename").addEventListener("click", function () {
  if (!S.haveMeta || !S.devKey || renaming) return;
  var n = $("dev-name");
  renaming = true;
  n.contentEditable = "true";
  n.focus();
  var r = document.createRange(); r.selectNodeContents(n);
  var sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(r);
});
function endRename(keep) {
  if (!renaming) return;
  renaming = false;
  var n = $("dev-name");
  n.contentEditable = "false";
  if (keep) {
    var v = n.textContent.trim();
    try {
      if (v && v !== S.padName) localStorage.setItem("kj-alias:" + S.devKey, v);
      else localStorage.removeItem("kj-alias:" + S.devKey);
    } catch (e) { /* no alias then */ }
  }
  paintPadName();
  if (typeof paintDevSel === "function") paintDevSel();
}
$("dev-name").addEventListener("keydown", function (e) {
  if (!renaming) return;
  if (e.key === "Enter") { e.preventDefault(); endRename(true); }
  else if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); endRename(false); }
});
$("dev-name").addEventListener("blur", function () { endRename(true); });

function paintStatusText() {
  var text = S.statusKey ? tf(S.statusKey, statusVars()) : S.statusText;
  paintJobs();
  // Opened without its key the program refuses every call: the page says how to open it instead.
  if (!S.bridgeUp && T.keyless) { $("conn-status").textContent = tt("main.conn.noKey"); bind("bridge-state", tt("main.bridge.noKey"), true); return; }
  if (!S.bridgeUp) { $("conn-status").textContent = tt("main.conn.hostNotResponding"); bind("bridge-state", tt("main.bridge.notResponding"), true); return; }
  if (!S.srvOnline && links && !links.setup) {
    // Nobody set up a phone: its address is the built-in one, and not reaching it is no fault.
    $("conn-status").textContent = tt("main.jobs.phone.none") + " · " + tt("main.jobs.phone.why");
    bind("bridge-state", tt("main.jobs.phone.none"), true);
  } else if (!S.srvOnline) {
    $("conn-status").textContent = text || tt("main.conn.noConnection");
    bind("bridge-state", text ? tt("main.bridge.retrying") : tt("main.state.offlineLow"), true);
  } else if (text) {
    $("conn-status").textContent = text;
    bind("bridge-state", tt("main.bridge.ready"));
  } else {
    $("conn-status").textContent = tt("main.conn.sessionWithPad");
    bind("bridge-state", tt("main.bridge.inSession"));
  }
}
function statusVars() {
  var v = {};
  var src = S.statusVars || {};
  Object.keys(src).forEach(function (k) {
    if (k === "errKey") v.err = tt("main.bst.err." + src[k]); else v[k] = src[k];
  });
  return v;
}
function paintLinkState() {
  var chip = $("tstate");
  chip.classList.toggle("ok", S.srvOnline);
  $("tstatetxt").style.color = "";
  $("tstatetxt").textContent = S.srvOnline ? tt("misc.state.online") : tt("state.offline");
  var d = $("cfg-online");
  if (d) d.className = "dot" + (S.srvOnline ? " ok" : "");
}
function paintPadName() {
  var a = alias();
  $("dev-name").textContent = a || S.padName || tt("dev.none");
  if (S.haveMeta) $("dev-tech").textContent = (S.padMeta || "") + (a ? " · " + S.padName : "");
  else $("dev-tech").textContent = S.srvOnline ? tt("misc.devtech.noDevice") : tt("misc.devtech.waitingServer");
  bind("srv-name", S.serverName || tt("main.conn.server"), !S.serverName);
}
function node(id, cls, text) {
  var n = $(id);
  n.className = "node" + (cls ? " " + cls : "");
  n.querySelector(".v").textContent = text;
}
function paintChain() {
  var t0 = now();
  if (!S.bridgeUp) node("ch-srv", "bad", tt(T.keyless ? "main.bridge.noKey" : "main.chain.srv.noBridge"));
  else if (!S.srvOnline) node("ch-srv", "bad", tt("main.state.offlineLow"));
  else node("ch-srv", "good", tt("main.chain.srv.connected"));
  $("sg-1").className = "seg" + (S.srvOnline ? " on" : "");
  if (!S.srvOnline) node("ch-dev", "", "—");
  else if (!S.haveMeta) node("ch-dev", "warn", tt("main.chain.dev.notAnnounced"));
  else node("ch-dev", "good", tt(S.attached ? "main.chain.dev.inUse" : "main.chain.dev.available"));
  $("sg-2").className = "seg" + (S.haveMeta ? " on" : "");
  if (!S.haveMeta) node("ch-drv", "", "—");
  else if (S.attached) node("ch-drv", "good", tt("main.chain.drv.attached"));
  else node("ch-drv", "warn", tt("main.chain.drv.attaching"));
  var active = S.lastFrame && t0 - S.lastFrame < 2000;
  $("sg-3").className = "seg" + (S.attached ? (active ? " live" : " on") : "");
  if (!S.attached) node("ch-rep", "", "—");
  else if (active) node("ch-rep", "live", S.curHz ? S.curHz + " Hz" : tt("main.chain.rep.active"));
  else if (S.mode === "announcing") node("ch-rep", "warn", tt("main.chain.rep.announcing"));
  else if ((S.lastHb && t0 - S.lastHb < 40000) || S.lastFrame) node("ch-rep", "good", tt("main.chain.rep.idle"));
  else node("ch-rep", "warn", tt("main.chain.rep.mute"));
}
function liveTag(key, lit) {
  $("livetxt").textContent = tt(key);
  $("livetag").classList.toggle("lit", !!lit);
  liveKey = key; liveLit = lit;
}
var liveKey = "misc.live.nosession", liveLit = false;

// silhouette
function svgEl(id) { return document.getElementById(id); }
function setStick(id, x, y, lit) {
  var g = svgEl(id);
  if (!g) return;
  var travel = Number(g.getAttribute("data-travel")) || 28;
  var cx = Number(g.getAttribute("data-cx")), cy = Number(g.getAttribute("data-cy"));
  var kids = g.children;
  var px = cx + x * travel, py = cy + y * travel;
  for (var i = 1; i < kids.length; i++) { kids[i].setAttribute("cx", px); kids[i].setAttribute("cy", py); }
  if (kids[0]) kids[0].style.opacity = lit ? "1" : "0";
  if (kids[1]) { kids[1].style.fill = lit ? "var(--acento)" : ""; kids[1].style.stroke = lit ? "var(--acento)" : ""; }
  var line = svgEl(id + "-l");
  if (line) { line.setAttribute("x2", px); line.setAttribute("y2", py); }
}
function setTrigger(id, v) {
  var f = svgEl(id);
  if (!f) return;
  var top = Number(f.getAttribute("data-top")) || 17, h = Number(f.getAttribute("data-h")) || 42;
  var fill = Math.max(0, Math.min(1, v)) * h;
  f.setAttribute("y", top + h - fill);
  f.setAttribute("height", fill);
  var fr = svgEl(id + "-f");
  if (fr) fr.style.stroke = v > 0 ? "var(--acento)" : "";
  var tv = svgEl(id + "-v");
  if (tv) tv.textContent = Math.round(v * 100) + "%";
}
var BTN_IDS = { a: "b-a", b: "b-b", x: "b-x", y: "b-y", up: "dp-up", down: "dp-down", left: "dp-left", right: "dp-right",
  lb: "lb", rb: "rb", view: "b-view", menu: "b-menu", guide: "b-guide", share: "b-share" };
function setButtons(pressed) {
  Object.keys(BTN_IDS).forEach(function (n) {
    var b = svgEl(BTN_IDS[n]);
    if (!b) return;
    var on = pressed.indexOf(n) >= 0;
    b.style.fill = on ? "var(--acento)" : "";
    var halo = svgEl("g-" + BTN_IDS[n]);
    if (halo) halo.style.opacity = on ? "1" : "0";
  });
}
function drawPad(p, litSticks) {
  var pressed = p.pressed || [];
  setStick("ls", p.lx || 0, p.ly || 0, litSticks || Math.abs(p.lx) > 0.05 || Math.abs(p.ly) > 0.05 || pressed.indexOf("l3") >= 0);
  setStick("rs", p.rx || 0, p.ry || 0, litSticks || Math.abs(p.rx) > 0.05 || Math.abs(p.ry) > 0.05 || pressed.indexOf("r3") >= 0);
  setTrigger("lt", p.lt || 0);
  setTrigger("rt", p.rt || 0);
  setButtons(pressed);
}
function resetSilhouette() { drawPad({ lx: 0, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0, pressed: [] }, false); }

// sticks
var stick = { l: { trail: [], env: 0, rest: [], drift: null }, r: { trail: [], env: 0, rest: [], drift: null } };
function stickFeed(side, x, y, t) {
  var s = stick[side];
  var pt = [Math.round(x * 460) / 10, Math.round(y * 460) / 10];
  var prev = s.trail[s.trail.length - 1];
  s.trail.push(pt);
  if (prev && Math.hypot(pt[0] - prev[0], pt[1] - prev[1]) < 1.2) s.trail = s.trail.slice(-Math.max(1, s.trail.length - 3));
  else if (s.trail.length > 90) s.trail = s.trail.slice(-90);
  var m = Math.hypot(x, y);
  if (m > s.env) s.env = m;
  s.rest.push([t, m]);
  while (s.rest.length && t - s.rest[0][0] > 500) s.rest.shift();
}
function restCheck() {
  var ok = ["l", "r"].every(function (k) {
    var r = stick[k].rest;
    if (r.length < 10 || r[r.length - 1][0] - r[0][0] < 450) return false;
    var mx = -1, mn = 9;
    r.forEach(function (p) { mx = Math.max(mx, p[1]); mn = Math.min(mn, p[1]); });
    return mx < 0.35 && mx - mn < 0.015;
  });
  if (!ok) return;
  ["l", "r"].forEach(function (k) {
    var r = stick[k].rest, sum = 0;
    r.forEach(function (p) { sum += p[1]; });
    stick[k].drift = sum / r.length;
  });
}
function fmtSigned(v) { return (v < 0 ? "−" : "+") + Math.abs(v).toFixed(2); }
function paintSticks(p) {
  ["l", "r"].forEach(function (k) {
    var s = stick[k];
    $("trail-" + k).setAttribute("points", s.trail.map(function (q) { return q.join(","); }).join(" "));
    $("env-" + k).setAttribute("r", Math.min(46, s.env * 46).toFixed(1));
    var x = p ? p[k + "x"] : null, y = p ? p[k + "y"] : null;
    $("stk-" + k).setAttribute("cx", p ? (x * 46).toFixed(1) : 0);
    $("stk-" + k).setAttribute("cy", p ? (y * 46).toFixed(1) : 0);
    $("xy-" + k).textContent = p ? fmtSigned(x) + " " + fmtSigned(y) : "—";
    var d = $("dr-" + k);
    if (s.drift == null) { d.textContent = tt("tools.sticks.drift.empty"); d.style.color = ""; return; }
    var pct = s.drift * 100;
    var suffix = pct < 1 ? "" : (pct < 3 ? " " + tt("tools.sticks.perceptible") : " " + tt("tools.sticks.faulty"));
    d.textContent = tf("tools.sticks.drift", { n: pct.toFixed(1) }) + suffix;
    d.style.color = pct < 1 ? "var(--salud-bueno)" : (pct < 3 ? "var(--salud-justo)" : "var(--salud-malo)");
  });
}
$("stk-reset").addEventListener("click", resetSticks);
function resetSticks() {
  ["l", "r"].forEach(function (k) { stick[k].trail = []; stick[k].env = 0; stick[k].drift = null; stick[k].rest = []; });
  paintSticks(S.lastPad);
}

function paintRaw(p) {
  var bits = p ? (p.buttons || 0) : 0;
  var pressed = p ? (p.pressed || []) : [];
  chips.querySelectorAll("span").forEach(function (c) {
    var i = Number(c.getAttribute("data-bit"));
    var lit = i < 16 ? !!(bits & (1 << i)) : pressed.indexOf(BITS[i]) >= 0;
    c.classList.toggle("lit", lit);
    c.classList.toggle("seen", S.presses[i] > 0);
    c.querySelector("small").textContent = S.presses[i] ? fmtNum(S.presses[i]) : "";
  });
  paintHex(p);
  var raw = p && p.raw ? p.raw : null;
  RAWROWS.forEach(function (r) {
    var v = raw ? raw[r[1]] : null, bar = $("rb-" + r[1]);
    if (v == null) { $("rv-" + r[1]).textContent = "—"; bar.style.width = "0"; return; }
    if (r[1] >= 4) {
      $("rv-" + r[1]).textContent = String(v);
      bar.style.left = "50%"; bar.style.width = (v / 1023 * 50) + "%";
    } else {
      var w = Math.abs(v) / 32767 * 50;
      $("rv-" + r[1]).textContent = (v < 0 ? "−" : "+") + Math.abs(v);
      bar.style.width = w + "%";
      bar.style.left = v < 0 ? (50 - w) + "%" : "50%";
    }
  });
  $("raw-sub").textContent = p ? tf("tools.buttons.rawSub", { n: p.n == null ? "—" : p.n, presses: S.totalPresses }) : tt("tools.buttons.rawSub.empty");
}

function fmtNum(n) { try { return n.toLocaleString(lang()); } catch (e) { return String(n); } }
// the last report in hexadecimal, with what was noticed about it
function paintHex(p) {
  var box = $("hex");
  if (box.hidden) return;
  var notes = unknownNoted ? [tt("tools.buttons.unknownBits")] : [];
  box.textContent = (p && p.hex ? p.hex : "—") + (notes.length ? "\n" + tf("tools.buttons.hexNote", { notes: notes.join(", ") }) : "");
}
$("hex-toggle").addEventListener("click", function () {
  var box = $("hex");
  box.hidden = !box.hidden;
  $("hex-toggle").setAttribute("aria-pressed", box.hidden ? "false" : "true");
  paintHex(S.lastPad);
});

// paint throttle: heavy parts at most every 66 ms, the last report always painted
var lastPaint = 0, paintTimer = null;
function schedulePaint() {
  var t = now();
  if (t - lastPaint > 66) {
    if (paintTimer) { clearTimeout(paintTimer); paintTimer = null; }
    heavyPaint();
  } else if (!paintTimer) {
    paintTimer = setTimeout(function () { paintTimer = null; heavyPaint(); }, Math.max(0, 70 - (t - lastPaint)));
  }
}
function heavyPaint() {
  lastPaint = now();
  paintSticks(S.lastPad);
  paintRaw(S.lastPad);
  if (page === "diag") paintDiag();
}

function sessionStart() {
  if (S.sessionStart != null) return;
  S.sessionStart = now();
  for (var i = 0; i < 18; i++) S.presses[i] = 0;
  S.totalPresses = 0;
  S.prevPressed = [];
  stopDemo();
  paintKicker();
}
function sessionEnd() {
  var had = S.sessionStart != null;
  S.sessionStart = null; S.lastPad = null; S.hbCount = -1; S.lastHb = 0; S.lastFrame = 0; S.mode = "";
  S.frames = []; S.intervals = []; S.nHist = []; S.stab = { last: null, lost: 0, reorder: 0, count: 0 }; S.curHz = null;
  bind("ses", "—", true);
  bind("hz", "— Hz", true);
  liveTag(S.attached ? "misc.live.nodata" : "misc.live.nosession", false);
  $("xy-l").textContent = "—"; $("xy-r").textContent = "—";
  $("raw-sub").textContent = tt("tools.buttons.rawSub.empty");
  paintKicker();
  resetSilhouette();
  paintChain();
  vibState("tools.vib.waiting.windows");
  if (had || S.srvOnline) maybeDemo();
}
function paintKicker() {
  var txt = S.sessionStart != null ? tt("main.tag.sessionActive") : tt("main.tag.noSession");
  $("home-kickertxt").textContent = txt;
  $("diag-kicker").textContent = txt;
}

var handlers = {
  onOpen: function () { S.bridgeUp = true; paintChain(); paintStatusText(); },
  onClose: function () {
    S.bridgeUp = false; S.srvOnline = false; S.attached = false;
    paintLinkState(); paintStatusText(); sessionEnd(); paintChain();
  },
  onStatus: function (b) {
    b = b || {};
    S.statusKey = b.key || null; S.statusVars = b.vars || null; S.statusText = b.text || "";
    S.srvOnline = !!b.online;
    var text = S.statusKey ? tf(S.statusKey, statusVars()) : S.statusText;
    paintLinkState();
    if (!S.srvOnline || text) {
      S.attached = false; $("notice").textContent = ""; sessionEnd();
    } else {
      S.attached = true; sessionStart(); liveTag("misc.live.idle", false); $("notice").textContent = "";
    }
    paintStatusText(); paintPadName(); paintChain(); paintDevSel(); maybeDemo();
  },
  onMeta: function (b) {
    b = b || {};
    S.padName = b.name || tt("misc.dev.default");
    S.padMeta = b.meta || "";
    S.haveMeta = true;
    S.devKey = b.meta || b.name || "";
    S.serverName = b.server || "";
    S.srvOnline = true;
    paintLinkState(); paintPadName(); paintChain(); paintDevSel();
  },
  onInfo: function (b) {
    b = b || {};
    S.addr = b.addr || "";
    S.usbip = b.usbipPort || null;
    bind("srv-addr", S.addr || "—", !S.addr);
    bind("usbip", S.usbip ? "127.0.0.1:" + S.usbip : "—", !S.usbip);
  },
  onPad: function (p) { padReport(p || {}); },
  onHaptic: function (h) { showMotors(h || {}); },
  onAction: function (a) {
    a = a || {};
    if (a.motor) selectMotor(a.motor);
    if (a.mode) setVibMode(a.mode, false);
    if (a.reset) resetSticks();
    if (a.pattern) { $("vib-msg").textContent = tt("tools.vib.fromPhone"); animatePattern(a.pattern); }
  },
  onDevices: function (list) { devList = Array.isArray(list) ? list : []; paintDevSel(); },
  onLatency: function (l) { latencyEvent(l); if (page === "diag") paintDiag(); },
  onPairing: function (b) { pairingEvent(b || {}); },
  onTrace: function () {},
  onHost: function (snap) { Host.paint(snap); }
};

function padReport(p) {
  var t = now();
  S.srvOnline = true;
  if (p.mode === "announcing") {
    S.mode = "announcing";
    $("notice").textContent = tt("misc.notice.announcing");
    liveTag("misc.live.announcing", false);
    paintChain();
    return;
  }
  S.attached = true;
  sessionStart();
  if (p.hb != null && p.hb !== S.hbCount) { S.hbCount = p.hb; if (p.hb > 0) S.lastHb = t; }
  if (p.mode === "mute") {
    S.mode = "mute"; $("notice").textContent = ""; liveTag("misc.live.idle", false); paintChain();
    return;
  }
  S.mode = "live";
  $("notice").textContent = "";
  liveTag("misc.live.live", true);
  if (S.lastFrame) S.intervals.push([t, t - S.lastFrame]);
  while (S.intervals.length && t - S.intervals[0][0] > 60000) S.intervals.shift();
  S.lastFrame = t;
  S.frames.push(t);
  while (S.frames.length && t - S.frames[0] > 1000) S.frames.shift();
  S.curHz = S.frames.length;
  if (typeof p.n === "number") {
    var st = S.stab;
    if (st.last != null) {
      var d = (p.n - st.last) & 0xFFFF;
      if (d === 0 || d > 0x8000) st.reorder++; else st.lost += d - 1;
    }
    st.last = p.n; st.count++;
  }
  var pressed = p.pressed || [];
  var prev = S.prevPressed || [];
  pressed.forEach(function (n) {
    if (prev.indexOf(n) < 0) {
      var i = BITS.indexOf(n);
      if (i >= 0) { S.presses[i]++; S.totalPresses++; }
      if (n === "a") reactPress();
    }
  });
  S.prevPressed = pressed.slice();
  if ((p.buttons & 3) && !unknownNoted) unknownNoted = true;
  drawPad(p, false);
  stickFeed("l", p.lx || 0, p.ly || 0, t);
  stickFeed("r", p.rx || 0, p.ry || 0, t);
  restCheck();
  S.lastPad = p;
  trigFeed("l", p.lt); trigFeed("r", p.rt);
  driveFromTriggers(p);
  bind("hz", S.curHz + " Hz");
  schedulePaint();
}

// demonstration while the phone is linked and no pad is attached
var demoOn = false, demoFrame = 0, demoMotor = 0;
function maybeDemo() {
  if (!demoOn && S.srvOnline && !S.attached) { demoOn = true; liveTag("misc.live.demo", true); $("vib-msg").textContent = tt("tools.vib.demo"); demoFrame = requestAnimationFrame(demoStep); }
}
function stopDemo() {
  if (!demoOn) return;
  demoOn = false;
  cancelAnimationFrame(demoFrame);
  resetSilhouette();
  ["l", "r"].forEach(function (k) { stick[k].trail = []; stick[k].env = 0; stick[k].drift = null; stick[k].rest = []; });
  paintSticks(null);
  paintRaw(null);
  document.querySelectorAll(".motor").forEach(function (m, i) { m.classList.toggle("sel", m.getAttribute("data-motor") === selMotor); void i; });
  liveTag(S.attached ? "misc.live.nodata" : "misc.live.nosession", false);
}
function demoStep(t) {
  if (!S.srvOnline || S.attached) { stopDemo(); return; }
  var s = t / 1000;
  var btn = DEMO_SEQ[Math.floor(s / 0.36) % 14];
  var p = { lx: Math.cos(1.7 * s) * 0.85, ly: Math.sin(1.7 * s) * 0.85, rx: Math.sin(1.3 * s) * 0.85, ry: Math.sin(2.6 * s) * 0.7,
    lt: Math.sin(1.1 * s) * 0.5 + 0.5, rt: Math.sin(1.1 * s + 2.1) * 0.5 + 0.5, pressed: [btn] };
  drawPad(p, true);
  stickFeed("l", p.lx, p.ly, t);
  stickFeed("r", p.rx, p.ry, t);
  paintSticks(p);
  chips.querySelectorAll("span").forEach(function (c) { c.classList.toggle("lit", BITS[Number(c.getAttribute("data-bit"))] === btn); });
  var m = Math.floor(s / 0.6) % 4;
  if (m !== demoMotor) {
    demoMotor = m;
    document.querySelectorAll(".motor").forEach(function (e, i) { e.classList.toggle("sel", i === m); });
  }
  demoFrame = requestAnimationFrame(demoStep);
}

// vibration panel
var selMotor = "lm", vibVia = "", vibAvail = false;
function selectMotor(m) {
  selMotor = m;
  document.querySelectorAll(".motor").forEach(function (e) { e.classList.toggle("sel", e.getAttribute("data-motor") === m); });
}
// The message, and after it the reason the program gave (a message key of its table, else its text).
function vibState(key, reason) {
  if (!key) return;
  var why = reason ? (tt(reason) !== reason ? tt(reason) : String(reason)) : "";
  if (!demoOn) $("vib-msg").textContent = tt(key) + (why ? " · " + why : "");
  vibKey = key;
}
function vibAnswer(r) { if (!r || r.ok === false) vibState("tools.vib.sendFail", r && r.error); }
var vibKey = "tools.vib.waiting.windows";
document.querySelectorAll(".motor").forEach(function (b) {
  b.addEventListener("click", function () { selectMotor(b.getAttribute("data-motor")); publishUi(); });
});
var vibBusy = false;
document.querySelectorAll("[data-pat]").forEach(function (b) { b.disabled = true; });
document.querySelectorAll("[data-pat]").forEach(function (b) {
  b.addEventListener("click", function () {
    if (vibBusy || !vibAvail) { vibState(vibAvail ? vibKey : "tools.vib.unavailable"); return; }
    vibBusy = true;
    call("vibrate", { motor: selMotor, pattern: b.getAttribute("data-pat") }).then(vibAnswer, function () { vibState("tools.vib.sendFail.host"); }).then(function () { vibBusy = false; });
  });
});
var lastProbe = 0;
function setAvail(on, key) {
  var was = vibAvail;
  vibAvail = on;
  document.getElementById("vib").classList.toggle("off", !on);
  document.querySelectorAll("[data-pat]").forEach(function (b) { b.disabled = !on || vibBusy; });
  vibState(key);
  if (was !== on) publishUi();
}
function probeVib() {
  if (!S.attached) { if (vibAvail) setAvail(false, "tools.vib.waiting"); return; }
  if (now() - lastProbe < 5000) return;
  lastProbe = now();
  call("haptics").then(function (r) {
    vibVia = r && r.via || "";
    if (r && r.available) setAvail(true, vibMode === "off" ? "tools.vib.sub" : "tools.vib.modeMsg." + vibMode);
    else setAvail(false, (r && r.reason) ? null : "tools.vib.noHaptic");
    if (!vibAvail && r && r.reason) $("vib-msg").textContent = tt("tools.vib.unavailable") + ": " + r.reason;
  }, function () { setAvail(false, "tools.vib.hostSilent"); });
}
function publishUi() {
  call("uistate", { s: "vibration.motor=" + selMotor + ";vibration.mode=" + vibMode + ";vibration.available=" + (vibAvail ? 1 : 0) + ";vibration.via=" + (vibVia || "bridge") }).catch(function () {});
}

// what each motor really receives: bars, glows, rings and the tremble of the drawing
var motorLv = { lt: 0, rt: 0, lm: 0, rm: 0 }, trembleFrame = 0;
function showMotors(h) {
  ["lt", "rt", "lm", "rm"].forEach(function (m) {
    var v = Math.max(0, Math.min(100, Number(h[m]) || 0)), f = v / 100;
    motorLv[m] = v;
    $("mb-" + m).style.width = v + "%";
    var glow = document.getElementById("glow-" + m), rip = document.getElementById("rip-" + m);
    if (glow) glow.setAttribute("opacity", Math.pow(f, 0.7).toFixed(3));
    if (rip) {
      rip.classList.toggle("run", v > 0);
      rip.setAttribute("opacity", v > 0 ? (0.25 + 0.55 * f).toFixed(2) : "0");
      rip.style.setProperty("--rp", (1.25 - 0.85 * f).toFixed(2) + "s");
    }
  });
  ["lt", "rt"].forEach(function (m) { var g = document.getElementById(m + "-g"); if (g) g.classList.toggle("vibrating", motorLv[m] > 0); });
  var any = motorLv.lt > 0 || motorLv.rt > 0 || motorLv.lm > 0 || motorLv.rm > 0;
  $("vib").classList.toggle("lit", any);
  if (any && !trembleFrame) trembleFrame = requestAnimationFrame(tremble);
}
function tremble() {
  var any = motorLv.lt > 0 || motorLv.rt > 0 || motorLv.lm > 0 || motorLv.rm > 0;
  var body = document.getElementById("shake"), lt = document.getElementById("lt-g"), rt = document.getElementById("rt-g");
  var jig = function (a) { return ((Math.random() * 2 - 1) * a).toFixed(2); };
  if (!any) {
    trembleFrame = 0;
    [body, lt, rt].forEach(function (e) { if (e) e.removeAttribute("transform"); });
    return;
  }
  var a = Math.max(motorLv.lm, motorLv.rm) / 100 * 2.4;
  if (body) body.setAttribute("transform", "translate(" + jig(a) + " " + jig(a) + ")");
  if (lt) lt.setAttribute("transform", "translate(" + jig(motorLv.lt / 100 * 2.6) + " " + jig(motorLv.lt / 100 * 2.6) + ")");
  if (rt) rt.setAttribute("transform", "translate(" + jig(motorLv.rt / 100 * 2.6) + " " + jig(motorLv.rt / 100 * 2.6) + ")");
  trembleFrame = requestAnimationFrame(tremble);
}
// a pattern chosen on the phone, shown on the selected motor's bar (the bridge already played it)
var PATTERNS = { fuerte: [[1, 600]], suave: [[0.35, 600]], rafaga: [[1, 120]], pulso: [[1, 100], [0, 100], [1, 100], [0, 100], [1, 100], [0, 100], [1, 100]] };
var patTimers = [];
function animatePattern(name) {
  var steps = PATTERNS[name];
  if (!steps) return;
  patTimers.forEach(clearTimeout); patTimers = [];
  var at = 0, m = selMotor;
  steps.concat([[0, 0]]).forEach(function (st) {
    patTimers.push(setTimeout(function () { var h = {}; h[m] = st[0] * 100; showMotors(h); }, at));
    at += st[1];
  });
}

// the triggers drive the motors: "trig" each its own trigger motor, "main" the main motor of its side
var vibMode = "off", MOTORS = ["lt", "rt", "lm", "rm"], sent = [0, 0, 0, 0], sentAt = 0, pendingLv = null, inFlight = false, flushTimer = null;
function anySent() { return sent.some(function (v) { return v > 0; }); }
function differs(lv) { return lv.some(function (v, i) { return v !== sent[i]; }); }
function zeros(lv) { return lv.every(function (v) { return v === 0; }); }
function sendLevels(lv) {
  if (inFlight) { pendingLv = lv; return; }
  inFlight = true; sentAt = now(); sent = lv.slice(); pendingLv = null;
  call("rumble", { lt: lv[0], rt: lv[1], lm: lv[2], rm: lv[3] }).then(vibAnswer, function () { vibState("tools.vib.sendFail.host"); }).then(function () {
    inFlight = false;
    if (pendingLv && differs(pendingLv)) sendLevels(pendingLv);
  });
}
function flushLevels() {
  flushTimer = null;
  if (!inFlight && pendingLv && differs(pendingLv)) sendLevels(pendingLv);
}
function driveFromTriggers(p) {
  if (vibMode === "off" || !vibAvail) return;
  var l = Math.round(Math.max(0, Math.min(1, Number(p.lt) || 0)) * 100), r = Math.round(Math.max(0, Math.min(1, Number(p.rt) || 0)) * 100);
  var lv = vibMode === "trig" ? [l, r, 0, 0] : [0, 0, l, r];
  var changed = (zeros(lv) && anySent()) || lv.some(function (v, i) { return Math.abs(v - sent[i]) >= 2; });
  if (!changed) { if (zeros(lv)) pendingLv = null; return; }
  if (zeros(lv) || now() - sentAt > 50) sendLevels(lv);
  else { pendingLv = lv; if (!flushTimer) flushTimer = setTimeout(flushLevels, 60); }
}
function setVibMode(m, fromUser) {
  if (["off", "trig", "main"].indexOf(m) < 0) return;
  vibMode = m;
  document.querySelectorAll("[data-vmode]").forEach(function (b) {
    var on = b.getAttribute("data-vmode") === m;
    b.classList.toggle("sel", on); b.setAttribute("aria-pressed", on ? "true" : "false");
  });
  vibState(m !== "off" ? "tools.vib.modeMsg." + m : (vibAvail ? "tools.vib.sub" : null));
  if (m === "off" && anySent()) sendLevels([0, 0, 0, 0]);
  if (fromUser) publishUi();
}
document.querySelectorAll("[data-vmode]").forEach(function (b) {
  b.addEventListener("click", function () { setVibMode(b.getAttribute("data-vmode"), true); });
});
// A motor left running while both triggers rest (a zero lost on the way) is stopped.
function rumbleSafety() {
  var p = S.lastPad;
  if (vibMode === "off" || !anySent() || !p || inFlight) return;
  if ((Number(p.lt) || 0) < 0.005 && (Number(p.rt) || 0) < 0.005) sendLevels([0, 0, 0, 0]);
}

// tick
setInterval(function () {
  if (S.sessionStart != null) {
    var secs = Math.floor((now() - S.sessionStart) / 1000);
    bind("ses", Math.floor(secs / 60) + ":" + String(secs % 60).padStart(2, "0"));
  }
  if (S.lastFrame && now() - S.lastFrame > 2000 && S.mode === "live") { bind("hz", "— Hz", true); S.curHz = null; }
  paintChain();
  probeVib();
  rumbleSafety();
  reactButton();
  if (page === "diag") paintDiag();
}, 1000);
