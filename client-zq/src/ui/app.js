// The page's main script: the frame (title bar, rail, navigation, scaling, report sheet) and the five
// pages. Everything it shows comes from the message table; every call goes through the transport.
(function () {
  "use strict";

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
  function call(name, params) { return T.call(name, params || {}); }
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

  // =====================================================================================
  // Dashboard
  // =====================================================================================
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
    if (!S.bridgeUp) { $("conn-status").textContent = tt("main.conn.hostNotResponding"); bind("bridge-state", tt("main.bridge.notResponding"), true); return; }
    if (!S.srvOnline) {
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
    if (!S.bridgeUp) node("ch-srv", "bad", tt("main.chain.srv.noBridge"));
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

  // =====================================================================================
  // Diagnostics
  // =====================================================================================
  // latency store, from the link's own measurement
  function fmt1(v) { try { return Number(v).toLocaleString(lang(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }); } catch (e) { return Number(v).toFixed(1); } }
  function fmt2(v) { try { return Number(v).toLocaleString(lang(), { minimumFractionDigits: 2, maximumFractionDigits: 2 }); } catch (e) { return Number(v).toFixed(2); } }
  function latencyEvent(l) {
    if (!l || typeof l !== "object") return;
    var ms = function (us) { return Math.round(Number(us) || 0) / 1000; };
    var med = ms(l.medianUs), p95 = ms(l.p95Us);
    S.latency = { median: med, p95: p95, max: ms(l.maxUs), bound: (Math.round(Number(l.rttMinUs) || 0)) / 2000,
      samples: Math.round(Number(l.samples) || 0), at: now(), jitter: Math.max(0, p95 - med) };
  }
  function latFresh() { return !!(S.latency && now() - S.latency.at < 10000); }
  function setFig(id, text, muted, cls) {
    var e = $(id);
    e.textContent = text;
    e.className = (e.classList.contains("mono") ? "mono " : "") + (muted ? "muted" : (cls || ""));
  }
  function paintLatency() {
    var l = S.latency, fresh = latFresh();
    if (fresh) {
      setFig("lat-v", fmt1(l.median), false);
      $("lat-p").textContent = l.p95 ? "p95 " + fmt1(l.p95) : "";
      setFig("lat-j", "±" + fmt1(l.jitter) + " ms", false);
      setFig("lat-mx", fmt1(l.max) + " ms", false);
      setFig("lat-n", fmtNum(l.samples), false);
      $("lat-note").textContent = tf("main.lat.noteMeasured", { b: fmt1(l.bound) });
      $("react-lat").textContent = tf("tools.react.trip", { med: fmt1(l.median), bound: fmt1(l.bound), n: l.samples });
    } else {
      ["lat-v", "lat-j", "lat-mx", "lat-n"].forEach(function (id) { setFig(id, "——", true); });
      $("lat-p").textContent = "";
      $("lat-note").textContent = tt("main.lat.notePending");
      $("react-lat").textContent = tt("tools.react.trip.none");
    }
  }
  // the gaps between reports of the last minute
  function paintDist() {
    var gaps = S.intervals.map(function (p) { return p[1]; }).sort(function (a, b) { return a - b; });
    var n = gaps.length, h = $("hist");
    if (h.children.length !== 24) { h.textContent = ""; for (var j = 0; j < 24; j++) h.appendChild(el("i")); }
    setFig("nrep", n ? fmtNum(n) : "—", !n);
    if (n < 10) {
      for (var k = 0; k < 24; k++) h.children[k].style.height = "0";
      $("histnone").hidden = false;
      ["mk50", "mk95", "mk99"].forEach(function (id) { $(id).hidden = true; });
      $("ijit").textContent = tt("main.lat.jitter") + " —";
      ["hax0", "hax1", "hax2"].forEach(function (id) { $(id).textContent = ""; });
      setFig("st50", "—", true); setFig("st99", "—", true);
    } else {
      var pc = function (q) { return gaps[Math.min(n - 1, Math.floor(q * n))]; };
      var p50 = pc(0.5), p95 = pc(0.95), p99 = pc(0.99);
      var hi = Math.max(p99 * 1.3, p50 + 4, 3);
      var bins = [];
      for (var b = 0; b < 24; b++) bins.push(0);
      gaps.forEach(function (d) { bins[Math.max(0, Math.min(23, Math.floor(d / hi * 24)))]++; });
      var most = Math.max.apply(null, bins);
      for (var i = 0; i < 24; i++) {
        var c = bins[i], bar = h.children[i], centre = (i + 0.5) * hi / 24;
        bar.style.height = c ? Math.max(3, Math.round(100 * c / most)) + "%" : "0";
        bar.style.background = centre > p99 ? "rgba(233,96,76,.9)" : (centre > p95 ? "rgba(229,168,61,.85)" : "rgba(215,227,68,.6)");
        bar.setAttribute("data-n", c);
      }
      $("histnone").hidden = true;
      [["mk50", "p50", p50], ["mk95", "p95", p95], ["mk99", "p99", p99]].forEach(function (m) {
        var e = $(m[0]);
        e.hidden = false;
        e.style.left = Math.min(100, 100 * m[2] / hi) + "%";
        e.setAttribute("data-l", m[1] + " " + fmt1(m[2]));
      });
      $("ijit").textContent = tt("main.lat.jitter") + " ±" + fmt1(p95 - p50) + " ms";
      setFig("st50", fmt1(p50) + " ms", false); setFig("st99", fmt1(p99) + " ms", false);
      $("hax0").textContent = "0 ms"; $("hax1").textContent = fmt1(hi / 2) + " ms"; $("hax2").textContent = fmt1(hi) + " ms";
    }
    var st = S.stab, rate = S.curHz != null ? S.curHz + " Hz" : null;
    if (st.count < 3) {
      setFig("stb-lost", "——", true); setFig("stb-reord", "——", true);
      setFig("stb-hz", rate || "——", !rate);
    } else {
      var total = st.count + st.lost, share = 100 * st.lost / total;
      setFig("stb-lost", st.lost ? fmtNum(st.lost) + " · " + fmt2(share) + " %" : "0", false, !st.lost ? "exc" : (share < 0.5 ? "fair" : "bad"));
      setFig("stb-reord", fmtNum(st.reorder), false, st.reorder ? "fair" : "exc");
      setFig("stb-hz", rate || "——", !rate);
    }
  }
  // the curve of each trigger
  var trig = { l: { act: null, bottom: 0, rest: null, pressed: false }, r: { act: null, bottom: 0, rest: null, pressed: false } };
  function trigFeed(k, v) {
    var m = trig[k];
    v = Math.max(0, Math.min(1, Number(v) || 0));
    if (v > 0) {
      if (m.pressed && v < 0.02) m.rest = v;
      m.act = m.act == null ? v : Math.min(m.act, v);
      m.bottom = Math.max(m.bottom, v);
      m.pressed = true;
    } else if (m.pressed) { m.rest = 0; m.pressed = false; }
  }
  function paintCurve() {
    var pct = function (v) { return fmt1(v * 100) + " %"; };
    ["l", "r"].forEach(function (k) {
      var m = trig[k], cur = S.lastPad ? Math.round(Math.max(0, Math.min(1, Number(S.lastPad[k + "t"]) || 0)) * 100) : 0;
      setFig("cv-" + k + "a", m.act != null ? pct(m.act) : "——", m.act == null);
      setFig("cv-" + k + "m", m.bottom > 0 ? pct(m.bottom) : "——", !(m.bottom > 0));
      setFig("cv-" + k + "r", m.rest != null ? pct(m.rest) : "——", m.rest == null);
      $("cv-" + k + "fill").style.width = cur + "%";
      $("cv-" + k + "now").textContent = cur + "%";
      var a = $("cv-" + k + "act"), b = $("cv-" + k + "max");
      a.hidden = !(m.act > 0); a.style.left = (m.act || 0) * 100 + "%";
      b.hidden = !(m.bottom > 0); b.style.left = m.bottom * 100 + "%";
    });
  }
  $("cv-reset").addEventListener("click", function () {
    ["l", "r"].forEach(function (k) { trig[k] = { act: null, bottom: 0, rest: null, pressed: false }; });
    paintCurve();
  });
  // five rounds of pressing A when the area lights up
  var R = { running: false, armed: false, t0: 0, results: [], timer: null };
  function reactArea(text, cls) { var a = $("react"); a.textContent = text; a.className = "react" + (cls ? " " + cls : ""); }
  function reactNet(r) { return latFresh() ? Math.round(r - S.latency.median) : Math.round(r); }
  function reactText(r) {
    return latFresh() ? tf("tools.react.net", { net: Math.round(r - S.latency.median), trip: fmt1(S.latency.median), bound: fmt1(S.latency.bound) }) : Math.round(r) + " ms";
  }
  function reactRound() {
    R.timer = null;
    if (!R.running) return;
    if (R.results.length >= 5) { reactEnd(); return; }
    reactArea(tt("tools.react.wait"), "");
    $("react-rounds").textContent = tf("tools.react.round", { n: R.results.length + 1 });
    R.armed = false;
    R.timer = setTimeout(function () { R.timer = null; R.armed = true; R.t0 = now(); reactArea(tt("tools.react.go"), "go"); }, 1500 + Math.random() * 2500);
  }
  function reactPress() {
    if (!R.running) return;
    if (!R.armed) {
      if (R.timer) clearTimeout(R.timer);
      reactArea(tt("tools.react.tooSoon"), "warn");
      R.timer = setTimeout(reactRound, 1200);
      return;
    }
    var r = now() - R.t0;
    R.results.push(r);
    R.armed = false;
    reactArea(reactText(r), "");
    R.timer = setTimeout(reactRound, 900);
  }
  function reactEnd() {
    R.running = false;
    var med = R.results.slice().sort(function (a, b) { return a - b; })[2];
    reactArea(tf("tools.react.doneMedian", { result: reactText(med) }), "");
    setFig("react-med", reactNet(med) + " ms", false);
    $("react-rounds").textContent = R.results.map(reactNet).join(" · ") + " ms";
    $("react-start").textContent = tt("tools.react.repeat");
    reactButton();
  }
  function reactStop() {
    if (R.timer) clearTimeout(R.timer);
    R.timer = null; R.running = false; R.armed = false;
    reactButton();
  }
  function reactButton() {
    var b = $("react-start");
    b.disabled = !S.attached || R.running;
    b.title = S.attached ? "" : tt("tools.react.needsPad");
  }
  $("react-start").addEventListener("click", function () {
    if (!S.attached || R.running) return;
    R.running = true; R.results = [];
    setFig("react-med", "——", true);
    reactButton();
    reactRound();
  });
  hooks.leave.diag = reactStop;
  function paintDiag() {
    paintLatency();
    paintDist();
    paintCurve();
  }

  hooks.enter.diag = paintDiag;

  // =====================================================================================
  // Settings, selectors
  // =====================================================================================
  var CAMEL = function (k) { return k.replace(/_([a-z])/g, function (m, c) { return c.toUpperCase(); }); };
  var config = {};
  var ACCENTS = [["D7E344", "set.accent.lima"], ["57D7E2", "set.accent.cian"], ["E8B84A", "set.accent.ambar"],
    ["8FE07A", "set.accent.verde"], ["E2748C", "set.accent.rosa"]];
  ACCENTS.forEach(function (a) {
    var b = el("button");
    b.style.background = "#" + a[0];
    b.setAttribute("data-accent", a[0]);
    b.addEventListener("click", function () {
      applyAccent(a[0]); markSwatch(a[0]);
      call("cfg", { key: "accent", value: a[0] }).catch(function () {});
    });
    $("cfg-accent").appendChild(b);
  });
  function paintSwatches() {
    document.querySelectorAll("#cfg-accent button").forEach(function (b) {
      var name = tt(ACCENTS.filter(function (a) { return a[0] === b.getAttribute("data-accent"); })[0][1]);
      b.title = name;
      b.setAttribute("aria-label", tt("set.accent.aria") + " " + name);
    });
  }
  function markSwatch(v) {
    document.querySelectorAll("#cfg-accent button").forEach(function (b) {
      var on = b.getAttribute("data-accent").toLowerCase() === String(v || "").replace(/^#/, "").toLowerCase();
      b.classList.toggle("on", on);
      b.setAttribute("aria-pressed", on ? "true" : "false");
    });
  }
  function applyConfig(c) {
    if (!c || typeof c !== "object") return;
    config = c;
    document.querySelectorAll("[data-cfg]").forEach(function (b) {
      b.setAttribute("aria-checked", c[CAMEL(b.getAttribute("data-cfg"))] === true ? "true" : "false");
    });
    var f = $("cfg-server");
    if (document.activeElement !== f) f.value = c.server || "";
    var dl = $("cfg-servers");
    dl.textContent = "";
    (Array.isArray(c.servers) ? c.servers : []).forEach(function (s) { var o = el("option"); o.value = s; dl.appendChild(o); });
    applyAccent(c.accent || "");
    markSwatch(c.accent || "D7E344");
    Host.config(c);
    loadPeers();
  }
  function loadConfig() { return call("config").then(applyConfig, function () {}); }
  document.querySelectorAll("[data-cfg]").forEach(function (b) {
    b.addEventListener("click", function () {
      var on = b.getAttribute("aria-checked") !== "true";
      b.setAttribute("aria-checked", on ? "true" : "false");
      call("cfg", { key: b.getAttribute("data-cfg"), value: on ? "1" : "0" }).catch(function () {});
    });
  });
  function saveServer() {
    var v = $("cfg-server").value.trim();
    if (!v) return;
    call("cfg", { key: "server", value: v }).then(function (r) { if (r && r.config) applyConfig(r.config); }, function () {});
  }
  $("cfg-server-go").addEventListener("click", saveServer);
  $("cfg-server").addEventListener("keydown", function (e) { if (e.key === "Enter") saveServer(); });

  // pairing with the phone
  // A phone the PC does not know yet (or one with a new identity) waits for the owner: its id, address
  // and fingerprint are shown, and approving sends back exactly the id and fingerprint that were shown.
  var approveWaiting = null;
  function groupedFingerprint(fp) { return String(fp).replace(/(.{4})(?=.)/g, "$1 "); }
  function approveEvent(b) {
    var box = $("approve-box");
    if (!b.needed || typeof b.fingerprint !== "string" || !b.fingerprint || typeof b.id !== "string") {
      approveWaiting = null;
      box.hidden = true;
      return;
    }
    var same = approveWaiting && approveWaiting.id === b.id && approveWaiting.fingerprint === b.fingerprint;
    approveWaiting = { id: b.id, fingerprint: b.fingerprint };
    $("approve-who").textContent = b.addr ? b.id + " · " + b.addr : b.id;
    $("approve-fp").textContent = groupedFingerprint(b.fingerprint);
    $("approve-changed").hidden = b.changed !== true;
    if (!same) $("approve-msg").textContent = "";
    $("approve-go").disabled = false;
    box.hidden = false;
  }
  $("approve-go").addEventListener("click", function () {
    if (!approveWaiting) return;
    var asked = approveWaiting, btn = $("approve-go"), msg = $("approve-msg");
    btn.disabled = true;
    call("approvePhone", { id: asked.id, fp: asked.fingerprint }).then(function (r) {
      if (r && r.ok === true) {
        if (approveWaiting === asked) { approveWaiting = null; $("approve-box").hidden = true; }
      } else { msg.textContent = tt("set.enc.approve.error"); btn.disabled = false; }
    }, function () { msg.textContent = tt("set.enc.approve.error"); btn.disabled = false; });
  });
  function pairingEvent(b) {
    approveEvent(b);
    if (b.needed) {
      $("pair-box").hidden = false;
      $("pair-code").value = "";
      $("pair-hint").textContent = tt("set.enc.pair.hint");
      $("pair-code").focus();
    } else {
      $("pair-box").hidden = true;
      if (b.needed === false) loadPeers();
    }
  }
  function sendPair() {
    var digits = $("pair-code").value.replace(/\D/g, "").slice(0, 6);
    var hint = $("pair-hint");
    if (digits.length < 6) { hint.textContent = tt("set.pair.msg.len"); return; }
    hint.textContent = tt("set.pair.msg.sending");
    call("pair", { code: digits }).then(function (r) {
      if (r && r.ok === true) { hint.textContent = tt("set.pair.msg.sent"); $("pair-box").hidden = true; }
      else hint.textContent = tt("set.pair.msg.invalid");
    }, function () { hint.textContent = tt("set.pair.msg.error"); });
  }
  $("pair-go").addEventListener("click", sendPair);
  $("pair-code").addEventListener("keydown", function (e) { if (e.key === "Enter") sendPair(); });
  function loadPeers() {
    call("peers").then(function (r) {
      var list = $("peers-list");
      var peers = r && Array.isArray(r.peers) ? r.peers : [];
      list.textContent = "";
      if (!peers.length) { list.appendChild(el("span", "muted", tt("set.peers.none"))); return; }
      peers.forEach(function (p) {
        var c = el("span", "peerchip", p.label || p.id);
        var x = el("button", "", "×");
        x.title = tt("set.peers.forget");
        x.setAttribute("aria-label", tt("set.peers.forget") + " " + (p.label || p.id));
        x.addEventListener("click", function () { call("forgetPeer", { id: p.id }).then(loadPeers, function () {}); });
        c.appendChild(x);
        list.appendChild(c);
      });
    }, function () {});
  }

  // updates
  var updTimer = null, updLast = null;
  function paintUpdate(u) {
    if (!u || typeof u !== "object") return;
    updLast = u;
    $("upd-version").textContent = u.current || "—";
    var st = $("upd-state");
    st.className = "";
    if (u.dev) st.textContent = tt("set.update.st.dev");
    else if (u.checking) st.textContent = tt("set.update.st.checking");
    else if (u.ready) { st.textContent = tf(u.mandatory ? "set.update.st.required" : "set.update.st.ready", { v: u.ready }); st.className = "mono"; }
    else if (u.error) { st.textContent = tt("set.update.st.error"); st.className = "muted"; }
    else st.textContent = tt("set.update.st.uptodate");
    var when;
    if (u.warn) when = u.warn;
    else if (u.error) when = u.error;
    else if (!u.lastCheck) when = tt("set.update.when.never");
    else {
      var age = Math.max(0, Math.floor(Date.now() / 1000) - u.lastCheck);
      when = age < 90 ? tt("set.update.when.now") : (age < 5400 ? tf("set.update.when.min", { n: Math.round(age / 60) }) : tf("set.update.when.hours", { n: Math.round(age / 3600) }));
    }
    $("upd-when").textContent = when;
    $("upd-check").disabled = !!u.checking;
    var ap = $("upd-apply");
    ap.hidden = !(u.ready && !u.dev);
    ap.disabled = !!u.session;
    if (u.session) ap.title = tt("set.update.busy"); else ap.removeAttribute("title");
  }
  function askUpdate(op) { call("update", op ? { op: op } : {}).then(paintUpdate, function () {}); }
  $("upd-check").addEventListener("click", function () { askUpdate("check"); });
  $("upd-apply").addEventListener("click", function () { askUpdate("apply"); });
  hooks.enter.ajustes = function () { askUpdate(); if (!updTimer) updTimer = setInterval(askUpdate, 4000); };
  hooks.leave.ajustes = function () { if (updTimer) { clearInterval(updTimer); updTimer = null; } };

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
  var links = { off: false, items: [] };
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
  function takeLinks(r) { if (r && Array.isArray(r.items)) { links = { off: !!r.off, items: r.items }; paintLinkSel(); } }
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

  // =====================================================================================
  // Streaming host page
  // =====================================================================================
  var Host = (function () {
    var box = $("hostx");
    var last = null, cfgc = {}, dyn = { displays: [], virtuals: [], audio: [], gpus: [] };
    var built = null, pendingKnock = "", clientCount = -1, sessionSeen = false, prevCounters = null;
    var appCount = 0, gameCount = 0, columns = 0;
    var YN = "yn";
    function L(v, k) { return [String(v), k]; }
    function Q(v, text) { return [String(v), null, text]; }
    var SECTIONS = [
      ["pantalla", "host.sect.display", [0, 0, 0]], ["imagen", "host.sect.video", [0, 0, 2]],
      ["sonido", "host.sect.audio", [0, 1, 2]], ["mandos", "host.sect.input", [1, 1, 1]],
      ["codificador", "host.sect.enc", [1, 2, 3]], ["fuera", "host.sect.remote", [1, 2, 2]],
      ["aparatos", "host.clients.k", [1, 2, 3]], ["preparar", "host.setup.sect", [1, 2, 3]]
    ];
    // one line drawing per section, 24 units, drawn in the current text colour
    var ICONS = {
      pantalla: "M3 4h18v12H3zM8 20h8M12 16v4",
      imagen: "M3 5h18v14H3zM3 15l5-5 4 4 3-3 6 6M15.5 8.5h.01",
      sonido: "M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6M18.5 6.5a8 8 0 0 1 0 11",
      mandos: "M6 8h12a4 4 0 0 1 4 4v2a3 3 0 0 1-5.5 1.7L15 14H9l-1.5 1.7A3 3 0 0 1 2 14v-2a4 4 0 0 1 4-4zM7 11v3M5.5 12.5h3M16 12h.01M18 13.5h.01",
      codificador: "M4 4h16v16H4zM9 1v3M15 1v3M9 20v3M15 20v3M1 9h3M1 15h3M20 9h3M20 15h3M8 8h8v8H8z",
      fuera: "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18",
      aparatos: "M7 2h10v20H7zM11 18h2",
      preparar: "M4 6h10M18 6h2M4 12h4M12 12h8M4 18h12M20 18h0M14 4v4M8 10v4M16 16v4"
    };
    function sectionIcon(id) {
      var ns = "http://www.w3.org/2000/svg";
      var svg = document.createElementNS(ns, "svg");
      svg.setAttribute("viewBox", "0 0 24 24"); svg.setAttribute("class", "sicon"); svg.setAttribute("aria-hidden", "true");
      var path = document.createElementNS(ns, "path");
      path.setAttribute("d", ICONS[id] || ""); path.setAttribute("fill", "none"); path.setAttribute("stroke", "currentColor");
      path.setAttribute("stroke-width", "1.6"); path.setAttribute("stroke-linecap", "round"); path.setAttribute("stroke-linejoin", "round");
      svg.appendChild(path);
      return svg;
    }
    // the help text of a row: its label key with ".hint" in place of a final ".k", or added
    function hintKey(k) { return /\.k$/.test(k) ? k.slice(0, -2) + ".hint" : k + ".hint"; }
    var ROWS = [
      ["host_display", "pantalla", "host.video.display.k", { dyn: "displays", auto: "host.video.display.auto" }],
      ["host_gpu", "pantalla", "host.video.gpu.k", { dyn: "gpus", auto: "host.video.gpu.auto" }],
      ["host_virtual_display", "pantalla", "host.video.virtual.k", YN],
      ["host_virtual_display_device", "pantalla", "host.video.virtual.which", { dyn: "virtuals", auto: "host.video.virtual.auto" }, ["host_virtual_display", "0"]],
      ["host_match_client_resolution", "pantalla", "host.video.match.k", YN],
      ["host_match_refresh", "pantalla", "host.video.refresh.k", YN, ["host_virtual_display", "1"]],
      ["host_only_display", "pantalla", "host.video.only.k", YN, ["host_virtual_display", "1"]],
      ["host_hdr", "imagen", "host.video.hdr.k", YN],
      ["host_max_mbps", "imagen", "host.video.cap.k", { list: [L(0, "host.v.cap.0"), L(10, "host.v.cap.10"), Q(20, "20 Mb/s"), L(30, "host.v.cap.30"), Q(50, "50 Mb/s"), L(100, "host.v.cap.100")] }],
      ["host_nv_max_perf", "imagen", "host.nv.maxperf.k", YN],
      ["host_nv_split", "imagen", "host.nv.split.k", { list: [L(0, "host.v.auto"), L(1, "host.v.never"), L(2, "host.v.always")] }],
      ["host_stream_audio", "sonido", "host.audio.stream.k", YN],
      ["host_audio_device", "sonido", "host.audio.dev.k", { dyn: "audio", auto: "host.audio.dev.auto" }, ["host_stream_audio", "0"]],
      ["host_audio_sink", "sonido", "host.audio.sink.k", YN, ["host_stream_audio", "0"]],
      ["host_input_mouse", "mandos", "host.input.mouse.k", YN],
      ["host_input_keyboard", "mandos", "host.input.keyboard.k", YN],
      ["host_right_alt_win", "mandos", "host.input.ralt.k", YN, ["host_input_keyboard", "0"]],
      ["host_key_repeat_delay", "mandos", "host.input.krdelay.k", { list: [L(0, "host.v.kr.auto"), Q(250, "250 ms"), Q(400, "400 ms"), Q(500, "500 ms"), Q(750, "750 ms"), Q(1000, "1 s")] }, ["host_input_keyboard", "0"]],
      ["host_key_repeat_rate", "mandos", "host.input.krrate.k", { list: [L(0, "host.v.kr.auto"), Q(10, "10 /s"), Q(15, "15 /s"), Q(20, "20 /s"), Q(25, "25 /s"), Q(30, "30 /s")] }, ["host_input_keyboard", "0"]],
      ["host_hires_scroll", "mandos", "host.input.hires.k", YN, ["host_input_mouse", "0"]],
      ["host_native_pen_touch", "mandos", "host.input.pentouch.k", YN, ["host_input_mouse", "0"]],
      ["host_input_gamepad", "mandos", "host.input.gamepad.k", YN],
      ["host_pad_kind", "mandos", "host.input.padkind.k", { list: [L(0, "host.v.pad.xbox"), L(1, "host.v.pad.ps")] }, ["host_input_gamepad", "0"]],
      ["host_ds4_back_pad", "mandos", "host.input.backpad.k", YN, ["host_input_gamepad", "0"]],
      ["host_enc_preset", "codificador", "host.video.preset.k", { list: [L(0, "host.v.auto"), L(1, "host.v.p1"), Q(2, "P2"), Q(3, "P3"), L(4, "host.v.p4"), Q(5, "P5"), Q(6, "P6"), L(7, "host.v.p7")] }],
      ["host_enc_two_pass", "codificador", "host.video.twopass.k", { list: [L(0, "host.v.auto"), L(1, "host.v.tp1"), L(2, "host.v.tp2"), L(3, "host.v.tp3")] }],
      ["host_enc_aq", "codificador", "host.video.aq.k", { list: [L(0, "host.v.auto"), L(1, "host.v.never"), L(2, "host.v.always")] }],
      ["host_enc_vbv", "codificador", "host.video.vbv.k", { list: [L(0, "host.v.auto"), L(100, "host.v.vbv100"), Q(110, "110 %"), Q(150, "150 %"), L(200, "host.v.vbv200"), Q(400, "400 %")] }],
      ["host_enc_min_qp", "codificador", "host.video.minqp.k", { list: [L(0, "host.v.qp0"), Q(19, "QP 19"), Q(23, "QP 23"), Q(28, "QP 28"), Q(33, "QP 33")] }],
      ["host_rendezvous", "fuera", "host.remote.k", { list: [L("quorblend", "host.v.rv.quorblend"), L("off", "host.v.rv.off")], free: { name: "host.v.rv.own", line: "host.v.rv.own.sub", ph: "host.rv.own.ph", err: "host.rv.own.bad", check: validRendezvous } }],
      ["host_encryption_mandatory", "fuera", "host.remote.enc.k", YN],
      ["host_public_address", "fuera", "host.remote.pub.k", { list: [L("", "host.v.pub.auto")], free: { name: "host.v.pub.own", line: "host.v.pub.own.sub", ph: "host.pub.own.ph", err: "host.pub.own.bad", check: validPublic } }]
    ];

    function validLabel(l) { return /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(l); }
    function validPort(p) { return /^\d{1,5}$/.test(p) && Number(p) >= 1 && Number(p) <= 65535; }
    function validRendezvous(s) {
      s = s.trim();
      if (!s) return false;
      var m = /^\[([0-9A-Fa-f:]+)\](?::(\d+))?$/.exec(s);
      if (m) return m[2] == null || validPort(m[2]);
      if (s.indexOf("[") >= 0 || s.indexOf("]") >= 0) return false;
      var parts = s.split(":");
      if (parts.length > 2) return false;
      if (parts.length === 2 && !validPort(parts[1])) return false;
      var h = parts[0];
      return h.length > 0 && h.length <= 253 && h.split(".").every(validLabel);
    }
    function validPublic(s) {
      s = s.trim();
      var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(s);
      if (m) {
        var o = m.slice(1).map(Number);
        if (o.some(function (x) { return x > 255; })) return false;
        var a = o[0], b = o[1], c = o[2];
        if (a === 10 || a === 127 || a === 0 || a >= 224) return false;
        if (a === 172 && b >= 16 && b <= 31) return false;
        if (a === 192 && b === 168) return false;
        if (a === 169 && b === 254) return false;
        if (a === 192 && b === 0 && c === 2) return false;
        if (a === 198 && b === 51 && c === 100) return false;
        if (a === 203 && b === 0 && c === 113) return false;
        return true;
      }
      if (s.indexOf(":") >= 0) {
        if (!/^[0-9A-Fa-f:.]+$/.test(s)) return false;
        var groups = s.split(":");
        var first = parseInt(groups[0] || "0", 16);
        if ((first & 0xE000) !== 0x2000) return false;
        var second = parseInt(groups[1] || "0", 16);
        if (first === 0x2001 && (second === 0 || second === 0xdb8)) return false;
        if (first === 0x2002) return false;
        return true;
      }
      var n = s.replace(/\.$/, "");
      if (n.length > 253) return false;
      var labels = n.split(".");
      if (labels.length < 2 || !labels.every(validLabel)) return false;
      return !/^\d+$/.test(labels[labels.length - 1]);
    }

    // --- help balloon ---
    var balloon = null, balloonTimer = null;
    function hideBalloon() { clearTimeout(balloonTimer); balloonTimer = null; if (balloon) balloon.hidden = true; }
    function helpOn(target, title, text) {
      function show(delay) {
        clearTimeout(balloonTimer);
        balloonTimer = setTimeout(function () {
          if (!document.body.contains(target) || !text) return;
          if (!balloon) { balloon = el("div", "balloon"); balloon.setAttribute("role", "tooltip"); document.body.appendChild(balloon); }
          balloon.textContent = "";
          balloon.appendChild(el("b", "", title));
          balloon.appendChild(el("span", "", text));
          balloon.hidden = false;
          var r = target.getBoundingClientRect(), b = balloon.getBoundingClientRect();
          var top = r.top - b.height - 10 >= 8 ? r.top - b.height - 10 : r.bottom + 10;
          var left = Math.min(Math.max(8, r.left + r.width / 2 - b.width / 2), window.innerWidth - b.width - 8);
          balloon.style.top = top + "px"; balloon.style.left = left + "px";
        }, delay);
      }
      target.addEventListener("mouseenter", function () { show(1000); });
      target.addEventListener("focus", function () { show(350); });
      target.addEventListener("mouseleave", hideBalloon);
      target.addEventListener("blur", hideBalloon);
    }
    window.addEventListener("scroll", hideBalloon, true);
    window.addEventListener("resize", hideBalloon);

    // --- values ---
    function cur(key) {
      var v = cfgc[CAMEL(key)];
      var r = ROWS.filter(function (x) { return x[0] === key; })[0];
      if ((r && r[3] === YN) || key === "host_enabled") return v === true ? "1" : "0";
      return v == null ? "" : String(v);
    }
    function options(row) {
      var kind = row[3];
      if (kind === YN) return [["0", "host.v.no"], ["1", "host.v.si"]];
      if (kind.dyn) {
        var l = dyn[kind.dyn];
        if (kind.dyn === "virtuals" && !l.length) return [["", "host.video.virtual.none"]];
        return [["", kind.auto]].concat(l.map(function (d) { return [d[0], null, d[1]]; }));
      }
      return kind.list;
    }
    function optLabel(o) { return o[1] ? tt(o[1]) : o[2]; }
    function setValue(key, value) {
      var row = ROWS.filter(function (x) { return x[0] === key; })[0];
      if ((row && row[3] === YN) || key === "host_enabled") cfgc[CAMEL(key)] = value === "1";
      else cfgc[CAMEL(key)] = value !== "" && !isNaN(Number(value)) ? Number(value) : value;
      paintRows();
      call("cfg", { key: key, value: String(value) }).catch(function () {});
    }

    // --- building ---
    function build() {
      box.textContent = "";
      built = { sections: {}, rows: {} };
      var top = el("div", "top");
      var st = el("div", "blk status");
      st.innerHTML = '<div style="display:flex;gap:10px;align-items:center"><span class="pcname" id="h-name"></span><span class="tag" id="h-tag"></span></div><div id="h-meta"></div>';
      var power = makeRow(["host_enabled", null, "host.on.k", YN]);
      st.appendChild(power);
      var live = el("div", "blk live");
      live.id = "h-live";
      top.appendChild(st); top.appendChild(live);
      box.appendChild(top);
      var knock = el("div", "blk knock");
      knock.id = "h-knock"; knock.hidden = true;
      knock.innerHTML = '<div id="h-knock-rot"></div><div class="code" id="h-knock-code"></div><div id="h-knock-who"></div><div class="acts"></div>';
      var acc = el("button", "btn acc", tt("host.call.accept")), rej = el("button", "btn red", tt("host.call.reject"));
      acc.id = "h-accept"; rej.id = "h-reject";
      acc.addEventListener("click", function () { decide("1"); });
      rej.addEventListener("click", function () { decide("0"); });
      knock.querySelector(".acts").appendChild(acc); knock.querySelector(".acts").appendChild(rej);
      box.appendChild(knock);
      var pin = el("div", "blk pin");
      pin.id = "h-pin"; pin.hidden = true;
      var who = el("span", "", ""); who.id = "h-pin-who";
      var inp = el("input"); inp.id = "h-pin-code"; inp.maxLength = 4; inp.setAttribute("inputmode", "numeric"); inp.placeholder = "0000";
      inp.setAttribute("aria-label", tt("host.pair.how.k"));
      var go2 = el("button", "btn acc", tt("host.pair.go")); go2.id = "h-pin-go";
      var no2 = el("button", "btn", tt("host.call.reject")); no2.id = "h-pin-no";
      var msg = el("span", "", ""); msg.id = "h-pin-msg"; msg.setAttribute("role", "status");
      pin.appendChild(who); pin.appendChild(inp); pin.appendChild(go2); pin.appendChild(no2); pin.appendChild(msg);
      no2.addEventListener("click", function () { call("hostPin", { no: "1" }).then(function () { msg.textContent = ""; }, function () {}); });
      inp.addEventListener("keydown", function (e) { if (e.key === "Enter") sendPin(); });
      go2.addEventListener("click", sendPin);
      box.appendChild(pin);
      var cols = el("div", "cols");
      cols.id = "h-cols";
      box.appendChild(cols);
      SECTIONS.forEach(function (s) {
        var sec = el("div", "blk");
        sec.id = "hs-" + s[0];
        var h = el("h3");
        h.appendChild(sectionIcon(s[0]));
        if (s[0] === "codificador") {
          var b = el("button");
          b.setAttribute("aria-expanded", "false");
          b.appendChild(el("span", "", tt(s[1])));
          b.appendChild(el("span", "tag tone-cyan", tt("host.sect.enc.tag")));
          var sum = el("span", "muted"); sum.id = "h-enc-sum"; sum.style.textTransform = "none";
          b.appendChild(sum);
          b.addEventListener("click", function () {
            var open = b.getAttribute("aria-expanded") !== "true";
            b.setAttribute("aria-expanded", open ? "true" : "false");
            sec.querySelectorAll(".hrow").forEach(function (r) { r.hidden = !open; });
          });
          helpOn(b, tt("host.sect.enc.tag"), tt("host.sect.enc.tag.hint"));
          h.appendChild(b);
        } else {
          h.appendChild(el("span", "", tt(s[1])));
          if (s[0] === "aparatos") { h.tabIndex = 0; helpOn(h, tt(s[1]), tt("host.clients.sect.hint")); }
        }
        sec.appendChild(h);
        built.sections[s[0]] = sec;
      });
      ROWS.forEach(function (r) {
        var row = makeRow(r);
        if (r[1] === "codificador") row.hidden = true;
        built.sections[r[1]].appendChild(row);
      });
      var devs = el("div"); devs.id = "h-devs";
      built.sections.aparatos.appendChild(devs);
      var setup = el("div", "hrow"); setup.id = "h-setup"; setup.tabIndex = 0; setup.setAttribute("role", "button");
      setup.innerHTML = '<span class="lab"></span><span class="val"><span id="h-setup-sum"></span></span>';
      setup.querySelector(".lab").textContent = tt("host.setup.k");
      setup.addEventListener("click", function () { Setup.open(); });
      setup.addEventListener("keydown", function (e) { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); Setup.open(); } });
      helpOn(setup, tt("host.setup.k"), tt("host.setup.hint"));
      built.sections.preparar.appendChild(setup);
      columns = 0;
      layout();
      paintRows();
    }
    function makeRow(r) {
      var row = el("div", "hrow");
      row.tabIndex = 0;
      row.setAttribute("role", "button");
      row.setAttribute("data-key", r[0]);
      var lab = el("span", "lab", tt(r[2]));
      row.appendChild(lab);
      helpOn(row, tt(r[2]), tt(hintKey(r[2])));
      var val;
      if (r[3] === YN) {
        val = el("span", "yn");
        var no = el("span", "", tt("host.v.no")), si = el("span", "", tt("host.v.si"));
        no.setAttribute("data-v", "0"); si.setAttribute("data-v", "1");
        val.appendChild(no); val.appendChild(si);
        row.setAttribute("aria-pressed", "false");
        row.addEventListener("click", function (e) {
          var half = e.target.closest("[data-v]");
          setValue(r[0], half ? half.getAttribute("data-v") : (cur(r[0]) === "1" ? "0" : "1"));
        });
        row.addEventListener("keydown", function (e) {
          if (e.key === "Enter" || e.key === " ") { e.preventDefault(); setValue(r[0], cur(r[0]) === "1" ? "0" : "1"); }
          else arrow(e, row);
        });
      } else {
        val = el("span", "val");
        row.setAttribute("aria-haspopup", "dialog");
        row.addEventListener("click", function () { picker(r, row); });
        row.addEventListener("keydown", function (e) {
          if (e.key === "Enter" || e.key === " ") { e.preventDefault(); picker(r, row); } else arrow(e, row);
        });
      }
      row.appendChild(val);
      return row;
    }
    function arrow(e, from) {
      var dirs = { ArrowUp: [0, -1], ArrowDown: [0, 1], ArrowLeft: [-1, 0], ArrowRight: [1, 0] };
      var d = dirs[e.key];
      if (!d) return;
      e.preventDefault();
      var a = from.getBoundingClientRect(), ax = a.left + a.width / 2, ay = a.top + a.height / 2, best = null, bestCost = Infinity;
      box.querySelectorAll(".hrow").forEach(function (r) {
        if (r === from || r.offsetParent === null) return;
        var b = r.getBoundingClientRect(), dx = b.left + b.width / 2 - ax, dy = b.top + b.height / 2 - ay;
        var ahead = dx * d[0] + dy * d[1], side = Math.abs(dx * d[1] + dy * d[0]);
        if (ahead <= 2) return;
        var cost = ahead + 3 * side;
        if (cost < bestCost) { bestCost = cost; best = r; }
      });
      if (best) best.focus();
    }
    function paintRows() {
      if (!built) return;
      box.querySelectorAll(".hrow[data-key]").forEach(function (row) {
        var key = row.getAttribute("data-key");
        var r = ROWS.filter(function (x) { return x[0] === key; })[0] || ["host_enabled", null, "host.on.k", YN];
        var v = cur(key);
        if (r[3] === YN) {
          row.querySelectorAll("[data-v]").forEach(function (h) { h.classList.toggle("on", h.getAttribute("data-v") === v); });
          row.setAttribute("aria-pressed", v === "1" ? "true" : "false");
        } else {
          var opts = options(r), o = opts.filter(function (x) { return x[0] === v; })[0];
          var text = o ? optLabel(o) : (v === "" ? optLabel(opts[0]) : v);
          var val = row.querySelector(".val");
          val.textContent = "";
          String(text).split("\n").slice(0, 2).forEach(function (line) { val.appendChild(el("span", "", line)); });
        }
        var box2 = row.querySelector(".val, .yn");
        if (box2) { box2.classList.remove("vflash"); void box2.offsetWidth; box2.classList.add("vflash"); }
        var dep = r[4];
        row.classList.toggle("dim", !!(dep && cur(dep[0]) === dep[1]));
      });
      var parts = ROWS.filter(function (r) { return r[1] === "codificador" && cur(r[0]) !== "0" && cur(r[0]) !== ""; }).map(function (r) { return tt(r[2]); });
      var sum = $("h-enc-sum");
      if (sum) sum.textContent = parts.length ? parts.join(" · ") : tt("host.enc.auto");
      paintSetupRow();
    }
    function layout() {
      if (!built) return;
      var w = box.clientWidth || 1000;
      var n = Math.max(1, Math.min(4, Math.floor((w + 24) / 374)));
      box.classList.remove("n", "w2", "w3", "w4");
      box.classList.add(n === 1 ? "n" : "w" + n);
      box.querySelectorAll(".hrow").forEach(function (r) { r.classList.toggle("stack", w / n < 330); });
      if (n === columns) return;
      columns = n;
      var cols = $("h-cols");
      var colEls = [];
      for (var i = 0; i < n; i++) colEls.push(el("div", "col"));
      SECTIONS.forEach(function (s) {
        var c = n === 1 ? 0 : s[2][n - 2];
        colEls[c].appendChild(built.sections[s[0]]);
      });
      cols.textContent = "";
      colEls.forEach(function (c) { cols.appendChild(c); });
    }
    var layoutPending = false;
    if (window.ResizeObserver) {
      new ResizeObserver(function () {
        if (layoutPending) return;
        layoutPending = true;
        requestAnimationFrame(function () { layoutPending = false; layout(); });
      }).observe(box);
    }

    // --- value picker ---
    function picker(r, row) {
      hideBalloon();
      var ov = el("div", "picker");
      var panel = el("div", "panel");
      panel.setAttribute("role", "dialog");
      panel.setAttribute("aria-modal", "true");
      panel.setAttribute("aria-label", tt(r[2]));
      var head = el("div", "", "");
      head.style.display = "flex";
      var title = el("b", "", tt(r[2])); title.style.flex = "1";
      var x = el("button", "btn", "✕"); x.setAttribute("aria-label", tt("host.sheet.close"));
      if (r[1]) head.appendChild(sectionIcon(r[1]));
      head.appendChild(title); head.appendChild(x);
      panel.appendChild(head);
      panel.appendChild(el("p", "help", tt(hintKey(r[2]))));
      var v = cur(r[0]), opts = options(r), buttons = [];
      opts.forEach(function (o) {
        var b = el("button", "opt");
        b.setAttribute("role", "menuitemradio");
        b.setAttribute("aria-checked", o[0] === v ? "true" : "false");
        var lines = String(optLabel(o)).split("\n");
        var t = el("span"); t.appendChild(el("b", "", lines[0])); if (lines[1]) t.appendChild(el("small", "", lines[1]));
        b.appendChild(el("span", "", o[0] === v ? "✓" : " "));
        b.appendChild(t);
        b.addEventListener("click", function () { setValue(r[0], o[0]); close(); });
        panel.appendChild(b);
        buttons.push(b);
      });
      var free = r[3].free, field = null, err = null;
      if (free) {
        var own = v !== "" && !opts.some(function (o) { return o[0] === v; });
        var fo = el("div", "opt");
        fo.setAttribute("aria-checked", own ? "true" : "false");
        var t2 = el("span"); t2.appendChild(el("b", "", tt(free.name))); t2.appendChild(el("small", "", tt(free.line)));
        fo.appendChild(t2);
        field = el("input"); field.placeholder = tt(free.ph); field.setAttribute("aria-label", tt(free.name));
        if (own) field.value = v;
        var use = el("button", "btn acc", tt("host.rv.own.use"));
        err = el("div", "err"); err.setAttribute("role", "alert");
        function submit() {
          var s = field.value.trim();
          if (!free.check(s)) { field.setAttribute("aria-invalid", "true"); err.textContent = tt(free.err); field.focus(); return; }
          setValue(r[0], s); close();
        }
        use.addEventListener("click", submit);
        field.addEventListener("keydown", function (e) { if (e.key === "Enter") { e.preventDefault(); submit(); } });
        field.addEventListener("input", function () { field.removeAttribute("aria-invalid"); err.textContent = ""; });
        panel.appendChild(fo); panel.appendChild(field); panel.appendChild(use); panel.appendChild(err);
      }
      ov.appendChild(panel);
      document.body.appendChild(ov);
      function close() { ov.remove(); document.removeEventListener("keydown", keys, true); row.focus(); }
      function keys(e) {
        if (e.key === "Escape") { e.stopPropagation(); close(); return; }
        var i = buttons.indexOf(document.activeElement);
        if (i >= 0 && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
          e.preventDefault();
          buttons[(i + (e.key === "ArrowDown" ? 1 : buttons.length - 1)) % buttons.length].focus();
        }
      }
      document.addEventListener("keydown", keys, true);
      x.addEventListener("click", close);
      ov.addEventListener("click", function (e) { if (e.target === ov) close(); });
      var start = buttons.filter(function (b) { return b.getAttribute("aria-checked") === "true"; })[0] || buttons[0];
      if (free && !start && field) field.focus(); else if (start) start.focus();
    }

    // --- snapshot ---
    function minutes(since) { return Math.max(0, Math.floor((Date.now() / 1000 - since) / 60)); }
    // a key the table does not know (an older or newer program) is not shown as it is
    function errText(e) {
      var text = e.key && tt(e.key) !== e.key ? tt(e.key) : tt("host.state.error");
      return text + (e.detail ? " · " + e.detail : "");
    }
    function paint(snap) {
      var had = sessionSeen;
      last = snap || null;
      var ses = !!(last && last.session);
      if (ses !== had) { post(ses ? "win:session" : "win:restore"); sessionSeen = ses; }
      if (!built) build();
      var s = last || {};
      var state = s.error ? "error" : (!s.on ? "off" : (s.session ? (s.session.phase === "streaming" ? "streaming" : "session") : (s.pairing ? "pairing" : "on")));
      box.setAttribute("data-state", state);
      $("h-name").textContent = s.hostname || tt("host.title");
      var meta = $("h-meta");
      meta.textContent = "";
      if (s.on && s.address) { meta.appendChild(el("span", "addr", s.address)); meta.appendChild(el("span", "", " · " + tt("host.meta.host"))); }
      else meta.appendChild(el("span", "muted", tt("host.meta.off")));
      var tag = $("h-tag"), tone, text;
      tag.removeAttribute("title");
      if (s.error) { text = tt("host.tag.error"); tone = "red"; tag.title = errText(s.error); }
      else if (!s.on) { text = tt("host.tag.off"); tone = "off"; }
      else if (s.session && s.session.phase === "streaming") { text = s.session.since ? tf("host.tag.streaming.min", { n: minutes(s.session.since) }) : tt("host.tag.streaming"); tone = "cyan"; }
      else if (s.session) { text = tt("host.tag.launching"); tone = "amber"; }
      else if (!s.clients) { text = tt("host.tag.unpaired"); tone = "amber"; }
      else { text = tt("host.tag.ready"); tone = "cyan"; }
      tag.textContent = text;
      tag.className = "tag tone-" + tone;
      paintRows();
      var pin = $("h-pin");
      if (s.pairing) {
        pin.hidden = false;
        // The name is only what the device says it is called; the address is where it asks from.
        $("h-pin-who").textContent = tf("host.pair.who", { device: s.pairing.device || s.pairing.id || "?", from: s.pairing.from || "?" });
        var f = $("h-pin-code");
        if (document.activeElement !== f) { f.value = ""; f.focus(); }
      } else pin.hidden = true;
      paintLive(s);
      paintSoundNow(s);
      if (ctx.page() === "host" && typeof s.clients === "number" && s.clients !== clientCount) loadClients();
    }
    function paintLive(s) {
      var live = $("h-live");
      live.textContent = "";
      var ses = s.session;
      function cell(k, v, cls, why) {
        var c = el("div", "cell");
        c.appendChild(el("span", "k", tt(k)));
        c.appendChild(el("div", cls || "", v));
        if (why) c.appendChild(el("small", "muted", tt(why)));
        live.appendChild(c);
      }
      if (!ses) {
        prevCounters = null;
        cell("host.live.free", tt("host.live.nobody"), "tone-off", "host.live.willshow");
        return;
      }
      var st = ses.stats || {};
      var who = (ses.client || "—") + (ses.since ? " · " + tf("host.live.since", { n: minutes(ses.since) }) : "");
      cell("host.live.who", who);
      cell("host.live.how", ses.width ? ses.width + "×" + ses.height + " · " + ses.fps + " · " + ses.codec : "—", "mono");
      var rate = "—";
      if (ses.since) {
        var secs = Math.max(1, Date.now() / 1000 - ses.since);
        rate = tf("host.live.of", { a: Math.round((st.bytes || 0) * 8 / secs / 1e6), b: Math.round((ses.bitrate_kbps || 0) / 1000) });
      }
      cell("host.live.rate", rate, "mono");
      var state, cls, why;
      if (ses.control === false) { state = "host.live.waiting"; cls = "tone-amber"; why = "host.live.why.waiting"; }
      else if (prevCounters && st.rfi > prevCounters.rfi) { state = "host.live.losing"; cls = "tone-red"; why = "host.live.why.losing"; }
      else if (prevCounters && st.repeats > prevCounters.repeats) { state = "host.live.tight"; cls = "tone-amber"; why = "host.live.why.tight"; }
      else { state = "host.live.good"; cls = "tone-cyan"; }
      cell("host.live.state", tt(state), cls, why);
      prevCounters = { rfi: st.rfi || 0, repeats: st.repeats || 0 };
      var acts = el("div", "acts");
      var det = el("button", "btn", tt("host.live.detail"));
      var end = el("button", "btn red", tt("host.session.end"));
      end.addEventListener("click", function () { call("hostCancel").catch(function () {}); });
      var line = el("div", "muted mono");
      line.hidden = true;
      var nf = new Intl.NumberFormat(loc());
      line.textContent = tt("host.session.frames") + " " + nf.format(st.frames || 0) + " · IDR " + nf.format(st.idr || 0) + " · " +
        tt("host.session.repeats") + " " + nf.format(st.repeats || 0) + " · " + tt("host.session.audio") + " " + nf.format(st.audio_frames || 0) +
        " · " + tt("host.session.first") + " " + (ses.first_frame_ms != null ? ses.first_frame_ms + " ms" : "—");
      det.addEventListener("click", function () { line.hidden = !line.hidden; });
      acts.appendChild(det); acts.appendChild(end);
      live.appendChild(acts); live.appendChild(line);
    }
    function paintSoundNow(s) {
      var old = $("h-sound-now");
      if (old) old.remove();
      if (!s.session || !built) return;
      var row = el("div", "hrow");
      row.id = "h-sound-now";
      var a = s.session.host_audio;
      var lab = el("span", "lab", tt("host.audio.now.k"));
      if (a === "no_device") lab.appendChild(el("small", "muted", " " + tt("host.audio.now.why")));
      row.appendChild(lab);
      var v = el("span", a === "muted" ? "" : "tone-amber", tt(a === "muted" ? "host.audio.now.muted" : (a === "no_device" ? "host.audio.now.nodevice" : "host.audio.now.playing")));
      row.appendChild(v);
      built.sections.sonido.appendChild(row);
    }

    // --- PIN, knock, devices ---
    function sendPin() {
      var digits = $("h-pin-code").value.replace(/\D/g, "").slice(0, 4), msg = $("h-pin-msg");
      if (digits.length < 4) { msg.textContent = tt("host.pair.msg.len"); return; }
      msg.textContent = tt("host.pair.msg.sending");
      call("hostPin", { code: digits }).then(function (r) {
        if (r && r.ok) { msg.textContent = tt("host.pair.msg.sent"); $("h-pin-code").value = ""; }
        else msg.textContent = tt("host.pair.msg.invalid");
      }, function () { msg.textContent = tt("host.pair.msg.error"); });
    }
    function knock() {
      call("hostPending").then(function (r) {
        if (!built) build();
        var card = $("h-knock");
        if (!r || !r.waiting) { card.hidden = true; pendingKnock = ""; return; }
        $("h-knock-rot").textContent = tf("host.call.rot", { pc: (last && last.hostname) || tt("host.title") });
        $("h-knock-code").textContent = r.code || "——————";
        var who = $("h-knock-who");
        who.textContent = "";
        var b = el("b", "", r.name || "");
        who.appendChild(document.createTextNode(tf("host.call.who", { device: "\u0000", from: r.from || "" }).split("\u0000")[0]));
        who.appendChild(b);
        who.appendChild(document.createTextNode(tf("host.call.who", { device: "\u0000", from: r.from || "" }).split("\u0000")[1] || ""));
        card.hidden = false;
        if (r.id !== pendingKnock) {
          pendingKnock = r.id;
          if (ctx.page() !== "host") go("host");
          call("foreground").catch(function () {});
          card.classList.remove("flash"); void card.offsetWidth; card.classList.add("flash");
          card.scrollIntoView({ block: "nearest" });
        }
      }, function () {});
    }
    function decide(v) {
      if (!pendingKnock) return;
      var id = pendingKnock;
      $("h-knock").hidden = true;
      pendingKnock = "";
      call("hostDecide", { id: id, accept: v }).then(loadClients, loadClients);
    }
    function loadClients() {
      return call("hostClients").then(function (r) {
        var list = r && Array.isArray(r.clients) ? r.clients : [];
        clientCount = list.length;
        var box2 = $("h-devs");
        if (!box2) return;
        box2.textContent = "";
        if (!list.length) { var none = el("div", "hrow muted", tt("host.clients.none")); none.id = "h-devs-none"; box2.appendChild(none); return; }
        list.forEach(function (c) {
          var d = el("div", "dev");
          d.setAttribute("data-id", c.id);
          d.appendChild(el("div", "", c.name || c.id));
          var p = c.perms || {};
          var line = [];
          if (c.trusted) line.push(tt("host.dev.trusted"));
          if (["gamepad", "keyboard", "mouse", "touch", "clipboard", "launch"].every(function (k) { return p[k] === false; })) line.push(tt("host.perm.watch"));
          if (c.seen) {
            var days = Math.floor((Date.now() / 1000 - c.seen) / 86400);
            line.push(days < 1 ? tt("host.dev.today") : tf("host.dev.days", { n: days }));
          }
          d.appendChild(el("div", "line", line.join(" · ")));
          var acts = el("div", "acts");
          var tr = el("button", "btn" + (c.trusted ? " acc" : ""), tt(c.trusted ? "host.dev.untrust" : "host.dev.trust"));
          tr.setAttribute("data-act", "trust");
          tr.addEventListener("click", function () { call("hostTrust", { id: c.id, on: c.trusted ? "0" : "1" }).then(loadClients, function () {}); });
          helpOn(tr, tr.textContent, tt(c.trusted ? "host.dev.untrust.hint" : "host.dev.trust.hint"));
          var fg = el("button", "btn red", tt("host.clients.forget"));
          fg.setAttribute("data-act", "forget");
          fg.addEventListener("click", function () { call("hostForget", { id: c.id }).then(loadClients, function () {}); });
          helpOn(fg, fg.textContent, tt("host.clients.forget.hint"));
          acts.appendChild(tr); acts.appendChild(fg);
          d.appendChild(acts);
          var perms = el("div", "perms");
          perms.appendChild(el("span", "muted", tt("host.perm.k")));
          ["gamepad", "keyboard", "mouse", "touch", "clipboard", "launch", "commands"].forEach(function (k) {
            var lab = el("label");
            var cb = el("input"); cb.type = "checkbox";
            cb.setAttribute("data-perm", k);
            cb.checked = k === "commands" ? p[k] === true : p[k] !== false;
            cb.addEventListener("change", function () {
              var q = { id: c.id }; q[k] = cb.checked ? "1" : "0";
              call("hostPerms", q).then(loadClients, function () {});
            });
            lab.appendChild(cb); lab.appendChild(document.createTextNode(tt("host.perm." + k)));
            perms.appendChild(lab);
          });
          d.appendChild(perms);
          box2.appendChild(d);
        });
      }, function () {});
    }
    function loadLists() {
      call("hostAudioDevices").then(function (r) {
        dyn.audio = (r && r.devices || []).map(function (d) {
          var form = d.channels >= 8 ? "host.audio.dev.71" : (d.channels >= 6 ? "host.audio.dev.51" : (d.channels === 2 ? "host.audio.dev.20" : (d.channels === 1 ? "host.audio.dev.mono" : null)));
          var second = [form ? tt(form) : null, d["default"] ? tt("host.audio.dev.current") : null].filter(Boolean).join(" · ");
          return [d.id, d.name + (second ? "\n" + second : "")];
        });
        paintRows();
      }, function () {});
      call("hostDisplays").then(function (r) {
        dyn.displays = (r && r.displays || []).map(function (d) { return [d.device, d.name + "\n" + d.width + "×" + d.height + "@" + d.refresh]; });
        dyn.virtuals = (r && r.off || []).map(function (d) { return [d.device, d.name + "\n" + d.device]; });
        paintRows();
      }, function () {});
      call("hostGpus").then(function (r) {
        dyn.gpus = (r && r.gpus || []).map(function (g) { return [g.name, g.name + "\n" + tf("host.video.gpu.outputs", { n: g.outputs })]; });
        paintRows();
      }, function () {});
    }
    function paintSetupRow() {
      var s = $("h-setup-sum");
      if (!s) return;
      var name = String(cfgc.hostName || "").trim() || (last && last.hostname) || "";
      var parts = [name, tf("host.setup.apps", { n: appCount })];
      if (gameCount) parts.push(tf("host.setup.games", { n: gameCount }));
      s.textContent = parts.filter(Boolean).join(" · ");
    }

    // --- setup sheet: name and apps ---
    var Setup = (function () {
      var sheet = null, editing = null, apps = [];
      function prepRows(holder, list) {
        holder.textContent = "";
        var rows = el("div");
        var add = el("button", "btn", tt("host.apps.prep.add"));
        add.type = "button";
        function addRow(p) {
          var r = el("div", "preprow");
          var d = el("input"); d.maxLength = 2048; d.placeholder = tt("host.apps.prep.do"); d.setAttribute("aria-label", tt("host.apps.prep.do")); d.value = p ? p["do"] || "" : "";
          var u = el("input"); u.maxLength = 2048; u.placeholder = tt("host.apps.prep.undo"); u.setAttribute("aria-label", tt("host.apps.prep.undo")); u.value = p ? p.undo || "" : "";
          var x = el("button", "btn", "×"); x.type = "button"; x.title = tt("host.apps.prep.remove"); x.setAttribute("aria-label", tt("host.apps.prep.remove"));
          x.addEventListener("click", function () { r.remove(); add.hidden = rows.children.length >= 8; });
          r.appendChild(d); r.appendChild(u); r.appendChild(x);
          rows.appendChild(r);
          add.hidden = rows.children.length >= 8;
          return d;
        }
        (list || []).slice(0, 8).forEach(addRow);
        add.addEventListener("click", function () { addRow(null).focus(); });
        holder.appendChild(el("small", "muted", tt("host.apps.prep.hint")));
        holder.appendChild(rows);
        holder.appendChild(add);
        add.hidden = rows.children.length >= 8;
        return function () {
          var out = [];
          rows.querySelectorAll(".preprow").forEach(function (r) {
            var i = r.querySelectorAll("input"), d = i[0].value.trim(), u = i[1].value.trim();
            if (d || u) out.push({ "do": d, undo: u });
          });
          return JSON.stringify(out);
        };
      }
      var readPrep = null, readGlobal = null;
      function build2() {
        sheet = el("div", "sheet setup hostx");
        sheet.hidden = true;
        var p = el("div", "panel");
        p.setAttribute("role", "dialog"); p.setAttribute("aria-modal", "true"); p.setAttribute("aria-label", tt("host.setup.k"));
        var top = el("div"); top.style.display = "flex"; top.style.gap = "8px";
        var h = el("h3", "", tt("host.setup.k")); h.style.flex = "1";
        var x = el("button", "btn", "✕"); x.setAttribute("aria-label", tt("host.sheet.close"));
        var done = el("button", "btn acc", tt("host.sheet.done"));
        x.addEventListener("click", close); done.addEventListener("click", close);
        top.appendChild(h); top.appendChild(done); top.appendChild(x);
        p.appendChild(top);
        // name
        var nrow = el("div", "row");
        var nl = el("label", "lab"); nl.appendChild(el("span", "", tt("host.name.k"))); nl.appendChild(el("small", "", tt("host.name.hint")));
        var nf = el("input"); nf.id = "su-name"; nf.maxLength = 32; nf.placeholder = tt("host.name.ph"); nf.setAttribute("aria-label", tt("host.name.k"));
        var ng = el("button", "btn", tt("host.name.go"));
        function saveName() { call("cfg", { key: "host_name", value: nf.value.trim() }).then(function () { loadConfig(); }, function () {}); }
        ng.addEventListener("click", saveName);
        nf.addEventListener("keydown", function (e) { if (e.key === "Enter") saveName(); });
        nrow.appendChild(nl); nrow.appendChild(nf); nrow.appendChild(ng);
        p.appendChild(nrow);
        var grid = el("div", "grid2");
        var left = el("div"), right = el("div");
        left.appendChild(el("h3", "", tt("host.apps.k")));
        left.appendChild(el("small", "muted", tt("host.apps.hint")));
        var list = el("div"); list.id = "su-apps";
        left.appendChild(list);
        var g = el("div"); g.id = "su-global";
        left.appendChild(el("h3", "", tt("host.apps.global.k")));
        left.appendChild(el("small", "muted", tt("host.apps.global.hint")));
        left.appendChild(g);
        var gsave = el("button", "btn", tt("host.apps.global.save"));
        var gmsg = el("div", "msg"); gmsg.id = "su-global-msg"; gmsg.setAttribute("role", "status");
        gsave.addEventListener("click", function () {
          gmsg.textContent = tt("host.pair.msg.sending");
          call("hostGlobalPrepSave", { prep: readGlobal() }).then(function (r) {
            if (r && r.ok) { loadGlobal(); gmsg.textContent = tt("host.apps.global.saved"); }
            else gmsg.textContent = tt(r && r.error ? r.error : "host.apps.error.spawn");
          }, function () { gmsg.textContent = tt("host.apps.error.spawn"); });
        });
        left.appendChild(gsave); left.appendChild(gmsg);
        var form = el("form"); form.id = "su-form";
        form.addEventListener("submit", function (e) { e.preventDefault(); save(); });
        var fh = el("h3"); fh.id = "su-form-h"; form.appendChild(fh);
        [["title", "host.apps.f.title", 64], ["target", "host.apps.f.target", 1024], ["args", "host.apps.f.args", 2048],
          ["dir", "host.apps.f.dir", 1024], ["image", "host.apps.f.image", 1024], ["closeCmd", "host.apps.f.closeCmd", 2048]].forEach(function (f) {
          var i = el("input"); i.name = f[0]; i.maxLength = f[2]; i.placeholder = tt(f[1]); i.setAttribute("aria-label", tt(f[1]));
          form.appendChild(i);
        });
        [["close", "host.apps.f.close"], ["noGlobal", "host.apps.f.noGlobal"]].forEach(function (f) {
          var l = el("label"); var c = el("input"); c.type = "checkbox"; c.name = f[0];
          l.appendChild(c); l.appendChild(document.createTextNode(" " + tt(f[1]))); form.appendChild(l);
        });
        var prep = el("div"); prep.id = "su-prep"; form.appendChild(el("b", "", tt("host.apps.prep.k"))); form.appendChild(prep);
        var acts = el("div", "acts");
        var main = el("button", "btn acc"); main.type = "submit"; main.id = "su-save";
        var cancel = el("button", "btn", tt("host.apps.f.cancel")); cancel.type = "button"; cancel.id = "su-cancel";
        cancel.addEventListener("click", function () { fill(null); });
        acts.appendChild(main); acts.appendChild(cancel);
        form.appendChild(acts);
        var msg = el("div", "msg"); msg.id = "su-msg"; msg.setAttribute("role", "status");
        form.appendChild(msg);
        right.appendChild(form);
        grid.appendChild(left); grid.appendChild(right);
        p.appendChild(grid);
        // the game library and the PC commands
        var grid2 = el("div", "grid2");
        var lib = el("div"), cmds = el("div");
        lib.appendChild(el("h3", "", tt("host.lib.k")));
        lib.appendChild(el("small", "muted", tt("host.lib.hint")));
        var stores = el("div", "stores"); stores.id = "su-stores"; lib.appendChild(stores);
        var games = el("div"); games.id = "su-games"; lib.appendChild(games);
        cmds.appendChild(el("h3", "", tt("host.cmd.k")));
        cmds.appendChild(el("small", "muted", tt("host.cmd.hint")));
        var clist = el("div"); clist.id = "su-cmds"; cmds.appendChild(clist);
        var restore = el("button", "btn", tt("host.cmd.restore")); restore.type = "button"; restore.id = "su-cmd-restore"; restore.hidden = true;
        restore.addEventListener("click", function () { call("hostCommandsRestore").then(loadCommands, function () {}); });
        cmds.appendChild(restore);
        var cform = el("form"); cform.id = "su-cmd-form";
        cform.appendChild(el("b", "", tt("host.cmd.add.k")));
        var cn = el("input"); cn.name = "name"; cn.maxLength = 48; cn.placeholder = tt("host.cmd.f.name"); cn.setAttribute("aria-label", tt("host.cmd.f.name"));
        var cc = el("input"); cc.name = "cmd"; cc.maxLength = 2048; cc.placeholder = tt("host.cmd.f.cmd"); cc.setAttribute("aria-label", tt("host.cmd.f.cmd"));
        var ct = el("input"); ct.name = "timeout"; ct.type = "number"; ct.min = "1"; ct.max = "120"; ct.placeholder = tt("host.cmd.f.timeout"); ct.setAttribute("aria-label", tt("host.cmd.f.timeout"));
        var cadd = el("button", "btn acc", tt("host.cmd.f.add")); cadd.type = "submit"; cadd.id = "su-cmd-add";
        var cmsg = el("div", "msg"); cmsg.id = "su-cmd-msg"; cmsg.setAttribute("role", "status");
        [cn, cc, ct, cadd, cmsg].forEach(function (n) { cform.appendChild(n); });
        cform.addEventListener("submit", function (e) { e.preventDefault(); addCommand(); });
        cmds.appendChild(cform);
        grid2.appendChild(lib); grid2.appendChild(cmds);
        p.appendChild(grid2);
        sheet.appendChild(p);
        sheet.addEventListener("click", function (e) { if (e.target === sheet) close(); });
        sheet.addEventListener("keydown", function (e) { if (e.key === "Escape" && !document.querySelector(".picker")) { e.stopPropagation(); close(); } });
        document.body.appendChild(sheet);
      }
      function fill(a) {
        editing = a;
        var f = $("su-form");
        $("su-form-h").textContent = a ? tf("host.apps.edit.k", { title: a.title }) : tt("host.apps.add.k");
        $("su-save").textContent = a ? tt("host.apps.f.save") : tt("host.apps.add.k");
        $("su-cancel").hidden = !a;
        f.elements.title.value = a ? a.title || "" : "";
        f.elements.target.value = a ? a.target || "" : "";
        f.elements.args.value = a ? a.args || "" : "";
        f.elements.dir.value = a ? a.workingDir || "" : "";
        f.elements.image.value = a ? a.image || "" : "";
        f.elements.closeCmd.value = a ? a.closeCmd || "" : "";
        f.elements.close.checked = a ? !!a.closeWithSession : true;
        f.elements.noGlobal.checked = a ? !!a.noGlobal : false;
        readPrep = prepRows($("su-prep"), a ? a.prep : []);
        $("su-msg").textContent = "";
        if (a) f.elements.title.focus();
      }
      function save() {
        var f = $("su-form"), msg = $("su-msg");
        var title = f.elements.title.value.trim();
        if (!title) { msg.textContent = tt("host.apps.error.badTitle"); return; }
        msg.textContent = tt("host.pair.msg.sending");
        call("hostAppSave", { id: editing ? editing.id : "0", title: title, target: f.elements.target.value, args: f.elements.args.value,
          dir: f.elements.dir.value, image: f.elements.image.value, closeCmd: f.elements.closeCmd.value,
          close: f.elements.close.checked ? "1" : "0", noGlobal: f.elements.noGlobal.checked ? "1" : "0", prep: readPrep() }).then(function (r) {
          if (r && r.ok) { fill(null); loadApps(); }
          else msg.textContent = tt(r && r.error ? r.error : "host.apps.error.spawn");
        }, function () { msg.textContent = tt("host.apps.error.spawn"); });
      }
      function loadApps() {
        return call("hostApps").then(function (r) {
          apps = r && Array.isArray(r.apps) ? r.apps : [];
          appCount = apps.length;
          paintSetupRow();
          var list = $("su-apps");
          if (!list) return;
          list.textContent = "";
          apps.forEach(function (a) {
            var row = el("div", "app");
            row.setAttribute("data-id", a.id);
            row.appendChild(el("span", "", a.desktop ? "▭" : "▶"));
            var t = el("div", "t"); t.appendChild(el("span", "", a.title));
            if (a.builtin || a.desktop) t.appendChild(el("small", "", tt("host.apps.builtin")));
            else if (a.target) t.appendChild(el("small", "", a.target));
            row.appendChild(t);
            if (!a.builtin && !a.desktop) {
              var e = el("button", "btn", tt("host.apps.edit")); e.addEventListener("click", function () { fill(a); });
              var x = el("button", "btn red", tt("host.apps.remove"));
              x.addEventListener("click", function () { call("hostAppRemove", { id: a.id }).then(loadApps, function () {}); });
              row.appendChild(e); row.appendChild(x);
            }
            list.appendChild(row);
          });
          if (editing && !apps.some(function (a) { return a.id === editing.id; })) fill(null);
        }, function () {});
      }
      function loadGlobal() {
        return call("hostGlobalPrep").then(function (r) {
          if ($("su-global")) readGlobal = prepRows($("su-global"), r && r.prep || []);
        }, function () {});
      }
      // --- the game library ---
      var BRANDS = { steam: "Steam", epic: "Epic Games", gog: "GOG" };
      function playedText(g) {
        if (g.lastPlayed) {
          var d = new Date(g.lastPlayed * 1000);
          var when;
          try { when = d.toLocaleDateString(lang(), { day: "numeric", month: "short", year: "numeric" }); } catch (e) { when = d.toDateString(); }
          return tf("host.lib.played", { date: when });
        }
        return g.store === "steam" ? tt("host.lib.never") : (BRANDS[g.store] || g.store);
      }
      function loadLibrary(fresh) {
        return call("hostLibrary", fresh ? { fresh: "1" } : null).then(function (r) {
          var stores = r && Array.isArray(r.stores) ? r.stores : [];
          var list = r && Array.isArray(r.games) ? r.games : [];
          gameCount = list.filter(function (g) { return !g.hidden && !g.covered; }).length;
          paintSetupRow();
          var sbox = $("su-stores"), gbox = $("su-games");
          if (!sbox || !gbox) return;
          sbox.textContent = ""; gbox.textContent = "";
          var installed = stores.filter(function (st) { return st.installed; });
          if (!installed.length) sbox.appendChild(el("small", "muted", tt("host.lib.noStore")));
          installed.forEach(function (st) {
            var l = el("label"); var c = el("input"); c.type = "checkbox"; c.checked = !!st.on; c.setAttribute("data-store", st.id);
            c.addEventListener("change", function () {
              c.disabled = true;
              call("hostLibrarySet", { store: st.id, on: c.checked ? "1" : "0" }).then(function () { loadLibrary(true); }, function () { c.disabled = false; });
            });
            l.appendChild(c); l.appendChild(document.createTextNode(" " + tt("host.lib." + st.id)));
            sbox.appendChild(l);
          });
          if (!list.length) {
            if (installed.some(function (st) { return st.on; })) gbox.appendChild(el("small", "muted", tt("host.lib.none")));
            return;
          }
          list.forEach(function (g) {
            var row = el("div", "app game" + (g.hidden || g.covered ? " dim" : ""));
            row.setAttribute("data-id", g.id);
            var icon = el("span", "", "▶");
            if (g.art) {
              var img = el("img", "art"); img.loading = "lazy"; img.alt = "";
              img.addEventListener("error", function () { img.replaceWith(icon); });
              img.src = T.url("/__host/library/art?id=" + encodeURIComponent(g.id));
              row.appendChild(img);
            } else row.appendChild(icon);
            var t = el("div", "t"); t.appendChild(el("span", "", g.title));
            t.appendChild(el("small", "", g.covered ? tt("host.lib.covered") : (g.hidden ? tt("host.lib.hidden") : playedText(g))));
            row.appendChild(t);
            if (!g.covered) {
              var what = g.hidden ? tt("host.lib.show") : tt("host.lib.hide");
              var eye = el("button", "btn eye", g.hidden ? "◌" : "◉"); eye.type = "button";
              eye.title = what; eye.setAttribute("aria-label", what + ": " + g.title);
              eye.setAttribute("aria-pressed", g.hidden ? "true" : "false");
              eye.addEventListener("click", function () {
                eye.disabled = true;
                call("hostLibraryHide", { id: g.id, hidden: g.hidden ? "0" : "1" }).then(function (r) {
                  if (r && r.ok === false) { eye.disabled = false; return; }
                  loadLibrary(false);
                }, function () { eye.disabled = false; });
              });
              row.appendChild(eye);
            }
            gbox.appendChild(row);
          });
        }, function () {});
      }
      // --- the commands a phone may run ---
      function loadCommands() {
        return call("hostCommands").then(function (r) {
          var list = r && Array.isArray(r.commands) ? r.commands : [];
          var box = $("su-cmds");
          if (!box) return;
          box.textContent = "";
          list.forEach(function (c) {
            var row = el("div", "app cmd"); row.setAttribute("data-id", c.id);
            row.appendChild(el("span", "mono", ">_"));
            var t = el("div", "t"); t.appendChild(el("span", "", c.name || c.id));
            t.appendChild(el("small", c.builtin ? "" : "mono", c.builtin ? tt("host.cmd.builtin") : c.cmd));
            row.appendChild(t);
            var x = el("button", "btn red", "×"); x.type = "button";
            x.title = tt("host.apps.prep.remove"); x.setAttribute("aria-label", tt("host.apps.prep.remove") + ": " + (c.name || c.id));
            x.addEventListener("click", function () { call("hostCommandRemove", { id: c.id }).then(loadCommands, function () {}); });
            row.appendChild(x);
            box.appendChild(row);
          });
          $("su-cmd-restore").hidden = list.filter(function (c) { return c.builtin; }).length >= 3;
        }, function () {});
      }
      function addCommand() {
        var f = $("su-cmd-form"), msg = $("su-cmd-msg");
        var name = f.elements.name.value.trim(), cmd = f.elements.cmd.value.trim();
        if (!name || !cmd) { msg.textContent = tt("host.cmd.error.bad"); return; }
        var secs = f.elements.timeout.value.trim() || "15";
        call("hostCommandAdd", { name: name, cmd: cmd, timeout: secs }).then(function (r) {
          if (r && r.ok) {
            msg.textContent = "";
            f.elements.name.value = ""; f.elements.cmd.value = ""; f.elements.timeout.value = "";
            loadCommands();
          } else msg.textContent = tt(r && r.error ? r.error : "host.cmd.error.bad");
        }, function () { msg.textContent = tt("host.cmd.error.bad"); });
      }
      function open() {
        if (!sheet) build2();
        sheet.hidden = false;
        fill(null);
        loadApps(); loadGlobal(); loadLibrary(true); loadCommands();
        var nf = $("su-name");
        if (document.activeElement !== nf) nf.value = cfgc.hostName || "";
        nf.focus();
      }
      function close() {
        if (!sheet || sheet.hidden) return;
        sheet.hidden = true;
        var s = $("h-setup");
        if (s) s.focus();
      }
      return {
        open: open, loadApps: loadApps, loadGlobal: loadGlobal,
        rebuild: function () { var was = sheet && !sheet.hidden; if (sheet) { sheet.remove(); sheet = null; } if (was) open(); },
        config: function () { var nf = $("su-name"); if (nf && document.activeElement !== nf) nf.value = cfgc.hostName || ""; }
      };
    })();

    var ctx = { page: function () { return page; } };
    return {
      start: function () { knock(); setInterval(knock, 2000); },
      enter: function () {
        langTold.then(function () {
          call("host").then(paint, function () {});
          loadClients(); loadLists(); Setup.loadApps(); Setup.loadGlobal(); knock();
        });
      },
      paint: paint,
      config: function (c) { cfgc = c || {}; if (!built) build(); paintRows(); Setup.config(); },
      session: function () { return last && last.session; },
      rebuild: function () {
        built = null; clientCount = -1;
        build();
        if (last) paint(last);
        Setup.rebuild();
        if (page === "host" || page === "sonido") { loadClients(); loadLists(); Setup.loadApps(); knock(); }
      }
    };
  })();
  hooks.enter.host = function () { Host.enter(); };
  hooks.enter.sonido = function () { Host.enter(); Room.enter(); };
  hooks.leave.sonido = function () { Room.leave(); };

  // =====================================================================================
  // Speaker test
  // =====================================================================================
  var Room = (function () {
    var LAYOUTS = {
      2: [["FL", "host.room.fl", -30, 1, 0], ["FR", "host.room.fr", 30, 1, 1]],
      6: [["C", "host.room.fc", 0, 1, 2], ["FL", "host.room.fl", -30, 1, 0], ["FR", "host.room.fr", 30, 1, 1],
        ["SL", "host.room.sl", -110, 1, 4], ["SR", "host.room.sr", 110, 1, 5], ["SW", "host.room.lfe", -75, 0.62, 3]],
      8: [["C", "host.room.fc", 0, 1, 2], ["FL", "host.room.fl", -30, 1, 0], ["FR", "host.room.fr", 30, 1, 1],
        ["SL", "host.room.sl", -100, 1, 6], ["SR", "host.room.sr", 100, 1, 7], ["RL", "host.room.bl", -146, 1, 4],
        ["RR", "host.room.br", 146, 1, 5], ["SW", "host.room.lfe", -75, 0.62, 3]]
    };
    var channels = 2, active = null, mode = "idle", timers = [], playing = false, shown = false;
    // the sound point: where the moving noise comes from, in percent of the map
    var paused = false, pointMode = "move", pt = { x: 50, y: 34 }, held = false, lastMoveSent = 0, spinTimer = null, spinPhase = 0, spinFrom = 0;
    function continuous() { return mode === "move" || mode === "sub" || mode === "music"; }
    var track = "", musicPath = "", tags = null, tagsRead = {};
    function sendPoint(force) {
      if (pointMode === "fix" || (mode !== "move" && mode !== "music") || !playing) return;
      var t = now();
      if (!force && t - lastMoveSent < 45) return;
      lastMoveSent = t;
      call("hostStage", { op: "move", x: (pt.x / 100).toFixed(3), y: (pt.y / 100).toFixed(3) }).catch(function () {});
    }
    function drawPoint() {
      var c = $("room-pt");
      if (!c) return;
      var fixed = pointMode === "fix";
      c.setAttribute("cx", fixed ? 50 : pt.x); c.setAttribute("cy", fixed ? 53 : pt.y);
      c.setAttribute("r", held ? 3.2 : 2.4);
      c.setAttribute("opacity", playing && !paused ? "1" : "0.45");
    }
    function movePoint(x, y, force) {
      pt = { x: Math.max(4, Math.min(96, x)), y: Math.max(4, Math.min(96, y)) };
      drawPoint();
      sendPoint(force);
    }
    // the spin follows the radar's turn (12 s), so the point and the sweep agree, also when the radar
    // stands still; without the animation (reduced motion) it runs on the clock
    function radarPhase() {
      var r = document.querySelector("#room-map .radar");
      var a = r && r.getAnimations ? r.getAnimations()[0] : null;
      return a && typeof a.currentTime === "number" ? a.currentTime % 12000 : null;
    }
    function spinStep() {
      var rp = radarPhase();
      spinPhase = rp != null ? rp : (now() - spinFrom) % 12000;
      var a = spinPhase / 12000 * 2 * Math.PI;
      movePoint(50 + 30 * Math.sin(a), 53 - 30 * Math.cos(a), true);
    }
    function spin(on) {
      if (on && !spinTimer && shown) { spinFrom = now() - spinPhase; spinTimer = setInterval(spinStep, 60); }
      if (!on && spinTimer) { clearInterval(spinTimer); spinTimer = null; }
    }
    function setPointMode(m) {
      pointMode = m;
      document.querySelectorAll("[data-point]").forEach(function (b) {
        var on = b.getAttribute("data-point") === m;
        b.classList.toggle("sel", on); b.setAttribute("aria-pressed", on ? "true" : "false");
      });
      $("room-pt-note").textContent = tt("host.room.point." + m + ".n");
      status();
      spin(m === "spin");
      if (playing && continuous()) call("hostStage", { op: "point", v: m === "fix" ? "fixed" : "move" }).catch(function () {});
      if (m === "move") sendPoint(true);
      drawPoint();
    }
    document.querySelectorAll("[data-point]").forEach(function (b) {
      b.addEventListener("click", function () { setPointMode(b.getAttribute("data-point")); });
    });
    function mapXY(e) {
      var r = $("room-map").getBoundingClientRect(), side = Math.min(r.width, r.height);
      var ox = r.left + (r.width - side) / 2, oy = r.top + (r.height - side) / 2;
      return { x: (e.clientX - ox) / side * 100, y: (e.clientY - oy) / side * 100 };
    }
    $("room-map").addEventListener("pointermove", function (e) {
      if (pointMode !== "move") return;
      if (e.pointerType !== "mouse" && !held) return;
      var p = mapXY(e); movePoint(p.x, p.y, false);
    });
    $("room-map").addEventListener("pointerdown", function (e) {
      if (pointMode !== "move" || (e.target.closest && e.target.closest(".spk"))) return;
      try { $("room-map").setPointerCapture(e.pointerId); } catch (x) { /* not captured */ }
      held = true;
      var p = mapXY(e); movePoint(p.x, p.y, true);
    });
    ["pointerup", "pointercancel"].forEach(function (ev) { $("room-map").addEventListener(ev, function () { held = false; drawPoint(); }); });
    function layout() { return LAYOUTS[channels >= 8 ? 8 : (channels >= 6 ? 6 : 2)]; }
    // the room seen from above: centre (50, 53), radius 36, in percent of the square map
    function spkPos(s) {
      var a = s[2] * Math.PI / 180;
      return { x: Math.max(8, Math.min(92, 50 + 36 * s[3] * Math.sin(a))), y: Math.max(11, Math.min(88, 53 - 36 * s[3] * Math.cos(a))) };
    }
    function angleText(deg) { return (deg > 0 ? "+" : (deg < 0 ? "−" : "")) + Math.abs(deg) + "°"; }
    var levels = [0, 0, 0, 0, 0, 0, 0, 0], rays = {}, hovered = null, loop = 0;
    // the gains the stage gives each channel for a point, repeated here to draw at the frame rate
    function panGains(x, y, music) {
      var g = [0, 0, 0, 0, 0, 0, 0, 0];
      if (!channels) return g;
      if (channels <= 2) {
        var p = Math.max(0, Math.min(1, x / 100));
        g[0] = Math.sqrt(1 - p); g[1] = Math.sqrt(p);
        return g;
      }
      var w = layout().filter(function (s) { return s[4] !== 3; }).map(function (s) {
        var q = spkPos(s), dx = (x - q.x) / 100, dy = (y - q.y) / 100;
        return [s[4], 1 / (dx * dx + dy * dy + 0.02)];
      }).sort(function (a, b) { return b[1] - a[1]; }).slice(0, 3);
      var norm = Math.sqrt(w.reduce(function (t, e) { return t + e[1] * e[1]; }, 0));
      w.forEach(function (e) { g[e[0]] = e[1] / norm; });
      if (music && channels > 3) g[3] = 0.45;
      return g;
    }
    function evenGains(music) {
      var g = [0, 0, 0, 0, 0, 0, 0, 0];
      if (channels <= 2) { g[0] = g[1] = Math.SQRT1_2; return g; }
      var l = layout().filter(function (s) { return s[4] !== 3; });
      l.forEach(function (s) { g[s[4]] = 1 / Math.sqrt(l.length); });
      if (music && channels > 3) g[3] = 0.45;
      return g;
    }
    function frame() {
      loop = 0;
      if (!shown) return;
      var fixed = pointMode === "fix", px = fixed ? 50 : pt.x, py = fixed ? 53 : pt.y, target;
      if ((mode === "move" || mode === "music") && playing && !paused) target = fixed ? evenGains(mode === "music") : panGains(px, py, mode === "music");
      else if (mode === "sub" && playing && !paused) { target = [0, 0, 0, 0, 0, 0, 0, 0]; if (channels > 3) target[3] = 1; else target[0] = target[1] = 0.7; }
      else { target = [0, 0, 0, 0, 0, 0, 0, 0]; if ((mode === "one" || mode === "sweep") && active != null) target[active] = 1; }
      for (var i = 0; i < 8; i++) levels[i] += (target[i] - levels[i]) * 0.18;
      layout().forEach(function (s) {
        var ch = s[4], v = levels[ch], ray = rays[ch];
        if (ray) {
          ray.setAttribute("x1", px); ray.setAttribute("y1", py);
          ray.style.display = v <= 0.02 ? "none" : "";
          ray.setAttribute("stroke-width", (0.35 + 1.25 * v).toFixed(2));
          ray.setAttribute("stroke-opacity", (0.18 + 0.62 * v).toFixed(2));
        }
        var g = document.querySelector('#room-map .spk[data-ch="' + ch + '"]');
        if (g) { g.classList.toggle("play", active === ch || v > 0.45); g.classList.toggle("lit", active === ch || v > 0.28 || hovered === ch); }
        var bar = document.querySelector('#room-list button[data-ch="' + ch + '"] .lvl');
        if (bar) {
          bar.style.width = (active === ch ? 94 : (v > 0.001 ? 14 + 80 * v : (hovered === ch ? 28 : 9))) + "%";
          bar.setAttribute("data-level", v.toFixed(3));
        }
      });
      var act = layout().filter(function (s) { return s[4] === active; })[0];
      $("room-active").textContent = act ? tf("host.room.active", { ch: act[0] + " " + angleText(act[2]) }) : tt("host.room.noactive");
      loop = requestAnimationFrame(frame);
    }
    function startLoop() { if (!loop && shown) loop = requestAnimationFrame(frame); }
    function stopLoop() { if (loop) cancelAnimationFrame(loop); loop = 0; }
    function clearTimers() { timers.forEach(clearTimeout); timers = []; }
    function status() {
      var key = paused ? "host.room.m.pause" : "host.room.m." + (["sweep", "one", "sub", "move", "music"].indexOf(mode) >= 0 ? mode : "idle");
      var nowText, by = "";
      if (mode === "music") {
        nowText = tags && tags.title ? tags.title : (track ? track.replace(/\.[A-Za-z0-9]{2,4}$/, "") : tt("host.room.s.track"));
        by = tags && tags.artist ? String(tags.artist).trim() : "";
      } else nowText = mode === "idle" ? tt("host.room.s.none") : tt("host.room.s.gen");
      $("room-now").textContent = nowText;
      $("room-hint").textContent = tt(paused ? "host.room.h.pause" : ((mode === "move" || mode === "music") && pointMode === "fix" ? "host.room.h.fix" :
        "host.room.h." + (["sweep", "one", "sub", "move", "music"].indexOf(mode) >= 0 ? mode : "idle")));
      $("room-by").hidden = !by;
      $("room-by").textContent = by ? tf("host.room.s.by", { a: by }) : "";
      $("room-status").textContent = tt(key);
      $("room-badge").textContent = paused ? tt("host.room.badge.pause") : (playing || mode !== "idle" ? tt("host.room.badge.on") : tf("host.room.chs", { n: channels }));
      [["room-sweep", "sweep"], ["room-one", "one"], ["room-sub", "sub"], ["room-move", "move"], ["room-music", "music"]].forEach(function (t) {
        var b = $(t[0]), run = mode === t[1], seq = t[1] === "sweep" || t[1] === "one";
        b.classList.toggle("run", run);
        b.title = run ? tt(seq ? "host.room.tip.stop" : (paused ? "host.room.tip.resume" : "host.room.tip.pause")) : tt("host.room.t." + t[1] + ".s");
        var badge = b.querySelector(".tbadge");
        badge.hidden = !run;
        badge.textContent = run ? tt(paused ? "host.room.badge.pause" : "host.room.badge.on") : "";
      });
      // the map's background moves only while something sounds
      $("room-map").classList.toggle("live", !paused && (continuous() ? playing : active != null));
      $("room-nactive").textContent = tf("host.room.nactive", { n: layout().length });
      $("room-again").disabled = !(playing && continuous());
      drawPoint();
    }
    function build() {
      var svg = $("room-map"), list = $("room-list");
      svg.textContent = ""; list.textContent = "";
      var ns = "http://www.w3.org/2000/svg";
      function node(tag, attrs, parent) {
        var n = document.createElementNS(ns, tag);
        Object.keys(attrs).forEach(function (k) { n.setAttribute(k, attrs[k]); });
        (parent || svg).appendChild(n);
        return n;
      }
      // the moving background: a drifting grid, four rings (the outer one turning backwards), corner
      // marks, the radar sweep and a scan line
      var bg = node("g", { "class": "bgfx", "pointer-events": "none" });
      var pat = node("pattern", { id: "room-grid", width: 10, height: 10, patternUnits: "userSpaceOnUse" }, node("defs", {}, bg));
      node("path", { d: "M10 0H0V10", fill: "none", stroke: "var(--linea)", "stroke-width": 0.15 }, pat);
      node("rect", { "class": "grid", x: -10, y: -10, width: 120, height: 120, fill: "url(#room-grid)", opacity: 0.6 }, bg);
      [9, 18, 27].forEach(function (r) { node("circle", { cx: 50, cy: 53, r: r, fill: "none", stroke: "var(--linea)", "stroke-width": 0.2 }, bg); });
      node("circle", { "class": "ring-out", cx: 50, cy: 53, r: 40, fill: "none", stroke: "var(--linea-fuerte)", "stroke-width": 0.3, "stroke-dasharray": "1.5 2.5" }, bg);
      ["M3 7V3H7", "M93 3H97V7", "M3 93V97H7", "M93 97H97V93"].forEach(function (d) { node("path", { d: d, fill: "none", stroke: "var(--linea-fuerte)", "stroke-width": 0.4 }, bg); });
      var radar = node("g", { "class": "radar" }, bg);
      node("path", { d: "M50 53L50 13A40 40 0 0 1 73.5 20.6Z", fill: "var(--acento)", opacity: 0.08 }, radar);
      node("line", { x1: 50, y1: 53, x2: 50, y2: 13, stroke: "var(--acento)", "stroke-width": 0.3, opacity: 0.5 }, radar);
      node("line", { "class": "scan", x1: 0, y1: 0, x2: 100, y2: 0, stroke: "var(--acento)", "stroke-width": 0.25, opacity: 0.25 }, bg);
      // the screen at the top and the listener in the middle
      node("rect", { x: 30, y: 3, width: 40, height: 1.6, rx: 0.8, fill: "var(--texto-secundario)" });
      node("text", { x: 50, y: 8.4, "text-anchor": "middle", "font-size": 2.6, fill: "var(--texto-terciario)" }).textContent = tt("host.room.screen");
      node("rect", { x: 44, y: 55, width: 12, height: 4, rx: 1.5, fill: "none", stroke: "var(--linea-fuerte)", "stroke-width": 0.4 });
      node("circle", { cx: 50, cy: 53, r: 2, fill: "var(--texto-secundario)" });
      node("text", { x: 50, y: 63, "text-anchor": "middle", "font-size": 2.6, fill: "var(--texto-terciario)" }).textContent = tt("host.room.you");
      rays = {};
      layout().forEach(function (s) {
        var ln = document.createElementNS(ns, "line");
        ln.setAttribute("class", "ray"); ln.setAttribute("stroke", "var(--acento)"); ln.setAttribute("stroke-linecap", "round");
        var p = spkPos(s);
        ln.setAttribute("x2", p.x.toFixed(1)); ln.setAttribute("y2", p.y.toFixed(1));
        svg.appendChild(ln);
        rays[s[4]] = ln;
      });
      var dot = document.createElementNS(ns, "circle");
      dot.id = "room-pt"; dot.setAttribute("fill", "var(--acento)");
      svg.appendChild(dot);
      layout().forEach(function (s) {
        var pos = spkPos(s);
        var g = document.createElementNS(ns, "g");
        g.setAttribute("class", "spk" + (active === s[4] ? " on" : ""));
        g.setAttribute("data-ch", s[4]);
        var c = document.createElementNS(ns, "circle");
        c.setAttribute("cx", pos.x.toFixed(1)); c.setAttribute("cy", pos.y.toFixed(1)); c.setAttribute("r", 5);
        var tx = document.createElementNS(ns, "text");
        tx.setAttribute("x", pos.x.toFixed(1)); tx.setAttribute("y", (pos.y + 1.5).toFixed(1));
        tx.setAttribute("text-anchor", "middle"); tx.setAttribute("font-size", "3.5"); tx.setAttribute("fill", "var(--texto-primario)");
        tx.textContent = s[0];
        g.appendChild(c); g.appendChild(tx);
        g.addEventListener("click", function () { one(s[4]); });
        g.addEventListener("pointerenter", function () { hovered = s[4]; });
        g.addEventListener("pointerleave", function () { if (hovered === s[4]) hovered = null; });
        svg.appendChild(g);
        var b = el("button", "btn" + (active === s[4] ? " on" : ""), s[0] + " · " + tt(s[1]) + " · " + angleText(s[2]));
        b.setAttribute("data-ch", s[4]);
        b.addEventListener("pointerenter", function () { hovered = s[4]; });
        b.addEventListener("pointerleave", function () { if (hovered === s[4]) hovered = null; });
        var lv = el("i", "lvl"); b.appendChild(lv);
        b.addEventListener("click", function () { one(s[4]); });
        list.appendChild(b);
      });
      status();
    }
    function mark() {
      document.querySelectorAll("#room-map .spk, #room-list button").forEach(function (e) { e.classList.toggle("on", Number(e.getAttribute("data-ch")) === active); });
      status();
    }
    function stopAll() {
      clearTimers();
      if (playing || continuous()) { call("hostStage", { op: "stop" }).catch(function () {}); playing = false; }
      mode = "idle"; active = null; paused = false; track = ""; musicPath = ""; covers(null); mark();
    }
    function pauseToggle() {
      paused = !paused;
      var want = paused;
      status();
      call("hostStage", { op: "pause", v: want ? "1" : "0" }).then(function (r) {
        if (!r || !r.ok) { stopAll(); return; }
        if (typeof r.paused === "boolean" && r.paused !== paused) { paused = r.paused; status(); }
      }, function () {});
    }
    // a continuous source: no stop first, the program replaces what plays within the start
    function covers(path) {
      ["room-cover-sm", "room-cover-bg"].forEach(function (id) {
        var holder = $(id);
        holder.textContent = "";
        if (!path) return;
        var img = el("img"); img.alt = "";
        img.addEventListener("error", function () { img.remove(); });
        img.src = T.url("/__host/cover?img=" + encodeURIComponent(path.replace(/\.[A-Za-z0-9]{2,4}$/, ".jpg")) + "&path=" + encodeURIComponent(path));
        holder.appendChild(img);
      });
    }
    function startSource(m, src, path) {
      clearTimers();
      mode = m; paused = false; active = null;
      track = path ? path.split(/[\\/]/).pop() : "";
      musicPath = path || "";
      tags = path && tagsRead[path] ? tagsRead[path] : null;
      covers(path);
      mark();
      if (path && !tagsRead[path]) {
        call("hostTags", { path: path }).then(function (r) {
          if (r && r.ok) { tagsRead[path] = { title: r.title || "", artist: r.artist || "" }; if (musicPath === path) { tags = tagsRead[path]; status(); } }
        }, function () {});
      }
      var gain = (Number($("room-vol").value) / 100).toFixed(2);
      var q = { op: "start", src: src, gain: gain, point: pointMode === "fix" ? "fixed" : "move" };
      if (path) q.path = path;
      call("hostStage", q).then(function (r) {
        if (r && r.ok) { playing = true; status(); sendPoint(true); }
        else {
          mode = "idle"; playing = false; track = ""; musicPath = ""; covers(null); mark();
          $("room-status").textContent = tt(r && r.error === "audio.error.unsupportedFormat" ? "host.room.nofile" : "host.room.nodev");
        }
      }, function () { mode = "idle"; playing = false; track = ""; musicPath = ""; covers(null); mark(); });
    }
    function one(ch) {
      stopAll();
      mode = "one"; active = ch; mark();
      call("hostTone", { ch: ch, ms: "1100" }).catch(function () {});
      timers.push(setTimeout(function () { if (active === ch) { mode = "idle"; active = null; mark(); } }, 1160));
    }
    function sweep() {
      stopAll();
      mode = "sweep";
      var l = layout();
      l.forEach(function (s, i) {
        timers.push(setTimeout(function () { active = s[4]; mark(); call("hostTone", { ch: s[4], ms: "900" }).catch(function () {}); }, i * 1050));
      });
      timers.push(setTimeout(function () { mode = "idle"; active = null; mark(); }, l.length * 1050));
      mark();
    }
    function tool(m, src) {
      if (mode === m) { if (playing) pauseToggle(); return; }
      startSource(m, src);
    }
    $("room-sweep").addEventListener("click", function () { if (mode === "sweep") stopAll(); else sweep(); });
    $("room-one").addEventListener("click", function () { if (mode === "one") { stopAll(); return; } stopAll(); mode = "one"; mark(); });
    $("room-sub").addEventListener("click", function () { tool("sub", "sub"); });
    $("room-move").addEventListener("click", function () { tool("move", "sweep"); });
    $("room-music").addEventListener("click", function () {
      if (mode === "music") { if (playing) pauseToggle(); return; }
      var path = $("room-path").value.trim();
      if (!path) { $("room-path").focus(); return; }
      startSource("music", "file", path);
    });
    $("room-path").addEventListener("keydown", function (e) { if (e.key === "Enter") $("room-music").click(); });
    $("room-again").addEventListener("click", function () {
      if (!playing || !continuous()) return;
      paused = false; status();
      call("hostStage", { op: "rewind" }).then(function (r) { if (!r || !r.ok) stopAll(); }, function () {});
    });
    $("room-stop").addEventListener("click", stopAll);
    // the volume: shown as it moves, sent once 60 ms after the last change without restarting the source
    var gainTimer = null;
    $("room-vol").addEventListener("input", function () {
      var v = Math.max(0.05, Math.min(1, Number($("room-vol").value) / 100));
      $("room-vol-v").textContent = Math.round(v * 100) + "%";
      if (gainTimer) clearTimeout(gainTimer);
      gainTimer = setTimeout(function () {
        gainTimer = null;
        if (playing && continuous()) call("hostStage", { op: "gain", v: v.toFixed(3) }).catch(function () {});
      }, 60);
    });
    return {
      enter: function () {
        shown = true;
        build();
        setPointMode(pointMode);
        startLoop();
        call("hostSpeakers").then(function (r) {
          var ses = Host.session();
          var n = ses && ses.audio_channels >= 2 ? ses.audio_channels : (r && r.channels) || 2;
          if (n !== channels) { channels = n; build(); }
        }, function () {});
      },
      leave: function () { shown = false; spin(false); stopLoop(); stopAll(); },
      rebuild: function () { if (shown) build(); else status(); $("room-pt-note").textContent = tt("host.room.point." + pointMode + ".n"); }
    };
  })();

  // =====================================================================================
  // language switch and start-up
  // =====================================================================================
  function repaintTexts() {
    paintLinkState(); paintKicker(); liveTag(liveKey, liveLit); paintStatusText(); paintPadName(); fitRail();
    paintChain(); paintDevSel(); paintLinkSel(); paintSwatches(); paintSticks(S.lastPad); paintRaw(S.lastPad); chipTitles();
    if (!demoOn) $("vib-msg").textContent = tt(vibKey);
    if (page === "diag") paintDiag();
    if (updLast) paintUpdate(updLast);
  }
  function tellLang() {
    var code = lang() || "es";
    post("lang:" + code);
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
})();
