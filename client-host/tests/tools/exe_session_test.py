#!/usr/bin/python3
"""quorblend.exe under Wine as the streaming host, and a GameStream client on the Linux side of loopback.

The client is written from the protocol alone: the pairing client (gs_pair_client.py), raw RTSP over
TCP, and Debian's libenet (through ctypes) on the control port; the control messages the host sends are
opened with python3-cryptography. The owner's PIN goes in through the exe's own loopback UI server.
With --native the same client drives the Linux build on the simulated PC, where the stream starts.

With --video (the exe on a display of its own) the prefix gets a virtual desktop of one known colour and
the test encoder transform (scripts/wine-test-encoder), and the first session streams: the independent
receiver (gs_video_client.py, FFmpeg's decoder) decodes the frames, a key frame asked for on the control
channel arrives, the pictures have the desktop's colour, and the calls the transform recorded keep to
the documented contract of an asynchronous encoder transform.

The whole test runs in a network namespace of its own (run it under `unshare -rn`): the exe binds its
fixed ports (7577-7583) on every address, which must neither collide with other runs on this machine
nor be reachable from anything but this test; and the meeting-point task finds no route out.

    unshare -rn exe_session_test.py --exe quorblend.exe --wine-run cmake/wine-run --prefix DIR \
        --start-host run-host-under-wine --pair-client gs_pair_client.py --workdir DIR
    unshare -rn exe_session_test.py --native --exe build/linux/client-host/quorblend \
        --pair-client gs_pair_client.py --workdir DIR
    unshare -rn with-xvfb exe_session_test.py ... --video --video-client gs_video_client.py \
        --test-encoder scripts/wine-test-encoder --encoder-dll test_encoder_mft.dll
"""
import argparse
import ctypes
import fcntl
import glob
import http.client
import json
import os
import shutil
import signal
import socket
import select
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "stream-host", "tests",
                                "tools"))
import gs_pair_client as pair_tool  # noqa: E402  the pairing client's own identity maker

HTTP, HTTPS, RTSP, UI = 7577, 7578, 7579, 7580
PIN = "4711"
UNIQUEID = "0123456789ABCDEF"
# The bound of each wait and each exchange of the test.
STEP_S = 60
# The whole run ends before ctest's limit (300 s) would kill it, so the exe and its Wine server are
# always stopped by the test itself.
RUN_LIMIT_S = 240
CONTROL_TERMINATION, CONTROL_HDR_MODE = 0x0109, 0x010E
# How the host's log says why a session ended.
SESSION_END_TEXTS = {"ClientLeft": "el cliente se desconectó", "PipelineFailed": "el vídeo dejó de funcionar",
                     "AppFailed": "la aplicación no pudo arrancar o se cerró nada más abrirse"}
# Termination codes: the general one, and the host's own for a failed app (to clients with its extension).
TERMINATION_DEFAULT, TERMINATION_APP_FAILED = 0x80030023, 0xCD000003
CONTROL_IDR_REQUEST = 0x0302
# The Wine virtual desktop the video session captures: its size and its one colour (R, G, B).
DESKTOP_SIZE, DESKTOP_RGB = "1280x720", (200, 100, 50)


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def log(*parts):
    print("[exe-session]", *parts, flush=True)


def loopback_up():
    # SIOCGIFFLAGS / SIOCSIFFLAGS with IFF_UP on "lo": a fresh network namespace has it down.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        req = struct.pack("16sH14s", b"lo", 0, b"")
        flags = struct.unpack("16sH14s", fcntl.ioctl(s.fileno(), 0x8913, req))[1]
        fcntl.ioctl(s.fileno(), 0x8914, struct.pack("16sH14s", b"lo", flags | 0x1, b""))
    finally:
        s.close()


def wait_until(what, probe, limit_s=STEP_S, every_s=0.2):
    deadline = time.monotonic() + limit_s
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(every_s)


def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class Host:
    """The exe, started by the one helper script, with its Wine server ended afterwards."""

    def __init__(self, args):
        self.args = args
        self.log_path = os.path.join(args.workdir, "quorblend.out")
        self.record_path = os.path.join(args.workdir, "encoder-calls.jsonl")
        self.proc = None
        self.out = None

    def data_dirs(self):
        if self.args.native:
            return [d for d in [os.path.join(self.args.workdir, "appdata", "Quorblend")] if os.path.isdir(d)]
        return glob.glob(os.path.join(self.args.prefix, "drive_c", "users", "*", "AppData", "*", "Quorblend"))

    def start(self):
        # A clean host: no identity, no paired clients left from an earlier run.
        for d in self.data_dirs():
            shutil.rmtree(d)
        env = dict(os.environ)
        env.pop("QUORBLEND_UI_PORT", None)
        env.pop("KJ_UI_PORT", None)
        self.out = open(self.log_path, "wb")
        if self.args.native:
            # The Linux build on the simulated PC, its files in the run's own folder.
            env["LOCALAPPDATA"] = os.path.join(self.args.workdir, "appdata")
            env["QUORBLEND_RENDEZVOUS"] = "127.0.0.1:9"
            command = [self.args.exe]
        else:
            command = [self.args.start_host, self.args.prefix, self.args.wine_run, self.args.exe]
            if self.args.video:
                # The test encoder transform writes the calls it gets here (a Windows path: drive Z: is /).
                env["QB_TEST_ENCODER_RECORD"] = "Z:" + self.record_path.replace("/", "\\")
        self.proc = subprocess.Popen(command,
                                     stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT, env=env,
                                     start_new_session=True)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def check_alive(self):
        check(self.alive(), "the exe ended with %s" % (self.proc.returncode if self.proc else None))
        return False

    def output(self):
        """The program's own log file (what the owner's page shows), read whole."""
        for d in self.data_dirs():
            try:
                with open(os.path.join(d, "quorblend-puente.log"), "rb") as f:
                    return f.read().decode("utf-8", "replace")
            except OSError:
                pass
        return ""

    def console(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def logged(self, text, since=0):
        """Whether the exe's output holds the text after its first `since` characters."""
        return text in self.output()[since:]

    def token(self):
        for d in self.data_dirs():
            path = os.path.join(d, "ui-token.txt")
            if os.path.exists(path):
                with open(path) as f:
                    value = f.read().strip()
                if value:
                    return value
        return None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        if self.out is not None:
            self.out.close()
        if self.args.native:
            return
        # This prefix's Wine server only, and wait until it has gone.
        server = next((s for s in ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver", shutil.which("wineserver"))
                       if s and os.access(s, os.X_OK)), None)
        if server:
            env = dict(os.environ, WINEPREFIX=self.args.prefix)
            subprocess.run([server, "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            subprocess.run([server, "-w"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def http_get(conn, target):
    conn.request("GET", target)
    resp = conn.getresponse()
    body = resp.read()
    conn.close()
    return resp.status, body


def ui_call(token, target):
    sep = "&" if "?" in target else "?"
    status, body = http_get(http.client.HTTPConnection("127.0.0.1", UI, timeout=10), target + sep + "token=" + token)
    return status, body.decode("utf-8", "replace")


def nv_get(context, target, secure=True):
    conn = (http.client.HTTPSConnection("127.0.0.1", HTTPS, timeout=30, context=context) if secure
            else http.client.HTTPConnection("127.0.0.1", HTTP, timeout=30))
    status, body = http_get(conn, target)
    return status, ET.fromstring(body)


def route_status(context, target, secure=True):
    """The HTTP status and the reply's status_code (None when the body is not XML)."""
    conn = (http.client.HTTPSConnection("127.0.0.1", HTTPS, timeout=30, context=context) if secure
            else http.client.HTTPConnection("127.0.0.1", HTTP, timeout=30))
    status, body = http_get(conn, target)
    try:
        return status, int(ET.fromstring(body).get("status_code"))
    except (ET.ParseError, TypeError, ValueError):
        return status, None


def client_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(cert, key)
    return context


def check_routes(context, cases, secure=True):
    for target, want in cases:
        got = route_status(context, target, secure)
        check(got == want, "%s %s: %s, expected %s" % ("HTTPS" if secure else "HTTP", target, got, want))


def check_handshake_refused(context, whose):
    try:
        route_status(context, "/serverinfo")
    except (ssl.SSLError, ConnectionError):
        return
    raise Failure("the HTTPS handshake accepted " + whose)


def rtsp(method, uri, body=b"", port=RTSP):
    request = "%s %s RTSP/1.0\r\nCSeq: 1\r\n" % (method, uri)
    if body:
        request += "Content-Length: %d\r\n" % len(body)
    data = request.encode() + b"\r\n" + body
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            out += chunk
    return out.decode("utf-8", "replace")


def header(reply, name):
    for line in reply.split("\r\n"):
        if line.lower().startswith(name.lower() + ": "):
            return line[len(name) + 2:]
    return None


# Debian's libenet through ctypes (1.3.x layouts).
class ENetAddress(ctypes.Structure):
    _fields_ = [("host", ctypes.c_uint32), ("port", ctypes.c_uint16)]


class ENetPacket(ctypes.Structure):
    _fields_ = [("referenceCount", ctypes.c_size_t), ("flags", ctypes.c_uint32),
                ("data", ctypes.POINTER(ctypes.c_uint8)), ("dataLength", ctypes.c_size_t),
                ("freeCallback", ctypes.c_void_p), ("userData", ctypes.c_void_p)]


class ENetEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("peer", ctypes.c_void_p), ("channelID", ctypes.c_uint8),
                ("data", ctypes.c_uint32), ("packet", ctypes.POINTER(ENetPacket))]


EVENT_CONNECT, EVENT_DISCONNECT, EVENT_RECEIVE = 1, 2, 3


def load_enet():
    lib = ctypes.CDLL("libenet.so.7")
    lib.enet_host_create.restype = ctypes.c_void_p
    lib.enet_host_create.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_uint32,
                                     ctypes.c_uint32]
    lib.enet_host_connect.restype = ctypes.c_void_p
    lib.enet_host_connect.argtypes = [ctypes.c_void_p, ctypes.POINTER(ENetAddress), ctypes.c_size_t, ctypes.c_uint32]
    lib.enet_host_service.argtypes = [ctypes.c_void_p, ctypes.POINTER(ENetEvent), ctypes.c_uint32]
    lib.enet_host_destroy.argtypes = [ctypes.c_void_p]
    lib.enet_host_flush.argtypes = [ctypes.c_void_p]
    lib.enet_peer_disconnect.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lib.enet_packet_create.restype = ctypes.POINTER(ENetPacket)
    lib.enet_packet_create.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32]
    lib.enet_peer_send.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.POINTER(ENetPacket)]
    lib.enet_packet_destroy.argtypes = [ctypes.POINTER(ENetPacket)]
    lib.enet_address_set_host_ip.argtypes = [ctypes.POINTER(ENetAddress), ctypes.c_char_p]
    check(lib.enet_initialize() == 0, "enet_initialize")
    return lib


def open_host_message(key, packet):
    """A sealed control message from the host: marker, length, sequence, tag, then AES-128-GCM text."""
    check(len(packet) >= 24 and struct.unpack_from("<H", packet, 0)[0] == 1, "a sealed control packet")
    sequence = struct.unpack_from("<I", packet, 4)[0]
    nonce = struct.pack("<I", sequence) + b"\0" * 6 + b"HC"
    return AESGCM(key).decrypt(nonce, bytes(packet[24:]) + bytes(packet[8:24]), None)


class ControlTap:
    """A UDP relay between the ENet client and the host's control port that keeps what the host sends.

    libenet drops reliable packets still queued when a DISCONNECT comes in the same datagram, and a
    host that ends a session sends its termination exactly that way; the tap reads them off the wire.
    """

    # Command sizes by ENet command number (1.3 protocol), without the data that follows.
    SIZES = [0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24]

    def __init__(self, host_port):
        self.target = ("127.0.0.1", host_port)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.client = None
        self.from_host = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.front, self.back], [], [], 0.05)
            for s in ready:
                data, source = s.recvfrom(65536)
                if s is self.front:
                    self.client = source
                    self.back.sendto(data, self.target)
                elif self.client is not None:
                    self.from_host.append(data)
                    self.front.sendto(data, self.client)

    def close(self):
        self.stop.set()
        self.thread.join(5)
        self.front.close()
        self.back.close()

    def pings(self):
        """How many PING commands the host sent (the client library answers them unseen)."""
        return sum(1 for d in list(self.from_host)
                   if len(d) >= 8 and struct.unpack_from(">H", d, 0)[0] & 0x8000 and d[4] & 0x0F == 5)

    def reliable_payloads(self):
        """The payloads of the host's SEND_RELIABLE commands, each once, in the order they came."""
        seen, out = set(), []
        for d in list(self.from_host):
            if len(d) < 2:
                continue
            pos = 4 if struct.unpack_from(">H", d, 0)[0] & 0x8000 else 2
            while pos + 4 <= len(d):
                number = d[pos] & 0x0F
                if number == 0 or number > 12 or pos + self.SIZES[number] > len(d):
                    break
                length = 0
                if number == 6:
                    length = struct.unpack_from(">H", d, pos + 4)[0]
                elif number in (7, 8, 9, 12):
                    length = struct.unpack_from(">H", d, pos + 6)[0]
                if number == 6 and pos + 6 + length <= len(d):
                    channel, sequence = d[pos + 1], struct.unpack_from(">H", d, pos + 2)[0]
                    if (channel, sequence) not in seen:
                        seen.add((channel, sequence))
                        out.append(d[pos + 6:pos + 6 + length])
                pos += self.SIZES[number] + length
        return out


# (target, (HTTP status, status_code)) of the control service's routes, by who asks. Every XML reply
# goes out with HTTP 200 and its outcome in status_code; only a missing app image is a bare HTTP 404.


def xml(code):
    return (200, code)


ROUTES_PLAIN = [
    ("/nothing", xml(404)), ("/serverinfo/", xml(404)), ("/ServerInfo", xml(404)),
    ("/serverinfo?x=1", xml(200)), ("/launch", xml(401)), ("/applist", xml(401)), ("/cancel", xml(401)),
]
KEY = "&rikey=" + "A" * 32
ROUTES_PAIRED = [
    ("/launch?appid=1&mode=1280x720" + KEY, xml(400)),
    ("/launch?appid=1&mode=1920x1080x60", xml(400)),
    ("/launch?appid=1&rikey=" + "A" * 30, xml(400)),
    ("/launch?appid=1&mode=100x100x60" + KEY, xml(400)),
    ("/launch?appid=1&uniqueid=%01" + KEY, xml(400)),
    ("/launch?mode=1920x1080x60" + KEY, xml(404)),
    ("/appasset?appid=7a", (404, None)),
    ("/nothing", xml(404)),
]

ANNOUNCE = ("a=x-nv-video[0].clientViewportWd:1280\r\n"
            "a=x-nv-video[0].clientViewportHt:720\r\n"
            "a=x-nv-video[0].maxFPS:60\r\n"
            "a=x-nv-video[0].packetSize:1024\r\n"
            "a=x-nv-vqos[0].bw.maximumBitrateKbps:20000\r\n"
            "a=x-nv-video[0].videoEncoderSlicesPerFrame:1\r\n"
            "a=x-nv-video[0].maxNumReferenceFrames:1\r\n"
            "a=x-nv-audio.surround.numChannels:2\r\n"
            "a=x-nv-audio.surround.channelMask:3\r\n"
            "a=x-nv-audio.surround.AudioQuality:1\r\n"
            "a=x-ss-general.encryptionEnabled:7\r\n").encode()


def seal_client_message(key, sequence, message):
    """A control message from the client: marker, length, sequence, tag, then the AES-128-GCM text."""
    nonce = struct.pack("<I", sequence) + b"\0" * 6 + b"CC"
    sealed = AESGCM(key).encrypt(nonce, message, None)
    return struct.pack("<HHI", 1, 20 + len(message), sequence) + sealed[-16:] + sealed[:-16]


class VideoReceiver:
    """The independent receiver (gs_video_client.py) as a child process, its lines read as they come."""

    def __init__(self, args, ping, key, out):
        self.out = out
        self.proc = subprocess.Popen(
            [sys.executable, args.video_client, "--port", "7581", "--ping", ping.encode().hex(), "--key", key.hex(),
             "--seconds", str(STEP_S * 2), "--loss", "0", "--keys", "2", "--frames", "60", "--out", out],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = []
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for raw in self.proc.stdout:
            self.lines.append(raw.decode("utf-8", "replace").strip())

    def seen(self, prefix):
        return [line for line in list(self.lines) if line.startswith(prefix)]

    def result(self):
        with open(self.out) as f:
            return json.load(f)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.reader.join(10)


def expected_ycbcr(rgb):
    """BT.601 limited-range Y'CbCr of an sRGB colour: what a client that names no colour space gets."""
    r, g, b = (c / 255 for c in rgb)
    kr, kb = 0.299, 0.114
    y = kr * r + (1 - kr - kb) * g + kb * b
    return [16 + 219 * y, 128 + 224 * (b - y) / (2 * (1 - kb)), 128 + 224 * (r - y) / (2 * (1 - kr))]


def check_video(result):
    """The receiver's frames: all decoded, two key frames or more, and every picture the desktop's colour."""
    log("receiver: %s" % {k: result.get(k) for k in ("received", "decoded", "keyframes", "lost", "undecodable",
                                                     "plane_medians")})
    check(result.get("error") is None, "the receiver: %s" % result.get("error"))
    check(result["undecodable"] == 0, "frames FFmpeg could not decode: %d" % result["undecodable"])
    check(result["decoded"] >= 60, "decoded frames: %d" % result["decoded"])
    check(len(result["keyframes"]) >= 2, "key frames: %s" % result["keyframes"])
    want = expected_ycbcr(DESKTOP_RGB)
    check(result["plane_medians"], "no picture to read the colour of")
    for medians in result["plane_medians"]:
        check(all(abs(got - w) <= 4 for got, w in zip(medians, want)),
              "picture colour Y/Cb/Cr %s, the desktop's is %s" % (medians, [round(w, 1) for w in want]))


# The VARIANT types of the codec properties, as the codec API's documentation gives them.
DOCUMENTED_VT = {"AVLowLatencyMode": 11}  # VT_BOOL; every other property the host sets is VT_UI4 (19)
REFUSALS = {"0xc00d6d77": "MF_E_TRANSFORM_ASYNC_LOCKED", "0xc00d36b5": "MF_E_NOTACCEPTING",
            "0x8000ffff": "E_UNEXPECTED", "0x80070057": "E_INVALIDARG", "0xc00d6d60": "MF_E_TRANSFORM_TYPE_NOT_SET",
            "0xc00d36b4": "MF_E_INVALIDMEDIATYPE"}


def check_encoder_record(path):
    """The calls the test encoder transform got, against the contract of an asynchronous encoder."""
    with open(path) as f:
        calls = [json.loads(line) for line in f if line.strip()]
    check(calls, "the test encoder recorded no call")
    refused = [c for c in calls if c["hr"] in REFUSALS]
    check(not refused, "calls the transform refused: %s" % [(c["call"], REFUSALS[c["hr"]]) for c in refused[:5]])
    for c in calls:
        if c["call"] == "SetValue":
            vt = DOCUMENTED_VT.get(c["property"], 19)
            check(c.get("vt") == vt and c["hr"] == "0x00000000", "SetValue %s: %s" % (c["property"], c))
            if vt == 11:
                check(c["value"] == -1, "AVLowLatencyMode as VARIANT_TRUE: %s" % c)
    # The session's transform: the last hardware-style one given pictures. The probe's come first, at the
    # host's start, and on a loaded machine the session may encode fewer pictures than the probe did.
    inputs = {}
    for c in calls:
        if c["kind"] == "hardware" and c["call"] == "ProcessInput":
            inputs[c["instance"]] = inputs.get(c["instance"], 0) + 1
    check(inputs, "no picture reached the hardware-style transform")
    mine = [c for c in calls if c["instance"] == max(inputs)]
    names = [c["call"] for c in mine]
    log("the session's transform: %d calls, %d pictures" % (len(mine), names.count("ProcessInput")))
    order = ["GetAttributes", "ProcessMessage SET_D3D_MANAGER", "SetOutputType", "SetInputType",
             "ProcessMessage NOTIFY_BEGIN_STREAMING", "ProcessMessage NOTIFY_START_OF_STREAM", "ProcessInput",
             "ProcessMessage NOTIFY_END_OF_STREAM", "Shutdown"]
    check(all(n in names for n in order), "calls missing from %s: %s" % (order, [n for n in order if n not in names]))
    firsts = [names.index(n) for n in order]
    check(firsts == sorted(firsts), "first calls out of order: %s" % list(zip(order, firsts)))
    after = names[names.index("Shutdown") + 1:]
    check(set(after) <= {"GetEvent"}, "calls after the shutdown: %s" % after)
    # Input only after METransformNeedInput, output only after METransformHaveOutput.
    asked = given = announced = taken = 0
    for c in mine:
        if c["call"] == "event":
            asked += c["event"] == 601
            announced += c["event"] == 602
        elif c["call"] == "ProcessInput":
            given += 1
            check(given <= asked, "ProcessInput %d with %d input requests" % (given, asked))
        elif c["call"] == "ProcessOutput":
            taken += 1
            check(taken <= announced, "ProcessOutput %d with %d outputs announced" % (taken, announced))
    # Threads: the opening on the video thread, the frames on the encode stage's, the events on their own.
    for c in mine:
        where = {"SetOutputType": "quorblend-video", "SetInputType": "quorblend-video",
                 "ProcessMessage SET_D3D_MANAGER": "quorblend-video", "ProcessInput": "quorblend-video-codif",
                 "ProcessOutput": "quorblend-video-codif", "GetEvent": "quorblend-mf-eventos"}.get(c["call"])
        check(where is None or c["thread"] == where, "%s on thread %r, expected %r" % (c["call"], c["thread"], where))
    # Wine's device makes NV12 textures whose copies do not come back as written, so the compositor hands
    # the session's transform the picture read back into memory; the probe's own NV12 pictures reach it
    # as Direct3D surfaces, read through the device manager.
    buffers = {c["buffer"] for c in mine if c["call"] == "ProcessInput"}
    check(buffers == {"memory"}, "the session's input buffers %s" % buffers)
    surfaces = {c["buffer"] for c in calls if c["call"] == "ProcessInput" and c["kind"] == "hardware" and c not in mine}
    check(surfaces == {"dxgi"}, "the probe's input buffers %s" % surfaces)
    keys = [c for c in mine if c["call"] == "SetValue" and c["property"] == "AVEncVideoForceKeyFrame"]
    check(keys and all(c["value"] == 1 and c["thread"] == "quorblend-video-codif" for c in keys),
          "the forced key frames: %s" % keys)


def stream_session(host, context, query, app_id, client_leaves):
    """One session: launch, RTSP, media pings, the control connection and the end."""
    mark = len(host.output())
    # Launch, RTSP, media pings and the control connection.
    log("launching app", app_id)
    rikey = os.urandom(16)
    status, root = nv_get(context, "/launch?%s&appid=%s&mode=1280x720x60&rikey=%s&rikeyid=%d&localAudioPlayMode=1"
                          % (query, app_id, rikey.hex(), 11))
    check(status == 200 and root.get("status_code") == "200",
          "launch: %s %s" % (status, ET.tostring(root).decode()))
    url = urllib.parse.urlsplit(root.findtext("sessionUrl0"))
    check(url.scheme == "rtsp" and url.port == RTSP, "sessionUrl0 %s" % root.findtext("sessionUrl0"))
    status, root = nv_get(context, "/serverinfo?" + query)
    check(root.findtext("state").endswith("_SERVER_BUSY"), "busy after launch: %s" % root.findtext("state"))

    base = "rtsp://127.0.0.1:%d" % RTSP
    check(rtsp("OPTIONS", base).startswith("RTSP/1.0 200 OK"), "OPTIONS")
    describe = rtsp("DESCRIBE", base)
    check(describe.startswith("RTSP/1.0 200 OK"), "DESCRIBE:\n" + describe)
    video = rtsp("SETUP", base + "/streamid=video/0/0")
    audio = rtsp("SETUP", base + "/streamid=audio/0/0")
    control = rtsp("SETUP", base + "/streamid=control/13/0")
    for name, reply in (("video", video), ("audio", audio), ("control", control)):
        check(reply.startswith("RTSP/1.0 200 OK"), "SETUP %s:\n%s" % (name, reply))
    ports = {name: int(header(reply, "Transport").split("=", 1)[1])
             for name, reply in (("video", video), ("audio", audio), ("control", control))}
    check(ports == {"video": 7581, "audio": 7583, "control": 7582}, "media ports %s" % ports)
    connect_data = int(header(control, "X-SS-Connect-Data"))
    announce = rtsp("ANNOUNCE", base, ANNOUNCE)
    check(announce.startswith("RTSP/1.0 200 OK"), "ANNOUNCE:\n" + announce)
    play = rtsp("PLAY", base)
    check(play.startswith("RTSP/1.0 200 OK"), "PLAY:\n" + play)
    log("RTSP done; pinging the media ports")
    # The first session of a video run has the receiver ping the video port itself.
    receiver = None
    if host.args.video and not client_leaves:
        receiver = VideoReceiver(host.args, header(video, "X-SS-Ping-Payload"), rikey,
                                 os.path.join(host.args.workdir, "receiver.json"))
    pings = []
    for name in ("video", "audio") if receiver is None else ("audio",):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.sendto(header(video if name == "video" else audio, "X-SS-Ping-Payload").encode(), ("127.0.0.1", ports[name]))
        pings.append(s)
    # The host takes each ping's source as where that stream goes.
    for what, s in (("vídeo", pings[0]), ("audio", pings[-1])) if receiver is None else (("audio", pings[0]),):
        wait_until("the %s ping in the host log" % what, lambda: host.logged(
            "el %s irá a 127.0.0.1:%d " % (what, s.getsockname()[1]), mark))
    if receiver is not None:
        wait_until("the receiver's ping in the host log", lambda: host.logged("el vídeo irá a 127.0.0.1:", mark))

    enet = load_enet()
    client = enet.enet_host_create(None, 1, 2, 0, 0)
    check(client, "enet_host_create")
    tap = ControlTap(ports["control"])
    try:
        address = ENetAddress()
        enet.enet_address_set_host_ip(ctypes.byref(address), b"127.0.0.1")
        address.port = tap.port
        peer = enet.enet_host_connect(client, ctypes.byref(address), 2, connect_data)
        check(peer, "enet_host_connect")
        event = ENetEvent()
        connected = False
        host_left = False
        deadline = time.monotonic() + STEP_S

        def service():
            nonlocal connected, host_left
            if enet.enet_host_service(client, ctypes.byref(event), 50) > 0:
                if event.type == EVENT_CONNECT:
                    connected = True
                elif event.type == EVENT_RECEIVE:
                    enet.enet_packet_destroy(event.packet)
                elif event.type == EVENT_DISCONNECT:
                    host_left = True

        def messages():
            return [open_host_message(rikey, p) for p in tap.reliable_payloads()]

        # Connected, then (unless the client leaves at once) the first sealed message opened with the
        # launch key: the HDR state when the PC streams, or the termination when its video pipeline cannot
        # start (no capture or no encoder, as under Wine), after which the host hangs up.
        while time.monotonic() < deadline and not host_left and not (connected and (client_leaves or messages())):
            service()
        check(connected, "ENet connect to the control port")
        opened = messages()
        if client_leaves:
            # A quiet moment first: the host pings a connected peer every half second.
            quiet_until = time.monotonic() + 1.2
            while time.monotonic() < quiet_until and not host_left:
                service()
            log("host pings in the quiet moment: %d" % tap.pings())
            check(tap.pings() >= 1, "the host pings a quiet peer")
            enet.enet_peer_disconnect(peer, 0)
            end_reason = "ClientLeft"
        else:
            check(opened, "a control message from the host")
            first = struct.unpack_from("<H", opened[0], 0)[0]
            log("control connected; first message %s" % opened[0].hex())
            # Without an encoder (none passed the probe, as under Wine) the launch is still taken, and the
            # client learns from the termination that the video cannot start: the pipeline ends on the
            # capture's or the encoder's error, never a stream that waits for frames.
            no_encoder = host.logged("NINGÚN codificador pasó la sonda")
            if first == CONTROL_HDR_MODE:
                check(not no_encoder, "a stream started though no encoder passed the probe")
                check(len(opened[0]) == 4 + 27, "HDR message size %d" % len(opened[0]))
                # A quiet client asks for no change; the host's record shows the stream's figures all the
                # same: the asked 20000 kb/s and 60 fps, the encoder's share of them and its tuning.
                figures = {}

                def stream_figures():
                    service()
                    root = nv_get(context, "/serverinfo?" + query)[1]
                    figures.update({k: root.findtext(k) for k in ("QbBitrateKbps", "QbEncoderKbps", "QbFps", "QbPreset",
                                                                    "QbTwoPass", "QbAq", "QbVbvPercent")})
                    return figures["QbFps"] != "0"
                wait_until("the stream's figures in serverinfo", stream_figures, every_s=0.1)
                check(figures == {"QbBitrateKbps": "20000", "QbEncoderKbps": "15308", "QbFps": "60", "QbPreset": "1",
                                  "QbTwoPass": "1", "QbAq": "1", "QbVbvPercent": "110"},
                      "the stream's figures in serverinfo: %s" % figures)
                if receiver is not None:
                    sequence = [0]

                    def ask_key_frame():
                        sealed = seal_client_message(rikey, sequence[0], struct.pack("<HH", CONTROL_IDR_REQUEST, 0))
                        sequence[0] += 1
                        enet.enet_peer_send(peer, 0, enet.enet_packet_create(sealed, len(sealed), 1))
                        enet.enet_host_flush(client)

                    answered = [0]

                    def serving(probe):
                        # The control channel is kept alive, and a lost frame is answered as a client
                        # that keeps one reference frame answers it: with a key frame request.
                        def step():
                            service()
                            lost = receiver.seen("LOST ")
                            while answered[0] < len(lost):
                                answered[0] += 1
                                ask_key_frame()
                            return probe()
                        return step
                    wait_until("the first key frame at the receiver", serving(lambda: receiver.seen("KEY ")), every_s=0.01)
                    before = len(receiver.seen("KEY "))
                    ask_key_frame()
                    wait_until("the key frame asked for", serving(lambda: len(receiver.seen("KEY ")) > before),
                               every_s=0.01)
                    wait_until("the receiver's frames", serving(lambda: receiver.proc.poll() is not None), every_s=0.01)
                    check_video(receiver.result())
                    deadline = time.monotonic() + STEP_S
                # The client leaves: a clean ENet goodbye, answered by the host.
                enet.enet_peer_disconnect(peer, 0)
                end_reason = "ClientLeft"
            else:
                check(first == CONTROL_TERMINATION, "first control message: %s" % opened[0].hex())
                check(opened[0][2:] == struct.pack("<H", 4) + struct.pack(">I", 0x800E9403),
                      "termination for a stopped video: %s" % opened[0].hex())
                wait_until("the video failure in the log",
                           lambda: host.logged("capture.error.", mark) or host.logged("encode.error.", mark))
                end_reason = "PipelineFailed"
        while time.monotonic() < deadline and not host_left:
            service()
        check(host_left, "the ENet goodbye")
        if client_leaves:
            # A client that said goodbye gets no termination afterwards.
            types = [struct.unpack_from("<H", m, 0)[0] for m in messages()]
            check(CONTROL_TERMINATION not in types, "no termination after the client left: %s" % types)
        wait_until("the session end (%s) in the host log" % end_reason,
                   lambda: host.logged("sesión terminada (%s)" % SESSION_END_TEXTS[end_reason], mark))
        # What the session did to the PC's displays is undone.
        wait_until("the displays put back", lambda: host.logged("pantallas del PC recogidas", mark))
    finally:
        if receiver is not None:
            receiver.stop()
        tap.close()
        enet.enet_host_destroy(client)
        enet.enet_deinitialize()
        for s in pings:
            s.close()

    # The app is closed from the client; the host is free again and still serving.
    status, root = nv_get(context, "/cancel?" + query)
    check(status == 200 and root.get("status_code") == "200", "cancel: %s" % ET.tostring(root).decode())
    wait_until("the host to be free again",
               lambda: nv_get(context, "/serverinfo?" + query)[1].findtext("state").endswith("_SERVER_FREE"))
    check(host.alive(), "the exe still runs after the session")
    check(port_open(RTSP), "RTSP still listens after the session")



def failed_app_session(host, context, query, token, title, target, args, prep, gate, extension):
    """An app that fails after /launch has answered: the client's RTSP handshake goes through, and the
    first control message it gets is the termination that says the app failed; the host is free after.
    The app (or its preparation) holds back until `gate` exists, which the test makes mid-handshake."""
    mark = len(host.output())
    prep_json = json.dumps([{"do": d, "undo": ""} for d in prep])
    status, body = ui_call(token, "/__host/apps/save?id=0&title=%s&target=%s&args=%s&prep=%s" % (
        urllib.parse.quote(title), urllib.parse.quote(target), urllib.parse.quote(args), urllib.parse.quote(prep_json)))
    check(status == 200 and '"ok":true' in body, "apps save %s: %s" % (title, body))
    app_id = str(json.loads(body)["id"])
    log("launching", title, "(fails after the launch is answered)")
    rikey = os.urandom(16)
    status, root = nv_get(context, "/launch?%s&appid=%s&mode=1280x720x60&rikey=%s&rikeyid=%d&localAudioPlayMode=1"
                          % (query, app_id, rikey.hex(), 12))
    check(status == 200 and root.get("status_code") == "200" and root.findtext("gamesession") == "1",
          "launch %s: %s" % (title, ET.tostring(root).decode()))
    base = "rtsp://127.0.0.1:%d" % RTSP
    replies = {"OPTIONS": rtsp("OPTIONS", base), "DESCRIBE": rtsp("DESCRIBE", base),
               "SETUP video/0/0": rtsp("SETUP", base + "/streamid=video/0/0")}
    # The app fails now, in the middle of the client's handshake.
    open(gate, "w").close()
    wait_until("the failure of %s in the host log" % title,
               lambda: host.logged("la sesión espera al aparato", mark) or host.logged("sesión terminada (", mark))
    for stream in ("audio/0/0", "control/13/0"):
        replies["SETUP " + stream] = rtsp("SETUP", base + "/streamid=" + stream)
    announce = ANNOUNCE + (b"a=x-qb-telemetry:0\r\n" if extension else b"")
    replies["ANNOUNCE"] = rtsp("ANNOUNCE", base, announce)
    replies["PLAY"] = rtsp("PLAY", base)
    for step, reply in replies.items():
        check(reply.startswith("RTSP/1.0 200 OK"), "%s of %s:\n%s" % (step, title, reply))
    connect_data = int(header(replies["SETUP control/13/0"], "X-SS-Connect-Data"))
    control_port = int(header(replies["SETUP control/13/0"], "Transport").split("=", 1)[1])
    enet = load_enet()
    client = enet.enet_host_create(None, 1, 2, 0, 0)
    check(client, "enet_host_create")
    tap = ControlTap(control_port)
    try:
        address = ENetAddress()
        enet.enet_address_set_host_ip(ctypes.byref(address), b"127.0.0.1")
        address.port = tap.port
        peer = enet.enet_host_connect(client, ctypes.byref(address), 2, connect_data)
        check(peer, "enet_host_connect")
        event = ENetEvent()
        host_left = False
        deadline = time.monotonic() + STEP_S
        while time.monotonic() < deadline and not host_left:
            if enet.enet_host_service(client, ctypes.byref(event), 50) > 0:
                if event.type == EVENT_RECEIVE:
                    enet.enet_packet_destroy(event.packet)
                elif event.type == EVENT_DISCONNECT:
                    host_left = True
        check(host_left, "the host hangs up on the client of %s" % title)
        opened = [open_host_message(rikey, p) for p in tap.reliable_payloads()]
        check(opened, "a control message for the client of %s" % title)
        code = TERMINATION_APP_FAILED if extension else TERMINATION_DEFAULT
        check(opened[0] == struct.pack("<HH", CONTROL_TERMINATION, 4) + struct.pack(">I", code),
              "the first control message for %s: %s" % (title, opened[0].hex()))
    finally:
        tap.close()
        enet.enet_host_destroy(client)
        enet.enet_deinitialize()
    wait_until("the session end (AppFailed) in the host log",
               lambda: host.logged("sesión terminada (%s)" % SESSION_END_TEXTS["AppFailed"], mark))
    wait_until("the host to be free again",
               lambda: nv_get(context, "/serverinfo?" + query)[1].findtext("state").endswith("_SERVER_FREE"))


def prepare_video_prefix(args):
    """A virtual desktop of one colour as the exe's screen, and the test encoder registered."""
    env = dict(os.environ, QB_WINEPREFIX=args.prefix)
    for key, name, value in (("HKCU\\Software\\Wine\\Explorer", "Desktop", "Default"),
                             ("HKCU\\Software\\Wine\\Explorer\\Desktops", "Default", DESKTOP_SIZE),
                             ("HKCU\\Control Panel\\Colors", "Background", " ".join(map(str, DESKTOP_RGB)))):
        subprocess.run([args.wine_run, "reg", "add", key, "/v", name, "/d", value, "/f"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=STEP_S)
    subprocess.run([args.test_encoder, args.prefix, args.encoder_dll], env=env, check=True, timeout=STEP_S)
    # The desktop takes its settings when it starts: with this prefix's Wine server gone, the exe starts it.
    Host(args).stop()


def run(args, host):
    if args.video:
        prepare_video_prefix(args)
    host.start()
    log("waiting for the exe's UI server and streaming host")
    wait_until("the UI server on %d" % UI, lambda: port_open(UI) or host.check_alive())
    token = wait_until("the UI token file", host.token)
    for port in (HTTP, HTTPS, RTSP):
        wait_until("TCP port %d" % port, lambda: port_open(port))
    # The media ports are the exe's: the session runtime binds them a moment after the TCP listeners.
    # Looked up in the kernel's socket tables (binding them here to test would race the host's own bind).
    def udp_bound(port):
        for table in ("/proc/net/udp", "/proc/net/udp6"):
            try:
                with open(table) as f:
                    next(f)
                    for line in f:
                        local = line.split()[1]
                        if int(local.rsplit(":", 1)[1], 16) == port:
                            return True
            except OSError:
                pass
        return False
    for port in (7581, 7582, 7583):
        wait_until("UDP port %d to be bound by the host" % port, lambda: udp_bound(port))
    check(host.alive(), "the exe is running")

    # Before pairing the secure routes refuse an unknown certificate; plain serverinfo answers.
    status, root = nv_get(None, "/serverinfo?uniqueid=%s" % UNIQUEID, secure=False)
    check(status == 200 and root.get("status_code") == "200", "plain serverinfo: %s" % status)
    check(root.findtext("PairStatus") == "0", "unpaired before pairing")
    check(root.findtext("HttpsPort") == str(HTTPS), "HttpsPort %s" % root.findtext("HttpsPort"))
    log("routes before pairing")
    check_routes(None, ROUTES_PLAIN, secure=False)
    # A certificate the host has never paired with: the HTTPS handshake refuses it.
    stranger_dir = os.path.join(args.workdir, "stranger")
    os.makedirs(stranger_dir)
    pair_tool.make_identity(stranger_dir)
    stranger = client_context(os.path.join(stranger_dir, "client.pem"), os.path.join(stranger_dir, "client.key"))
    check_handshake_refused(stranger, "a certificate never paired")

    # Pairing: the client runs while the owner types the PIN into the page.
    log("pairing")
    client_dir = os.path.join(args.workdir, "client")
    os.makedirs(client_dir, exist_ok=True)
    pair = subprocess.Popen([sys.executable, args.pair_client, "--http-port", str(HTTP), "--https-port", str(HTTPS),
                             "--pin", PIN, "--uniqueid", UNIQUEID, "--workdir", client_dir],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_until("the PIN to be taken",
                   lambda: ui_call(token, "/__host/pin?code=" + PIN) == (200, '{"ok":true}'), every_s=0.3)
        out, _ = pair.communicate(timeout=STEP_S)
    finally:
        if pair.poll() is None:
            pair.kill()
            pair.wait()
    out = out.decode("utf-8", "replace")
    check(pair.returncode == 0, "pairing client failed:\n" + out)
    steps = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    check([s["step"] for s in steps][-1] == "https-pair", out)
    check(all(s.get("host_signature_ok", True) and s.get("host_hash_ok", True) for s in steps), out)

    context = client_context(os.path.join(client_dir, "client.pem"), os.path.join(client_dir, "client.key"))
    query = "uniqueid=%s" % UNIQUEID

    status, root = nv_get(context, "/serverinfo?" + query)
    check(status == 200 and root.findtext("PairStatus") == "1", "paired serverinfo")
    check(root.findtext("state").endswith("_SERVER_FREE"), "free before launch: %s" % root.findtext("state"))
    status, root = nv_get(context, "/applist?" + query)
    check(status == 200, "applist %s" % status)
    apps = {a.findtext("ID"): a.findtext("AppTitle") for a in root.iter("App")}
    log("apps", apps)
    check(apps, "the app list is not empty")
    app_id = "1" if "1" in apps else sorted(apps, key=int)[0]
    log("routes of a paired client")
    check_routes(context, ROUTES_PAIRED)
    check(nv_get(context, "/serverinfo?" + query)[1].findtext("state").endswith("_SERVER_FREE"),
          "a refused launch leaves the host free")

    # The host ends the first session itself where its video cannot start (under Wine); the client
    # ends the second at once, and the same runtime serves both.
    stream_session(host, context, query, app_id, client_leaves=False)
    if args.video:
        # The Windows path of the video: GDI capture, the compositor's plane layout, the registered encoder.
        for line in ("vídeo: la duplicación de escritorio no abre (", "): la captura es por GDI",
                     "vídeo: la tarjeta no dibuja en NV12 (capture.error.unsupportedFormat (Other(103))) y no se puede "
                     "usar una textura NV12 para el codificador (lo que se copia en ella no vuelve igual)",
                     "vídeo: codificador Media Foundation: "):
            check(host.logged(line), "the log line %r" % line)
        check_encoder_record(host.record_path)
    stream_session(host, context, query, app_id, client_leaves=True)

    # Nothing runs after the desktop's sessions: nothing to resume.
    check_routes(context, [("/resume?%s&rikey=%s" % (query, "B" * 32), xml(503))])

    if args.native:
        # Apps that fail after the launch was answered: a program that is missing, found only once its
        # preparation has run, and a program that ends at once; the client is told either way.
        # The simulated PC's command interpreter runs its line in the Linux shell.
        gate = os.path.join(args.workdir, "gate-falta")
        failed_app_session(host, context, query, token, "Falta", "C:\\Juegos\\falta.exe", "",
                           ["while [ ! -e '%s' ]; do sleep 0.05; done" % gate], gate, extension=False)
        gate = os.path.join(args.workdir, "gate-sale")
        failed_app_session(host, context, query, token, "Sale", "C:\\Windows\\System32\\cmd.exe",
                           '/D /S /C "while [ ! -e \'%s\' ]; do sleep 0.05; done; exit 3"' % gate, [], gate,
                           extension=True)

    # A client the owner has not marked trusted removes only its own pairing; its certificate is a
    # stranger's afterwards.
    status, root = nv_get(context, "/unpair?uniqueid=nobody")
    check(root.get("status_code") == "403" and root.findtext("paired") == "0",
          "unpair of another: " + ET.tostring(root).decode())
    status, root = nv_get(context, "/unpair?" + query)
    check(root.get("status_code") == "200" and root.findtext("paired") == "0", "unpair: " + ET.tostring(root).decode())
    check_handshake_refused(context, "the certificate of an unpaired client")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    # The Linux build of the exe, run as it is (the same client against the simulated PC).
    ap.add_argument("--native", action="store_true")
    ap.add_argument("--wine-run")
    ap.add_argument("--start-host")
    ap.add_argument("--prefix", default="")
    ap.add_argument("--pair-client", required=True)
    ap.add_argument("--workdir", required=True)
    # The exe on a display of its own streams video through the test encoder transform.
    ap.add_argument("--video", action="store_true")
    ap.add_argument("--video-client")
    ap.add_argument("--test-encoder")
    ap.add_argument("--encoder-dll")
    args = ap.parse_args()
    if not args.native and not (args.wine_run and args.start_host and args.prefix):
        ap.error("--wine-run, --start-host and --prefix are needed unless --native")
    if args.video and (args.native or not (args.video_client and args.test_encoder and args.encoder_dll)):
        ap.error("--video is for the exe under Wine, with --video-client, --test-encoder and --encoder-dll")
    for name in ("prefix", "workdir"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if os.path.exists(args.workdir):
        shutil.rmtree(args.workdir)
    os.makedirs(args.workdir)
    # The exe listens on every address of its fixed ports: only in a namespace with loopback alone.
    interfaces = sorted(name for _, name in socket.if_nameindex())
    if interfaces != ["lo"]:
        log("refusing to run outside a network namespace of its own (interfaces: %s); use unshare -rn" % interfaces)
        return 2
    loopback_up()

    def out_of_time(signum, _frame):
        raise Failure("signal %d: the run took too long or was stopped" % signum)

    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, out_of_time)
    signal.alarm(RUN_LIMIT_S)
    host = Host(args)
    try:
        run(args, host)
    except Exception as failure:  # noqa: BLE001  any failure ends the run with the exe's output
        log("FAILED:", repr(failure))
        log("the program's log:\n" + host.output())
        log("Wine's console:\n" + host.console())
        return 1
    finally:
        signal.alarm(0)
        host.stop()
    log("the program's log:\n" + host.output())
    log("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
