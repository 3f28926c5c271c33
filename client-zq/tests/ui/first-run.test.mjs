// What a new user meets first, in a real browser against the real app on the simulated PC: a device
// asking to pair reaches whichever page is open, and the page says how each pairing ended. Started by
// run-browser-tests.sh inside a network namespace of its own (loopback only).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ORIGIN, LANGS, HANG_GUARD, home, newPage, openPage, press, shot, startApp, waitFor } from './app_harness.mjs';

startApp();

// The independent pairing client, as a device that asks to pair; its exit and output once it is done.
// Each test calls from an address of its own: the host limits how often one address may start pairing.
function pairingClient(source, args) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qb-first-'));
  let out = '';
  const c = spawn('/usr/bin/python3', [process.env.QB_PAIR_CLIENT, '--host', '127.0.0.1', '--http-port', '7577',
    '--https-port', '7578', '--source', source, ...args, '--workdir', work], { stdio: ['ignore', 'pipe', 'pipe'] });
  c.stdout.on('data', (d) => { out += d; });
  c.stderr.on('data', (d) => { out += d; });
  const timer = setTimeout(() => c.kill('SIGKILL'), 2 * HANG_GUARD);
  const done = new Promise((resolve) => c.on('exit', (code, signal) => {
    clearTimeout(timer);
    fs.rmSync(work, { recursive: true, force: true });
    resolve({ code, signal, out });
  }));
  return { proc: c, done };
}

// Shown: laid out on screen, not merely present.
const visible = (page, sel) => page.$eval(sel, (e) => !e.hidden && e.offsetParent !== null && e.getBoundingClientRect().height > 0);
const pageShown = (page) => page.evaluate(() => document.querySelector('section.page.on').dataset.page);
// A message with its fields filled in, as the page fills them (the page is in English: no isolates).
const text = (page, key, vars) => page.evaluate((k, v) => Object.keys(v).reduce((s, n) => s.split(`{${n}}`).join(v[n]), window.t(k)), key, vars);

async function outcome(page, name) {
  await page.waitForSelector(`#pair-end[data-outcome="${name}"]:not([hidden])`);
  return page.$eval('#pair-end-text', (e) => e.textContent);
}

// A PC with no phone set up and no device paired yet: the start page says the host is ready and how
// to pair, and that the phone link is not set up (with the way to set it up), not an error.
test('the start page shows both jobs: a ready host with nobody paired, and a phone link not set up', async () => {
  const { page, errors } = await openPage({ lang: 'en' });
  await page.waitForFunction(() => document.getElementById('job-host-state').textContent === window.t('main.jobs.host.ready0'));
  assert.equal(await page.$eval('#job-host-more', (e) => e.textContent), await text(page, 'main.jobs.host.how', {}));
  await page.waitForFunction(() => document.getElementById('job-phone-state').textContent === window.t('main.jobs.phone.none'));
  assert.ok(await visible(page, '#job-phone-setup'));
  // The bridge keeps trying the built-in address; the page does not call that an error.
  await page.waitForFunction(() => document.getElementById('conn-status').textContent.includes(window.t('main.jobs.phone.none')));
  const status = await page.$eval('#conn-status', (e) => e.textContent);
  assert.ok(!status.includes('192.168.1.100'), status);
  await shot(page, 'first-start-page');
  // "Set it up here" leads to the phone's address in the settings.
  await page.click('#job-phone-setup');
  assert.equal(await pageShown(page), 'ajustes');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'cfg-server');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a PIN request reaches the start page and takes the PIN there; a wrong PIN, a refusal and a device that gives up each say so', async () => {
  const FROM = '127.0.0.11';
  const { page, errors } = await openPage({ lang: 'en' });
  assert.equal(await pageShown(page), 'inicio');
  // A wrong PIN: the device shows 4321, the owner types 9999.
  let client = pairingClient(FROM, ['--pin', '4321', '--uniqueid', 'AAAA000000000001', '--devicename', 'roth']);
  await page.waitForSelector('#h-pin:not([hidden])');
  assert.equal(await pageShown(page), 'inicio', 'the request leaves the user on the page they were on');
  assert.ok(await visible(page, '#h-pin'), 'the request is on screen on the start page');
  assert.equal(await page.$eval('#h-pin-who', (e) => e.textContent), await text(page, 'host.pair.who', { device: 'roth', from: FROM }));
  assert.ok(await visible(page, '#h-pin-no'), 'the request can be turned down from here');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'h-pin-code');
  await shot(page, 'first-pin-on-start-page');
  await page.type('#h-pin-code', '9999');
  await page.keyboard.press('Enter');
  let ended = await client.done;
  assert.notEqual(ended.code, 0, ended.out);
  assert.equal(await outcome(page, 'wrong_pin'), await text(page, 'host.pair.end.wrong', { device: 'roth' }));
  assert.ok(await visible(page, '#pair-end'));
  assert.ok(await page.$eval('#h-pin', (e) => e.hidden), 'the PIN box goes with the request');
  await shot(page, 'first-pin-wrong');

  // Turned down from the banner.
  client = pairingClient(FROM, ['--pin', '4321', '--uniqueid', 'AAAA000000000002', '--devicename', 'kitchen']);
  await page.waitForSelector('#h-pin:not([hidden])');
  assert.ok(await page.$eval('#pair-end', (e) => e.hidden), 'a new request replaces the last ending');
  await page.click('#h-pin-no');
  ended = await client.done;
  assert.notEqual(ended.code, 0, ended.out);
  assert.equal(await outcome(page, 'refused'), await text(page, 'host.pair.end.refused', { device: 'kitchen' }));
  await shot(page, 'first-pin-refused');

  // The device gives up while the PIN is awaited.
  client = pairingClient(FROM, ['--pin', '4321', '--uniqueid', 'AAAA000000000003', '--devicename', 'sofa']);
  await page.waitForSelector('#h-pin:not([hidden])');
  client.proc.kill('SIGTERM');
  await client.done;
  assert.equal(await outcome(page, 'timed_out'), await text(page, 'host.pair.end.timeout', { device: 'sofa' }));
  assert.ok(await page.$eval('#h-pin', (e) => e.hidden));
  await shot(page, 'first-pin-timed-out');
  await page.click('#pair-end-close');
  assert.ok(await page.$eval('#pair-end', (e) => e.hidden), 'the ending is dismissed');

  // The right PIN, typed on another page: paired, with the device's name.
  await page.evaluate(() => window.kjNav('ajustes'));
  client = pairingClient(FROM, ['--pin', '4321', '--uniqueid', 'AAAA000000000004', '--devicename', 'den']);
  await page.waitForSelector('#h-pin:not([hidden])');
  assert.ok(await visible(page, '#h-pin'), 'the request is on screen on the settings page');
  await page.type('#h-pin-code', '4321');
  await page.click('#h-pin-go');
  ended = await client.done;
  assert.equal(ended.code, 0, ended.out);
  assert.equal(await outcome(page, 'paired'), await text(page, 'host.pair.end.paired', { device: 'den' }));
  assert.equal(await pageShown(page), 'ajustes');
  await shot(page, 'first-pin-paired');
  // The start page counts it.
  await page.evaluate(() => window.kjNav('inicio'));
  const ready = await text(page, 'main.jobs.host.ready', { n: '1' });
  await page.waitForFunction((t) => document.getElementById('job-host-state').textContent === t, {}, ready);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the phone app\'s request and a reinstalled device\'s offer reach the start page; letting in and turning down each say so', async () => {
  const FROM = '127.0.0.12';
  const { page, errors } = await openPage({ lang: 'en' });
  const phone = ['--native', '--device-key', 'first-run-phone', '--devicename', 'Pixel'];
  let client = pairingClient(FROM, [...phone, '--uniqueid', 'first-phone-1']);
  await page.waitForSelector('#h-knock:not([hidden])');
  assert.equal(await pageShown(page), 'inicio', 'the request does not take the user to another page');
  assert.ok(await visible(page, '#h-knock'));
  assert.ok(await visible(page, '#h-reject'));
  await page.click('#h-reject');
  let ended = await client.done;
  assert.notEqual(ended.code, 0, ended.out);
  assert.equal(await outcome(page, 'refused'), await text(page, 'host.pair.end.refused', { device: 'Pixel' }));

  // The host turns away an address the owner refused for a while: the phone comes back from another.
  const AGAIN = '127.0.0.13';
  client = pairingClient(AGAIN, [...phone, '--uniqueid', 'first-phone-2']);
  await page.waitForSelector('#h-knock:not([hidden])');
  await page.click('#h-accept');
  ended = await client.done;
  assert.equal(ended.code, 0, ended.out);
  assert.equal(await outcome(page, 'paired'), await text(page, 'host.pair.end.paired', { device: 'Pixel' }));

  // The same phone app reinstalled: the offer to replace the paired one is on the start page too.
  client = pairingClient(AGAIN, [...phone, '--uniqueid', 'first-phone-3']);
  await page.waitForSelector('#h-knock-re:not([hidden])');
  assert.ok(await visible(page, '#h-knock-re'));
  assert.equal(await page.$eval('#h-knock-re', (e) => e.textContent), await text(page, 'host.call.reinstalled', { name: 'Pixel' }));
  assert.ok(await visible(page, '#h-accept-replace'));
  assert.equal(await page.$eval('#h-accept', (e) => e.textContent), await text(page, 'host.call.asnew', {}));
  await shot(page, 'first-knock-reinstalled-on-start-page');
  await page.click('#h-accept');
  ended = await client.done;
  assert.equal(ended.code, 0, ended.out);
  await outcome(page, 'paired');
  await waitFor(() => page.$eval('#h-knock', (e) => e.hidden), 'the request gone from the banner');
  assert.deepEqual(errors, []);
  await page.close();
});

// A client that unpairs itself sends its request without its certificate: the host refuses it, and
// the page asks the owner, once per device, wherever the owner is.
test('a client\'s own unpair request asks the owner on the page, who keeps it or forgets it', async () => {
  const FROM = '127.0.0.14';
  const { page, errors } = await openPage({ lang: 'en' });
  const id = 'AAAA0000000000F1';
  let client = pairingClient(FROM, ['--pin', '4321', '--uniqueid', id, '--devicename', 'roth']);
  await page.waitForSelector('#h-pin:not([hidden])');
  await page.type('#h-pin-code', '4321');
  await page.keyboard.press('Enter');
  assert.equal((await client.done).code, 0);
  await outcome(page, 'paired');
  const paired = () => page.evaluate(() => document.kjTransport.call('hostClients')).then((r) => r.clients.map((c) => c.id));
  const notice = `#unpair-asks .unask[data-id="${id}"]`;
  for (const answer of ['keep', 'forget']) {
    for (let i = 0; i < 2; i++) {
      const asked = await pairingClient(FROM, ['--unpair', '--uniqueid', id]).done;
      assert.notEqual(asked.code, 0, asked.out);
      assert.match(asked.out, /"status_code": 401/);
    }
    await page.waitForSelector(notice);
    assert.equal(await page.$$eval('#unpair-asks .unask', (l) => l.length), 1, 'one notice for the device');
    assert.ok(await visible(page, notice));
    assert.equal(await page.$eval(`${notice} span`, (e) => e.textContent), await text(page, 'host.unpair.ask', { device: 'roth' }));
    assert.ok((await paired()).includes(id), 'the request alone removes nothing');
    await shot(page, `first-unpair-ask-${answer}`);
    await page.click(`${notice} button[data-act="${answer}"]`);
    await waitFor(async () => !(await page.$(notice)), 'the notice answered');
    await waitFor(async () => (await paired()).includes(id) === (answer === 'keep'), `the device ${answer === 'keep' ? 'kept' : 'forgotten'}`);
    await waitFor(() => page.evaluate(() => document.kjTransport.call('host')).then((h) => !h.unpair_asks), 'no notice left on the host');
  }
  assert.deepEqual(errors, []);
  await page.close();
});

const configIni = () => {
  try { return fs.readFileSync(path.join(home, 'Quorblend', 'config.ini'), 'utf8'); } catch { return ''; }
};
const storedLanguage = () => (configIni().split(/\r?\n/).find((l) => l.startsWith('language=')) || '').slice('language='.length);

test('the page shows the browser\'s language without storing it; only the user\'s pick reaches the program', async () => {
  const before = storedLanguage();
  // A browser set to English, where nobody has picked a language yet.
  const { page, requests, errors } = await openPage({
    init: () => {
      localStorage.removeItem('quorblend_lang');
      Object.defineProperty(navigator, 'languages', { get: () => ['en-US', 'en'] });
    },
  });
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await page.evaluate(() => window.I18N.picked()), false);
  // The page has asked the program what it needs by now: the host's state and the config.
  await waitFor(() => requests.some((u) => u.includes('/config?')) && requests.some((u) => u.includes('/__host')), 'the page\'s first calls');
  assert.deepEqual(requests.filter((u) => u.includes('key=language')), [], 'no language sent unasked');
  assert.equal(storedLanguage(), before, 'config.ini keeps the program\'s language');
  // The user picks one: that is stored.
  await page.evaluate(() => window.kjNav('ajustes'));
  await press(page, '#lang-trigger');
  await page.waitForSelector('#lang-ov:not([hidden])');
  await page.click('#lang-grid [data-code="de"]');
  await waitFor(() => storedLanguage() === 'de', 'the pick in config.ini');
  assert.equal(await page.evaluate(() => window.I18N.picked()), true);
  // Put back for the next tests.
  await page.evaluate(() => window.I18N.setLang('es'));
  await waitFor(() => storedLanguage() === 'es', 'Spanish again');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the first-run note says what the two jobs are and how to start, until it is dismissed', async () => {
  const { page, errors } = await openPage({ lang: 'en', init: () => { if (!sessionStorage.getItem('qb-kept')) localStorage.removeItem('quorblend_first_run_done'); } });
  assert.ok(await visible(page, '#first'));
  for (const k of ['main.first.jobs', 'main.first.pair', 'main.first.phone']) {
    assert.ok(await page.evaluate((key) => [...document.querySelectorAll('#first p')].some((p) => p.textContent === window.t(key)), k), k);
  }
  await shot(page, 'first-run-note');
  await page.click('#first-ok');
  assert.ok(await page.$eval('#first', (e) => e.hidden));
  // Remembered: the next load of the page shows the start page without it.
  await page.evaluate(() => sessionStorage.setItem('qb-kept', '1'));
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.kjTransport && window.I18N);
  assert.ok(await page.$eval('#first', (e) => e.hidden));
  assert.deepEqual(errors, []);
  await page.close();
});

test('a page opened without its key has how to open it as its whole content, in every language', async () => {
  const bare = await newPage();
  await bare.setViewport({ width: 1500, height: 800 });
  const errors = [];
  bare.on('pageerror', (e) => errors.push(String(e)));
  await bare.evaluateOnNewDocument(() => localStorage.setItem('quorblend_lang', 'en'));
  await bare.goto(`${ORIGIN}/`, { waitUntil: 'load' });
  await bare.waitForFunction(() => document.kjTransport && window.I18N);
  assert.ok(await visible(bare, '#nokey'));
  // It covers the pages: the element in the middle of the content is the explanation.
  assert.ok(await bare.evaluate(() => {
    const c = document.querySelector('main.content').getBoundingClientRect();
    const hit = document.elementFromPoint(c.left + c.width / 2, c.top + c.height / 3);
    return !!hit && !!hit.closest('#nokey');
  }));
  assert.ok(await bare.$eval('#first', (e) => e.hidden), 'no first-run note on a page that cannot work');
  await shot(bare, 'first-keyless');
  for (const code of LANGS) {
    await bare.evaluate((c) => window.I18N.setLang(c), code);
    const shown = await bare.evaluate(() => ({
      title: document.querySelector('#nokey h1').textContent,
      how: document.querySelector('#nokey p').textContent,
      file: document.getElementById('nokey-file').textContent,
    }));
    assert.equal(shown.title, await bare.evaluate(() => window.t('main.nokey.title')), code);
    assert.equal(shown.how, await bare.evaluate(() => window.t('main.conn.noKey')), code);
    assert.ok(shown.file.includes('ui-token.txt') && shown.file.includes(`${ORIGIN}/#t=`), `${code}: ${shown.file}`);
  }
  assert.deepEqual(errors, []);
  await bare.close();
});
