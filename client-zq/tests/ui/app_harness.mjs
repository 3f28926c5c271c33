// What the page's browser runs share: the app started on the simulated PC with its own data folder, one
// headless Chromium, and the helpers that open, walk and photograph the page.
import { before, after } from 'node:test';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const require = createRequire(path.join(process.env.QB_DRIVER, 'x.js'));
export const puppeteer = require('puppeteer-core');

export const ARTIFACTS = process.env.QB_ARTIFACTS;
export const UI_PORT = 7580;
export const ORIGIN = `http://127.0.0.1:${UI_PORT}`;
export const LANGS = ['es', 'en', 'pt-BR', 'de', 'fr', 'it', 'pl', 'ru', 'ja', 'zh-TW', 'tr', 'ko', 'id', 'vi', 'hi', 'ar'];
export const KEY_LIKE = /^(host|main|set|tools|misc|lang|ui|win|dev|nav|state|pass|tray|audio|capture|encode|identity)\.[A-Za-z0-9.]+$/;

export let appProc;
export let appLog = '';
export let home;
export let browser;

// How long a wait for what a test checks may last: only a guard against a hung run. A loaded machine
// makes every step slower, so it is no measure of speed.
export const HANG_GUARD = 120000;

// A page of the browser with the hang guard as the bound of its waits and loads.
export async function newPage() {
  const page = await browser.newPage();
  page.setDefaultTimeout(HANG_GUARD);
  return page;
}

export function waitFor(pred, what, ms = HANG_GUARD) {
  const start = Date.now();
  return new Promise((resolve, reject) => {
    // The condition may be asynchronous (a question to the page): its answer is awaited.
    const tick = async () => {
      let v;
      try { v = await pred(); } catch { v = undefined; }
      if (v) return resolve(v);
      if (Date.now() - start > ms) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(tick, 50);
    };
    tick();
  });
}

// The app on the simulated PC and one browser, for the whole file.
export function startApp() {
  before(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-page-'));
    appProc = spawn(process.env.QB_APP, [], {
      env: { ...process.env, LOCALAPPDATA: home, ProgramData: path.join(home, 'ProgramData'), QUORBLEND_RENDEZVOUS: '127.0.0.1:9', QUORBLEND_UI_PORT: String(UI_PORT) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    appProc.stdout.on('data', (d) => { appLog += d; });
    appProc.stderr.on('data', (d) => { appLog += d; });
    await waitFor(() => appLog.includes(`interfaz en http://127.0.0.1:${UI_PORT}`), 'the UI server');
    await waitFor(() => appLog.includes('host de streaming: escuchando en 127.0.0.1:7577'), 'the streaming host');
    browser = await puppeteer.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-dev-shm-usage', '--lang=es'],
    });
  });

  after(async () => {
    if (browser) await browser.close();
    // The next file's app takes the same ports: this one must be gone first.
    if (appProc && appProc.exitCode === null && appProc.signalCode === null) {
      const gone = new Promise((resolve) => appProc.once('exit', resolve));
      appProc.kill('SIGTERM');
      const hard = setTimeout(() => appProc.kill('SIGKILL'), 10000);
      await gone;
      clearTimeout(hard);
    }
    // One log per test file (each file runs in a process of its own), so a later file keeps an earlier one's.
    fs.writeFileSync(path.join(ARTIFACTS, `app-${path.basename(process.argv[1] ?? 'page', '.mjs')}.log`), appLog);
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });
}

// The run's key, as the app hands it to a browser it opens: from the token file it writes for local tools
// (readable by this user only).
export function runKey() {
  return fs.readFileSync(path.join(home, 'Quorblend', 'ui-token.txt'), 'utf8').trim();
}

// A page of the app with every request it makes recorded, opened as the app opens a browser: the key in
// the address's fragment. `setup` gets the page before it loads (to hold back some of its requests).
export async function openPage({ width = 1500, height = 800, lang, init, setup } = {}) {
  const page = await newPage();
  await page.setViewport({ width, height });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (lang) await page.evaluateOnNewDocument((l) => localStorage.setItem('quorblend_lang', l), lang);
  if (init) await page.evaluateOnNewDocument(init);
  if (setup) await setup(page);
  await page.goto(`${ORIGIN}/#t=${runKey()}`, { waitUntil: 'load' });
  await page.waitForFunction(() => document.kjTransport && window.I18N);
  return { page, requests, errors };
}

// Every visible text and label that looks like a message key (a missing translation shows its key).
export async function rawKeys(page) {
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

export async function go(page, name) {
  await page.evaluate((n) => window.kjNav(n), name);
}

// Clicks through the document: lists are rebuilt as the app reports, so a held element handle may be gone.
export async function press(page, sel) {
  await page.waitForSelector(sel);
  await page.evaluate((s) => document.querySelector(s).click(), sel);
}

export function shot(page, name) {
  return page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}
