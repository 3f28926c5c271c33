// The settings page ("ajustes"): accent, options, pairing with the phone, paired phones and updates.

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
