// The diagnostics page ("diag"): latency, the gaps between reports, the trigger curves and the
// reaction rounds.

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
