// Reads a finished page, runs its first inline script (the message table) in a fresh JavaScript
// context and checks the table the way the page will use it: every language holds every key, the
// variables of a key are the same in every language, and a plural entry only uses the categories the
// language's own plural rules know (and "other"). Prints every language's texts, plural entries as their
// "other" form, as one JSON object for the caller to compare against the program's lookups. Every key
// of message_keys.txt (beside this script) must be in the table.
import fs from 'node:fs';
import vm from 'node:vm';

const page = fs.readFileSync(process.argv[2], 'utf8');
const first = page.match(/<script>\n([\s\S]*?)\n<\/script>/);
if (!first) throw new Error('no inline script in the page');
const window = {};
vm.runInNewContext(first[1], { window });
const langs = window.__I18N_LANGS;
const messages = window.__I18N_MESSAGES;
const problems = [];
const vars = (v) => {
  const names = new Set();
  for (const t of typeof v === 'string' ? [v] : Object.values(v)) for (const m of t.matchAll(/\{(\w+)\}/g)) names.add(m[1]);
  return [...names].sort().join(',');
};
const keys = Object.keys(messages.en);
const out = {};
for (const { code } of langs) {
  const table = messages[code];
  if (!table) {
    problems.push(`${code}: no messages`);
    continue;
  }
  const categories = new Set(new Intl.PluralRules(code).resolvedOptions().pluralCategories);
  out[code] = {};
  for (const key of keys) {
    const v = table[key];
    if (v === undefined) {
      problems.push(`${code}: missing ${key}`);
      continue;
    }
    if (vars(v) !== vars(messages.en[key])) problems.push(`${code}: ${key} has other variables than English`);
    if (typeof v === 'object') {
      for (const c of Object.keys(v)) if (!categories.has(c)) problems.push(`${code}: ${key} uses "${c}"`);
      if (typeof v.other !== 'string') problems.push(`${code}: ${key} has no "other"`);
    }
    out[code][key] = typeof v === 'string' ? v : v.other;
  }
  for (const key of Object.keys(table)) if (!(key in messages.en)) problems.push(`${code}: ${key} is not in English`);
}
const listed = fs.readFileSync(new URL('message_keys.txt', import.meta.url), 'utf8')
  .split('\n').map((l) => l.trim()).filter((l) => l && !l.startsWith('#'));
for (const key of listed) for (const { code } of langs) if (messages[code] && !(key in messages[code])) problems.push(`${code}: missing listed ${key}`);
if (langs.length !== 16) problems.push(`${langs.length} languages`);
if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
process.stdout.write(JSON.stringify(out));
