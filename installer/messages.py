#!/usr/bin/env python3
"""The installer's languages and texts, from the page's message table: each of the page's languages
that NSIS also has (English first: NSIS falls back to the first), and every "setup." key as an NSIS
language string ("setup.running" becomes $(setup_running)). The variables {version} and {installed}
become the installer's version and the installed one.

    messages.py I18N_FOLDER OUT.nsh
"""
import json
import sys
from pathlib import Path

# The page's language codes and NSIS's names for them.
NSIS_LANGUAGES = {
    'en': 'English', 'es': 'Spanish', 'pt-BR': 'PortugueseBR', 'de': 'German', 'fr': 'French',
    'it': 'Italian', 'pl': 'Polish', 'ru': 'Russian', 'ja': 'Japanese', 'zh-TW': 'TradChinese',
    'tr': 'Turkish', 'ko': 'Korean', 'id': 'Indonesian', 'vi': 'Vietnamese', 'hi': 'Hindi', 'ar': 'Arabic',
}
VARIABLES = {'{version}': '${QB_VERSION}', '{installed}': '$PreviousVersion'}


def nsis_string(text):
    text = text.replace('$', '$$').replace('"', '$\\"').replace('\r', '$\\r').replace('\n', '$\\n').replace('\t', '$\\t')
    for name, value in VARIABLES.items():
        text = text.replace(name.replace('$', '$$'), value)
    return '"' + text + '"'


def read_messages(path):
    messages = {}
    for line in path.read_text(encoding='utf-8').splitlines():
        if not line.strip() or line.startswith('#'):
            continue
        key, _, value = line.partition(' = ')
        if key.startswith('setup.'):
            messages[key] = json.loads(value)
    return messages


def main():
    folder, out = Path(sys.argv[1]), Path(sys.argv[2])
    codes = []
    for line in (folder / 'languages.txt').read_text(encoding='utf-8').splitlines():
        if line.strip() and not line.startswith('#'):
            codes.append(line.split()[0])
    codes = sorted((c for c in codes if c in NSIS_LANGUAGES), key=lambda c: c != 'en')
    if not codes or codes[0] != 'en':
        sys.exit('messages.py: the page has no English texts')
    lines = ['; Made by installer/messages.py from the page\'s message table: do not edit.']
    lines += [f'!insertmacro MUI_LANGUAGE "{NSIS_LANGUAGES[c]}"' for c in codes]
    english = read_messages(folder / 'en.txt')
    if not english:
        sys.exit('messages.py: no "setup." texts in en.txt')
    for code in codes:
        texts = read_messages(folder / f'{code}.txt')
        for key in english:
            text = texts.get(key, english[key])
            lines.append(f'LangString {key.replace(".", "_")} ${{LANG_{NSIS_LANGUAGES[code].upper()}}} {nsis_string(text)}')
    out.write_text('\n'.join(lines) + '\n', encoding='utf-8')


if __name__ == '__main__':
    main()
