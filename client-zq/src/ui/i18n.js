// The page's translation module: picks the language, translates the markup through its data-i18n*
// attributes, offers t/tp to the other scripts and drives the language selector.
(function () {
  "use strict";
  var LANGS = window.__I18N_LANGS;
  var MSG = window.__I18N_MESSAGES;
  if (!Array.isArray(LANGS) || !MSG || typeof MSG !== "object") {
    LANGS = [{ code: "es", name: "Español" }, { code: "en", name: "English" }];
    MSG = { es: {}, en: {} };
  }
  var STORE_KEY = "quorblend_lang";
  var ATTRS = [
    ["data-i18n", function (el, v) { el.textContent = v; }],
    ["data-i18n-html", function (el, v) { el.innerHTML = v; }],
    ["data-i18n-title", function (el, v) { el.setAttribute("title", v); }],
    ["data-i18n-ph", function (el, v) { el.setAttribute("placeholder", v); }],
    ["data-i18n-aria", function (el, v) { el.setAttribute("aria-label", v); }]
  ];

  function find(code) {
    for (var i = 0; i < LANGS.length; i++) if (LANGS[i].code === code) return LANGS[i];
    return null;
  }

  function systemChoice() {
    var prefs = (navigator.languages && navigator.languages.length) ? navigator.languages
      : (navigator.language ? [navigator.language] : ["es"]);
    for (var i = 0; i < prefs.length; i++) {
      var p = String(prefs[i]).toLowerCase();
      var j;
      for (j = 0; j < LANGS.length; j++) if (LANGS[j].code.toLowerCase() === p) return LANGS[j].code;
      var base = p.split("-")[0];
      if (base === "zh") {
        // Simplified Chinese is not offered and must not fall to the traditional script.
        if (/^zh-(tw|hk|mo|hant)/.test(p) && find("zh-TW")) return "zh-TW";
        continue;
      }
      for (j = 0; j < LANGS.length; j++) if (LANGS[j].code.toLowerCase().split("-")[0] === base) return LANGS[j].code;
    }
    return find("en") ? "en" : LANGS[0].code;
  }

  // Whether the language is one the user picked (here or earlier in this browser), not the browser's.
  var picked = false;
  function initial() {
    try {
      var stored = window.localStorage.getItem(STORE_KEY);
      if (stored && find(stored)) { picked = true; return stored; }
    } catch (e) { /* storage not readable: the system's choice */ }
    return systemChoice();
  }

  var current = initial();

  function own(o, k) { return o && Object.prototype.hasOwnProperty.call(o, k); }
  function raw(key) {
    var set = own(MSG, current) ? MSG[current] : MSG.es;
    if (own(set, key)) return set[key];
    if (own(MSG.en, key)) return MSG.en[key];
    if (own(MSG.es, key)) return MSG.es[key];
    return key;
  }
  function t(key) {
    var v = raw(key);
    if (v && typeof v === "object") return typeof v.other === "string" ? v.other : key;
    return v;
  }
  var rules = {};
  function pluralRules() {
    if (!own(rules, current)) {
      try { rules[current] = new Intl.PluralRules(current); } catch (e) { rules[current] = null; }
    }
    return rules[current];
  }
  function tp(key, vars) {
    var v = raw(key);
    if (!v || typeof v !== "object") return v;
    var n;
    if (vars && typeof vars.n === "number") n = vars.n;
    else if (vars) {
      var ks = Object.keys(vars);
      for (var i = 0; i < ks.length; i++) if (typeof vars[ks[i]] === "number") { n = vars[ks[i]]; break; }
    }
    var cat = "other";
    if (typeof n === "number") {
      var r = pluralRules();
      if (r) { try { cat = r.select(n); } catch (e) { cat = "other"; } }
    }
    return typeof v[cat] === "string" ? v[cat] : v.other;
  }
  function isRtl() { var l = find(current); return !!(l && l.dir === "rtl"); }

  function markSelector() {
    var cur = document.getElementById("lang-current");
    var l = find(current);
    if (cur && l) { cur.textContent = l.name; cur.setAttribute("lang", l.code); }
    var cards = document.querySelectorAll("#lang-grid .langcard");
    for (var i = 0; i < cards.length; i++) {
      var on = cards[i].getAttribute("data-code") === current;
      cards[i].classList.toggle("on", on);
      cards[i].setAttribute("aria-selected", on ? "true" : "false");
    }
  }

  function applyI18n(root) {
    root = root || document;
    ATTRS.forEach(function (a) {
      var els = root.querySelectorAll("[" + a[0] + "]");
      for (var i = 0; i < els.length; i++) a[1](els[i], t(els[i].getAttribute(a[0])));
    });
    markSelector();
    document.documentElement.setAttribute("lang", current);
    document.documentElement.setAttribute("dir", isRtl() ? "rtl" : "ltr");
  }

  function setLang(code) {
    if (!find(code)) return;
    current = code;
    picked = true;
    try { window.localStorage.setItem(STORE_KEY, code); } catch (e) { /* kept for this page only */ }
    applyI18n(document);
    window.dispatchEvent(new CustomEvent("langchange", { detail: { lang: code } }));
  }

  var overlayOpener = null;
  function openOverlay() {
    var ov = document.getElementById("lang-ov");
    if (!ov) return;
    overlayOpener = document.activeElement;
    ov.hidden = false;
    var on = ov.querySelector(".langcard.on") || ov.querySelector(".langcard");
    if (on) on.focus();
  }
  function closeOverlay() {
    var ov = document.getElementById("lang-ov");
    if (!ov || ov.hidden) return;
    ov.hidden = true;
    if (overlayOpener && overlayOpener.focus) overlayOpener.focus();
  }

  var wired = false;
  function wire() {
    if (wired) return;
    wired = true;
    var grid = document.getElementById("lang-grid");
    if (grid) {
      LANGS.forEach(function (l) {
        var b = document.createElement("button");
        b.className = "langcard";
        b.setAttribute("role", "option");
        b.setAttribute("data-code", l.code);
        var n = document.createElement("span");
        n.textContent = l.name;
        n.setAttribute("lang", l.code);
        if (l.dir) n.setAttribute("dir", l.dir);
        var ck = document.createElement("span");
        ck.className = "ck";
        ck.textContent = "✓";
        ck.setAttribute("aria-hidden", "true");
        b.appendChild(n);
        b.appendChild(ck);
        b.addEventListener("click", function () { setLang(l.code); closeOverlay(); });
        grid.appendChild(b);
      });
    }
    var trig = document.getElementById("lang-trigger");
    if (trig) trig.addEventListener("click", openOverlay);
    var close = document.getElementById("lang-close");
    if (close) close.addEventListener("click", closeOverlay);
    var ov = document.getElementById("lang-ov");
    if (ov) ov.addEventListener("click", function (e) { if (e.target === ov) closeOverlay(); });
    document.addEventListener("keydown", function (e) { if (e.key === "Escape") closeOverlay(); });
    applyI18n(document);
  }

  window.I18N = {
    t: t, tp: tp, applyI18n: applyI18n, setLang: setLang, isRtl: isRtl,
    getLang: function () { return current; }, langs: function () { return LANGS.slice(); },
    picked: function () { return picked; }
  };
  window.t = t;
  // Inlined at the end of the body the markup is already there; elsewhere wait for it.
  if (document.readyState === "loading" && !document.getElementById("lang-grid")) document.addEventListener("DOMContentLoaded", wire);
  else wire();
})();
