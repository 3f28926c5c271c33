// The page's one link to the program: calls and the event stream. Two hosts exist: the app's own
// loopback server (the bridge) and a phone that injects window.kjHost and a message port. Neither path
// declares a global: the web view defines window.ipc as non-configurable, and a clash would stop the
// whole script.
(function () {
  "use strict";
  var CALLS = {
    links: "/links", link: "/link", haptics: "/haptics", vibrate: "/vibrate", rumble: "/rumble",
    note: "/note", select: "/select", pair: "/__pair", approvePhone: "/__approve", peers: "/__peers", forgetPeer: "/__peers/forget",
    uistate: "/uistate", config: "/config", cfg: "/config/set", diag: "/__diag", foreground: "/__activate",
    update: "/__update", host: "/__host",
    hostPin: "/__host/pin", hostClients: "/__host/clients", hostForget: "/__host/forget", hostUnpairAsk: "/__host/unpair-ask",
    hostCancel: "/__host/cancel", hostPending: "/__host/pending", hostDecide: "/__host/decide",
    hostTrust: "/__host/trust", hostPerms: "/__host/perms",
    hostCommands: "/__host/commands", hostCommandAdd: "/__host/commands/add",
    hostCommandRemove: "/__host/commands/remove", hostCommandsRestore: "/__host/commands/restore",
    hostAudioDevices: "/__host/audio-devices", hostDisplays: "/__host/displays", hostGpus: "/__host/gpus",
    hostTone: "/__host/tone", hostSpeakers: "/__host/speakers", hostStage: "/__host/stage", hostTags: "/__host/tags",
    hostApps: "/__host/apps", hostAppSave: "/__host/apps/save", hostAppRemove: "/__host/apps/remove",
    hostGlobalPrep: "/__host/apps/global", hostGlobalPrepSave: "/__host/apps/global/save",
    hostLibrary: "/__host/library", hostLibrarySet: "/__host/library/set", hostLibraryHide: "/__host/library/hide"
  };
  var EVENTS = ["info", "meta", "status", "pad", "haptic", "devices", "latency", "action", "trace", "pairing", "host"];

  function handlerName(ev) { return "on" + ev.charAt(0).toUpperCase() + ev.slice(1); }
  function unknown(name) { return Promise.reject(new Error("llamada desconocida: " + name)); }
  function has(name) { return Object.prototype.hasOwnProperty.call(CALLS, name); }

  var KEY_STORE = "quorblend_key";

  function browserKey() {
    var m = /^#t=([0-9a-f]+)$/.exec(location.hash || "");
    var k = "";
    try {
      if (m) sessionStorage.setItem(KEY_STORE, m[1]);
      k = sessionStorage.getItem(KEY_STORE) || "";
    } catch (e) { /* no storage: the fragment's key serves this load only */ }
    if (!k && m) k = m[1];
    // Out of the address bar (and so out of any bookmark or shared link) once it is read.
    if (m) {
      try { history.replaceState(null, "", location.pathname + location.search); } catch (e) { /* kept */ }
    }
    return k;
  }

  // What the page was put together with sits in its head: the UI server's address ("quorblend-ui") and,
  // in the web view's copy only, the key ("quorblend-key"). The scripts themselves hold no value of the
  // run, so their text is the same in every copy of the page and the content policy can name it.
  function pageValue(name, remove) {
    var m = document.querySelector('meta[name="' + name + '"]');
    if (!m) return "";
    var v = m.getAttribute("content") || "";
    if (remove) m.remove();
    return v;
  }

  function httpTransport() {
    // The script bundle ("/app.js") outside the page takes its server from its own address.
    var own = document.currentScript && document.currentScript.src;
    var base = pageValue("quorblend-ui", false) || (own ? new URL(own).origin : "");
    // The per-run key the server wants on every call. It stays in this closure: its element leaves the
    // document as soon as it is read, and it is never written into an address bar or a log line of
    // ours. The web view's copy of the page carries it; the server's copy is served to anyone and
    // carries none, so a browser the program opens gets it in the fragment ("#t=...", never sent to the
    // server), kept for this tab's reloads only.
    var key = pageValue("quorblend-key", true) || browserKey();
    function withKey(path) {
      return path + (path.indexOf("?") < 0 ? "?" : "&") + "token=" + encodeURIComponent(key);
    }
    function query(params) {
      var parts = [];
      if (params) {
        Object.keys(params).forEach(function (k) {
          parts.push(k + "=" + encodeURIComponent(params[k] == null ? "" : String(params[k])));
        });
      }
      return parts.join("&");
    }
    return {
      name: "http",
      // Opened without its key (an address typed by hand, a bookmark): every call would be refused.
      keyless: !key,
      connect: function (h) {
        var source = null;
        function open() {
          source = new EventSource(base + withKey("/stream"));
          source.onopen = function () { if (h.onOpen) h.onOpen(); };
          source.onerror = function () {
            try { source.close(); } catch (e) { /* already gone */ }
            if (h.onClose) h.onClose();
            setTimeout(open, 2000);
          };
          EVENTS.forEach(function (ev) {
            source.addEventListener(ev, function (m) {
              var fn = h[handlerName(ev)];
              if (typeof fn !== "function") return;
              var v;
              try { v = JSON.parse(m.data); } catch (e) { return; }
              fn(v);
            });
          });
        }
        open();
      },
      call: function (name, params) {
        if (!has(name)) return unknown(name);
        var q = query(params);
        var url = base + withKey(CALLS[name] + (q ? "?" + q : ""));
        return fetch(url, { method: "GET", cache: "no-store" }).then(function (r) {
          if (!r.ok) throw new Error("HTTP " + r.status);
          return name === "diag" ? r.text() : r.json();
        });
      },
      beacon: function (path) {
        try {
          var img = new Image();
          img.onerror = function () {};
          img.src = base + withKey(path + "&" + Date.now());
        } catch (e) { /* a beacon never fails loudly */ }
      },
      url: function (path) { return base + withKey(path); }
    };
  }

  function androidTransport() {
    var host = window.kjHost;
    return {
      name: "android",
      connect: function (h) {
        function onMessage(e) {
          var port = e.ports && e.ports[0];
          if (!port) return;
          window.removeEventListener("message", onMessage);
          port.onmessage = function (m) {
            var d = m.data;
            if (typeof d === "string") { try { d = JSON.parse(d); } catch (x) { return; } }
            if (!d || typeof d !== "object" || !d.ev) return;
            var fn = h[handlerName(d.ev)];
            if (typeof fn === "function") fn(d.data);
          };
          if (typeof port.start === "function") port.start();
          if (h.onOpen) h.onOpen();
        }
        window.addEventListener("message", onMessage);
      },
      call: function (name, params) {
        if (!has(name)) return unknown(name);
        return new Promise(function (resolve, reject) {
          var raw;
          try { raw = host.call(JSON.stringify({ name: name, params: params || {} })); } catch (e) { reject(e); return; }
          var v;
          try { v = JSON.parse(raw); } catch (e) { v = undefined; }
          if (name === "diag") { resolve(v && typeof v.text === "string" ? v.text : raw); return; }
          resolve(v === undefined ? { ok: false, error: "respuesta no válida" } : v);
        });
      },
      beacon: function () {},
      url: function () { return ""; }
    };
  }

  var t = (window.kjHost && typeof window.kjHost.call === "function") ? androidTransport() : httpTransport();
  Object.defineProperty(document, "kjTransport", { value: t, enumerable: false, writable: false, configurable: true });
})();
