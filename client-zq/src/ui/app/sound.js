// The sound page ("sonido"): the speaker test, music played through each speaker, and the point of
// listening.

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
  // At most one point every 45 ms; the last one of a quicker move goes once its gap is over, so the
  // sound ends where the point is drawn.
  var pointTimer = null;
  function sendPoint(force) {
    if (pointMode === "fix" || (mode !== "move" && mode !== "music") || !playing) return;
    var t = now(), wait = 45 - (t - lastMoveSent);
    if (!force && wait > 0) {
      if (!pointTimer) pointTimer = setTimeout(function () { pointTimer = null; sendPoint(true); }, wait);
      return;
    }
    if (pointTimer) { clearTimeout(pointTimer); pointTimer = null; }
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
  // Every start and stop begins a new run of the sources: an answer that comes back after a newer run
  // began, or after a newer pause, is about what no longer plays and changes nothing.
  var srcRun = 0, pauseAsk = 0;
  function stopAll() {
    clearTimers();
    ++toneRun;
    ++srcRun;
    if (playing || continuous()) { call("hostStage", { op: "stop" }).catch(function () {}); playing = false; }
    mode = "idle"; active = null; paused = false; track = ""; musicPath = ""; covers(null); mark();
  }
  function pauseToggle() {
    paused = !paused;
    var want = paused, run = srcRun, ask = ++pauseAsk;
    status();
    call("hostStage", { op: "pause", v: want ? "1" : "0" }).then(function (r) {
      if (run !== srcRun || ask !== pauseAsk) return;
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
    var run = ++srcRun;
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
      if (run !== srcRun) return;
      if (r && r.ok) { playing = true; status(); sendPoint(true); }
      else {
        mode = "idle"; playing = false; track = ""; musicPath = ""; covers(null); mark();
        $("room-status").textContent = refusalText(r);
      }
    }, function () { if (run === srcRun) { mode = "idle"; playing = false; track = ""; musicPath = ""; covers(null); mark(); } });
  }
  // Why the program refused a start or a tone, in the page's words: a music file it cannot play and no
  // output to test have their own lines; any other refusal is named by its message key.
  function refusalText(r) {
    var key = r && typeof r.error === "string" ? r.error : "";
    if (key === "audio.error.unsupportedFormat") return tt("host.room.nofile");
    if (key && key !== "audio.error.unavailable" && tt(key) !== key) return tt(key);
    return tt("host.room.nodev");
  }
  // A tone the program did not play ends the check it belongs to (unless another one began since),
  // and the page says why.
  var toneRun = 0;
  function toneAnswer(run) {
    return function (r) {
      if (!r || r.ok !== false || run !== toneRun) return;
      clearTimers();
      mode = "idle"; active = null; mark();
      $("room-status").textContent = refusalText(r);
    };
  }
  function one(ch) {
    stopAll();
    mode = "one"; active = ch; mark();
    call("hostTone", { ch: ch, ms: "1100" }).then(toneAnswer(++toneRun), function () {});
    timers.push(setTimeout(function () { if (active === ch) { mode = "idle"; active = null; mark(); } }, 1160));
  }
  function sweep() {
    stopAll();
    mode = "sweep";
    var l = layout(), run = ++toneRun;
    l.forEach(function (s, i) {
      timers.push(setTimeout(function () { active = s[4]; mark(); call("hostTone", { ch: s[4], ms: "900" }).then(toneAnswer(run), function () {}); }, i * 1050));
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
    var run = srcRun;
    ++pauseAsk;
    call("hostStage", { op: "rewind" }).then(function (r) { if (run === srcRun && (!r || !r.ok)) stopAll(); }, function () {});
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
hooks.enter.sonido = function () { Host.enter(); Room.enter(); };
hooks.leave.sonido = function () { Room.leave(); };
