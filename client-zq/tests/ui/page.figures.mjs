// Figures of the page in the browser (not a test: run-browser-tests.sh <app> <out> figures):
// navigation to first paint and to interactive, bytes transferred, CPU while idle with the event stream
// open, and long tasks while a 120 Hz pad stream is drawn. Written to performance.json.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.QB_DRIVER, 'x.js'));
const puppeteer = require('puppeteer-core');

const ARTIFACTS = process.env.QB_ARTIFACTS;
const UI_PORT = 7580;
const ORIGIN = `http://127.0.0.1:${UI_PORT}`;
const LANGS = ['es', 'en', 'pt-BR', 'de', 'fr', 'it', 'pl', 'ru', 'ja', 'zh-TW', 'tr', 'ko', 'id', 'vi', 'hi', 'ar'];
const KEY_LIKE = /^(host|main|set|tools|misc|lang|ui|win|dev|nav|state|pass|tray|audio|capture|encode|identity)\.[A-Za-z0-9.]+$/;

let appProc;
let appLog = '';
let home;
let browser;

function waitFor(pred, what, ms = 20000) {
  const start = Date.now();
  return new Promise((resolve, reject) => {
    const tick = () => {
      let v;
      try { v = pred(); } catch { v = undefined; }
      if (v) return resolve(v);
      if (Date.now() - start > ms) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-page-'));
  appProc = spawn(process.env.QB_APP, [], {
    env: { ...process.env, LOCALAPPDATA: home, QUORBLEND_RENDEZVOUS: '127.0.0.1:9', QUORBLEND_UI_PORT: String(UI_PORT) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  appProc.stdout.on('data', (d) => { appLog += d; });
  appProc.stderr.on('data', (d) => { appLog += d; });
  await waitFor(() => appLog.includes(`interfaz en http://127.0.0.1:${UI_PORT}`), 'the UI server');
  await waitFor(() => appLog.includes('host de streaming: escuchando en 127.0.0.1:7577'), 'the streaming host', 60000);
  browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage', '--lang=es'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (appProc) appProc.kill('SIGTERM');
  fs.writeFileSync(path.join(ARTIFACTS, 'app.log'), appLog);
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// A page of the app with every request it makes recorded.
async function openPage({ width = 1500, height = 800, lang, init } = {}) {
  const page = await browser.newPage();
  await page.setViewport({ width, height });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (lang) await page.evaluateOnNewDocument((l) => localStorage.setItem('quorblend_lang', l), lang);
  if (init) await page.evaluateOnNewDocument(init);
  await page.goto(`${ORIGIN}/`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.kjTransport && window.I18N);
  return { page, requests, errors };
}

// Every visible text and label that looks like a message key (a missing translation shows its key).
async function rawKeys(page) {
  return page.evaluate((re) => {
    const rx = new RegExp(re);
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_ELEMENT);
    for (let n = walk.currentNode; n; n = walk.nextNode()) {
      for (const c of n.childNodes) if (c.nodeType === 3 && rx.test(c.textContent.trim())) out.push(c.textContent.trim());
      for (const a of ['title', 'placeholder', 'aria-label']) {
        const v = n.getAttribute && n.getAttribute(a);
        if (v && rx.test(v.trim())) out.push(`${a}=${v}`);
      }
    }
    return out;
  }, KEY_LIKE.source);
}

async function go(page, name) {
  await page.evaluate((n) => window.kjNav(n), name);
}

// Clicks through the document: lists are rebuilt as the app reports, so a held element handle may be gone.
async function press(page, sel) {
  await page.waitForSelector(sel);
  await page.evaluate((s) => document.querySelector(s).click(), sel);
}

function shot(page, name) {
  return page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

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

test('figures', async () => {
  const figures = {};
  {
    const { page } = await openPage({ lang: 'es' });
    const client = await page.target().createCDPSession();
    await client.send('Performance.enable');
    const nav = await page.evaluate(() => {
      const n = performance.getEntriesByType('navigation')[0];
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      return { fcp_ms: fcp ? fcp.startTime : null, interactive_ms: n.domInteractive, dom_content_loaded_ms: n.domContentLoadedEventEnd, load_ms: n.loadEventEnd, transfer_bytes: n.transferSize, body_bytes: n.decodedBodySize };
    });
    Object.assign(figures, nav);
    const metric = async () => Object.fromEntries((await client.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    await new Promise((r) => setTimeout(r, 1000));
    const m0 = await metric();
    await new Promise((r) => setTimeout(r, 5000));
    const m1 = await metric();
    figures.idle_cpu_percent = ((m1.TaskDuration - m0.TaskDuration) / (m1.Timestamp - m0.Timestamp)) * 100;
    await page.close();
  }
  {
    const { page } = await openPage({ lang: 'es', init: ANDROID_INIT });
    await page.evaluate(() => {
      window.__long = [];
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration); }).observe({ type: 'longtask', buffered: false });
    });
    const res = await page.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const t0 = performance.now();
      const timer = setInterval(() => {
        const s = n / 120;
        window.__send('pad', { mode: 'live', lx: Math.cos(s * 3), ly: Math.sin(s * 3), rx: Math.sin(s), ry: 0, lt: (n % 100) / 100, rt: 0, pressed: n % 20 < 10 ? ['a'] : [], n, hb: 1, buttons: n % 20 < 10 ? 16 : 0, raw: [0, 0, 0, 0, n % 1023, 0], hex: '00' });
        if (++n >= 600) { clearInterval(timer); resolve({ sent: n, seconds: (performance.now() - t0) / 1000 }); }
      }, 1000 / 120);
    }));
    figures.pad_stream = res;
    figures.pad_long_tasks_over_50ms = await page.evaluate(() => window.__long.length);
    await page.close();
  }
  fs.writeFileSync(path.join(ARTIFACTS, 'performance.json'), JSON.stringify(figures, null, 2));
  console.log('page figures', JSON.stringify(figures));
  assert.ok(figures.transfer_bytes > 0);
});
