// Figures of the page in the browser (not a test: run-browser-tests.sh <app> <out> figures):
// navigation to first paint and to interactive, bytes transferred, CPU while idle with the event stream
// open, and long tasks while a 120 Hz pad stream is drawn. Written to performance.json.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, openPage, startApp } from './app_harness.mjs';

startApp();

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
