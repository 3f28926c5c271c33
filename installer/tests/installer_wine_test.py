#!/usr/bin/env python3
"""Quorblend's installer under Wine, in a fresh prefix, as a Windows user meets it. Run inside a network
namespace of its own (the program's fixed ports) on an X server of its own (the tray):

  1. The interactive installer speaks the user's language (German, Spanish, Arabic; English for a
     language the page has not got). Over a copy that does not quit when asked, a silent install waits
     its bounded time, says so in its log, ends with code 4 and changes nothing.
  2. A silent install with the updater's exact command line: the files, the Start-menu shortcut, the
     uninstall entry with what Windows' Apps page reads (and Wine's list of programs shows), the signed
     program, a log naming each step.
  3. The installed program starts, shows its tray icon and reports its version.
  4. Its own updater against a local update service on loopback (its address is a setting): an
     unsigned installer, one signed with another key and one with a byte changed after signing are
     each refused with their log line; the signed N+1 is downloaded, verified and started with the
     updater's command line, closes N, installs N+1 over it and starts it, the data kept, and N+1 says
     on its start that the version went up.
  5. A downgrade is refused (a log line and exit code 3) and changes nothing.
  6. A silent uninstall closes the program and removes files, shortcut, entries and the Run value,
     keeping the data; a second one ends cleanly.
  7. /S /D= installs into a folder with blanks; the uninstaller, started from the entry as Windows'
     Apps page starts it (here Wine's own list of programs), with "also remove my settings and paired
     devices" ticked, removes the data too.

    installer_wine_test.py --wine-run WINE_RUN --prefix DIR --setup N.exe --version N --next-setup
        N1.exe --next-version N1 --signer-dir DIR --trust-root TRUST.exe --workdir DIR
"""
import argparse
import hashlib
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

UNINSTALL_KEY = r'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorblend'
RUN_KEY = r'HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
UI_PORT = 7580
# The one bound on every wait: the machine is shared and loaded.
HANG_GUARD = 120


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(predicate, what, limit=HANG_GUARD):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure('never happened: ' + what)
        time.sleep(0.1)


class Wine:
    def __init__(self, args):
        self.run_script = args.wine_run
        self.prefix = Path(args.prefix)
        self.env = dict(os.environ)
        self.env['QB_WINEPREFIX'] = str(self.prefix)
        # No menu entries or desktop files on the machine running the test; its own home for Wine's
        # folders.
        self.env['WINEDLLOVERRIDES'] = 'winemenubuilder.exe=d'
        self.env['HOME'] = str(Path(args.workdir) / 'home')
        Path(self.env['HOME']).mkdir(parents=True, exist_ok=True)
        self.env.pop('LANG', None)
        self.env.pop('LC_ALL', None)
        self.user = subprocess.run(['id', '-un'], capture_output=True, text=True).stdout.strip()

    def drive_c(self, windows_path):
        assert windows_path.startswith('C:\\')
        return self.prefix / 'drive_c' / windows_path[3:].replace('\\', '/')

    @property
    def local(self):
        return f'C:\\users\\{self.user}\\AppData\\Local'

    def run(self, *args, timeout=HANG_GUARD, env=None):
        return subprocess.run([self.run_script, *args], env=env or self.env, capture_output=True, timeout=timeout)

    def start(self, *args, out=None, env=None):
        return subprocess.Popen([self.run_script, *args], env=env or self.env, stdout=out or subprocess.DEVNULL,
                                stderr=subprocess.STDOUT)

    def keep_desktop(self, out):
        """Wine ends a prefix's desktop a second after the last program on it has gone, and a program that
        starts just as it ends gets a desktop that is going away: it can make no window ("The explorer
        process failed to start."). A console program waiting on its input stays on it for the whole run."""
        p = subprocess.Popen([self.run_script, 'cmd.exe', '/k', 'echo', 'desktop-kept'], env=self.env,
                             stdin=subprocess.PIPE, stdout=open(out, 'wb'), stderr=subprocess.STDOUT)
        wait_for(lambda: b'desktop-kept' in out.read_bytes() or p.poll() is not None, 'the program keeping the desktop')
        return p

    def reg_values(self, key):
        got = self.run('reg', 'query', key)
        if got.returncode != 0:
            return None
        values = {}
        for line in got.stdout.decode('utf-8', 'replace').splitlines():
            m = re.match(r'^\s{4}(\S+)\s{4}(REG_\w+)\s{4}(.*)$', line)
            if m:
                values[m.group(1)] = (m.group(2), m.group(3).strip())
        return values


def utf16_log(path):
    try:
        return path.read_bytes().decode('utf-16')
    except (OSError, UnicodeDecodeError):
        return ''


def text_of(path):
    try:
        return path.read_text(encoding='utf-8', errors='replace')
    except OSError:
        return ''


def pin_of(cert):
    pub = subprocess.run(['openssl', 'x509', '-in', cert, '-pubkey', '-noout'], capture_output=True, check=True).stdout
    der = subprocess.run(['openssl', 'pkey', '-pubin', '-outform', 'der'], input=pub, capture_output=True,
                         check=True).stdout
    return hashlib.sha256(der).hexdigest()


# ---- The update service on loopback ---------------------------------------------------------------------
class UpdateService:
    """The maker's service as the updater asks it: /update answers the current offer, /files/ the files."""

    def __init__(self, workdir):
        self.dir = workdir / 'service'
        self.dir.mkdir(parents=True, exist_ok=True)
        ca_key, ca, key, cert = (self.dir / n for n in ('ca.key', 'ca.pem', 'server.key', 'server.pem'))
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                        '-keyout', ca_key, '-out', ca, '-days', '2', '-subj', '/CN=Quorblend Test Update Service CA',
                        '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign'],
                       check=True, capture_output=True)
        subprocess.run(['openssl', 'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout',
                        key, '-out', self.dir / 'server.csr', '-subj', '/CN=127.0.0.1'], check=True, capture_output=True)
        (self.dir / 'server.ext').write_text('subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n')
        subprocess.run(['openssl', 'x509', '-req', '-in', self.dir / 'server.csr', '-CA', ca, '-CAkey', ca_key,
                        '-set_serial', '2', '-days', '2', '-extfile', self.dir / 'server.ext', '-out', cert],
                       check=True, capture_output=True)
        self.ca = ca
        self.offer = {'update_available': False}
        self.files = {}
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                service.requests.append(self.path)
                path = urllib.parse.urlsplit(self.path).path
                if path == '/update':
                    body = json.dumps(service.offer).encode()
                    ctype = 'application/json'
                elif path.startswith('/files/') and path[7:] in service.files:
                    body = service.files[path[7:]]
                    ctype = 'application/octet-stream'
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header('Content-Type', ctype)
                self.send_header('Content-Length', str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def base(self):
        return f'https://127.0.0.1:{self.port}'

    def offer_file(self, version, name, data):
        self.files[name] = data
        self.offer = {'update_available': True, 'version': version, 'filename': name,
                      'url': f'{self.base}/files/{name}', 'sha256': hashlib.sha256(data).hexdigest(),
                      'size': len(data), 'notes': 'prueba', 'mandatory': False}


# ---- The running program ---------------------------------------------------------------------------------
class Program:
    def __init__(self, wine):
        self.wine = wine
        self.data = wine.drive_c(wine.local + '\\Quorblend')
        self.log = self.data / 'quorblend-puente.log'

    def log_text(self):
        return text_of(self.log)

    def started_count(self):
        # The window shell's first line, once a start.
        return self.log_text().count('ventana: DPI')

    def token(self):
        return text_of(self.data / 'ui-token.txt').strip()

    def serving(self, token_before=''):
        """Up with its page calls: its UI server answers, with a token of this run."""
        token = self.token()
        if not token or token == token_before or not self.alive():
            return False
        try:
            return self.status() is not None
        except OSError:
            return False

    def call(self, path):
        token = self.token()
        sep = '&' if '?' in path else '?'
        with urllib.request.urlopen(f'http://127.0.0.1:{UI_PORT}{path}{sep}token={token}', timeout=30) as r:
            return json.loads(r.read().decode())

    def status(self):
        return self.call('/__update')

    def alive(self):
        try:
            urllib.request.urlopen(f'http://127.0.0.1:{UI_PORT}/', timeout=5).read()
            return True
        except OSError:
            return False

    def x_windows(self):
        return subprocess.run(['xwininfo', '-root', '-tree'], capture_output=True, text=True).stdout

    def make_ready(self, service, version, name):
        """Asks for a check from the page, as the Settings button does, until this offer's file has been
        fetched and the update is ready (the updater's own hourly check may run meanwhile)."""
        before = service.requests.count(f'/files/{name}')
        asked = False

        def ready():
            nonlocal asked
            s = self.status()
            if not s['checking'] and not asked:
                self.call('/__update?op=check')
                asked = True
                return None
            fetched = service.requests.count(f'/files/{name}') > before
            return s if fetched and s['ready'] == version and not s['checking'] else None
        return wait_for(ready, f'{version} ready')


def installed_files(wine, folder):
    root = wine.drive_c(folder)
    return sorted(p.name for p in root.iterdir()) if root.is_dir() else []


def start_menu_link(wine):
    return wine.drive_c(f'C:\\users\\{wine.user}\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Quorblend.lnk')


def main():
    ap = argparse.ArgumentParser()
    for name in ('wine-run', 'prefix', 'setup', 'version', 'next-setup', 'next-version', 'signer-dir', 'trust-root',
                 'windres', 'stuck-program', 'workdir'):
        ap.add_argument('--' + name, required=True)
    a = ap.parse_args()
    # Wine shows the Linux root as drive Z:.
    a.next_setup_windows = 'Z:' + str(Path(a.next_setup).resolve()).replace('/', '\\')
    workdir = Path(a.workdir)
    shutil.rmtree(workdir, ignore_errors=True)
    shutil.rmtree(a.prefix, ignore_errors=True)
    workdir.mkdir(parents=True)
    subprocess.run(['ip', 'link', 'set', 'lo', 'up'], check=True)
    wine = Wine(a)
    signer = Path(a.signer_dir)
    running = []
    try:
        return scenario(a, wine, workdir, signer, running)
    except (Failure, subprocess.TimeoutExpired, OSError, KeyError, ValueError) as e:
        print(f'FALLO: {e}', file=sys.stderr)
        program_log = wine.drive_c(wine.local + '\\Quorblend\\quorblend-puente.log')
        for log in [program_log, *workdir.glob('*.log')]:
            if log.exists():
                print(f'---- {log}', file=sys.stderr)
                raw = log.read_bytes()
                print(raw.decode('utf-16') if raw.startswith(b'\xff\xfe') else raw.decode('utf-8', 'replace'),
                      file=sys.stderr)
        return 1
    finally:
        for p in running:
            if p.poll() is None:
                p.kill()
                p.wait()
        for server in ('/usr/lib/wine/wineserver64', '/usr/lib/wine/wineserver', shutil.which('wineserver') or ''):
            if server and os.access(server, os.X_OK):
                subprocess.run([server, '-k'], env={**os.environ, 'WINEPREFIX': a.prefix}, capture_output=True)
                subprocess.run([server, '-w'], env={**os.environ, 'WINEPREFIX': a.prefix}, capture_output=True)
                break


def scenario(a, wine, workdir, signer, running):
    n, n1 = a.version, a.next_version
    folder = wine.local + '\\Programs\\Quorblend'
    exe = folder + '\\quorblend.exe'
    updates = wine.local + '\\Quorblend\\updates'
    install_log = updates + '\\last-install.log'
    # The prefix: Wine's browser hand-off goes to a recorder; the code-signing test root and the update
    # service's root are trusted, as an administrator makes a company root trusted.
    check(wine.run('cmd.exe', '/c', 'exit').returncode == 0, 'the Wine prefix could not be made')
    running.append(wine.keep_desktop(workdir / 'desktop-keeper.out'))
    recorder = workdir / 'browser'
    recorder.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >>{workdir}/opened\n')
    recorder.chmod(0o755)
    wine.run('reg', 'add', r'HKCU\Software\Wine\WineBrowser', '/v', 'Browsers', '/t', 'REG_SZ', '/d', str(recorder), '/f')
    service = UpdateService(workdir)
    trusted = wine.run(a.trust_root, str(signer / 'test-root.pem'), str(service.ca))
    check(trusted.returncode == 0, f'the test roots are not trusted: {trusted.stderr!r}')

    # The installer itself: signed, asks for no administrator rights, its own version resource.
    for setup, version in ((a.setup, n), (a.next_setup, n1)):
        verified = subprocess.run(['osslsigncode', 'verify', '-CAfile', str(signer / 'test-root.pem'), '-in', setup],
                                  capture_output=True, text=True)
        check(verified.returncode == 0, f'{setup} is not signed: {verified.stdout}{verified.stderr}')
        raw = Path(setup).read_bytes()
        check(b'<requestedExecutionLevel level="asInvoker"' in raw, f'{setup} asks for more than the user\'s rights')
        rc = subprocess.run([a.windres, '-i', setup, '-O', 'rc'], capture_output=True, text=True, errors='replace').stdout
        numbers = ', '.join(version.split('.')) + ', 0'
        check(f'FILEVERSION {numbers}' in rc and f'VALUE "ProductVersion", "{version}"' in rc,
              f'{setup}: its version resource does not say {version}')
        check(Path(setup).name == f'Quorblend-Setup-{version}.exe', f'the installer is named {Path(setup).name}')

    # 1. The interactive installer in the user's language.
    for lang, caption in (('de_DE.UTF-8', 'Installation von Quorblend'), ('es_ES.UTF-8', 'Instalación de Quorblend'),
                          ('ar_EG.UTF-8', 'تنصيب Quorblend'), ('zh_CN.UTF-8', 'Quorblend Setup')):
        env = {**wine.env, 'LANG': lang, 'LC_ALL': lang}
        p = wine.start(a.setup, env=env)
        running.append(p)
        wait_for(lambda: re.search(rf'"{re.escape(caption)}\s*": \("quorblend-setup',
                                   subprocess.run(['xwininfo', '-root', '-tree'], capture_output=True,
                                                  text=True).stdout), f'the installer window "{caption}" ({lang})')
        p.kill()
        p.wait()
    check(not wine.drive_c(folder).exists(), 'an installer window that was closed installed something')

    # A copy that does not quit when asked: the installer waits its bounded time, says so and changes nothing.
    stuck = wine.start(a.stuck_program, 'C:\\stuck-ready.txt')
    running.append(stuck)
    wait_for(lambda: wine.drive_c('C:\\stuck-ready.txt').exists(), 'the program that does not quit')
    got = wine.run(a.setup, '/VERYSILENT', '/SUPPRESSMSGBOXES', '/NORESTART', '/CLOSEAPPLICATIONS', f'/LOG={install_log}')
    log = utf16_log(wine.drive_c(install_log))
    check(got.returncode == 4, f'over a program that does not quit the installer ended with {got.returncode}, not 4')
    check('no terminó en 20000 ms' in log and 'se abandona: Quorblend no se cerró' in log, f'the log:\n{log}')
    check(not wine.drive_c(folder).exists() and wine.reg_values(UNINSTALL_KEY) is None, 'the failed install left something')
    stuck.kill()
    stuck.wait()

    # 2. Silent install, with the updater's command line.
    data = wine.drive_c(wine.local + '\\Quorblend')
    data.mkdir(parents=True, exist_ok=True)
    (data / 'config.ini').write_text(f'start_with_windows=1\nhost_enabled=0\nupdate_service={service.base}\n')
    got = wine.run(a.setup, '/VERYSILENT', '/SUPPRESSMSGBOXES', '/NORESTART', '/CLOSEAPPLICATIONS', f'/LOG={install_log}')
    check(got.returncode == 0, f'the silent install ended with {got.returncode}')
    log = utf16_log(wine.drive_c(install_log))
    for step in (f'Quorblend {n}: instalación silenciosa', 'no hay otra instalación', 'Quorblend no está en marcha',
                 f'copiado: {exe}', f'copiado: {folder}\\uninstall.exe', 'acceso directo en el menú Inicio',
                 'entrada de desinstalación', f'instalación terminada: Quorblend {n}'):
        check(step in log, f'the install log does not say "{step}":\n{log}')
    check(installed_files(wine, folder) == ['quorblend.exe', 'uninstall.exe'],
          f'installed files: {installed_files(wine, folder)}')
    check(start_menu_link(wine).is_file(), 'no Start-menu shortcut')
    entry = wine.reg_values(UNINSTALL_KEY)
    check(entry is not None, 'no uninstall entry')
    expected = {'DisplayName': 'Quorblend', 'DisplayVersion': n, 'Publisher': 'Quorblend',
                'DisplayIcon': f'"{exe}",0', 'InstallLocation': folder,
                'UninstallString': f'"{folder}\\uninstall.exe"', 'QuietUninstallString': f'"{folder}\\uninstall.exe" /S'}
    for name, value in expected.items():
        check(entry.get(name, ('', ''))[1] == value, f'uninstall entry {name}: {entry.get(name)} (wanted {value})')
    check(entry.get('EstimatedSize', ('', '0'))[0] == 'REG_DWORD' and int(entry['EstimatedSize'][1], 16) > 1000,
          f'EstimatedSize: {entry.get("EstimatedSize")}')
    # Wine's own list of installed programs (its Add/Remove Programs) reads the entry.
    listed = wine.run('uninstaller', '--list').stdout.decode('utf-8', 'replace')
    check('Quorblend|||Quorblend' in listed, f'Wine\'s list of programs: {listed!r}')
    # The installed program carries the build's signature, by osslsigncode's own check.
    for signed in (exe, folder + '\\uninstall.exe'):
        verified = subprocess.run(['osslsigncode', 'verify', '-CAfile', str(signer / 'test-root.pem'), '-in',
                                   str(wine.drive_c(signed))], capture_output=True, text=True)
        check(verified.returncode == 0, f'{signed} is not signed: {verified.stdout}{verified.stderr}')

    # 3. The installed program starts and shows its tray icon.
    program = Program(wine)
    p = wine.start(exe, '--tray', out=open(workdir / 'program-n.log', 'wb'))
    running.append(p)
    wait_for(lambda: program.started_count() == 1 and program.serving(), 'the installed program serving its page')
    wait_for(lambda: '"Wine System Tray"' in program.x_windows(), 'its tray icon')
    check(program.status()['current'] == n, f'the installed program reports {program.status()["current"]}')
    run_value = wait_for(lambda: wine.reg_values(RUN_KEY), 'the Run value')
    check('Quorblend' in run_value and exe.lower() in run_value['Quorblend'][1].lower(), f'Run value: {run_value}')
    (data / 'mis-datos.txt').write_text('del usuario\n')
    config_before = (data / 'config.ini').read_bytes()

    # 4. The update loop: refused installers first, each with its log line.
    next_setup = Path(a.next_setup).read_bytes()
    name = f'Quorblend-Setup-{n1}.exe'
    unsigned = workdir / 'unsigned.exe'
    subprocess.run(['osslsigncode', 'remove-signature', '-in', a.next_setup, '-out', str(unsigned)], check=True,
                   capture_output=True)
    other = workdir / 'other-key.exe'
    subprocess.run(['osslsigncode', 'sign', '-certs', str(signer / 'other-signer.pem'), '-key',
                    str(signer / 'other-signer.key'), '-h', 'sha256', '-in', str(unsigned), '-out', str(other)],
                   check=True, capture_output=True)
    changed = bytearray(next_setup)
    changed[0x1000] ^= 0x01  # in the code, inside what the signature covers
    refusals = (
        ('unsigned', unsigned.read_bytes(), 'firma no válida: '),
        ('other key', other.read_bytes(), f'clave del firmante no fijada: {pin_of(str(signer / "other-signer.pem"))}'),
        ('byte changed', bytes(changed), 'firma no válida: '),
    )
    for what, blob, reason in refusals:
        service.offer_file(n1, name, blob)
        program.make_ready(service, n1, name)
        before = program.log_text().count('el instalador no lleva la firma de Quorblend; descartado')
        answer = program.call('/__update?op=apply')
        check(answer.get('warn') == 'no se pudo lanzar el instalador', f'{what}: the page was told {answer}')
        lines = [l for l in program.log_text().splitlines() if 'el instalador no lleva la firma de Quorblend' in l]
        check(len(lines) == before + 1 and f'update: el instalador no lleva la firma de Quorblend; descartado: {reason}'
              in lines[-1], f'{what}: the log line is {lines[-1:] or "missing"}')
        check(not (wine.drive_c(updates) / name).exists(), f'{what}: the refused installer was kept')
        check(program.alive(), f'{what}: the program ended')
    check(not (wine.drive_c(updates) / 'update-state.json').exists(), 'a refused installer wrote update-state.json')

    # The signed N+1: verified, started with the updater's command line; it closes N and starts N+1.
    service.offer_file(n1, name, next_setup)
    program.make_ready(service, n1, name)
    token_n = program.token()
    answer = program.call('/__update?op=apply')
    check('warn' not in answer, f'the signed installer was refused: {answer}')
    wait_for(lambda: p.poll() is not None, 'N closed by the installer')
    wait_for(lambda: 'instalación terminada' in utf16_log(wine.drive_c(install_log)), 'the update install finished')
    wait_for(lambda: program.started_count() == 2 and program.serving(token_n), 'N+1 started by the installer')
    wait_for(lambda: f'update: actualización anterior aplicada correctamente (ahora {n1})' in program.log_text(),
             'N+1 reporting the version change')
    log = utf16_log(wine.drive_c(install_log))
    for step in (f'Quorblend {n1}: instalación silenciosa', '/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS',
                 f'instalada: {n} en {folder}', 'se le pide que se cierre (WM_CLOSE a QuorblendTray)', 'terminó',
                 f'copiado: {exe}', f'se inicia de nuevo en la bandeja: {exe} --tray', f'instalación terminada: Quorblend {n1}'):
        check(step in log, f'the update log does not say "{step}":\n{log}')
    check('otro programa pide que Quorblend se cierre' in program.log_text(), 'N did not log the quit request')
    check(program.status()['current'] == n1, 'N+1 does not report its version')
    check(wine.reg_values(UNINSTALL_KEY)['DisplayVersion'][1] == n1, 'the uninstall entry still names N')
    check((data / 'config.ini').read_bytes() == config_before and (data / 'mis-datos.txt').is_file(),
          'the update changed the user\'s data')
    check(installed_files(wine, folder) == ['quorblend.exe', 'uninstall.exe'], 'files after the update')

    # 5. A downgrade is refused and changes nothing; N+1 keeps running.
    downgrade_log = workdir / 'downgrade.log'
    got = wine.run(a.setup, '/S', f'/LOG={wine.local}\\downgrade.log')
    shutil.copy(wine.drive_c(wine.local + '\\downgrade.log'), downgrade_log)
    check(got.returncode == 3, f'the downgrade ended with {got.returncode}, not 3')
    check(f'se rechaza: la versión instalada {n1} es más nueva que {n}' in utf16_log(downgrade_log), 'the downgrade line')
    check(wine.reg_values(UNINSTALL_KEY)['DisplayVersion'][1] == n1 and program.alive(), 'the downgrade changed something')

    # 6. Silent uninstall with N+1 running: everything of the program goes, the data stays.
    saved_uninstaller = workdir / 'uninstall-copy.exe'
    shutil.copy(wine.drive_c(folder + '\\uninstall.exe'), saved_uninstaller)
    uninstall_log = wine.local + '\\uninstall.log'
    got = wine.run(folder + '\\uninstall.exe', '/S', f'/LOG={uninstall_log}')
    check(got.returncode == 0, f'the uninstaller ended with {got.returncode}')
    # The uninstaller goes on from a copy of itself, so its end is its log's last line.
    wait_for(lambda: 'desinstalación terminada' in utf16_log(wine.drive_c(uninstall_log)), 'the uninstall finished')
    log = utf16_log(wine.drive_c(uninstall_log))
    for step in ('desinstalación silenciosa', 'se le pide que se cierre', '--nvidia-undo', 'quitado: inicio con Windows',
                 f'borrado: {exe}', 'quitada: la entrada de desinstalación', 'conservados los datos del usuario'):
        check(step in log, f'the uninstall log does not say "{step}":\n{log}')
    wait_for(lambda: not program.alive(), 'the program closed by the uninstaller')
    wait_for(lambda: not wine.drive_c(folder).exists(), 'the install folder gone')
    check(not start_menu_link(wine).exists(), 'the Start-menu shortcut is still there')
    check(wine.reg_values(UNINSTALL_KEY) is None, 'the uninstall entry is still there')
    check('Quorblend' not in (wine.reg_values(RUN_KEY) or {}), 'the Run value is still there')
    check((data / 'config.ini').read_bytes() == config_before and (data / 'mis-datos.txt').is_file(),
          'the silent uninstall touched the data')
    # A second uninstall (a copy kept from before) finds nothing and ends cleanly.
    second = wine.drive_c(wine.local + '\\uninstall-copy.exe')
    shutil.copy(saved_uninstaller, second)
    got = wine.run(wine.local + '\\uninstall-copy.exe', '/S', f'/LOG={wine.local}\\uninstall-2.log', f'_?={folder}')
    check(got.returncode == 0, f'a second uninstall ended with {got.returncode}')
    log2 = utf16_log(wine.drive_c(wine.local + '\\uninstall-2.log'))
    check('no estaba: ' in log2 and 'desinstalación terminada' in log2, f'the second uninstall:\n{log2}')

    # 7. /S /D= into a folder with blanks, then the uninstaller with "remove my settings" ticked.
    other_folder = 'C:\\Otra carpeta\\Quorblend'
    # As typed in a command prompt: /D= last and without quotes, although the path has blanks.
    batch = wine.drive_c('C:\\install-d.bat')
    batch.write_text(f'"{a.next_setup_windows}" /S /LOG={wine.local}\\install-d.log /D={other_folder}\r\n')
    got = wine.run('cmd.exe', '/c', 'C:\\install-d.bat')
    check(got.returncode == 0, f'/S /D= ended with {got.returncode}')
    check(installed_files(wine, other_folder) == ['quorblend.exe', 'uninstall.exe'], 'nothing in the /D= folder')
    check(wine.reg_values(UNINSTALL_KEY)['InstallLocation'][1] == other_folder, 'the entry does not name the /D= folder')
    # Started the way the Apps page starts it: the entry's UninstallString (here with a log), by Wine's
    # own Add/Remove Programs.
    gui_log = wine.local + '\\uninstall-gui.log'
    wine.run('reg', 'add', UNINSTALL_KEY, '/v', 'UninstallString', '/t', 'REG_SZ', '/d',
             f'"{other_folder}\\uninstall.exe" /LOG={gui_log}', '/f')
    p = wine.start('uninstaller', '--remove', 'Quorblend')
    running.append(p)
    wait_for(lambda: 'página: qué se quita' in utf16_log(wine.drive_c(gui_log)), 'the uninstaller\'s page')
    window = wait_for(lambda: subprocess.run(['xdotool', 'search', '--name', 'Quorblend Uninstall'], capture_output=True,
                                             text=True).stdout.split(), 'the uninstaller window')[0]
    # The first item has the focus: the next one is "also remove my settings and paired devices".
    subprocess.run(['xdotool', 'key', '--window', window, 'Down', 'space', 'alt+u'], check=True)
    wait_for(lambda: 'desinstalación terminada' in utf16_log(wine.drive_c(gui_log)), 'the uninstall with the box ticked')
    log = utf16_log(wine.drive_c(gui_log))
    check('borrados los datos del usuario' in log, f'the data was not removed:\n{log}')
    check(not data.exists(), 'the data folder is still there')
    check(wine.reg_values(UNINSTALL_KEY) is None, 'the uninstall entry is still there')
    check('Quorblend' not in wine.run('uninstaller', '--list').stdout.decode('utf-8', 'replace'),
          'Wine still lists the program')
    subprocess.run(['xdotool', 'key', '--window', window, 'alt+c'])
    print('ok')
    return 0


if __name__ == '__main__':
    sys.exit(main())
