// Build step of the page: merges the per-language message files under client-zq/src/ui/i18n into the
// message script, checks them, and writes the page's assets as one C++ source and the message table as
// another.
//
//   node page-assets.mjs <ui folder> <message script out> <C++ source out> <message table C++ out>
//
// A message file holds one key per line, "key = value", the value one JSON text (a string, or a plural
// object whose members are plural categories and "other"); "#" starts a comment line. The language
// order, names and writing direction come from i18n/languages.txt ("code name…" with a trailing " rtl"
// for a right-to-left language). Every language must hold every key, with the same variables.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const [uiDir, messagesOut, cppOut, tableOut] = process.argv.slice(2);
if (!uiDir || !messagesOut || !cppOut || !tableOut) {
  console.error('usage: node page-assets.mjs <ui folder> <message script out> <C++ source out> <message table C++ out>');
  process.exit(2);
}

const problems = [];
const fail = (where, what) => problems.push(`${where}: ${what}`);
const kCategories = new Set(['zero', 'one', 'two', 'few', 'many', 'other']);

const i18nDir = path.join(uiDir, 'i18n');
const languages = [];
for (const [n, raw] of fs.readFileSync(path.join(i18nDir, 'languages.txt'), 'utf8').split('\n').entries()) {
  const line = raw.trim();
  if (!line || line.startsWith('#')) continue;
  const words = line.split(/\s+/);
  const rtl = words.length > 2 && words[words.length - 1] === 'rtl';
  const code = words[0];
  const name = words.slice(1, rtl ? -1 : undefined).join(' ');
  if (!name) fail(`languages.txt:${n + 1}`, 'a language needs a code and a name');
  languages.push(rtl ? { code, name, dir: 'rtl' } : { code, name });
}

const variables = (value) => {
  const texts = typeof value === 'string' ? [value] : Object.values(value);
  const names = new Set();
  for (const t of texts) for (const m of t.matchAll(/\{([A-Za-z_][A-Za-z0-9_]*)\}/g)) names.add(m[1]);
  return [...names].sort().join(',');
};

const messages = {};
const files = [];
for (const { code } of languages) {
  const file = `${code}.txt`;
  files.push(file);
  const table = {};
  const where = (n) => `i18n/${file}:${n + 1}`;
  let text;
  try {
    text = fs.readFileSync(path.join(i18nDir, file), 'utf8');
  } catch {
    fail(`i18n/${file}`, 'missing');
    continue;
  }
  for (const [n, raw] of text.split('\n').entries()) {
    const line = raw.replace(/\r$/, '');
    if (!line.trim() || line.trimStart().startsWith('#')) continue;
    const at = line.indexOf(' = ');
    if (at <= 0) {
      fail(where(n), 'expected "key = value"');
      continue;
    }
    const key = line.slice(0, at).trim();
    let value;
    try {
      value = JSON.parse(line.slice(at + 3));
    } catch (e) {
      fail(where(n), `value of ${key} is not JSON (${e.message})`);
      continue;
    }
    if (Object.hasOwn(table, key)) fail(where(n), `${key} given twice`);
    if (typeof value === 'object' && value !== null && !Array.isArray(value)) {
      for (const [cat, form] of Object.entries(value)) {
        if (!kCategories.has(cat)) fail(where(n), `${key}: "${cat}" is not a plural category`);
        if (typeof form !== 'string') fail(where(n), `${key}: the "${cat}" form is not a text`);
      }
      if (typeof value.other !== 'string') fail(where(n), `${key}: a plural value needs "other"`);
    } else if (typeof value !== 'string') {
      fail(where(n), `${key}: a value is a text or a plural object`);
      continue;
    }
    if (JSON.stringify(value).toLowerCase().includes('</script')) fail(where(n), `${key} would close the script`);
    table[key] = value;
  }
  messages[code] = table;
}

// Every key in every language, with the variables the English text uses.
const allKeys = new Set();
for (const table of Object.values(messages)) for (const k of Object.keys(table)) allKeys.add(k);
const reference = messages.en ?? {};
for (const [code, table] of Object.entries(messages)) {
  for (const key of allKeys) {
    if (!Object.hasOwn(table, key)) {
      fail(`i18n/${code}.txt`, `missing ${key}`);
    } else if (Object.hasOwn(reference, key) && variables(table[key]) !== variables(reference[key])) {
      fail(`i18n/${code}.txt`, `${key} uses {${variables(table[key])}}, English uses {${variables(reference[key])}}`);
    }
  }
}

if (problems.length) {
  console.error(`page-assets: the message files have ${problems.length} problem(s):`);
  for (const p of problems) console.error(`  ${p}`);
  process.exit(1);
}

// Keys in file order of the first language; every other language follows that order.
const order = Object.keys(messages[languages[0].code] ?? {});
for (const key of allKeys) if (!order.includes(key)) order.push(key);
const sorted = {};
for (const { code } of languages) {
  sorted[code] = {};
  for (const key of order) sorted[code][key] = messages[code][key];
}

const script =
  '// Generated by client-zq/tools/page-assets.mjs when the program is built: do not edit by hand.\n' +
  '// Merges the per-language fragment files under client-zq/src/ui/i18n.\n' +
  `// ${order.length} keys · ${languages.length} languages · ${files.join(' · ')}\n` +
  `window.__I18N_LANGS = ${JSON.stringify(languages)};\n` +
  `window.__I18N_MESSAGES = ${JSON.stringify(sorted, null, 2)};\n`;

// The page's assets; a file the page has not got yet is empty, and a missing template is a bare page
// with every placeholder, so the program still shows something and the assembly is the same.
const kBareTemplate =
  '<!doctype html>\n<html lang="es">\n<head>\n<meta charset="utf-8">\n<title>Quorblend</title>\n<!--FONTS-->\n' +
  '</head>\n<body>\n<p>Quorblend v__VERSION__ · 127.0.0.1:__UIPORT__</p>\n<!--GAMEPAD-->\n' +
  '<script src="/app.js"></script>\n</body>\n</html>\n';
const readAsset = (name, fallback = '') => {
  try {
    return fs.readFileSync(path.join(uiDir, name));
  } catch {
    return Buffer.from(fallback, 'utf8');
  }
};
// The main script is the files of ui/app, one per page plus the frame they share, joined in this order
// into one strict function body: every file sees what the others declare at their top level, and their
// top-level statements run in this order. Every file of the folder is listed.
const kAppFiles = ['frame.js', 'controller.js', 'diagnostics.js', 'settings.js', 'selectors.js', 'streaming.js',
  'sound.js', 'start.js'];
const appDir = path.join(uiDir, 'app');
const present = fs.readdirSync(appDir).filter((f) => f.endsWith('.js')).sort();
const unlisted = present.filter((f) => !kAppFiles.includes(f));
const absent = kAppFiles.filter((f) => !present.includes(f));
if (unlisted.length || absent.length) {
  console.error(`page-assets: ui/app and the list of the main script's files differ` +
    (unlisted.length ? `; not listed: ${unlisted.join(', ')}` : '') + (absent.length ? `; missing: ${absent.join(', ')}` : ''));
  process.exit(1);
}
const appScript = Buffer.from(
  '(function () {\n"use strict";\n' +
  kAppFiles.map((f) => `// ---- app/${f} ----\n` + fs.readFileSync(path.join(appDir, f), 'utf8').replace(/\n*$/, '\n')).join('\n') +
  '})();\n', 'utf8');
const assets = [
  ['kPageTemplate', readAsset('index.html', kBareTemplate)],
  ['kMessageScript', Buffer.from(script, 'utf8')],
  ['kI18nScript', readAsset('i18n.js')],
  ['kTransportScript', readAsset('transport.js')],
  ['kAppScript', appScript],
  ['kFontStyles', readAsset('fonts.css')],
  ['kGamepadDrawing', readAsset('gamepad.svg')],
  ['kBackgroundJpeg', readAsset('background.jpg')],
];
for (const [name, bytes] of assets.slice(2, 5)) {
  if (bytes.toString('latin1').toLowerCase().includes('</script')) {
    console.error(`page-assets: ${name} holds "</script", which would end its script element early`);
    process.exit(1);
  }
}

// The page's content policy names each inline script and style element by the SHA-256 of its text, so
// nothing else runs or styles the page. The program inlines a script or style asset as "<script>\n",
// the asset, "\n</script>" (and so for "<style>"), so that is the text hashed; the template's own style
// elements are hashed as they stand. None of them may hold a value the program fills in per run.
const kRunPlaceholders = ['__UIPORT__', '__UITOKEN__', '__VERSION__', '<!--FONTS-->', '<!--GAMEPAD-->'];
const assetText = (name) => assets.find(([n]) => n === name)[1].toString('utf8');
const hashOf = (where, text) => {
  for (const p of kRunPlaceholders) {
    if (text.includes(p)) {
      console.error(`page-assets: ${where} holds "${p}", which the program fills in per run: its hash would not hold`);
      process.exit(1);
    }
  }
  return `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;
};
const inlined = (name) => `\n${assetText(name)}\n`;
const scriptHashes = ['kMessageScript', 'kI18nScript', 'kTransportScript', 'kAppScript'].map((n) => hashOf(n, inlined(n)));
const template = assetText('kPageTemplate');
if (/<script(?![^>]*\ssrc=)[^>]*>/i.test(template.replace('<script src="/app.js"></script>', '')) || /\son[a-z]+\s*=/i.test(template)) {
  console.error('page-assets: index.html holds a script of its own or an event handler attribute; the page runs only its assets');
  process.exit(1);
}
const styleHashes = [hashOf('kFontStyles', inlined('kFontStyles'))];
for (const m of template.matchAll(/<style>([\s\S]*?)<\/style>/g)) styleHashes.push(hashOf('a style element of index.html', m[1]));
if ((template.match(/<style/g) || []).length !== styleHashes.length - 1) {
  console.error('page-assets: every style element of index.html is written "<style>" so that its hash is found');
  process.exit(1);
}
assets.push(['kScriptHashes', Buffer.from(scriptHashes.join(' '), 'utf8')]);
assets.push(['kStyleHashes', Buffer.from(styleHashes.join(' '), 'utf8')]);

// Text assets as raw string literals with a delimiter they do not hold; the picture byte by byte.
const literal = (bytes, binary) => {
  if (binary) {
    let out = '"';
    let col = 0;
    for (const b of bytes) {
      out += `\\x${b.toString(16).padStart(2, '0')}`;
      if (++col % 64 === 0) out += '"\n"';
    }
    return out + '"';
  }
  const text = bytes.toString('utf8');
  let delim = 'qb';
  for (let i = 0; text.includes(`)${delim}"`); ++i) delim = `qb${i}`;
  return `R"${delim}(${text})${delim}"`;
};
// The message table goes to a file of its own: the program's texts are looked up below the page.
let cpp = '// Generated by client-zq/tools/page-assets.mjs: the page\'s assets. Do not edit by hand.\n' +
  '#include "page_assets.hpp"\n\nnamespace quorblend::zq::page_assets {\n\n';
let table = '// Generated by client-zq/tools/page-assets.mjs: the page\'s message table. Do not edit by hand.\n' +
  '#include "message_table.hpp"\n\nnamespace quorblend::zq::messages {\n\n';
for (const [name, bytes] of assets) {
  const binary = name === 'kBackgroundJpeg';
  const line = `const std::string_view ${name}{${literal(bytes, binary)}, ${bytes.length}};\n\n`;
  if (name === 'kMessageScript') table += line;
  else cpp += line;
}
cpp += '}  // namespace quorblend::zq::page_assets\n';
table += '}  // namespace quorblend::zq::messages\n';

const writeOut = (file, content) => {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
};
writeOut(messagesOut, script);
writeOut(cppOut, cpp);
writeOut(tableOut, table);
