#!/usr/bin/python3
"""A stand-in for the phone server, for the link's tests: one connection on 127.0.0.1, the Noise
responder played by an independent implementation (dissononce), the phone's records built here with
struct and LZ4 blocks made by python3-lz4.

The first line on stdout is "PORT <n>"; the last is one JSON report of what the PC sent.
"""
import argparse
import hashlib
import hmac
import json
import select
import signal
import socket
import struct
import sys
import time

import lz4.block
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

PROLOGUE_TEXT = b"quorblend-link/1"
PAIRING_LABEL = b"quorblend-pairing-psk-v1"
# The clock probes the PC sends as a pad session starts.
CLOCK_PROBES = 8


def pairing_psk(code, server_id):
    prk = hmac.new(server_id, code, hashlib.sha256).digest()
    return hmac.new(prk, PAIRING_LABEL + b"\x01", hashlib.sha256).digest()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def recv_message(sock):
    (length,) = struct.unpack(">H", recv_exact(sock, 2))
    return recv_exact(sock, length)


def send_message(sock, data):
    sock.sendall(struct.pack(">H", len(data)) + data)


class Transport:
    """The phone's side of the encrypted stream; frames may span messages."""

    def __init__(self, sock, send, receive):
        self.sock, self.send_cs, self.recv_cs = sock, send, receive
        self.pending = b""

    def write(self, data):
        send_message(self.sock, self.send_cs.encrypt_with_ad(b"", data))

    def read(self, n):
        while len(self.pending) < n:
            self.pending += self.recv_cs.decrypt_with_ad(b"", recv_message(self.sock))
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_frame(self):
        w0, w1 = struct.unpack("<II", self.read(8))
        return ("record", w1, self.read(w0)) if w0 else ("control", None, self.read(w1))

    def control(self, body):
        self.write(struct.pack("<II", 0, len(body)) + body)

    def record(self, tag, content):
        self.write(struct.pack("<II", len(content), tag) + content)


class PlainTransport(Transport):
    """The link without encryption: the same frames straight on the socket."""

    def __init__(self, sock):
        super().__init__(sock, None, None)

    def write(self, data):
        self.sock.sendall(data)

    def read(self, n):
        return recv_exact(self.sock, n)


def head(kind, payload, target=0):
    h = bytearray(33)
    h[0] = kind
    struct.pack_into("<I", h, 25, target)
    struct.pack_into("<I", h, 29, len(payload))
    return bytes(h) + payload


def pad_record():
    r = bytearray(572)
    struct.pack_into("<HH", r, 33, 0x045E, 0x028E)
    r[37:37 + 9] = b"Xbox 360 "
    r[101:101 + 64] = "Mando del móvil".encode().ljust(64, b"\0")[:64]
    struct.pack_into("<I", r, 165, 0xA1B2C3D4)
    r[169] = 3
    r[170:186] = bytes(range(16))
    struct.pack_into("<I", r, 186, 77)
    r[190:195] = b"serie"
    struct.pack_into("<I", r, 254, 99)
    r[258] = 5
    r[259:263] = b"t259"
    r[339:343] = b"t339"
    r[467:471] = b"t467"
    return lz4.block.compress(bytes(r), store_size=False)


def device_name_record():
    r = bytearray(757)
    r[34:34 + 12] = b"Pixel de Ana"
    r[162:166] = b"segu"
    r[221:226] = b"terce"
    return lz4.block.compress(bytes(r), store_size=False)


def text_record(text):
    data = text.encode()
    body = bytearray(head(0x47, b"\0" * (6 + len(data)), target=7))
    struct.pack_into("<IH", body, 33, 42, len(data))
    body[39:] = data
    return bytes(body)


def pad_record_for(vid, pid, token, meta, name):
    r = bytearray(572)
    struct.pack_into("<HH", r, 33, vid, pid)
    r[37:37 + len(meta)] = meta.encode()
    r[101:101 + len(name.encode())] = name.encode()
    struct.pack_into("<I", r, 165, token)
    r[169] = 3
    return lz4.block.compress(bytes(r), store_size=False)


def descriptor_dump(descriptors):
    """The phone's descriptor dump: a 38-byte head, then the pad's descriptors, as one LZ4 block."""
    return lz4.block.compress(bytes(38) + descriptors, store_size=False)


def react(link, body, pad, state):
    """The phone's side of a pad session: descriptors on 0x19, the grant on the first 0x23, and an
    answer for every transfer the PC forwards; with `close_after_claims` it hangs up on that 0x23 (the
    second: the PC's release)."""
    kind = body[0]
    correlation = body[17:25]
    if kind == 0x23:
        state["claims"] = state.get("claims", 0) + 1
    if kind == 0x19:
        link.record(65911, descriptor_dump(bytes.fromhex(pad["descriptors"])))
    elif kind == 0x23 and not state.get("granted"):
        state["granted"] = True
        token = struct.unpack_from("<I", body, 25)[0] if "grant" not in pad else pad["grant"]
        link.control(head(0x07, b"", target=token))
        for record in pad.get("after_grant", []):
            if isinstance(record, dict):
                time.sleep(record["sleep"])
            else:
                link.control(bytes.fromhex(record))
        if "deaf" in pad:
            # A phone that stops reading but keeps talking: its records go out every `every` seconds
            # for `seconds`, while nothing the PC sends is read (a small receive window, soon full).
            deaf = pad["deaf"]
            until = time.monotonic() + deaf["seconds"]
            sent = 0
            try:
                while time.monotonic() < until:
                    sent += 1
                    for record in deaf["records"]:
                        body = bytearray.fromhex(record)
                        if body[0] == 0x50:
                            struct.pack_into("<H", body, 39, sent & 0xFFFF)  # each input its own number
                        link.control(bytes(body))
                    time.sleep(deaf["every"])
            except OSError:
                pass
            state["deaf_rounds"] = sent
            raise EOFError("deaf phone done")
    elif kind == 0x23 and state["claims"] >= pad.get("close_after_claims", 1 << 30):
        raise EOFError("planned hang-up")  # the PC let the pad go: this link is done
    elif kind == 0x12 and len(body) >= 46:
        endpoint, _value = struct.unpack_from("<II", body, 33)
        (length,) = struct.unpack_from("<I", body, 42)
        answer = bytearray(head(0x13, b""))
        answer[17:25] = correlation
        if endpoint & 0x80:
            status = pad.get("in_status")
            if status is not None:
                data = b""
            elif "in_data_list" in pad:
                # One report after another, the last one repeated.
                reports = pad["in_data_list"]
                data = bytes.fromhex(reports[min(state.get("in", 0), len(reports) - 1)])[:length]
            else:
                data = bytes.fromhex(pad.get("in_data", ""))[:length]
            answer += struct.pack("<i", status if status is not None else len(data)) + data
            state["in"] = state.get("in", 0) + 1
            if pad.get("echo_latency"):
                # The report left the pad 3 ms before it was answered, on the phone's clock.
                echo = bytearray(head(0x46, bytes(16)))
                echo[33:41] = correlation
                struct.pack_into("<Q", echo, 41, time.monotonic_ns() // 1000 - 3000)
                state.setdefault("held_echoes" if state.get("probes", 0) < CLOCK_PROBES else "echoes", []).append(bytes(echo))
        else:
            answer += struct.pack("<i", length)
            state["out"] = state.get("out", 0) + 1
            if state["out"] == 1:
                # Records the PC must have read before the first OUT transfer is done.
                for record in pad.get("before_first_out", []):
                    link.control(bytes.fromhex(record))
            if pad.get("silent_out"):
                return  # a pad that never completes an OUT transfer
        struct.pack_into("<I", answer, 29, len(answer) - 33)
        link.control(bytes(answer))
        for echo in state.pop("echoes", []):
            link.control(echo)
        if state.get("in", 0) >= pad.get("close_after_in", 1 << 30):
            raise EOFError("planned hang-up")
    elif kind == 0x43 and pad.get("echo_latency") and len(body) >= 41:
        # Only the PC's first probes are answered, and a report's echo waits for the last of those answers:
        # the clock the PC measures the report against is then the one it reports, however late anything
        # arrives.
        state["probes"] = state.get("probes", 0) + 1
        if state["probes"] <= CLOCK_PROBES:
            echo = bytearray(head(0x44, bytes(16)))
            echo[33:41] = body[33:41]
            struct.pack_into("<Q", echo, 41, time.monotonic_ns() // 1000)
            link.control(bytes(echo))
        if state["probes"] == CLOCK_PROBES:
            for echo in state.pop("held_echoes", []):
                link.control(echo)
    elif kind == 0x42:
        state["results"] = state.get("results", 0) + 1
    if "close_after_out" in pad and state.get("out", 0) >= pad["close_after_out"] and \
            state.get("results", 0) >= pad.get("close_after_results", 0):
        raise EOFError("planned hang-up")
    elif kind == 0x0D:
        answer = bytearray(head(0x0E, bytes(16)))
        answer[17:25] = correlation
        link.control(bytes(answer))


def told_to_hang_up():
    """A line on stdin from the test: the phone hangs up."""
    return sys.stdin.readline().strip() in ("hangup", "")


def run_plan(link, plan, hold, report, pad=None, told=False, awaited=()):
    """The runtime's phone: sends the planned frames, then keeps every control body the PC sends until
    it hangs up, the pad session's own plan ends it, or (`told`) the test says "hangup" on stdin
    (answering a pad session when `pad` is given), once every `awaited` hex text was in a body the PC
    sent. Without `told` it also hangs up after `hold` seconds of silence from the PC; with it, `hold`
    only bounds a silence the test never ends."""
    for item in plan:
        if "control" in item:
            link.control(bytes.fromhex(item["control"]))
        elif "pad" in item:
            p = item["pad"]
            link.record(572, pad_record_for(int(p["vid"], 16), int(p["pid"], 16), p.get("token", 7), p.get("meta", ""),
                                            p.get("name", "")))
        elif "raw" in item:
            link.record(item["raw"]["tag"], bytes.fromhex(item["raw"]["hex"]))
        elif "name" in item:
            link.record(757, device_name_record())
        elif "sleep" in item:
            time.sleep(item["sleep"])
    received = []
    state = {}
    link.sock.settimeout(hold)
    report["ended"] = "closed"
    try:
        while True:
            if told is True and not link.pending:
                readable, _, _ = select.select([link.sock, sys.stdin], [], [], hold)
                if not readable:
                    raise socket.timeout()
                if sys.stdin in readable and told_to_hang_up():
                    told = "waiting"
                    readable = [link.sock] if link.sock in readable else []
            if told == "waiting" and all(any(text in body for body in received) for text in awaited):
                report["ended"] = "told"
                break
            if told == "waiting" and not link.pending:
                readable, _, _ = select.select([link.sock], [], [], hold)
                if not readable:
                    raise socket.timeout()
            kind, _, body = link.read_frame()
            if kind == "control":
                received.append(body.hex())
                if pad is not None and body:
                    react(link, body, pad, state)
    except socket.timeout:
        report["ended"] = "silence"
    except EOFError as error:
        if str(error) in ("planned hang-up", "deaf phone done"):
            report["ended"] = "planned"
    except OSError:
        pass
    report["received"] = received


def serve(args, report):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    if args.pad is not None and "deaf" in json.loads(args.pad):
        # Set before the connection exists, so the window it offers stays small.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.listen(4)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    if args.connections == 1:
        serve_one(listener, args, report)
        listener.close()
        return
    sessions = []
    report["sessions"] = sessions
    for _ in range(args.connections):
        one = {}
        sessions.append(one)
        try:
            serve_one(listener, args, one)
        except Exception as error:
            one["error"] = "%s: %s" % (type(error).__name__, error)
        if args.until_ok and one.get("msg3_ok"):
            break
    listener.close()


def serve_one(listener, args, report):
    sock, _ = listener.accept()
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if args.plain:
        link = PlainTransport(sock)
        report["login"] = link.read_frame()[2].hex()
        report["hello"] = link.read_frame()[2].hex()
        run_plan(link, json.loads(args.plan), args.hold, report, told=args.told, awaited=args.awaited)
        sock.close()
        return

    server_id = bytes.fromhex(args.id_hex) if args.id_hex is not None else args.id.encode()
    send_message(sock, server_id)
    try:
        mode = recv_exact(sock, 1)[0]
    except EOFError:
        report["mode"] = None
        return
    report["mode"] = mode
    sock.sendall(bytes([args.status]))
    if args.status != 0:
        return

    pattern = XXHandshakePattern()
    psks = None
    if mode == 1:
        pattern = PSKPatternModifier(3).modify(pattern)
        psks = (pairing_psk(args.code.encode(), server_id),)
    dh = X25519DH()
    keypair = dh.generate_keypair(PrivateKey(bytes.fromhex(args.static)))
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    hs.initialize(pattern, False, PROLOGUE_TEXT + bytes([mode]), s=keypair, psks=psks)
    hs.read_message(recv_message(sock), bytearray())
    msg2 = bytearray()
    hs.write_message(b"", msg2)
    send_message(sock, bytes(msg2))
    try:
        msg3 = recv_message(sock)
    except EOFError:
        report["msg3"] = False
        return
    report["msg3"] = True
    try:
        states = hs.read_message(msg3, bytearray())
    except Exception as error:  # a wrong pre-shared key: the phone hangs up
        report["msg3_ok"] = False
        report["msg3_error"] = type(error).__name__
        return
    report["msg3_ok"] = True
    report["client_static"] = hs.rs.data.hex()
    # The responder receives with the first state and sends with the second.
    link = Transport(sock, states[1], states[0])
    report["login"] = link.read_frame()[2].hex()
    report["hello"] = link.read_frame()[2].hex()

    if args.script == "tick":
        link.control(head(0x0B, b""))
        link.control(text_record("hola"))
        report["answer"] = link.read_frame()[2].hex()
    elif args.script == "e2e":
        for _ in range(3):
            link.control(head(0x0B, b""))
        ping = head(0x0C, bytes([0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3]))
        link.control(ping)
        link.record(572, pad_record())
        link.record(757, device_name_record())
        link.control(head(0x0B, b""))
        link.control(text_record("hola, PC"))
        frames = []
        for _ in range(2):
            frames.append(link.read_frame()[2].hex())
        report["frames"] = frames
        # Control bodies can span messages: one large text split over three transport messages.
        big = text_record("ñ" * 200)
        framed = struct.pack("<II", 0, len(big)) + big
        for start in range(0, len(framed), 150):
            link.write(framed[start:start + 150])
        report["after_split"] = link.read_frame()[2].hex()
    elif args.script == "runtime":
        run_plan(link, json.loads(args.plan), args.hold, report,
                 json.loads(args.pad) if args.pad is not None else None, told=args.told, awaited=args.awaited)
    time.sleep(0.05)
    sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--id", default="movil-ana")
    parser.add_argument("--id-hex")
    parser.add_argument("--static", required=True)
    parser.add_argument("--status", type=int, default=0)
    parser.add_argument("--code", default="")
    parser.add_argument("--script", default="none")
    parser.add_argument("--timeout", type=int, default=120)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--plan", default="[]")
    parser.add_argument("--hold", type=float, default=1.0)
    parser.add_argument("--until-ok", action="store_true", help="stop after the first session whose third message checks out")
    parser.add_argument("--pad")
    parser.add_argument("--await", dest="awaited", action="append", default=[],
                        help="told to hang up, wait first for a body with this hex text")
    parser.add_argument("--told", action="store_true", help="hang up when stdin says \"hangup\" (or closes)")
    args = parser.parse_args()
    signal.alarm(args.timeout)  # never outlive a stuck test
    report = {}
    try:
        serve(args, report)
    except Exception as error:
        report["error"] = "%s: %s" % (type(error).__name__, error)
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
