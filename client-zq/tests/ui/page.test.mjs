// The page in a real browser against the real app on the simulated PC. Started by
// run-browser-tests.sh inside a network namespace of its own (loopback only).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { ORIGIN, LANGS, HANG_GUARD, home, appLog, waitFor, newPage, openPage, rawKeys, go, press, shot, startApp, runKey } from './app_harness.mjs';

startApp();

test('every request carries the run key and stays on the app origin', async () => {
  const { page, requests, errors } = await openPage();
  await go(page, 'host');
  await go(page, 'ajustes');
  await new Promise((r) => setTimeout(r, 2500));
  const html = await page.content();
  const key = await page.evaluate(() => new URL(document.kjTransport.url('/x')).searchParams.get('token'));
  assert.match(key, /^[0-9a-f]{32}$/);
  assert.ok(!html.includes(key), 'the key is not written into the document');
  // The page itself (its address bears the key only in the fragment, which no request sends).
  const calls = requests.filter((u) => u.split('#')[0] !== `${ORIGIN}/` && !u.startsWith('data:'));
  assert.ok(calls.length > 3, `the page made its calls: ${calls.join(' ')}`);
  for (const u of calls) {
    assert.equal(new URL(u).origin, ORIGIN, `no other origin: ${u}`);
    // The background picture is served to anyone; everything else carries the key.
    if (new URL(u).pathname !== '/__bg') assert.equal(new URL(u).searchParams.get('token'), key, `the key on ${u}`);
  }
  assert.ok(calls.some((u) => u.includes('/stream?')), 'the event stream is opened');
  assert.ok(calls.some((u) => u.includes('/__jsok?page')), 'the start beacon is sent');
  // The technical report comes from the program through the same key.
  await press(page, '[data-page="ajustes"] [data-sheet="informe"]');
  await page.waitForFunction(() => document.getElementById('sheetpre').textContent !== '…');
  const report = await page.$eval('#sheetpre', (e) => e.textContent);
  assert.ok(report.length > 20 && !report.includes('<html'), report.slice(0, 200));
  await shot(page, 'flow-report');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#sheet', (e) => e.hidden), true);
  assert.deepEqual(errors, []);
  // An unknown call is refused before anything is sent.
  const before = requests.length;
  const refused = await page.evaluate(() => document.kjTransport.call('nope').then(() => 'resolved', (e) => e.message));
  assert.equal(refused, 'llamada desconocida: nope');
  assert.equal(requests.length, before);
  await page.close();
});

test('the page served to anyone carries no key; the opened browser keeps it for the tab, and no one frames it', async () => {
  const key = runKey();
  assert.match(key, /^[0-9a-f]{32}$/);
  const plain = await fetch(`${ORIGIN}/`);
  assert.equal(plain.status, 200);
  const html = await plain.text();
  assert.ok(html.includes('kjTransport'), 'the page itself');
  assert.ok(!html.includes(key), 'no key in the page a plain request gets');
  assert.ok(!/[0-9a-f]{32}/.test(html), 'nothing key-like in it either');
  for (const target of ['/', '/app.js', '/__bg', '/config', `/config?token=${key}`]) {
    const r = await fetch(`${ORIGIN}${target}`);
    assert.equal(r.headers.get('x-frame-options'), 'DENY', target);
    assert.match(r.headers.get('content-security-policy') || '', /frame-ancestors 'none'/, target);
  }
  // The key arrives in the fragment, leaves the address at once and outlives a reload of the tab.
  const { page, errors } = await openPage({ init: () => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  } });
  assert.equal(page.url(), `${ORIGIN}/`, 'the fragment is gone from the address');
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.kjTransport && window.I18N);
  const again = await page.evaluate(() => new URL(document.kjTransport.url('/x')).searchParams.get('token'));
  assert.equal(again, key);
  const cfg = await page.evaluate(() => document.kjTransport.call('config').then((c) => typeof c, (e) => e.message));
  assert.equal(cfg, 'object');
  // The page's own policy lets every part of it run: a walk through its pages breaks no rule.
  for (const p of ['inicio', 'diag', 'host', 'sonido', 'ajustes']) await go(page, p);
  await new Promise((r) => setTimeout(r, 1500));
  assert.deepEqual(await page.evaluate(() => window.__csp), []);
  // A page of another origin that frames the app gets an empty frame: the browser refuses to show it.
  const other = await newPage();
  await other.setContent(`<iframe id="f" src="${ORIGIN}/"></iframe>`);
  await new Promise((r) => setTimeout(r, 1500));
  const framed = other.frames().find((f) => f !== other.mainFrame());
  const shown = framed ? await framed.evaluate(() => !!document.querySelector('#lang-trigger')).catch(() => false) : false;
  assert.equal(shown, false, 'the app is not shown inside another page');
  await other.close();
  assert.deepEqual(errors, []);
  await page.close();
});

// The content policy names the page's inline scripts and style elements by their hashes: each one the
// page holds is listed (hashed here, by node), nothing else runs or styles it, and no page, sheet or
// overlay of its own breaks the rule.
test('the page runs only its own scripts and style elements: an injected one is refused, no page breaks the policy', async () => {
  const served = await fetch(`${ORIGIN}/`);
  const policy = served.headers.get('content-security-policy') || '';
  const html = await served.text();
  const directive = (name) => (policy.split(';').map((d) => d.trim()).find((d) => d.split(' ')[0] === name) || '').split(' ').slice(1);
  assert.ok(!directive('script-src').includes("'unsafe-inline'"), policy);
  assert.ok(!directive('style-src').includes("'unsafe-inline'"), policy);
  const sha = (text) => `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;
  const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => sha(m[1]));
  const styles = [...html.matchAll(/<style>([\s\S]*?)<\/style>/g)].map((m) => sha(m[1]));
  assert.equal(scripts.length, 4);
  assert.ok(styles.length >= 2);
  assert.deepEqual(directive('script-src').sort(), [...scripts].sort());
  assert.deepEqual(directive('style-src').sort(), [...styles].sort());

  const { page, errors } = await openPage({ lang: 'en', init: () => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`));
  } });
  const consoleLines = [];
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) consoleLines.push(m.text()); });
  for (const p of ['inicio', 'diag', 'host', 'sonido', 'ajustes']) {
    await go(page, p);
    await new Promise((r) => setTimeout(r, 400));
  }
  await press(page, '[data-page="ajustes"] [data-sheet="informe"]');
  await page.waitForFunction(() => document.getElementById('sheetpre').textContent !== '…');
  await page.keyboard.press('Escape');
  await press(page, '#lang-trigger');
  await page.waitForFunction(() => !document.getElementById('lang-ov').hidden);
  await page.keyboard.press('Escape');
  await go(page, 'inicio');
  await new Promise((r) => setTimeout(r, 1000));
  assert.deepEqual(await page.evaluate(() => window.__csp), [], 'the page itself breaks no rule');
  assert.deepEqual(consoleLines, []);
  // What a script could inject: an inline script, a style element and an event handler attribute.
  const injected = await page.evaluate(async () => {
    const s = document.createElement('script');
    s.textContent = 'window.__ran = 1;';
    document.body.appendChild(s);
    const st = document.createElement('style');
    st.textContent = 'body { --qb-injected: 1; }';
    document.head.appendChild(st);
    const d = document.createElement('div');
    d.setAttribute('onclick', 'window.__clicked = 1;');
    document.body.appendChild(d);
    d.click();
    await new Promise((r) => setTimeout(r, 300));
    return {
      ran: window.__ran === 1, clicked: window.__clicked === 1,
      styled: getComputedStyle(document.body).getPropertyValue('--qb-injected').trim() !== '',
      csp: window.__csp.map((v) => v.split(' ')[0]),
    };
  });
  assert.deepEqual({ ran: injected.ran, clicked: injected.clicked, styled: injected.styled }, { ran: false, clicked: false, styled: false });
  assert.deepEqual(injected.csp.sort(), ['script-src-attr', 'script-src-elem', 'style-src-elem']);
  assert.deepEqual(errors, []);
  await page.close();
});

// The address the program prints carries the key in its fragment, as the tray opens the browser; the
// page opened without one says what is missing and where to open it from, in every language.
test('the printed address opens a working page; a page without its key says so, not "not responding"', async () => {
  const printed = /interfaz en (\S+)/.exec(appLog);
  assert.ok(printed, appLog.slice(0, 400));
  assert.equal(printed[1], `${ORIGIN}/#t=${runKey()}`);
  const page = await newPage();
  await page.setViewport({ width: 1500, height: 800 });
  await page.goto(printed[1], { waitUntil: 'load' });
  await page.waitForFunction(() => document.kjTransport && window.I18N);
  assert.equal(await page.evaluate(() => document.kjTransport.keyless), false);
  assert.equal(await page.evaluate(() => document.kjTransport.call('config').then((c) => typeof c, (e) => e.message)), 'object');
  await page.close();

  // A fresh tab at the bare address: no key in the fragment nor in the tab's storage.
  const bare = await newPage();
  await bare.setViewport({ width: 1500, height: 800 });
  const errors = [];
  bare.on('pageerror', (e) => errors.push(String(e)));
  await bare.evaluateOnNewDocument(() => localStorage.setItem('quorblend_lang', 'en'));
  await bare.goto(`${ORIGIN}/`, { waitUntil: 'load' });
  await bare.waitForFunction(() => document.kjTransport && window.I18N);
  assert.equal(await bare.evaluate(() => document.kjTransport.keyless), true);
  const shown = () => bare.evaluate(() => ({
    status: document.getElementById('conn-status').textContent,
    bridge: document.querySelector('[data-bind="bridge-state"]').textContent,
    noKey: window.t('main.conn.noKey'), bridgeNoKey: window.t('main.bridge.noKey'),
    notResponding: window.t('main.conn.hostNotResponding'), bridgeNotResponding: window.t('main.bridge.notResponding'),
    tray: window.t('tray.show'),
  }));
  await waitFor(async () => { const s = await shown(); return s.status === s.noKey; }, 'the keyless message');
  await new Promise((r) => setTimeout(r, 2500));
  await shot(bare, 'flow-en-keyless');
  for (const code of LANGS) {
    await bare.evaluate((c) => window.I18N.setLang(c), code);
    const s = await shown();
    assert.equal(s.status, s.noKey, code);
    assert.equal(s.bridge, s.bridgeNoKey, code);
    assert.notEqual(s.status, s.notResponding, code);
    assert.notEqual(s.bridge, s.bridgeNotResponding, code);
    assert.ok(!/^main\./.test(s.status) && s.status.includes('#t=') && s.status.includes(s.tray), `${code}: ${s.status}`);
  }
  assert.deepEqual(errors, []);
  await bare.close();
});

// The host names some entries itself (the desktop, the PC commands): after a switch they come in the
// new language, so the program is told before the page asks for them again. At the start too: the
// program still speaks English when a page kept in Spanish opens, and hears the page's language late
// (its language call is held back), so the sheet opened at once must wait for it.
test('after a language switch the host lists come in the new language', async () => {
  const told = await fetch(`${ORIGIN}/config/set?key=language&value=en&token=${runKey()}`);
  assert.equal(told.status, 200);
  const { page, errors } = await openPage({ lang: 'es', setup: async (p) => {
    await p.setRequestInterception(true);
    p.on('request', (r) => {
      if (new URL(r.url()).pathname === '/config/set') setTimeout(() => r.continue(), 1500);
      else r.continue();
    });
  } });
  const texts = () => page.evaluate(() => [...document.querySelectorAll('#su-cmds .cmd, #su-apps .app')].map((e) => e.textContent).join(' | '));
  await go(page, 'host');
  await press(page, '#h-setup');
  await waitFor(async () => (await texts()).includes('Bloquear el PC') && (await texts()).includes('Escritorio'), 'the Spanish lists');
  const inLists = (lock, desktop, other) => waitFor(async () => {
    const t = await texts();
    return t.includes(lock) && t.includes(desktop) && !t.includes(other);
  }, `the lists with ${lock} and ${desktop}`);
  // Switched while the sheet is open: the sheet is built again with the host's new names.
  await page.evaluate(() => window.I18N.setLang('en'));
  await inLists('Lock the PC', 'Desktop', 'Bloquear el PC');
  await page.keyboard.press('Escape');
  // Switched through the selector in the settings, then back to the host's sheet.
  await go(page, 'ajustes');
  await press(page, '#lang-trigger');
  await page.waitForSelector('#lang-ov:not([hidden])');
  await page.click('#lang-grid [data-code="es"]');
  await go(page, 'host');
  await press(page, '#h-setup');
  await inLists('Bloquear el PC', 'Escritorio', 'Lock the PC');
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await page.close();
});

// The diagnostics page at the design size: both columns fit, nothing to scroll, in the longest texts too.
test('the diagnostics columns fit 1500 x 800 without scrolling', async () => {
  for (const lang of ['es', 'en', 'de', 'ru', 'ar']) {
    const { page, errors } = await openPage({ lang });
    await go(page, 'diag');
    await new Promise((r) => setTimeout(r, 300));
    const m = await page.evaluate(() => {
      const g = document.querySelector('[data-page="diag"] .diaggrid');
      return { client: g.clientHeight, scroll: g.scrollHeight,
        cards: [...g.querySelectorAll('.dcol')].map((c) => [...c.children].map((k) => Math.round(k.getBoundingClientRect().height))) };
    });
    assert.ok(m.client > 0 && m.scroll <= m.client + 1, `${lang}: ${JSON.stringify(m)}`);
    await shot(page, `diag-${lang}`);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

test('a request without the key or from another origin is refused by the app', async () => {
  const plain = await fetch(`${ORIGIN}/__host/clients`);
  assert.equal(plain.status, 403);
  const { page } = await openPage();
  const key = await page.evaluate(() => new URL(document.kjTransport.url('/x')).searchParams.get('token'));
  const foreign = await fetch(`${ORIGIN}/__host/clients?token=${key}`, { headers: { Origin: 'http://evil.example' } });
  assert.equal(foreign.status, 403);
  const own = await fetch(`${ORIGIN}/__host/clients?token=${key}`);
  assert.equal(own.status, 200);
  await page.close();
});

test('the language selector switches through all sixteen, right to left for Arabic, no key shown raw', async () => {
  const { page, errors } = await openPage({ lang: 'es' });
  const pages = ['inicio', 'diag', 'host', 'sonido', 'ajustes'];
  const order = await page.evaluate(() => window.I18N.langs().map((l) => l.code));
  assert.deepEqual(order, LANGS);
  for (const code of LANGS) {
    await go(page, 'ajustes');
    // Notices the program lays over the page as it reports (how a pairing ended, a waiting phone) may
    // cover the trigger for a while: it is pressed through the document, not at a point of the screen.
    await press(page, '#lang-trigger');
    await page.waitForSelector('#lang-ov:not([hidden])');
    await page.click(`#lang-grid [data-code="${code}"]`);
    await page.waitForFunction((c) => document.documentElement.lang === c, {}, code);
    assert.equal(await page.$eval('#lang-ov', (e) => e.hidden), true, 'choosing closes the overlay');
    const dir = await page.evaluate(() => document.documentElement.dir);
    assert.equal(dir, code === 'ar' ? 'rtl' : 'ltr', `direction of ${code}`);
    const selected = await page.$$eval('#lang-grid [aria-selected="true"]', (e) => e.map((x) => x.dataset.code));
    assert.deepEqual(selected, [code]);
    for (const p of pages) {
      await go(page, p);
      assert.deepEqual(await rawKeys(page), [], `raw keys on ${p} in ${code}`);
    }
    if (code === 'ar' || code === 'hi') {
      // Spaced-out letters break the joins of these scripts: headings keep their natural spacing.
      // One evaluation, not $$eval's query then call: the host's lists are rebuilt when the program has
      // heard of the new language, and a heading taken away in between has no style at all.
      const spaced = await page.evaluate(() => [...document.querySelectorAll('.head .kicker, .card h2, .hostx h3')]
        .filter((x) => !['normal', '0px'].includes(getComputedStyle(x).letterSpacing))
        .map((x) => `${x.closest('section.page')?.dataset.page}:${x.textContent.trim()}=${getComputedStyle(x).letterSpacing}`));
      const state = await page.evaluate(() => document.documentElement.lang);
      assert.deepEqual(spaced, [], `letter-spaced headings in ${code} (page language now ${state})`);
    }
  }
  assert.deepEqual(errors, []);
  await page.close();
  // The last choice (Arabic) is kept: a new page starts right to left.
  const again = await openPage();
  assert.equal(await again.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir].join(' ')), 'ar rtl');
  await again.page.close();
});

test('main screens at the design size, a small and a large window', async () => {
  const sizes = [[1500, 800, 'design'], [960, 540, 'small'], [2560, 1440, 'large']];
  for (const code of ['es', 'en', 'ar']) {
    for (const [w, h, tag] of sizes) {
      const { page } = await openPage({ width: w, height: h, lang: code });
      await new Promise((r) => setTimeout(r, 300));
      for (const p of ['inicio', 'host', 'sonido', 'ajustes']) {
        if (tag !== 'design' && p === 'sonido') continue;
        await go(page, p);
        await new Promise((r) => setTimeout(r, 250));
        await shot(page, `page-${code}-${tag}-${p}`);
      }
      // The canvas keeps the design ratio and fits the window.
      const box = await page.$eval('#app', (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; });
      const s = Math.min(w / 1500, h / 800);
      assert.ok(Math.abs(box[2] - 1500 * s) < 1 && Math.abs(box[3] - 800 * s) < 1, `canvas ${box} at ${w}x${h}`);
      assert.ok(Math.abs(box[0] - Math.max(0, (w - 1500 * s) / 2)) < 1);
      await page.close();
    }
  }
});

test('keyboard: shortcuts, every control reachable and named', async () => {
  const { page } = await openPage({ lang: 'en' });
  await page.keyboard.down('Control');
  await page.keyboard.press('3');
  await page.keyboard.up('Control');
  assert.equal(await page.$eval('section.page.on', (e) => e.dataset.page), 'host');
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await page.keyboard.press('1');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  assert.equal(await page.$eval('section.page.on', (e) => e.dataset.page), 'host', 'Ctrl+Alt does not navigate');
  for (const p of ['inicio', 'host', 'ajustes']) {
    await go(page, p);
    // Tab through the page and collect what takes the focus.
    const seen = new Set();
    for (let i = 0; i < 160; i++) {
      await page.keyboard.press('Tab');
      const id = await page.evaluate(() => {
        const a = document.activeElement;
        if (!a || a === document.body) return null;
        if (!a.dataset.qbSeen) a.dataset.qbSeen = String(Math.random());
        return a.dataset.qbSeen;
      });
      if (id) seen.add(id);
    }
    const missed = await page.evaluate(() => {
      const sel = 'section.page.on button, section.page.on input, section.page.on [role=button], .titlebar button, .rail button';
      return [...document.querySelectorAll(sel)]
        .filter((e) => e.offsetParent !== null && !e.disabled && !e.dataset.qbSeen)
        .map((e) => e.id || e.dataset.p || e.dataset.key || e.textContent.trim().slice(0, 30));
    });
    assert.deepEqual(missed, [], `controls never reached by Tab on ${p}`);
    // The browser's accessibility tree names every button and field.
    const snap = await page.accessibility.snapshot({ interestingOnly: true });
    const unnamed = [];
    (function walk(n) {
      if (['button', 'textbox', 'switch', 'checkbox', 'option', 'slider', 'combobox', 'menuitem'].includes(n.role) && !String(n.name || '').trim()) unnamed.push(n.role);
      for (const c of n.children || []) walk(c);
    })(snap);
    assert.deepEqual(unnamed, [], `unnamed controls on ${p}`);
  }
  await page.close();
});

test('a GameStream client pairs with the PIN typed into the page; rights and forgetting go through the page', async () => {
  // The host's state the page asks for as it opens the host page is held back and answered, as a slow
  // answer would be, with the state from before the request came: it must not take the prompt away.
  let held = null;
  // The page marks when it has read that answer (what it does with it runs before the mark).
  const init = () => {
    const json = Response.prototype.json;
    Response.prototype.json = function () {
      const url = this.url;
      return json.call(this).then((v) => {
        if (new URL(url).pathname === '/__host') setTimeout(() => { window.__hostRead = true; }, 0);
        return v;
      });
    };
  };
  const { page, errors } = await openPage({ lang: 'en', init, setup: async (p) => {
    await p.setRequestInterception(true);
    p.on('request', (r) => {
      if (!held && new URL(r.url()).pathname === '/__host') held = r;
      else r.continue();
    });
  } });
  const stale = await (await fetch(`${ORIGIN}/__host?token=${runKey()}`)).text();
  assert.match(stale, /"pairing":null/);
  await go(page, 'host');
  await waitFor(() => held, 'the host page asking for the host\'s state');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-pair-'));
  let out = '';
  const client = spawn('/usr/bin/python3', [process.env.QB_PAIR_CLIENT, '--host', '127.0.0.1', '--http-port', '7577',
    '--https-port', '7578', '--pin', '4711', '--uniqueid', '0123456789ABCDEF', '--workdir', work], { stdio: ['ignore', 'pipe', 'pipe'] });
  client.stdout.on('data', (d) => { out += d; });
  client.stderr.on('data', (d) => { out += d; });
  const done = new Promise((resolve) => client.on('exit', (code) => resolve(code)));
  const timer = setTimeout(() => client.kill('SIGKILL'), 2 * HANG_GUARD);
  try {
    // The request shows the PIN box, focused, and the late answer leaves it there.
    await page.waitForSelector('#h-pin:not([hidden])');
    await held.respond({ status: 200, contentType: 'application/json', body: stale });
    await page.waitForFunction(() => window.__hostRead);
    assert.equal(await page.$eval('#h-pin', (e) => e.hidden), false, 'the prompt stays after the late answer');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'h-pin-code');
    await page.type('#h-pin-code', '4711');
    await page.keyboard.press('Enter');
    const sent = await page.evaluate(() => window.t('host.pair.msg.sent'));
    await page.waitForFunction((s) => document.getElementById('h-pin-msg').textContent === s, {}, sent)
      .catch(async (e) => { throw new Error(`${e.message}; message shown: ${await page.$eval('#h-pin-msg', (m) => m.textContent)}; client: ${out}`); });
    assert.equal(await done, 0, out);
  } finally {
    clearTimeout(timer);
    fs.rmSync(work, { recursive: true, force: true });
  }
  // The device is listed with its rights; the PIN box goes once the pairing is over.
  await page.waitForSelector('#h-devs .dev[data-id="0123456789ABCDEF"]');
  await page.waitForSelector('#h-pin[hidden]');
  await shot(page, 'flow-en-paired');
  const box = '#h-devs .dev[data-id="0123456789ABCDEF"] input[data-perm="keyboard"]';
  assert.equal(await page.$eval(box, (e) => e.checked), true);
  assert.equal(await page.$eval('#h-devs .dev input[data-perm="commands"]', (e) => e.checked), false, 'commands start off');
  await press(page, box);
  await page.waitForFunction((s) => document.querySelector(s) && !document.querySelector(s).checked, {}, box);
  const paired = () => {
    const hostDir = path.join(home, 'Quorblend', 'host');
    const file = fs.readdirSync(hostDir).find((f) => f.startsWith('paired') && f.endsWith('.json'));
    return JSON.parse(fs.readFileSync(path.join(hostDir, file), 'utf8'));
  };
  await waitFor(() => JSON.stringify(paired()).includes('"keyboard":false'), 'the right stored in the paired-client store');
  // Trust, then forget.
  await press(page, '#h-devs .dev button[data-act="trust"]');
  await page.waitForFunction(() => document.querySelector('#h-devs .dev .line') && document.querySelector('#h-devs .dev .line').textContent.includes(window.t('host.dev.trusted')));
  await press(page, '#h-devs .dev button[data-act="forget"]');
  await page.waitForSelector('#h-devs-none');
  await waitFor(() => !JSON.stringify(paired()).includes('0123456789ABCDEF'), 'the device gone from the store');
  assert.deepEqual(errors, []);
  await page.close();
});

// A device that pairs again with a new certificate only says it is the paired one reinstalled: the
// page words it as its claim and says what taking it would move, lets it in as a new device on the
// first button, and takes it as the paired one only on a second, explicit yes.
test('a client or phone that says it was reinstalled comes in as a new device unless the owner says yes twice', async () => {
  const { page, errors } = await openPage({ lang: 'en' });
  await go(page, 'host');
  const dirs = [];
  const tool = (args) => {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-re-'));
    dirs.push(work);
    let out = '';
    const c = spawn('/usr/bin/python3', [process.env.QB_PAIR_CLIENT, '--host', '127.0.0.1', '--http-port', '7577',
      '--https-port', '7578', ...args, '--workdir', work], { stdio: ['ignore', 'pipe', 'pipe'] });
    c.stdout.on('data', (d) => { out += d; });
    c.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => c.kill('SIGKILL'), 2 * HANG_GUARD);
    return new Promise((resolve) => c.on('exit', (code) => { clearTimeout(timer); resolve({ code, out }); }));
  };
  const ids = () => page.$$eval('#h-devs .dev', (l) => l.map((d) => d.getAttribute('data-id')));
  try {
    // Each kind from an address of its own: the host limits how often one address may start pairing.
    const pin = ['--pin', '4711', '--uniqueid', 'FEEDFACE00000001', '--source', '127.0.0.21'];
    let run = tool(pin);
    await page.waitForSelector('#h-pin:not([hidden])');
    assert.equal(await page.$eval('#h-pin-re', (e) => e.hidden), true, 'a first pairing replaces nothing');
    await page.type('#h-pin-code', '4711');
    await page.click('#h-pin-go');
    assert.equal((await run).code, 0);
    await page.waitForSelector('#h-pin[hidden]');
    const tr = (key, name) => page.evaluate((k, n) => window.t(k).split('{name}').join(n), key, name);
    const shown = (sel) => page.$eval(sel, (e) => !e.hidden && e.offsetParent !== null);
    // The same client with a new certificate: the claim, and Enter pairs it as a new device.
    run = tool(pin);
    await page.waitForSelector('#h-pin-re:not([hidden])');
    assert.equal(await page.$eval('#h-pin-re-text', (e) => e.textContent), await tr('host.call.reinstalled', 'roth'));
    assert.equal(await page.$eval('#h-pin-re-what', (e) => e.textContent), await tr('host.call.replace.what', 'roth'));
    assert.equal(await page.$eval('#h-pin-go', (e) => e.textContent), await tr('host.pair.asnew', ''));
    assert.equal(await page.$eval('#h-pin-replace', (e) => e.textContent), await tr('host.pair.replaces', 'roth'));
    assert.equal(await shown('#h-pin-confirm'), false);
    await shot(page, 'flow-en-pin-replaces');
    await page.type('#h-pin-code', '4711');
    await page.keyboard.press('Enter');
    let second = await run;
    assert.equal(second.code, 0, second.out);
    await waitFor(async () => { const l = await ids(); return l.includes('FEEDFACE00000001') && l.some((i) => i.startsWith('FEEDFACE00000001#')); },
      'a record of its own beside the paired client');
    // Again, taken as the paired one: the first click only asks, "Back" keeps it, the second yes sends.
    for (const d of await ids()) if (d.startsWith('FEEDFACE00000001#')) await page.evaluate((id) => document.kjTransport.call('hostForget', { id }), d);
    run = tool(pin);
    await page.waitForSelector('#h-pin:not([hidden]) #h-pin-replace:not([hidden])');
    await page.type('#h-pin-code', '4711');
    await page.click('#h-pin-replace');
    assert.equal(await shown('#h-pin-confirm'), true);
    assert.equal(await page.$eval('#h-pin-confirm-text', (e) => e.textContent.trim()), await tr('host.call.replace.confirm', 'roth'));
    await shot(page, 'flow-en-pin-replace-confirm');
    await page.click('#h-pin-replace-no');
    assert.equal(await shown('#h-pin-confirm'), false);
    await page.click('#h-pin-replace');
    await page.click('#h-pin-replace-yes');
    second = await run;
    assert.equal(second.code, 0, second.out);
    await waitFor(async () => { const l = await ids(); return l.filter((i) => i.startsWith('FEEDFACE00000001')).length === 1; },
      'one record for the reinstalled client');

    // The phone app: its first knock replaces nothing; its reinstalled app names the paired phone.
    const phone = ['--native', '--device-key', 'phone-key-browser', '--devicename', 'Pixel', '--source', '127.0.0.22'];
    run = tool([...phone, '--uniqueid', 'phone-r1']);
    await page.waitForSelector('#h-knock:not([hidden])');
    assert.equal(await page.$eval('#h-knock-re', (e) => e.hidden), true);
    assert.equal(await page.$eval('#h-accept-replace', (e) => e.hidden), true);
    assert.equal(await page.$eval('#h-accept', (e) => e.textContent), await tr('host.call.accept', ''));
    await page.click('#h-accept');
    assert.equal((await run).code, 0);
    // The claim, and the first button lets it in as a new device beside the paired phone.
    run = tool([...phone, '--uniqueid', 'phone-r2']);
    await page.waitForSelector('#h-knock-re:not([hidden])');
    assert.equal(await page.$eval('#h-knock-re', (e) => e.textContent), await tr('host.call.reinstalled', 'Pixel'));
    assert.equal(await page.$eval('#h-knock-re-what', (e) => e.textContent), await tr('host.call.replace.what', 'Pixel'));
    assert.equal(await page.$eval('#h-knock-acts .btn', (e) => e.id), 'h-accept', 'letting in as new comes first');
    assert.equal(await page.$eval('#h-accept', (e) => e.textContent), await tr('host.call.asnew', ''));
    assert.equal(await page.$eval('#h-accept-replace', (e) => e.textContent), await tr('host.call.replace', 'Pixel'));
    await shot(page, 'flow-en-knock-reinstalled');
    await page.click('#h-accept');
    let rebound = await run;
    assert.equal(rebound.code, 0, rebound.out);
    await waitFor(async () => { const l = await ids(); return l.includes('phone-r2') && l.includes('phone-r1'); }, 'both phones paired');
    // Taken as the paired phone, with the second yes: the old record goes.
    run = tool([...phone, '--uniqueid', 'phone-r3']);
    await page.waitForSelector('#h-knock:not([hidden]) #h-accept-replace:not([hidden])');
    await page.click('#h-accept-replace');
    assert.equal(await shown('#h-knock-confirm'), true);
    assert.equal(await shown('#h-knock-acts'), false);
    assert.equal(await page.$eval('#h-knock-confirm-text', (e) => e.textContent), await tr('host.call.replace.confirm', 'Pixel'));
    await shot(page, 'flow-en-knock-replace-confirm');
    await page.click('#h-replace-yes');
    rebound = await run;
    assert.equal(rebound.code, 0, rebound.out);
    await waitFor(async () => { const l = await ids(); return l.includes('phone-r3') && l.includes('phone-r2') && !l.includes('phone-r1'); },
      'the paired phone replaced');
    assert.deepEqual(errors, []);
  } finally {
    for (const d of dirs) fs.rmSync(d, { recursive: true, force: true });
    await page.close();
  }
});

test('a wrong PIN length is refused in the page and nothing is sent', async () => {
  // The box only shows while a client asks; drive the entry directly the way the snapshot does.
  const { page, requests } = await openPage({ lang: 'en' });
  await go(page, 'host');
  const n = requests.length;
  await page.evaluate(() => {
    document.getElementById('h-pin-code').value = '1a2';
    document.getElementById('h-pin-go').click();
  });
  assert.equal(await page.$eval('#h-pin-msg', (e) => e.textContent), await page.evaluate(() => window.t('host.pair.msg.len')));
  assert.equal(requests.slice(n).filter((u) => u.includes('/__host/pin')).length, 0);
  await page.close();
});

// The phone's host transport: a native object and a message port feed the dashboard. It drives the
// dashboard's demonstration and a 120 Hz pad stream, which the bridge cannot produce without a phone.
const ANDROID_INIT = () => {
  window.kjHost = {
    call(text) {
      const { name } = JSON.parse(text);
      if (name === 'diag') return JSON.stringify({ text: 'informe de prueba' });
      if (name === 'broken') return 'not json';
      return JSON.stringify({ ok: true });
    },
  };
  window.__feed = new MessageChannel();
  window.addEventListener('load', () => window.postMessage('port', '*', [window.__feed.port2]));
  window.__send = (ev, data) => window.__feed.port1.postMessage({ ev, data });
};

test('phone transport: the dashboard demonstration runs while linked without a pad, and stops for a pad', async () => {
  const { page, errors } = await openPage({ lang: 'en', init: ANDROID_INIT });
  assert.equal(await page.evaluate(() => document.kjTransport.name), 'android');
  assert.equal(await page.evaluate(() => document.kjTransport.call('diag')), 'informe de prueba');
  assert.equal(await page.evaluate(() => document.kjTransport.url('/x')), '');
  await page.evaluate(() => window.__send('status', { online: true, text: 'Phone linked, no pad' }));
  await page.waitForFunction(() => document.getElementById('livetxt').textContent === window.t('misc.live.demo'));
  const pos = () => page.$eval('#ls circle:nth-child(2)', (c) => `${c.getAttribute('cx')},${c.getAttribute('cy')}`);
  const a = await pos();
  await new Promise((r) => setTimeout(r, 300));
  assert.notEqual(await pos(), a, 'the left stick moves by itself');
  await shot(page, 'flow-en-demo');
  // A pad report ends the demonstration and draws the report.
  await page.evaluate(() => window.__send('pad', { mode: 'live', lx: 0.5, ly: 0, rx: 0, ry: 0, lt: 0.25, rt: 0, pressed: ['a'], n: 1, hb: 1, buttons: 16, raw: [16383, 0, 0, 0, 256, 0] }));
  await page.waitForFunction(() => document.getElementById('livetxt').textContent === window.t('misc.live.live'));
  assert.equal(await page.$eval('#ls circle:nth-child(2)', (c) => c.getAttribute('cx')), String(112 + 0.5 * 28));
  assert.equal(await page.$eval('#chips [data-bit="4"]', (c) => c.classList.contains('lit')), true, 'A lights bit 4');
  await page.evaluate(() => window.__send('status', { online: false, text: '' }));
  await page.waitForFunction(() => document.getElementById('livetxt').textContent === window.t('misc.live.nosession'));
  assert.deepEqual(errors, []);
  await page.close();
});

const configIni = () => {
  try { return fs.readFileSync(path.join(home, 'Quorblend', 'config.ini'), 'utf8'); } catch { return ''; }
};

test('a setting changed in the page lands in config.ini and the host follows it', async () => {
  const { page, errors } = await openPage({ lang: 'en' });
  await go(page, 'ajustes');
  const sw = '[data-cfg="start_hidden"]';
  const before = await page.$eval(sw, (e) => e.getAttribute('aria-checked'));
  await press(page, sw);
  const want = before === 'true' ? 'start_hidden=0' : 'start_hidden=1';
  await waitFor(() => configIni().split(/\r?\n/).includes(want), `${want} in config.ini`);
  // A reload shows the stored value.
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction((s, v) => document.querySelector(s).getAttribute('aria-checked') === v, {}, sw, before === 'true' ? 'false' : 'true');
  // Two quick changes land in the order they were made, whichever request is quicker: with the first one
  // held back, the second still is the one that stands.
  // (Only this switch's changes count: the page tells the program its language as it loads.)
  const ofSwitch = (r) => new URL(r.url()).pathname === '/config/set' && new URL(r.url()).searchParams.get('key') === 'start_hidden';
  let sets = 0, setsDone = 0;
  await page.setRequestInterception(true);
  page.on('request', (r) => {
    if (!ofSwitch(r)) return r.continue();
    if (sets++ === 0) setTimeout(() => r.continue(), 1500);
    else r.continue();
  });
  page.on('requestfinished', (r) => { if (ofSwitch(r)) setsDone++; });
  await press(page, sw);
  await press(page, sw);
  await waitFor(() => setsDone === 2, 'both changes answered');
  assert.ok(configIni().split(/\r?\n/).includes(want), configIni());
  // The PC's name from the setup sheet: stored, and the host announces it.
  await go(page, 'host');
  await press(page, '#h-setup');
  await page.waitForSelector('#su-name');
  await page.$eval('#su-name', (e) => { e.value = ''; });
  await page.type('#su-name', 'Salon PC');
  await page.keyboard.press('Enter');
  await waitFor(() => configIni().includes('host_name=Salon PC'), 'host_name in config.ini');
  const serverinfo = async () => (await fetch('http://127.0.0.1:7577/serverinfo?uniqueid=ABCDEF0123456789')).text();
  let info = '';
  for (let i = 0; i < 100 && !info.includes('<hostname>Salon PC</hostname>'); i++) {
    info = await serverinfo().catch(() => '');
    if (!info.includes('<hostname>Salon PC</hostname>')) await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(info, /<hostname>Salon PC<\/hostname>/);
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await page.close();
});

test('an app added in the setup sheet with preparation commands shows up in a paired client\'s applist', async () => {
  const { page, errors } = await openPage({ lang: 'en' });
  await go(page, 'host');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-apps-'));
  try {
    let out = '';
    const client = spawn('/usr/bin/python3', [process.env.QB_PAIR_CLIENT, '--host', '127.0.0.1', '--http-port', '7577',
      '--https-port', '7578', '--pin', '2468', '--uniqueid', 'AAAABBBBCCCCDDDD', '--workdir', work], { stdio: ['ignore', 'pipe', 'pipe'] });
    client.stdout.on('data', (d) => { out += d; });
    client.stderr.on('data', (d) => { out += d; });
    // Listened for from the start: the client can finish pairing before the click below returns.
    const exited = new Promise((r) => client.on('exit', r));
    const timer = setTimeout(() => client.kill('SIGKILL'), 2 * HANG_GUARD);
    await page.waitForSelector('#h-pin:not([hidden])');
    await page.type('#h-pin-code', '2468');
    await page.click('#h-pin-go');
    assert.equal(await exited, 0, out);
    clearTimeout(timer);

    await press(page, '#h-setup');
    await page.waitForSelector('#su-form');
    await page.type('#su-form input[name="title"]', 'Racing Night');
    await page.type('#su-form input[name="target"]', 'C:\\Games\\racer.exe');
    await press(page, '#su-prep button.btn:not(.red)');
    const rows = '#su-prep .preprow';
    await page.waitForSelector(rows);
    await page.type(`${rows} input:nth-of-type(1)`, 'echo before');
    await page.type(`${rows} input:nth-of-type(2)`, 'echo after');
    await press(page, '#su-save');
    await page.waitForFunction(() => [...document.querySelectorAll('#su-apps .app')].some((a) => a.textContent.includes('Racing Night')))
      .catch(async (e) => { throw new Error(`${e.message}: ${await page.$eval('#su-msg', (m) => m.textContent)}`); });
    await shot(page, 'flow-en-setup-sheet');
    // The host's own list: the app and its preparation pair.
    const apps = await page.evaluate(() => document.kjTransport.call('hostApps'));
    const app = apps.apps.find((a) => a.title === 'Racing Night');
    assert.deepEqual(app.prep, [{ do: 'echo before', undo: 'echo after' }]);
    // What a paired client reads over HTTPS with its own certificate.
    const applist = await new Promise((resolve, reject) => {
      const req = https.get({ host: '127.0.0.1', port: 7578, path: '/applist?uniqueid=AAAABBBBCCCCDDDD',
        cert: fs.readFileSync(path.join(work, 'client.pem')), key: fs.readFileSync(path.join(work, 'client.key')),
        rejectUnauthorized: false, timeout: HANG_GUARD }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve(body));
      });
      req.on('error', reject);
      req.on('timeout', () => req.destroy(new Error('applist timed out')));
    });
    assert.match(applist, /<AppTitle>Racing Night<\/AppTitle>/);
    // Removed again through the page.
    await page.evaluate(() => {
      const row = [...document.querySelectorAll('#su-apps .app')].find((a) => a.textContent.includes('Racing Night'));
      row.querySelector('button.red').click();
    });
    await page.waitForFunction(() => ![...document.querySelectorAll('#su-apps .app')].some((a) => a.textContent.includes('Racing Night')));
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('the speaker test starts a tone and the bass sweep, and stops it when asked or when the page is left', async () => {
  const { page, requests, errors } = await openPage({ lang: 'en' });
  await go(page, 'sonido');
  await page.waitForSelector('#room-list button');
  const n = requests.length;
  await press(page, '#room-list button[data-ch="0"]');
  await page.waitForFunction(() => document.querySelector('#room-list button[data-ch="0"]').classList.contains('on'));
  await waitFor(() => requests.slice(n).some((u) => u.includes('/__host/tone?') && u.includes('ch=0') && u.includes('ms=1100')), 'the tone call');
  await page.waitForFunction(() => !document.querySelector('#room-list button.on'));
  // The bass sweep: started by its button, stopped when the page is left so nothing plays behind it.
  const replies = [];
  page.on('response', async (r) => { if (r.url().includes('/__host/stage?op=start')) replies.push(await r.json().catch(() => null)); });
  await press(page, '#room-sub');
  await waitFor(() => replies.length === 1, 'the start of the bass sweep');
  const m = requests.length;
  await go(page, 'inicio');
  if (replies[0] && replies[0].ok) {
    await waitFor(() => requests.slice(m).some((u) => u.includes('/__host/stage?op=stop')), 'the stop on leaving');
  } else {
    // No output to play on: the page says so in its status line.
    await go(page, 'sonido');
  }
  console.log('bass sweep start reply', JSON.stringify(replies[0]));
  assert.deepEqual(errors, []);
  await page.close();
});

// A phone unknown to the PC: the stand-in phone server (an independent Noise implementation) answers the
// link; the page shows the waiting phone's fingerprint, and approving it lets the next handshake through.
test('a waiting phone shows its fingerprint in the page and the approval lets the link through', async () => {
  const priv = crypto.randomBytes(32);
  const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), priv]);
  const pub = Buffer.from(crypto.createPublicKey(crypto.createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' }))
    .export({ format: 'jwk' }).x, 'base64url');
  const fingerprint = crypto.createHash('sha256').update(pub).digest('hex');
  let out = '';
  const phone = spawn('/usr/bin/python3', [process.env.QB_PHONE_SERVER, '--static', priv.toString('hex'), '--id', 'movil-prueba',
    '--script', 'runtime', '--connections', '8', '--until-ok', '--hold', '0.5', '--timeout', '90'], { stdio: ['ignore', 'pipe', 'pipe'] });
  phone.stdout.on('data', (d) => { out += d; });
  phone.stderr.on('data', (d) => { out += d; });
  const ended = new Promise((resolve) => phone.on('exit', resolve));
  const { page, errors } = await openPage({ lang: 'en' });
  try {
    const port = Number((await waitFor(() => out.match(/^PORT (\d+)$/m), 'the phone server'))[1]);
    await go(page, 'ajustes');
    if (await page.$eval('[data-cfg="encryption"]', (e) => e.getAttribute('aria-checked')) !== 'true') {
      await press(page, '[data-cfg="encryption"]');
      await waitFor(() => configIni().split(/\r?\n/).includes('encryption=1'), 'encryption=1 in config.ini');
    }
    // The owner stores the address; the encrypted link goes to the port after it.
    await page.$eval('#cfg-server', (e) => { e.value = ''; });
    await page.type('#cfg-server', `127.0.0.1:${port - 1}`);
    await press(page, '#cfg-server-go');
    await page.waitForSelector('#approve-box:not([hidden])')
      .catch((e) => { throw new Error(`${e.message}; phone: ${out}`); });
    const shown = await page.$eval('#approve-fp', (e) => e.textContent);
    assert.equal(shown.replace(/\s/g, ''), fingerprint);
    assert.match(await page.$eval('#approve-who', (e) => e.textContent), /^movil-prueba · /);
    assert.equal(await page.$eval('#approve-changed', (e) => e.hidden), true, 'first contact is no identity change');
    await shot(page, 'flow-en-approve');
    await press(page, '#approve-go');
    await page.waitForSelector('#approve-box[hidden]')
      .catch(async (e) => { throw new Error(`${e.message}; message shown: ${await page.$eval('#approve-msg', (m) => m.textContent)}; phone: ${out}`); });
    // The second handshake is made with the approved key pinned.
    const code = await Promise.race([ended, new Promise((r) => setTimeout(() => r('timeout'), HANG_GUARD))]);
    assert.equal(code, 0, out);
    const report = JSON.parse(out.trim().split('\n').pop());
    // Every contact before the approval stops before the PC says who it is (the runtime may retry
    // while the page is shown); the one after it completes with the approved key pinned.
    const last = report.sessions[report.sessions.length - 1];
    assert.ok(report.sessions.length >= 2, out);
    for (const early of report.sessions.slice(0, -1)) assert.equal(early.msg3, false, out);
    assert.equal(last.mode, 2, out);
    assert.equal(last.msg3_ok, true, out);
    // The phone is now among the pinned computers the page lists.
    const peers = await page.evaluate(() => document.kjTransport.call('peers'));
    assert.ok(peers.peers.some((p) => p.id === 'movil-prueba'), JSON.stringify(peers));
    await page.waitForSelector('#peers-list .peerchip');
    assert.deepEqual(errors, []);
  } finally {
    phone.kill('SIGKILL');
    // Back to no phone so later runs start clean.
    await page.$eval('#cfg-server', (e) => { e.value = '127.0.0.1:9'; });
    await press(page, '#cfg-server-go');
    await page.close();
  }
});

// The stores' games and the phone's PC commands, from the setup sheet. Two Epic games installed on the
// simulated PC (the launcher's manifests under ProgramData); the host's own files are the oracle.
test('the setup sheet hides a library game, switches a store and edits the phone\'s PC commands', async () => {
  const manifests = path.join(home, 'ProgramData', 'Epic', 'EpicGamesLauncher', 'Data', 'Manifests');
  fs.mkdirSync(manifests, { recursive: true });
  for (const [app, title] of [['MoonRacer', 'Moon Racer'], ['CaveQuest', 'Cave Quest']]) {
    const dir = path.join(home, 'games', app);
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(manifests, `${app}.item`), JSON.stringify({ AppName: app, DisplayName: title,
      InstallLocation: dir, AppCategories: ['public', 'games'], MainGameAppName: app, CatalogNamespace: 'ns', CatalogItemId: app }));
  }
  const hostDir = path.join(home, 'Quorblend', 'host');
  const hostJson = (member) => {
    for (const f of fs.readdirSync(hostDir).filter((n) => n.endsWith('.json'))) {
      try {
        const v = JSON.parse(fs.readFileSync(path.join(hostDir, f), 'utf8'));
        if (v && typeof v === 'object' && member in v) return v;
      } catch { /* being written */ }
    }
    return null;
  };
  const storedCommands = () => {
    try { return JSON.parse(fs.readFileSync(path.join(hostDir, 'commands.json'), 'utf8')); } catch { return []; }
  };
  const { page, requests, errors } = await openPage({ lang: 'en' });
  await go(page, 'host');
  await press(page, '#h-setup');
  // The store is found, ticked, and both games listed with the store's name for "last played".
  await page.waitForSelector('#su-stores input[data-store="epic"]:checked')
    .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(errors)} ${await page.$eval("#su-stores", (s) => s.outerHTML)}`); });
  await page.waitForFunction(() => document.querySelectorAll('#su-games .game').length === 2);
  const lines = await page.$$eval('#su-games .game', (rows) => rows.map((r) => r.querySelector('.t').textContent));
  assert.deepEqual(lines.sort(), ['Cave QuestEpic Games', 'Moon RacerEpic Games']);
  const gamesShown = async () => page.$eval('#h-setup-sum', (e) => e.textContent);
  assert.match(await gamesShown(), /2 games/);
  // Hide one: stored in the host's library settings, dimmed, and counted out of the setup row.
  const moon = await page.$eval('#su-games .game', (r) => [...r.parentNode.children].find((x) => x.textContent.includes('Moon Racer')).getAttribute('data-id'));
  await page.evaluate((id) => document.querySelector(`#su-games .game[data-id="${id}"] button.eye`).click(), moon);
  await waitFor(() => (hostJson('library')?.library.hidden || []).includes(Number(moon)), 'the hidden game in the library settings');
  await page.waitForFunction((id) => {
    const b = document.querySelector(`#su-games .game[data-id="${id}"] button.eye`);
    return b && b.getAttribute('aria-pressed') === 'true' && b.closest('.game').classList.contains('dim');
  }, {}, moon);
  await page.waitForFunction(() => /1 game\b/.test(document.getElementById('h-setup-sum').textContent));
  await shot(page, 'flow-en-setup-library');
  // The store switched off: no games, and the switch stored.
  await press(page, '#su-stores input[data-store="epic"]');
  await waitFor(() => hostJson('library')?.library.epic === false, 'the Epic switch off in the library settings');
  await page.waitForFunction(() => document.querySelectorAll('#su-games .game').length === 0);
  await press(page, '#su-stores input[data-store="epic"]');
  await waitFor(() => hostJson('library')?.library.epic === true, 'the Epic switch on again');

  // PC commands: the three built-in ones, the restore button hidden while all three are there.
  await page.waitForFunction(() => document.querySelectorAll('#su-cmds .cmd').length === 3);
  assert.equal(await page.$eval('#su-cmd-restore', (e) => e.hidden), true);
  // A blank name is refused in the page, nothing sent.
  const before = requests.length;
  await page.type('#su-cmd-form input[name="cmd"]', 'shutdown /s');
  await press(page, '#su-cmd-add');
  assert.equal(await page.$eval('#su-cmd-msg', (e) => e.textContent), await page.evaluate(() => window.t('host.cmd.error.bad')));
  assert.ok(!requests.slice(before).some((u) => u.includes('/commands/add')));
  // Added with an empty time limit: stored with 15 s.
  await page.type('#su-cmd-form input[name="name"]', 'Apagar');
  await press(page, '#su-cmd-add');
  await page.waitForFunction(() => [...document.querySelectorAll('#su-cmds .cmd')].some((r) => r.textContent.includes('Apagar')));
  const added = () => storedCommands().find((c) => c.name === 'Apagar');
  await waitFor(() => added(), 'the command in the host\'s command list');
  assert.equal(added().cmd, 'shutdown /s');
  assert.equal(added().timeout_s, 15);
  assert.equal(await page.$eval('#su-cmd-form input[name="name"]', (e) => e.value), '');
  // A built-in one removed: the restore button shows and brings it back.
  await page.evaluate(() => [...document.querySelectorAll('#su-cmds .cmd')].find((r) => !r.textContent.includes('Apagar')).querySelector('button.red').click());
  await page.waitForSelector('#su-cmd-restore:not([hidden])');
  await waitFor(() => storedCommands().filter((c) => c.builtin).length === 2, 'two built-in commands stored');
  await press(page, '#su-cmd-restore');
  await page.waitForSelector('#su-cmd-restore[hidden]');
  await waitFor(() => storedCommands().filter((c) => c.builtin).length === 3, 'three built-in commands stored');
  await page.evaluate(() => [...document.querySelectorAll('#su-cmds .cmd')].find((r) => r.textContent.includes('Apagar')).querySelector('button.red').click());
  await waitFor(() => !added(), 'the added command gone');
  assert.deepEqual(await rawKeys(page), []);
  await page.keyboard.press('Escape');
  assert.deepEqual(errors, []);
  await page.close();
});

// The dashboard's tools through the phone's host transport, every call the page makes recorded: the
// triggers driving the motors, the pad's own name, and the raw report in hexadecimal.
test('dashboard: trigger-driven vibration, renaming the pad and the hexadecimal report', async () => {
  const init = () => {
    window.__calls = [];
    window.kjHost = {
      call(text) {
        const c = JSON.parse(text);
        window.__calls.push(c);
        if (c.name === 'haptics') return JSON.stringify({ available: true, via: 'bridge' });
        // Refusals with the bridge's reason: its own text, or a key of the message table.
        if (c.name === 'vibrate' && c.params.pattern === 'fuerte') return JSON.stringify({ ok: false, error: 'sin mando adjunto' });
        if (c.name === 'vibrate' && c.params.pattern === 'rafaga') return JSON.stringify({ ok: false, error: 'tools.vib.unavailable' });
        return JSON.stringify({ ok: true });
      },
    };
    window.__feed = new MessageChannel();
    window.addEventListener('load', () => window.postMessage('port', '*', [window.__feed.port2]));
    window.__send = (ev, data) => window.__feed.port1.postMessage({ ev, data });
  };
  const { page, errors } = await openPage({ lang: 'en', init });
  const rumbles = () => page.evaluate(() => window.__calls.filter((c) => c.name === 'rumble').map((c) => c.params));
  const pad = (over) => page.evaluate((o) => window.__send('pad', { mode: 'live', lx: 0, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0,
    pressed: [], hb: 1, buttons: 0, raw: [0, 0, 0, 0, 0, 0], ...o }), over);
  await page.evaluate(() => {
    window.__send('meta', { name: 'Wireless pad', meta: 'USB\\VID_045E&PID_02EA', server: 'Pixel' });
    window.__send('status', { online: true, text: '' });
  });
  // The first probe comes after five seconds of the page's clock; then the panel is live.
  await page.waitForSelector('[data-pat="suave"]:not([disabled])');
  // A pattern goes out under the name the pad session and the Windows test know.
  await press(page, '[data-pat="pulso"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'vibrate' && c.params.pattern === 'pulso' && c.params.motor === 'lm'));
  // A refused vibration says why, in the bridge's words or translated from its key.
  const failed = await page.evaluate(() => window.t('tools.vib.sendFail'));
  await press(page, '[data-pat="fuerte"]');
  await page.waitForFunction((m) => document.getElementById('vib-msg').textContent === m, {}, `${failed} · sin mando adjunto`);
  await press(page, '[data-pat="rafaga"]');
  const why = await page.evaluate(() => window.t('tools.vib.unavailable'));
  await page.waitForFunction((m) => document.getElementById('vib-msg').textContent === m, {}, `${failed} · ${why}`);
  // What the motors really get: bar, glow and rings; all at zero stops the tremble.
  await page.evaluate(() => window.__send('haptic', { lt: 0, rt: 0, lm: 100, rm: 25 }));
  assert.equal(await page.$eval('#mb-lm', (e) => e.style.width), '100%');
  assert.equal(await page.$eval('#glow-lm', (e) => e.getAttribute('opacity')), '1.000');
  assert.equal(await page.$eval('#rip-rm', (e) => e.classList.contains('run')), true);
  await page.waitForFunction(() => document.getElementById('shake').hasAttribute('transform'));
  await page.evaluate(() => window.__send('haptic', { lt: 0, rt: 0, lm: 0, rm: 0 }));
  await page.waitForFunction(() => !document.getElementById('shake').hasAttribute('transform'));
  assert.equal(await page.$eval('#rip-rm', (e) => e.classList.contains('run')), false);
  // A pattern played from the phone is shown on the selected motor's bar, then back to rest.
  await page.evaluate(() => window.__send('action', { pattern: 'fuerte' }));
  await page.waitForFunction(() => document.getElementById('mb-lm').style.width === '100%');
  await page.waitForFunction(() => document.getElementById('mb-lm').style.width === '0%');
  assert.equal(await page.$eval('#vib-msg', (e) => e.textContent), await page.evaluate(() => window.t('tools.vib.fromPhone')));
  await press(page, '[data-vmode="trig"]');
  await page.waitForFunction(() => window.__calls.some((c) => c.name === 'uistate' && c.params.s.includes('vibration.mode=trig')));
  assert.equal(await page.$eval('#vib-msg', (e) => e.textContent), await page.evaluate(() => window.t('tools.vib.modeMsg.trig')));
  await pad({ n: 1, lt: 0.37 });
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'rumble').length === 1);
  assert.deepEqual((await rumbles())[0], { lt: 37, rt: 0, lm: 0, rm: 0 });
  // One point more is no change worth sending; three points more is, at once or within the flush.
  await pad({ n: 2, lt: 0.38 });
  await new Promise((r) => setTimeout(r, 150));
  assert.equal((await rumbles()).length, 1);
  await pad({ n: 3, lt: 0.40, rt: 0.1 });
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'rumble').length === 2);
  assert.deepEqual((await rumbles())[1], { lt: 40, rt: 10, lm: 0, rm: 0 });
  // Letting go sends zeros at once.
  await pad({ n: 4 });
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'rumble').length === 3);
  assert.deepEqual((await rumbles())[2], { lt: 0, rt: 0, lm: 0, rm: 0 });
  // "main": each trigger drives the main motor of its side; "off" stops what runs.
  await press(page, '[data-vmode="main"]');
  await pad({ n: 5, lt: 0.5, rt: 0.25 });
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'rumble').length === 4);
  assert.deepEqual((await rumbles())[3], { lt: 0, rt: 0, lm: 50, rm: 25 });
  await press(page, '[data-vmode="off"]');
  await page.waitForFunction(() => window.__calls.filter((c) => c.name === 'rumble').length === 5);
  assert.deepEqual((await rumbles())[4], { lt: 0, rt: 0, lm: 0, rm: 0 });
  await pad({ n: 6, lt: 0.9 });
  await new Promise((r) => setTimeout(r, 150));
  assert.equal((await rumbles()).length, 5, 'nothing is sent with the triggers off');

  // Renaming: kept on this PC under the pad's technical id, the announced name in the technical line.
  await press(page, '#dev-rename');
  await page.keyboard.down('Control'); await page.keyboard.press('a'); await page.keyboard.up('Control');
  await page.keyboard.type('Living room pad');
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('#dev-name', (e) => e.textContent), 'Living room pad');
  assert.equal(await page.evaluate(() => localStorage.getItem('kj-alias:USB\\VID_045E&PID_02EA')), 'Living room pad');
  assert.match(await page.$eval('#dev-tech', (e) => e.textContent), / · Wireless pad$/);
  // Escape keeps the name; a blank name removes the alias.
  await press(page, '#dev-rename');
  await page.keyboard.type('zzz');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#dev-name', (e) => e.textContent), 'Living room pad');
  await press(page, '#dev-rename');
  await page.keyboard.down('Control'); await page.keyboard.press('a'); await page.keyboard.up('Control');
  await page.keyboard.press('Backspace');
  await page.keyboard.press('Enter');
  assert.equal(await page.$eval('#dev-name', (e) => e.textContent), 'Wireless pad');
  assert.equal(await page.evaluate(() => localStorage.getItem('kj-alias:USB\\VID_045E&PID_02EA')), null);

  // Share has no bit in the button field: chip 16 lights and counts. Bit 0 adds the note under the hex.
  await pad({ n: 7, pressed: ['share'], buttons: 1, hex: '2000070a0100' });
  await press(page, '#hex-toggle');
  await page.waitForFunction(() => document.querySelector('#chips [data-bit="16"]').classList.contains('lit'));
  assert.equal(await page.$eval('#chips [data-bit="16"] small', (e) => e.textContent), '1');
  const hex = await page.$eval('#hex', (e) => e.textContent);
  assert.ok(hex.startsWith('2000070a0100\n'), hex);
  assert.ok(hex.includes(await page.evaluate(() => window.t('tools.buttons.unknownBits'))), hex);
  // Bits 0 and 1 have no button: no chip for them, the row starts with MENU.
  assert.equal(await page.$$eval('#chips [data-bit="0"], #chips [data-bit="1"]', (e) => e.length), 0);
  assert.ok((await page.$eval('#chips span', (e) => e.textContent)).startsWith('MENU'));
  await shot(page, 'flow-en-dashboard-tools');
  assert.deepEqual(await rawKeys(page), []);
  assert.deepEqual(errors, []);
  await page.close();
});

// The diagnostics page from the same transport: the link's latency, losses and reorders from the wire
// counter, the trigger curve and a full reaction test (the random wait pinned to its shortest).
test('diagnostics: latency, losses and reorders, trigger curve and the five-round reaction test', async () => {
  const init = () => {
    let first = true;
    Math.random = () => { const r = first ? 1 : 0; first = false; return r; };
    window.kjHost = { call: () => JSON.stringify({ ok: true }) };
    window.__feed = new MessageChannel();
    window.addEventListener('load', () => window.postMessage('port', '*', [window.__feed.port2]));
    window.__send = (ev, data) => window.__feed.port1.postMessage({ ev, data });
  };
  const { page, errors } = await openPage({ lang: 'en', init });
  const pad = (over) => page.evaluate((o) => window.__send('pad', { mode: 'live', lx: 0, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0,
    pressed: [], hb: 1, buttons: 0, raw: [0, 0, 0, 0, 0, 0], ...o }), over);
  const text = (id) => page.$eval(`#${id}`, (e) => e.textContent);
  await page.evaluate(() => window.__send('status', { online: true, text: '' }));
  await go(page, 'diag');
  assert.equal(await text('lat-v'), '——');
  assert.equal(await text('react-lat'), await page.evaluate(() => window.t('tools.react.trip.none')));
  await page.evaluate(() => window.__send('latency', { medianUs: 12500, p95Us: 15000, maxUs: 30000, rttMinUs: 20000, samples: 1234, windowMs: 10000 }));
  assert.equal(await text('lat-v'), '12.5');
  assert.equal(await text('lat-j'), '±2.5 ms');
  assert.equal(await text('lat-mx'), '30.0 ms');
  assert.equal(await text('lat-n'), '1,234');
  // Wire counter 10, 14 loses three; 14, 12 is one reorder and no loss.
  for (const [n, lt] of [[10, 0.1], [14, 0.05], [12, 0.6], [13, 0.01], [14, 0]]) await pad({ n, lt });
  await page.waitForFunction(() => document.getElementById('stb-reord').textContent === '1');
  // The connection facts are the dashboard's own fields.
  assert.equal(await page.$eval('[data-page="diag"] [data-bind="bridge-state"]', (e) => e.textContent), await page.evaluate(() => window.t('main.bridge.inSession')));
  assert.equal(await text('stb-lost'), `3 · ${(300 / 8).toFixed(2)} %`);
  assert.equal(await page.$eval('#stb-lost', (e) => e.className), 'mono bad');
  // The left trigger: onset at its smallest press, bottom at its deepest, rest at the last small value.
  assert.equal(await text('cv-la'), '1.0 %');
  assert.equal(await text('cv-lm'), '60.0 %');
  assert.equal(await text('cv-lr'), '0.0 %');
  assert.equal(await text('cv-ra'), '——');
  await press(page, '#cv-reset');
  assert.equal(await text('cv-la'), '——');
  // Five rounds: a press before the light repeats the round; the median is the third of the sorted five.
  await page.waitForSelector('#react-start:not([disabled])');
  await press(page, '#react-start');
  let n = 100;
  // A press before the light (the first wait is the longest, 4 s): the round starts again.
  const early = await page.evaluate((k) => {
    if (document.getElementById('react').classList.contains('go')) return false;
    window.__send('pad', { mode: 'live', lt: 0, rt: 0, pressed: ['a'], hb: 1, buttons: 16, n: k });
    return true;
  }, n++);
  await pad({ n: n++, pressed: [] });
  if (early) await page.waitForSelector('#react.warn');
  for (let round = 0; round < 5; round++) {
    await page.waitForSelector('#react.go');
    await pad({ n: n++, pressed: ['a'] });
    await pad({ n: n++, pressed: [] });
    await page.waitForFunction(() => !document.getElementById('react').classList.contains('go'));
  }
  await page.waitForFunction(() => document.getElementById('react-start').textContent === window.t('tools.react.repeat'));
  const rounds = (await text('react-rounds')).replace(/ ms$/, '').split(' · ').map(Number);
  assert.equal(rounds.length, 5, await text('react-rounds'));
  const median = [...rounds].sort((a, b) => a - b)[2];
  assert.equal(await text('react-med'), `${median} ms`);
  await shot(page, 'flow-en-diagnostics');
  assert.deepEqual(await rawKeys(page), []);
  assert.deepEqual(errors, []);
  await page.close();
});

// Every row of the Streaming page explains itself: in the balloon on keyboard focus, and in its picker.
test('streaming page: a row\'s help in the balloon and in the value picker, in Spanish and Arabic', async () => {
  for (const lang of ['es', 'ar']) {
    const { page, errors } = await openPage({ lang });
    await go(page, 'host');
    await page.waitForSelector('.hrow[data-key="host_hdr"]');
    await page.focus('.hrow[data-key="host_hdr"]');
    const hint = await page.evaluate(() => window.t('host.video.hdr.hint'));
    await page.waitForFunction((h) => { const b = document.querySelector('.balloon'); return b && !b.hidden && b.textContent.includes(h); }, {}, hint);
    await press(page, '.hrow[data-key="host_max_mbps"]');
    await page.waitForSelector('.picker .help');
    assert.equal(await page.$eval('.picker .help', (e) => e.textContent), await page.evaluate(() => window.t('host.video.cap.hint')));
    assert.equal(await page.$$eval('.picker svg.sicon', (s) => s.length), 1, 'the section icon heads the picker');
    await page.keyboard.press('Escape');
    assert.deepEqual(await rawKeys(page), []);
    assert.deepEqual(errors, []);
    await page.close();
  }
});

// The moving sound on the real app's stage: the point follows the mouse, the tool pauses and resumes,
// starts over, the point is fixed or spins, and leaving the page stops it.
test('speaker test: the moving sound follows the point, pauses, starts over, spins and stops on leaving', async () => {
  const { page, requests, errors } = await openPage({ lang: 'en' });
  const stage = (op) => requests.filter((u) => u.includes(`/__host/stage?op=${op}`));
  await go(page, 'sonido');
  await page.waitForSelector('#room-pt');
  const replies = [];
  page.on('response', async (r) => { if (r.url().includes('/__host/stage?op=start')) replies.push(await r.json().catch(() => null)); });
  await press(page, '#room-move');
  await waitFor(() => replies.length === 1, 'the start of the moving sound');
  assert.ok(replies[0] && replies[0].ok, JSON.stringify(replies[0]));
  assert.match(stage('start')[0], /src=sweep/);
  assert.match(stage('start')[0], /point=move/);
  // The mouse over the map moves the point without a click; the page sends it as fractions of the map.
  const box = await page.$eval('#room-map', (e) => { const r = e.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; });
  const side = Math.min(box.w, box.h);
  await page.mouse.move(box.x + (box.w - side) / 2 + side * 0.25, box.y + (box.h - side) / 2 + side * 0.5);
  await waitFor(() => stage('move').some((u) => /x=0\.2[45]\d/.test(u) && /y=0\.(49|50|51)\d/.test(u)), 'the point sent where the mouse is');
  // Stereo: the speakers stand where the room puts them, and the levels drawn follow the stage's panning.
  if (await page.$$eval('#room-list button', (b) => b.length) === 2) {
    assert.equal(await page.$eval('#room-map .spk[data-ch="0"] circle', (c) => `${c.getAttribute('cx')},${c.getAttribute('cy')}`), '32.0,21.8');
    assert.equal(await page.$eval('#room-map .spk[data-ch="1"] circle', (c) => `${c.getAttribute('cx')},${c.getAttribute('cy')}`), '68.0,21.8');
    await page.waitForFunction(() => {
      const lv = (ch) => Number(document.querySelector(`#room-list button[data-ch="${ch}"] .lvl`).getAttribute('data-level'));
      return Math.abs(lv(0) - Math.sqrt(0.75)) < 0.03 && Math.abs(lv(1) - 0.5) < 0.03;
    });
  }
  // Two moves at once, closer together than the page sends points: the last one still goes.
  await page.evaluate((b) => {
    const map = document.getElementById('room-map');
    for (const f of [0.6, 0.7]) {
      map.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, pointerType: 'mouse',
        clientX: b.x + (b.w - b.side) / 2 + b.side * f, clientY: b.y + (b.h - b.side) / 2 + b.side * 0.5 }));
    }
  }, { ...box, side });
  await waitFor(() => stage('move').some((u) => /x=0\.(69|70)\d/.test(u)), 'the last point of a quick move');
  // A second press pauses, a third resumes; start over clears the pause.
  await press(page, '#room-move');
  await waitFor(() => stage('pause').some((u) => u.includes('v=1')), 'the pause');
  assert.equal(await page.$eval('#room-status', (e) => e.textContent), await page.evaluate(() => window.t('host.room.m.pause')));
  await press(page, '#room-move');
  await waitFor(() => stage('pause').some((u) => u.includes('v=0')), 'the resume');
  await press(page, '#room-again');
  await waitFor(() => stage('rewind').length === 1, 'the start over');
  // The volume dragged to the far left is 5 %, sent as one gain once the drag settles.
  const vol = await page.$eval('#room-vol', (e) => { const r = e.getBoundingClientRect(); return { x: r.left, y: r.top + r.height / 2, w: r.width }; });
  await page.mouse.move(vol.x + vol.w * 0.6, vol.y);
  await page.mouse.down();
  await page.mouse.move(vol.x + vol.w * 0.3, vol.y, { steps: 5 });
  await page.mouse.move(vol.x - 20, vol.y, { steps: 5 });
  await page.mouse.up();
  assert.equal(await page.$eval('#room-vol-v', (e) => e.textContent), '5%');
  await waitFor(() => stage('gain').some((u) => u.includes('v=0.050')), 'the gain at 5 %');
  // Fixed point: the stage is told; spinning: the point is sent along the circle.
  await press(page, '[data-point="fix"]');
  await waitFor(() => stage('point').some((u) => u.includes('v=fixed')), 'the fixed point');
  assert.equal(await page.$eval('#room-hint', (e) => e.textContent), await page.evaluate(() => window.t('host.room.h.fix')));
  const moves = stage('move').length;
  await press(page, '[data-point="spin"]');
  await waitFor(() => stage('move').length >= moves + 3, 'the spinning point');
  await shot(page, 'flow-en-speaker-move');
  const stops = stage('stop').length;
  await go(page, 'inicio');
  await waitFor(() => stage('stop').length === stops + 1, 'the stop on leaving');
  await new Promise((r) => setTimeout(r, 300));
  const after = stage('move').length;
  await new Promise((r) => setTimeout(r, 400));
  assert.equal(stage('move').length, after, 'the spin stops with the page');
  assert.deepEqual(errors, []);
  await page.close();
});

// Music on the stage: a WAV file made by ffmpeg plays, named after its file; an MP3 with its tags
// (which the simulated PC cannot decode) is refused with the music-file hint and its tags still read.
test('speaker test: a music file plays under its name, an unplayable one says so', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-music-'));
  const make = (args) => new Promise((resolve) => {
    const p = spawn('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: 'ignore' });
    p.on('exit', resolve);
  });
  const wav = path.join(dir, 'Night Drive.wav');
  const mp3 = path.join(dir, 'tagged.mp3');
  assert.equal(await make(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=3', '-ac', '2', '-c:a', 'pcm_s16le', wav]), 0);
  assert.equal(await make(['-f', 'lavfi', '-i', 'sine=frequency=440:duration=1', '-metadata', 'title=Harbour Lights',
    '-metadata', 'artist=The Quays', '-id3v2_version', '3', '-c:a', 'libmp3lame', mp3]), 0);
  const { page, requests, errors } = await openPage({ lang: 'en' });
  try {
    const stage = (op) => requests.filter((u) => u.includes(`/__host/stage?op=${op}`));
    await go(page, 'sonido');
    await page.waitForSelector('#room-pt');
    const replies = [];
    page.on('response', async (r) => {
      if (r.url().includes('/__host/stage?op=start') || r.url().includes('/__host/tags')) replies.push({ url: r.url(), body: await r.json().catch(() => null) });
    });
    await page.type('#room-path', wav);
    await press(page, '#room-music');
    await waitFor(() => replies.some((r) => r.url.includes('op=start')), 'the start of the music');
    const start = replies.find((r) => r.url.includes('op=start'));
    assert.ok(start.body && start.body.ok, JSON.stringify(start));
    assert.match(start.url, /src=file/);
    assert.ok(start.url.includes(`path=${encodeURIComponent(wav)}`), start.url);
    await page.waitForFunction(() => document.getElementById('room-now').textContent === 'Night Drive');
    assert.equal(await page.$eval('#room-status', (e) => e.textContent), await page.evaluate(() => window.t('host.room.m.music')));
    await waitFor(() => stage('move').length > 0, 'the point sent for the music');
    await shot(page, 'flow-en-speaker-music');
    await press(page, '#room-stop');
    await waitFor(() => stage('stop').length === 1, 'the stop');
    await page.waitForFunction(() => document.getElementById('room-now').textContent === window.t('host.room.s.none'));
    assert.equal(await page.$$eval('#room-cover-sm img, #room-cover-bg img', (i) => i.length), 0, 'no cover without music');
    // The MP3: its tags are read, the stage refuses it and the page says why.
    await page.$eval('#room-path', (e) => { e.value = ''; });
    await page.type('#room-path', mp3);
    await page.keyboard.press('Enter');
    await waitFor(() => replies.filter((r) => r.url.includes('op=start')).length === 2, 'the second start');
    await page.waitForFunction(() => document.getElementById('room-status').textContent === window.t('host.room.nofile'));
    const tagsReply = await waitFor(() => replies.find((r) => r.url.includes('/__host/tags') && r.url.includes('tagged.mp3')), 'the tags');
    assert.equal(tagsReply.body.title, 'Harbour Lights');
    assert.equal(tagsReply.body.artist, 'The Quays');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// Each refusal of the speaker test is named: a music file with no sound in it, and a speaker asked for
// while a test tone still sounds (the first one started straight through the transport, for 4 s).
test('speaker test: an empty music file and a tone while another sounds are refused with their own message', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-music-'));
  const empty = path.join(dir, 'empty.wav');
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36, 4); head.write('WAVEfmt ', 8); head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20); head.writeUInt16LE(1, 22); head.writeUInt32LE(48000, 24); head.writeUInt32LE(96000, 28);
  head.writeUInt16LE(2, 32); head.writeUInt16LE(16, 34); head.write('data', 36); head.writeUInt32LE(0, 40);
  fs.writeFileSync(empty, head);
  const { page, errors } = await openPage({ lang: 'en' });
  try {
    await go(page, 'sonido');
    await page.waitForSelector('#room-list button');
    const status = () => page.$eval('#room-status', (e) => e.textContent);
    const text = (key) => page.evaluate((k) => window.t(k), key);
    await page.type('#room-path', empty);
    await press(page, '#room-music');
    await waitFor(async () => (await status()) === (await text('audio.error.emptyMusic')), 'the empty file named')
      .catch(async (e) => { throw new Error(`${e.message}: "${await status()}"`); });
    assert.notEqual(await status(), await text('host.room.nodev'));
    assert.equal(await page.$eval('#room-now', (e) => e.textContent), await text('host.room.s.none'));

    const first = await page.evaluate(() => document.kjTransport.call('hostTone', { ch: 0, ms: '4000' }));
    assert.equal(first.ok, true, JSON.stringify(first));
    await press(page, '#room-list button[data-ch="1"]');
    await waitFor(async () => (await status()) === (await text('host.room.toneBusy')), 'the busy tone named')
      .catch(async (e) => { throw new Error(`${e.message}: "${await status()}"`); });
    assert.equal(await page.$$eval('#room-list button.on', (b) => b.length), 0, 'the refused speaker is not shown sounding');
    await shot(page, 'flow-en-speaker-refused');
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The tools of the speaker test: the running tool carries its badge (playing or paused) and the map's
// background moves only while something sounds, and not at all when the system asks for less motion.
test('speaker test: the badge follows the running tool and the background moves only while it sounds', async () => {
  // The pause's answer is held back while the next tools are chosen: the program still hears the steps
  // in the order they were made, and the late answer changes nothing of what plays then.
  const steps = [];
  let pauseAnswered = false;
  const { page, requests, errors } = await openPage({ lang: 'en', setup: async (p) => {
    const opOf = (r) => new URL(r.url()).pathname === '/__host/stage' && new URL(r.url()).searchParams.get('op');
    await p.setRequestInterception(true);
    p.on('request', (r) => {
      const op = opOf(r);
      if (op) steps.push(`ask ${op}`);
      if (op === 'pause' && steps.filter((x) => x === 'ask pause').length === 1) setTimeout(() => r.continue(), 1500);
      else r.continue();
    });
    p.on('requestfinished', (r) => {
      const op = opOf(r);
      if (op) steps.push(`answer ${op}`);
      if (op === 'pause') pauseAnswered = true;
    });
  } });
  const stage = (op) => requests.filter((u) => u.includes(`/__host/stage?op=${op}`));
  await go(page, 'sonido');
  await page.waitForSelector('#room-map .radar');
  const badges = () => page.$$eval('[id^="room-"] > .tbadge', (bs) =>
    bs.filter((b) => !b.hidden).map((b) => `${b.parentElement.id}=${b.textContent}`));
  const radar = () => page.$eval('#room-map .radar', (r) => (r.getAnimations()[0] || { playState: 'none' }).playState);
  const t = (k) => page.evaluate((key) => window.t(key), k);
  assert.deepEqual(await badges(), []);
  assert.equal(await radar(), 'paused');
  await press(page, '#room-sub');
  await waitFor(async () => (await badges()).join() === `room-sub=${await t('host.room.badge.on')}`, 'the bass sweep lit');
  await page.waitForFunction(() => document.querySelector('#room-map').classList.contains('live'));
  assert.equal(await radar(), 'running');
  assert.equal(await page.$eval('#room-sub', (b) => b.title), await t('host.room.tip.pause'));
  await press(page, '#room-sub');
  await waitFor(() => stage('pause').some((u) => u.includes('v=1')), 'the pause');
  assert.deepEqual(await badges(), [`room-sub=${await t('host.room.badge.pause')}`]);
  assert.equal(await radar(), 'paused');
  assert.equal(await page.$eval('#room-sub', (b) => b.title), await t('host.room.tip.resume'));
  // Another tool takes the badge; One by one stops the source and waits for a speaker.
  await press(page, '#room-move');
  await waitFor(async () => (await badges()).join() === `room-move=${await t('host.room.badge.on')}`, 'the moving sound lit');
  const stops = stage('stop').length;
  await press(page, '#room-one');
  await waitFor(() => stage('stop').length === stops + 1, 'the moving sound stopped');
  await waitFor(() => pauseAnswered, 'the held pause answered');
  assert.ok(steps.indexOf('answer pause') < steps.lastIndexOf('ask start'), steps.join());
  assert.deepEqual(await badges(), [`room-one=${await t('host.room.badge.on')}`]);
  assert.equal(await page.$eval('#room-one', (b) => b.title), await t('host.room.tip.stop'));
  assert.equal(await radar(), 'paused', 'waiting for a speaker is not sounding');
  await press(page, '#room-one');
  assert.deepEqual(await badges(), []);
  // The map's own texts and the panel's speaker count.
  assert.equal(await page.$eval('#room-nactive', (e) => e.textContent),
    await page.evaluate(() => window.I18N.tp('host.room.nactive', { n: document.querySelectorAll('#room-list button').length })
      .replace('{n}', document.querySelectorAll('#room-list button').length)));
  const mapTexts = await page.$$eval('#room-map text', (ts) => ts.map((x) => x.textContent));
  assert.ok(mapTexts.includes(await t('host.room.screen')) && mapTexts.includes(await t('host.room.you')), mapTexts.join());
  // Reduced motion: no animation at all.
  await page.emulateMediaFeatures([{ name: 'prefers-reduced-motion', value: 'reduce' }]);
  await press(page, '#room-sub');
  await waitFor(async () => (await badges()).join() === `room-sub=${await t('host.room.badge.on')}`, 'the bass sweep lit again');
  assert.equal(await radar(), 'none');
  await press(page, '#room-stop');
  assert.deepEqual(await badges(), []);
  assert.deepEqual(await rawKeys(page), []);
  assert.deepEqual(errors, []);
  await page.close();
});

// A host that cannot start names the cause in the page's language: the error key the program sends is
// translated, never shown as it is.
test('a host start that fails on an unreadable identity is shown translated', async () => {
  const { page, errors } = await openPage({ lang: 'de' });
  await go(page, 'host');
  const power = '.hrow[data-key="host_enabled"]';
  await page.waitForSelector(power);
  const state = () => page.$eval('#hostx', (e) => e.getAttribute('data-state'));
  const find = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) { const f = find(p); if (f) return f; } else if (e.name === 'host-key.sealed') return p;
    }
    return null;
  };
  const keyFile = find(home);
  assert.ok(keyFile, 'the host key is stored');
  const saved = fs.readFileSync(keyFile);
  try {
    await press(page, `${power} [data-v="0"]`);
    await waitFor(async () => (await state()) === 'off', 'the host off');
    fs.writeFileSync(keyFile, 'not a sealed key');
    // The program shows a failed start once and then the stopped host: every state the tag takes is kept.
    await page.evaluate(() => {
      window.__tags = [];
      const tag = document.getElementById('h-tag');
      new MutationObserver(() => { if (tag.title) window.__tags.push([tag.textContent, tag.title]); })
        .observe(tag, { attributes: true, childList: true, characterData: true, subtree: true });
    });
    await press(page, `${power} [data-v="1"]`);
    const seen = await waitFor(() => page.evaluate(() => window.__tags.length && window.__tags[window.__tags.length - 1]), 'the failed start');
    assert.deepEqual(seen, await page.evaluate(() => [window.t('host.tag.error'), window.t('identity.error.unreadable')]));
    assert.notEqual(seen[1], 'identity.error.unreadable');
  } finally {
    fs.writeFileSync(keyFile, saved);
    await press(page, `${power} [data-v="0"]`);
    await press(page, `${power} [data-v="1"]`);
  }
  await waitFor(async () => !['error', 'off'].includes(await state()), 'the host back');
  assert.deepEqual(await rawKeys(page), []);
  assert.deepEqual(errors, []);
  await page.close();
});
