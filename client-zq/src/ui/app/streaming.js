// The streaming page ("host"): the streaming host's state, its clients, apps, displays and options.

var Host = (function () {
  var box = $("hostx");
  var last = null, cfgc = {}, dyn = { displays: [], virtuals: [], audio: [], gpus: [] };
  var built = null, pendingKnock = "", clientCount = -1, sessionSeen = false, prevCounters = null;
  // How many host states the event stream has brought.
  var heard = 0;
  // A pairing that replaces a paired device leaves the count as it was: for a while after a pairing
  // ends, every host update reloads the list.
  var reloadClientsUntil = 0, prompting = false;
  // The last pairing ending this page has heard of (-1 before the first snapshot), and the one shown.
  var endSeen = -1, endShown = null;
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
    // A device asking to pair, and how its pairing ended, show above whichever page is open.
    var prompts = $("prompts");
    prompts.textContent = "";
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
    knock.innerHTML = '<div id="h-knock-rot"></div><div class="code" id="h-knock-code"></div><div id="h-knock-who"></div>' +
      '<div id="h-knock-re" hidden></div><div class="muted" id="h-knock-re-what" hidden></div><div class="acts" id="h-knock-acts"></div>' +
      '<div id="h-knock-confirm" hidden><div id="h-knock-confirm-text"></div><div class="acts"></div></div>';
    // A device that says it is a paired one reinstalled only says so: the first button lets it in as a
    // new device, and taking it as the paired one is a second, explicit yes.
    var acc = el("button", "btn acc", tt("host.call.accept")), rej = el("button", "btn red", tt("host.call.reject"));
    var asOld = el("button", "btn", "");
    acc.id = "h-accept"; rej.id = "h-reject"; asOld.id = "h-accept-replace"; asOld.hidden = true;
    acc.addEventListener("click", function () { decide("1"); });
    asOld.addEventListener("click", function () { $("h-knock-acts").hidden = true; $("h-knock-confirm").hidden = false; $("h-replace-no").focus(); });
    rej.addEventListener("click", function () { decide("0"); });
    knock.querySelector("#h-knock-acts").appendChild(acc); knock.querySelector("#h-knock-acts").appendChild(asOld); knock.querySelector("#h-knock-acts").appendChild(rej);
    var yes = el("button", "btn red", tt("host.call.replace.yes")), back = el("button", "btn acc", tt("host.call.replace.no"));
    yes.id = "h-replace-yes"; back.id = "h-replace-no";
    yes.addEventListener("click", function () { decide("1", true); });
    back.addEventListener("click", function () { $("h-knock-confirm").hidden = true; $("h-knock-acts").hidden = false; });
    knock.querySelector("#h-knock-confirm .acts").appendChild(back); knock.querySelector("#h-knock-confirm .acts").appendChild(yes);
    prompts.appendChild(knock);
    var pin = el("div", "blk pin");
    pin.id = "h-pin"; pin.hidden = true;
    var who = el("span", "", ""); who.id = "h-pin-who";
    var inp = el("input"); inp.id = "h-pin-code"; inp.maxLength = 4; inp.setAttribute("inputmode", "numeric"); inp.placeholder = "0000";
    inp.setAttribute("aria-label", tt("host.pair.how.k"));
    var go2 = el("button", "btn acc", tt("host.pair.go")); go2.id = "h-pin-go";
    var no2 = el("button", "btn", tt("host.call.reject")); no2.id = "h-pin-no";
    var msg = el("span", "", ""); msg.id = "h-pin-msg"; msg.setAttribute("role", "status");
    // A device with the uniqueid and name of a paired one says it is that one reinstalled. "Pair" (and
    // Enter) pairs it as a new device; taking it as the paired one asks a second, explicit yes.
    var re = el("div", "muted", ""); re.id = "h-pin-re"; re.hidden = true;
    var reText = el("span", "", ""); reText.id = "h-pin-re-text";
    var reWhat = el("div", "", ""); reWhat.id = "h-pin-re-what";
    re.appendChild(reText); re.appendChild(reWhat);
    var asOld2 = el("button", "btn", ""); asOld2.id = "h-pin-replace"; asOld2.hidden = true;
    var sure = el("div", "", ""); sure.id = "h-pin-confirm"; sure.hidden = true;
    var sureText = el("span", "", ""); sureText.id = "h-pin-confirm-text";
    var yes2 = el("button", "btn red", tt("host.call.replace.yes")); yes2.id = "h-pin-replace-yes";
    var back2 = el("button", "btn acc", tt("host.call.replace.no")); back2.id = "h-pin-replace-no";
    sure.appendChild(sureText); sure.appendChild(back2); sure.appendChild(yes2);
    pin.appendChild(who); pin.appendChild(re); pin.appendChild(inp); pin.appendChild(go2); pin.appendChild(asOld2); pin.appendChild(no2);
    pin.appendChild(sure); pin.appendChild(msg);
    no2.addEventListener("click", function () { call("hostPin", { no: "1" }).then(function () { msg.textContent = ""; }, function () {}); });
    inp.addEventListener("keydown", function (e) { if (e.key === "Enter") sendPin(false); });
    go2.addEventListener("click", function () { sendPin(false); });
    asOld2.addEventListener("click", function () {
      if (!pinDigits()) { msg.textContent = tt("host.pair.msg.len"); return; }
      sure.hidden = false; back2.focus();
    });
    back2.addEventListener("click", function () { sure.hidden = true; });
    yes2.addEventListener("click", function () { sure.hidden = true; sendPin(true); });
    prompts.appendChild(pin);
    // Paired devices that asked to be unpaired without proving who they are: the owner decides.
    var asks = el("div", "", ""); asks.id = "unpair-asks"; asks.setAttribute("role", "status");
    prompts.appendChild(asks);
    var end = el("div", "blk pend");
    end.id = "pair-end"; end.hidden = true; end.setAttribute("role", "status");
    var endText = el("span", "", ""); endText.id = "pair-end-text";
    var endClose = el("button", "btn", "\u2715"); endClose.id = "pair-end-close";
    endClose.title = tt("pass.close.title"); endClose.setAttribute("aria-label", tt("pass.close.title"));
    endClose.addEventListener("click", function () { end.hidden = true; });
    end.appendChild(endText); end.appendChild(endClose);
    prompts.appendChild(end);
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
    paintPairingEnd(s);
    paintUnpairAsks(s.unpair_asks || []);
    var pin = $("h-pin");
    if (s.pairing) {
      // The name is only what the device says it is called; the address is where it asks from.
      var asks = tf("host.pair.who", { device: s.pairing.device || s.pairing.id || "?", from: askedFrom(s.pairing) });
      if (pin.hidden) {
        $("pair-end").hidden = true;
        // With the window in the tray, its icon says so; a click on the notice opens the window here.
        post("notice:" + asks);
      }
      pin.hidden = false;
      $("h-pin-who").textContent = asks;
      var claimed = s.pairing.replaces, names = { name: claimed || "" };
      $("h-pin-re").hidden = !claimed;
      $("h-pin-re-text").textContent = claimed ? tf("host.call.reinstalled", names) : "";
      $("h-pin-re-what").textContent = claimed ? tf("host.call.replace.what", names) : "";
      $("h-pin-go").textContent = tt(claimed ? "host.pair.asnew" : "host.pair.go");
      $("h-pin-replace").hidden = !claimed;
      $("h-pin-replace").textContent = claimed ? tf("host.pair.replaces", names) : "";
      $("h-pin-confirm-text").textContent = claimed ? tf("host.call.replace.confirm", names) + " " : "";
      if (!claimed) $("h-pin-confirm").hidden = true;
      var f = $("h-pin-code");
      if (document.activeElement !== f && $("h-pin-confirm").hidden) { f.value = ""; f.focus(); }
    } else {
      pin.hidden = true;
      // The next prompt's offer starts untaken.
      $("h-pin-confirm").hidden = true;
    }
    paintLive(s);
    paintSoundNow(s);
    paintJobs();
    if (prompting && !s.pairing) reloadClientsUntil = Date.now() + 15000;
    prompting = !!s.pairing;
    if (ctx.page() === "host" && typeof s.clients === "number" && (s.clients !== clientCount || Date.now() < reloadClientsUntil)) loadClients();
  }
  // One notice per device that asked to be unpaired; drawn again only when the list changes.
  function paintUnpairAsks(list) {
    var box2 = $("unpair-asks"), shown = list.map(function (a) { return a.id + "\u0000" + a.name; }).join("\u0001");
    if (box2.getAttribute("data-shown") === shown) return;
    box2.setAttribute("data-shown", shown);
    box2.textContent = "";
    list.forEach(function (a) {
      var card = el("div", "blk pend tone-amber unask");
      card.setAttribute("data-id", a.id);
      var txt = el("span", "", tf("host.unpair.ask", { device: a.name || a.id }));
      txt.title = tt("host.unpair.ask.hint");
      var fg = el("button", "btn red", tt("host.clients.forget")), keep = el("button", "btn", tt("host.unpair.keep"));
      fg.setAttribute("data-act", "forget"); keep.setAttribute("data-act", "keep");
      function answer(forget) {
        card.remove();
        call("hostUnpairAsk", { id: a.id, forget: forget ? "1" : "0" }).then(loadClients, loadClients);
      }
      fg.addEventListener("click", function () { answer(true); });
      keep.addEventListener("click", function () { answer(false); });
      card.appendChild(txt); card.appendChild(fg); card.appendChild(keep);
      box2.appendChild(card);
    });
  }
  // How a pairing ended, once per ending: an ending the host had before this page first heard from it
  // is not news.
  function paintPairingEnd(s) {
    var e = s.pairing_end, seq = e ? e.seq : 0;
    if (endSeen < 0) endSeen = seq;
    if (!e) return;
    if (seq !== endSeen) {
      endSeen = seq;
      endShown = e;
      $("pair-end").hidden = false;
    }
    if (endShown) {
      var key = { paired: "host.pair.end.paired", wrong_pin: "host.pair.end.wrong", refused: "host.pair.end.refused" }[endShown.outcome] ||
        (endShown.phone ? "host.pair.end.timeout.phone" : "host.pair.end.timeout");
      var box2 = $("pair-end");
      box2.className = "blk pend tone-" + (endShown.outcome === "paired" ? "cyan" : (endShown.outcome === "wrong_pin" ? "red" : "amber"));
      box2.setAttribute("data-outcome", endShown.outcome);
      $("pair-end-text").textContent = tf(key, { device: endShown.name || "?", from: endShown.from || "?" });
    }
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
      " · " + tt("host.session.first") + " " + (ses.first_frame_ms != null ? ses.first_frame_ms + " ms" : "—") +
      (ses.capture === "gdi" || ses.capture === "wgc" ? " · " + tt("host.session.capture." + ses.capture) : "");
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
  function pinDigits() {
    var digits = $("h-pin-code").value.replace(/\D/g, "").slice(0, 4);
    return digits.length === 4 ? digits : "";
  }
  // `replacing`: the owner's second yes to taking the device as the paired one it claims to be.
  function sendPin(replacing) {
    var digits = pinDigits(), msg = $("h-pin-msg");
    if (!digits) { msg.textContent = tt("host.pair.msg.len"); return; }
    msg.textContent = tt("host.pair.msg.sending");
    var args = { code: digits };
    if (replacing && !$("h-pin-replace").hidden) args.replace = "1";
    call("hostPin", args).then(function (r) {
      if (r && r.ok) { msg.textContent = tt("host.pair.msg.sent"); $("h-pin-code").value = ""; }
      else msg.textContent = tt("host.pair.msg.invalid");
    }, function () { msg.textContent = tt("host.pair.msg.error"); });
  }
  // Where a pairing asks from. Through the meeting point the address is only what the meeting point says.
  function askedFrom(p) {
    var from = p.from || "?";
    return p.relayed ? tf("host.pair.viaMeetingPoint", { from: from }) : from;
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
      who.appendChild(document.createTextNode(tf("host.call.who", { device: "\u0000", from: askedFrom(r) }).split("\u0000")[0]));
      who.appendChild(b);
      who.appendChild(document.createTextNode(tf("host.call.who", { device: "\u0000", from: askedFrom(r) }).split("\u0000")[1] || ""));
      var names = { name: r.replaces || "" };
      $("h-knock-re").hidden = !r.replaces;
      $("h-knock-re").textContent = r.replaces ? tf("host.call.reinstalled", names) : "";
      $("h-knock-re-what").hidden = !r.replaces;
      $("h-knock-re-what").textContent = r.replaces ? tf("host.call.replace.what", names) : "";
      $("h-accept").textContent = tt(r.replaces ? "host.call.asnew" : "host.call.accept");
      $("h-accept-replace").hidden = !r.replaces;
      $("h-accept-replace").textContent = r.replaces ? tf("host.call.replace", names) : "";
      $("h-knock-confirm-text").textContent = r.replaces ? tf("host.call.replace.confirm", names) : "";
      if (card.hidden) $("pair-end").hidden = true;
      card.hidden = false;
      if (r.id !== pendingKnock) {
        pendingKnock = r.id;
        $("h-knock-confirm").hidden = true;
        $("h-knock-acts").hidden = false;
        post("notice:" + $("h-knock-rot").textContent + " \u00b7 " + who.textContent);
        call("foreground").catch(function () {});
        card.classList.remove("flash"); void card.offsetWidth; card.classList.add("flash");
        card.scrollIntoView({ block: "nearest" });
      }
    }, function () {});
  }
  // `replacing`: the owner's second yes to taking the device as the paired one it claims to be.
  function decide(v, replacing) {
    if (!pendingKnock) return;
    var id = pendingKnock;
    $("h-knock").hidden = true;
    pendingKnock = "";
    var args = { id: id, accept: v };
    if (replacing) args.replace = "1";
    reloadClientsUntil = Date.now() + 15000;
    call("hostDecide", args).then(loadClients, loadClients);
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
      // The host names the desktop and its own commands in the program's language: asked once the
      // program has the page's.
      langTold.then(function () { loadApps(); loadGlobal(); loadLibrary(true); loadCommands(); });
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
        // The event stream brings the host's states in order; an answer to this question can come after a
        // newer one from the stream, and is then the older of the two.
        var at = heard;
        call("host").then(function (snap) { if (heard === at) paint(snap); }, function () {});
        loadClients(); loadLists(); Setup.loadApps(); Setup.loadGlobal(); knock();
      });
    },
    paint: function (snap) { heard++; paint(snap); },
    config: function (c) { cfgc = c || {}; if (!built) build(); paintRows(); Setup.config(); },
    session: function () { return last && last.session; },
    snapshot: function () { return last; },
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
