// The page's fonts in a real browser: the faces built into the page decode, draw Latin, Cyrillic and
// Vietnamese text in their own weights, nothing is fetched for them, and each language gets its fallback
// fonts behind the design fonts. Started by run-browser-tests.sh beside the page tests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ORIGIN, openPage, go, shot, startApp } from './app_harness.mjs';

startApp();

const WEIGHTS = { 'IBM Plex Mono': ['400', '500', '600'], 'Space Grotesk': ['400', '500', '600', '700'] };
const SUBSETS = { 'IBM Plex Mono': 5, 'Space Grotesk': 3 };

// The faces the document declares, by family.
function declaredFaces(page) {
  return page.evaluate(() => {
    const out = {};
    for (const f of document.fonts) {
      const family = f.family.replace(/^["']|["']$/g, '');
      (out[family] ??= []).push({ weight: f.weight, style: f.style, display: f.display, range: f.unicodeRange });
    }
    return out;
  });
}

// The fonts the browser really drew a probe's text with (the platform fonts of its text node).
async function drawnWith(page, cdp, selector) {
  const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  return fonts;
}

test('the built-in faces load for Latin, Cyrillic and Vietnamese text and nothing is fetched for a font', async (t) => {
  const { page, requests, errors } = await openPage({ lang: 'en' });
  const fontRequests = [];
  page.on('request', (r) => { if (r.resourceType() === 'font') fontRequests.push(r.url()); });

  const declared = await declaredFaces(page);
  assert.ok(declared['IBM Plex Mono'], `declared families: ${Object.keys(declared)}`);
  for (const family of Object.keys(WEIGHTS)) {
    if (!declared[family]) t.diagnostic(`${family}: no faces built in, its text is drawn in the fallback fonts`);
  }
  for (const [family, faces] of Object.entries(declared)) {
    assert.ok(family in WEIGHTS, `unexpected family ${family}`);
    assert.deepEqual([...new Set(faces.map((f) => f.weight))].sort(), WEIGHTS[family], family);
    assert.equal(faces.length, WEIGHTS[family].length * SUBSETS[family], family);
    for (const f of faces) {
      assert.equal(f.display, 'swap', `${family} ${f.weight}`);
      assert.equal(f.style, 'normal');
      assert.match(f.range, /^U\+/);
      assert.notEqual(f.range, 'U+0-10FFFF', `${family} ${f.weight} has no subset`);
    }
  }

  // Probes in the page's own font variables, one per family, weight and script.
  const samples = [
    ['latin', 'Quorblend 0123456789 Ñandú ça'],
    ['cyrillic', 'Контроллер подключён'],
    ['vietnamese', 'Tiếng Việt ở đây'],
  ];
  const probes = [];
  for (const [family, weights] of Object.entries(WEIGHTS)) {
    if (!declared[family]) continue;
    const variable = family === 'IBM Plex Mono' ? '--fuente-dato' : '--fuente-ui';
    for (const w of weights) {
      for (const [script, text] of samples) {
        if (script === 'cyrillic' && family !== 'IBM Plex Mono') continue;
        probes.push({ id: `probe-${probes.length}`, family, variable, weight: w, script, text });
      }
    }
  }
  await page.evaluate((list) => {
    for (const p of list) {
      const s = document.createElement('span');
      s.id = p.id;
      s.textContent = p.text;
      s.style.cssText = `font-family:var(${p.variable});font-weight:${p.weight};font-size:20px;position:fixed;top:0;left:0`;
      document.body.append(s);
    }
  }, probes);
  // Each probe's text asks for its weight's faces; the ones covering its script must come out loaded.
  const loaded = await page.evaluate(async (list) => {
    const out = {};
    for (const p of list) {
      const faces = await document.fonts.load(`${p.weight} 20px "${p.family}"`, p.text);
      out[p.id] = faces.map((f) => `${f.status} ${f.unicodeRange}`);
    }
    await document.fonts.ready;
    return out;
  }, probes);
  const cdp = await page.createCDPSession();
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  for (const p of probes) {
    const what = `${p.family} ${p.weight} ${p.script}`;
    assert.ok(loaded[p.id].length > 0, `${what}: no face for its text`);
    assert.ok(loaded[p.id].every((s) => s.startsWith('loaded ')), `${what}: ${loaded[p.id].map((s) => s.slice(0, 40))}`);
    const fonts = await drawnWith(page, cdp, `#${p.id}`);
    const drawn = fonts.filter((f) => f.glyphCount > 0);
    // Every glyph from the built-in faces (one per subset the text touches): the fallback draws nothing.
    assert.ok(drawn.length > 0 && drawn.every((f) => f.isCustomFont && f.familyName.startsWith(p.family)),
      `${what} drawn with ${JSON.stringify(fonts)}`);
  }
  await cdp.detach();

  const elsewhere = requests.filter((u) => !u.startsWith(`${ORIGIN}/`) && !u.startsWith('data:'));
  assert.deepEqual(elsewhere, []);
  assert.deepEqual(fontRequests.filter((u) => !u.startsWith('data:font/woff2;base64,')), []);
  // What the style sheets fetched: only the app's background picture.
  const fetched = await page.evaluate(() =>
    performance.getEntriesByType('resource').filter((e) => e.initiatorType === 'css').map((e) => e.name));
  assert.deepEqual(fetched.filter((u) => u !== `${ORIGIN}/__bg`), []);
  assert.deepEqual(errors, []);
  await page.close();
});

test('each language keeps the design fonts first and falls back to its own Windows fonts', async () => {
  const { page } = await openPage({ lang: 'es' });
  await page.evaluate(() => {
    for (const [id, v] of [['p-ui', '--fuente-ui'], ['p-dato', '--fuente-dato']]) {
      const s = document.createElement('span');
      s.id = id;
      s.textContent = '0123';
      s.style.fontFamily = `var(${v})`;
      document.body.append(s);
    }
  });
  const cases = [
    ['ja', ['Space Grotesk', 'Yu Gothic UI', 'Meiryo UI'], ['IBM Plex Mono', 'BIZ UDGothic', 'MS Gothic']],
    ['zh-TW', ['Space Grotesk', 'Microsoft JhengHei UI', 'Microsoft JhengHei'], ['IBM Plex Mono', 'Microsoft JhengHei UI']],
    ['ko', ['Space Grotesk', 'Malgun Gothic'], ['IBM Plex Mono']],
    ['hi', ['Space Grotesk', 'Nirmala UI'], ['IBM Plex Mono']],
    ['es', ['Space Grotesk'], ['IBM Plex Mono']],
    ['ar', ['Space Grotesk'], ['IBM Plex Mono']],
  ];
  for (const [code, ui, dato] of cases) {
    const got = await page.evaluate((c) => {
      window.I18N.setLang(c);
      const list = (id) => getComputedStyle(document.getElementById(id)).fontFamily.split(',').map((s) => s.trim().replace(/^["']|["']$/g, ''));
      return { lang: document.documentElement.lang, body: list('app'), ui: list('p-ui'), dato: list('p-dato') };
    }, code);
    assert.equal(got.lang, code);
    assert.deepEqual(got.ui.slice(0, ui.length), ui, `${code} interface fonts ${got.ui}`);
    assert.deepEqual(got.body.slice(0, ui.length), ui, `${code} canvas fonts ${got.body}`);
    assert.deepEqual(got.dato.slice(0, dato.length), dato, `${code} figure fonts ${got.dato}`);
    // Languages without fonts of their own keep the general fallbacks, not another language's.
    if (ui.length === 1) assert.ok(!got.ui.some((f) => /Gothic|JhengHei|Nirmala/.test(f)), `${code}: ${got.ui}`);
  }

  // In Japanese the figures font still draws the digits and Latin letters; only the kana fall through.
  await page.evaluate(async () => {
    window.I18N.setLang('ja');
    const latin = document.getElementById('p-dato');
    latin.textContent = '0123 ms';
    const kana = document.createElement('span');
    kana.id = 'p-kana';
    kana.textContent = 'ゲーム';
    kana.style.fontFamily = 'var(--fuente-dato)';
    document.body.append(kana);
    await document.fonts.load('400 13px "IBM Plex Mono"', '0123 ms');
    await document.fonts.ready;
  });
  const cdp = await page.createCDPSession();
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const latinFonts = (await drawnWith(page, cdp, '#p-dato')).filter((f) => f.glyphCount > 0);
  assert.ok(latinFonts.length > 0 && latinFonts.every((f) => f.isCustomFont && f.familyName.startsWith('IBM Plex Mono')),
    JSON.stringify(latinFonts));
  const kanaFonts = (await drawnWith(page, cdp, '#p-kana')).filter((f) => f.glyphCount > 0);
  assert.ok(kanaFonts.length > 0 && kanaFonts.every((f) => !f.isCustomFont), JSON.stringify(kanaFonts));
  await cdp.detach();
  await page.close();
});

test('screens with the page fonts in Spanish, English, Arabic and Japanese', async () => {
  for (const code of ['es', 'en', 'ar', 'ja']) {
    const { page } = await openPage({ lang: code });
    await page.evaluate(() => document.fonts.ready);
    for (const p of ['inicio', 'host', 'ajustes']) {
      await go(page, p);
      await new Promise((r) => setTimeout(r, 250));
      await page.evaluate(() => document.fonts.ready);
      await shot(page, `fonts-${code}-${p}`);
    }
    await page.close();
  }
});
