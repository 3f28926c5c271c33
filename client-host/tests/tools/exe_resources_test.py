#!/usr/bin/env python3
"""The built exe's resources, read back with binutils' own PE readers (objdump for the directory,
windres for the contents): the application manifest, the icon group and the version information. And
its import table: nothing that a Windows older than 10 1703 lacks, so the exe loads there and the
manifest's fall-backs apply, and no Media Foundation module, which N and KN editions lack.

    exe_resources_test.py --exe quorblend.exe --objdump OBJDUMP --windres WINDRES --version 1.0.6
"""
import argparse
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

ASM_V1 = '{urn:schemas-microsoft-com:asm.v1}'
ASM_V3 = '{urn:schemas-microsoft-com:asm.v3}'
COMPAT = '{urn:schemas-microsoft-com:compatibility.v1}'
WS2005 = '{http://schemas.microsoft.com/SMI/2005/WindowsSettings}'
WS2016 = '{http://schemas.microsoft.com/SMI/2016/WindowsSettings}'
WINDOWS_10 = '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def rc_block(rc, header):
    """The lines of one resource's BEGIN ... END block after its header line."""
    at = rc.find(header)
    if at < 0:
        return None
    begin = rc.find('BEGIN', at)
    depth, i = 0, begin
    for m in re.finditer(r'^\s*(BEGIN|END)\b', rc[begin:], re.M):
        depth += 1 if m.group(1) == 'BEGIN' else -1
        if depth == 0:
            return rc[begin:begin + m.end()]
    return None


def rc_string_data(block):
    """A resource whose data windres prints as C strings, joined back into its text."""
    out = []
    for m in re.finditer(r'"((?:[^"]|"")*)"', block):
        s = m.group(1).replace('""', '"')
        out.append(bytes(s, 'latin-1').decode('unicode_escape').encode('latin-1').decode('utf-8'))
    return ''.join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--exe', required=True)
    ap.add_argument('--objdump', required=True)
    ap.add_argument('--windres', required=True)
    ap.add_argument('--version', required=True, help='the project version, as the build gives it')
    a = ap.parse_args()

    headers = subprocess.run([a.objdump, '-p', a.exe], check=True, capture_output=True, text=True).stdout
    check(re.search(r'Resource Directory \[\.rsrc\]', headers) and not re.search(
        r'0+ 0+ Resource Directory', headers), 'a resource directory in the PE header')

    # Windows 8.1 (shcore), 10 1607 and 10 1703 DPI calls: found at run time, never imported.
    imported = set(re.findall(r'^\s+[0-9a-f]+\s+\d+\s+(\w+)$', headers, re.M))
    check(len(imported) > 20 and 'CreateWindowExW' in imported, f'the import table read: {len(imported)} names')
    late = {'SetProcessDpiAwarenessContext', 'GetDpiForWindow', 'AdjustWindowRectExForDpi',
            'GetThreadDpiAwarenessContext', 'AreDpiAwarenessContextsEqual', 'GetAwarenessFromDpiAwarenessContext',
            'GetDpiForMonitor', 'SetThreadDpiAwarenessContext', 'GetSystemDpiForProcess'}
    check(not (late & imported), f'no late DPI call imported: {sorted(late & imported)}')
    dlls = {d.lower() for d in re.findall(r'^\s*DLL Name: (\S+)$', headers, re.M)}
    check('shcore.dll' not in dlls, f'shcore.dll not imported: {sorted(dlls)}')
    # Media Foundation is missing from Windows N and KN without the Media Feature Pack: found at run time,
    # so that the exe starts there and only the Media Foundation encoder and the music file are unavailable.
    media = {'mfplat.dll', 'mfreadwrite.dll', 'mf.dll', 'evr.dll'}
    check(not (media & dlls), f'no Media Foundation module imported: {sorted(media & dlls)}')

    rc = subprocess.run([a.windres, '-i', a.exe, '-O', 'rc'], check=True, capture_output=True,
                        text=True, encoding='latin-1').stdout

    manifest_block = rc_block(rc, '1 24 /* RT_MANIFEST */')
    check(manifest_block is not None, 'the manifest as resource 1 of type 24 (what CreateProcess reads)')
    if manifest_block:
        root = ET.fromstring(rc_string_data(manifest_block))
        level = root.find(f'.//{ASM_V3}requestedExecutionLevel')
        check(level is not None and level.get('level') == 'asInvoker', 'requestedExecutionLevel asInvoker')
        ids = {e.get('Id').lower() for e in root.iter(f'{COMPAT}supportedOS')}
        check(WINDOWS_10 in ids, f'Windows 10/11 among the supported systems: {ids}')
        awareness = root.find(f'.//{WS2016}dpiAwareness')
        check(awareness is not None and awareness.text.split(',')[0].strip() == 'PerMonitorV2',
              'dpiAwareness PerMonitorV2 first')
        aware = root.find(f'.//{WS2005}dpiAware')
        check(aware is not None and aware.text.strip() == 'true/pm', 'dpiAware true/pm for older systems')
        long_paths = root.find(f'.//{WS2016}longPathAware')
        check(long_paths is not None and long_paths.text.strip() == 'true', 'longPathAware')
        controls = [e for e in root.iter(f'{ASM_V1}assemblyIdentity')
                    if e.get('name') == 'Microsoft.Windows.Common-Controls']
        check(len(controls) == 1 and controls[0].get('version') == '6.0.0.0' and
              controls[0].get('publicKeyToken') == '6595b64144ccf1df', 'common controls 6')

    icons = rc_block(rc, '1 14 /* RT_GROUP_ICON */')
    check(icons is not None, 'icon group 1, the one Explorer shows')
    if icons:
        sizes = {int(w, 8) or 256 for w in re.findall(r'"\\(\d{3})\\\d{3}\\000\\000"', icons)}
        check({16, 32, 48, 256} <= sizes, f'icon sizes 16, 32, 48 and 256: {sorted(sizes)}')

    version = re.fullmatch(r'(\d+)\.(\d+)\.(\d+)', a.version)
    numbers = ', '.join(version.groups()) + ', 0'
    check(re.search(rf'^\s*FILEVERSION {numbers}$', rc, re.M), f'FILEVERSION {numbers}')
    check(re.search(rf'^\s*PRODUCTVERSION {numbers}$', rc, re.M), f'PRODUCTVERSION {numbers}')
    text = '.'.join(version.groups())
    for key, value in [('ProductName', 'Quorblend'), ('CompanyName', 'Quorblend'), ('FileVersion', text),
                       ('ProductVersion', text), ('OriginalFilename', 'quorblend.exe')]:
        check(f'VALUE "{key}", "{value}"' in rc, f'{key} "{value}"')

    if failures:
        for f in failures:
            print(f'FALLO: {f}', file=sys.stderr)
        return 1
    print('ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
