#!/usr/bin/python3
"""The video half of a GameStream test client, written from the wire format alone (no host code).

It pings the host's video port, receives the video datagrams, throws away a share of them at random
(the lossy network), rebuilds what it can from the Reed-Solomon parity with the field arithmetic of
media_receiver.py, opens sealed datagrams with python3-cryptography, decodes the frames with PyAV
(FFmpeg) and reads the frame counter the simulated screen draws. Like a real client it stops feeding the
decoder after a lost frame and asks for repair: it prints "LOST first last" on stdout (its driver turns
that into a reference invalidation or a key-frame request on the control channel) and waits for the next
key frame, asking again for every frame it cannot complete meanwhile (the key frame itself may be the
one lost). Each repair in the result says when the loss was decided, how often it was asked for, which
key frame answered it and when that key frame's last datagram came in. With --pointer it also finds the
PC's mouse pointer (the simulated PC's white arrow) in each decoded picture and prints "POINTER x y"
whenever it is somewhere new. The size of each frame's first FEC block (data datagrams k, parity
percentage) is kept in the result.

    gs_video_client.py --port P --ping HEX [--key HEX] --seconds S --loss 0.05 --seed N [--pointer] --out OUT.json
                       [--codec h264|hevc|av1] [--arrivals] [--keys K --frames F]

With --keys and --frames it stops once it has seen K key frames and decoded F frames; with --stop-file it
stops once that file exists (its driver makes it when it has seen what it waited for), after decoding
what had come by then. Either way
--seconds is then only the bound of the wait, and it prints "FRAMES n" after every 10th decoded frame.
It pings until the first datagram comes (a host that takes long to start its stream on a loaded machine
is waited for; the bound only keeps a host that never streams from hanging the test). The result keeps
the median of each plane (Y, Cb, Cr) of the first decoded pictures, which tells the picture's colour
whatever the screen shows in a corner.

With --arrivals the result also lists, for every decoded frame, its counter, when (the monotonic clock,
in seconds) its last datagram came in, and its frame index. That time is the kernel's receive stamp of
the datagram (SO_TIMESTAMPNS, moved from the real-time clock onto the monotonic one), so how late this
receiver's own threads run under load does not show in it.
"""
import argparse
import json
import os
import queue
import random
import socket
import struct
import sys
import threading
import time
import zlib

import av
import numpy
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import media_receiver as rx  # noqa: E402  the test's own GF(2^8) and rebuild

# How long it pings for the first datagram: only a guard against a host that never streams.
PING_GUARD_S = 60.0

# Where the simulated screen draws its counter (capture pixels).
COUNTER_X, COUNTER_Y, DIGITS, DIGIT_W, DIGIT_H, PITCH, STROKE = 32, 32, 8, 48, 80, 64, 12
SEGMENTS = [0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F]
PROBES = [(DIGIT_W // 2, STROKE // 2), (DIGIT_W - STROKE // 2, DIGIT_H // 4), (DIGIT_W - STROKE // 2, DIGIT_H * 3 // 4),
          (DIGIT_W // 2, DIGIT_H - STROKE // 2), (STROKE // 2, DIGIT_H * 3 // 4), (STROKE // 2, DIGIT_H // 4),
          (DIGIT_W // 2, DIGIT_H // 2)]


def read_counter(luma, scale_x=1.0, scale_y=1.0):
    """The counter, from a picture the capture was scaled into by (scale_x, scale_y)."""
    value = 0
    for i in range(DIGITS):
        seen = 0
        for s, (px, py) in enumerate(PROBES):
            if luma[int((COUNTER_Y + py) * scale_y), int((COUNTER_X + i * PITCH + px) * scale_x)] > 128:
                seen |= 1 << s
        if seen not in SEGMENTS:
            return None
        value = value * 10 + SEGMENTS.index(seen)
    return value


# The arrow's white inside starts one pixel right of and two below its top-left corner, which is the
# hotspot (1, 1) up and left of the pointer's position. Brighter than every colour bar of the screen.
POINTER_LUMA = 215
# The counter's black box (and its white digits), where no pointer is looked for.
COUNTER_BOX_X, COUNTER_BOX_Y = COUNTER_X + DIGITS * PITCH + 16, COUNTER_Y + DIGIT_H + 24


def find_pointer(luma, width, height):
    bright = luma[:height, :width] > POINTER_LUMA
    bright[:COUNTER_BOX_Y, :COUNTER_BOX_X] = False
    ys, xs = numpy.nonzero(bright)
    if len(xs) < 30:
        return None
    return int(xs.min()), int(ys.min()) - 1


def has_idr(frame, codec="h264"):
    if codec == "av1":
        # A key frame of the host's AV1 stream carries its sequence header (OBU type 1) ahead of the
        # frame, after the temporal delimiter (type 2) a temporal unit may start with.
        i = 0
        while i < len(frame):
            header = frame[i]
            obu_type = (header >> 3) & 0x0F
            if obu_type == 1:
                return True
            if obu_type != 2 or not header & 0x02:
                return False
            i += 2 if header & 0x04 else 1
            size = shift = 0
            while i < len(frame):
                size |= (frame[i] & 0x7F) << shift
                shift += 7
                i += 1
                if not frame[i - 1] & 0x80:
                    break
            i += size
        return False
    # Annex-B: an IDR slice is NAL type 5 in H.264, types 19 and 20 in HEVC.
    i = frame.find(b"\x00\x00\x01")
    while i >= 0 and i + 3 < len(frame):
        if codec == "hevc":
            if (frame[i + 3] >> 1) & 0x3F in (19, 20):
                return True
        elif frame[i + 3] & 0x1F == 5:
            return True
        i = frame.find(b"\x00\x00\x01", i + 3)
    return False


def plane_medians(pic):
    """The median sample of each plane of a decoded 4:2:0 picture (Y, Cb, Cr), over its visible part."""
    out = []
    for i, plane in enumerate(pic.planes[:3]):
        w, h = (pic.width, pic.height) if i == 0 else ((pic.width + 1) // 2, (pic.height + 1) // 2)
        rows = numpy.frombuffer(plane, numpy.uint8).reshape(-1, plane.line_size)[:h, :w]
        out.append(float(numpy.median(rows)))
    return out


class Assembler:
    def __init__(self, key):
        self.aead = AESGCM(key) if key else None
        self.frames = {}
        self.fec_blocks = {}

    def add(self, d):
        if self.aead:
            nonce, index, tag, body = d[:12], struct.unpack("<I", d[12:16])[0], d[16:32], d[32:]
            d = self.aead.decrypt(nonce, body + tag, None)
            if struct.unpack("<I", d[20:24])[0] != index:
                raise ValueError("sealed frame index differs from the header's")
        if d[0] != 0x90:
            raise ValueError("bad video header")
        frame_index = struct.unpack("<I", d[20:24])[0]
        block_byte = d[27]
        word = struct.unpack("<I", d[28:32])[0]
        k, shard, pct = word >> 22, (word >> 12) & 0x3FF, (word >> 4) & 0xFF
        blocks = self.frames.setdefault(frame_index, {})
        block = blocks.setdefault((block_byte >> 4) & 3, {"k": k, "pct": pct, "last": block_byte >> 6, "shards": {}})
        block["shards"][shard] = d
        if (block_byte >> 4) & 3 == 0:
            self.fec_blocks[frame_index] = [k, pct]
        return frame_index

    def complete(self, frame_index):
        """The frame's bytes when every block has enough shards; None otherwise."""
        blocks = self.frames.get(frame_index)
        if not blocks:
            return None
        last = next(iter(blocks.values()))["last"]
        if any(b not in blocks or len(blocks[b]["shards"]) < blocks[b]["k"] for b in range(last + 1)):
            return None
        payloads = []
        for b in range(last + 1):
            block = blocks[b]
            k, pct = block["k"], block["pct"]
            m = (pct * k + 99) // 100
            length = len(next(iter(block["shards"].values())))
            for s in rx.rebuild(k, rx.cauchy_rows(k, m) if m else [], block["shards"], length):
                payloads.append(s[32:])
        del self.frames[frame_index]
        whole = b"".join(payloads)
        header_len = {1: 8, 2: 16, 3: 20}[whole[0]]
        last_len = struct.unpack("<H", whole[4:6])[0]
        total = len(payloads[0]) * (len(payloads) - 1) + last_len
        frame = whole[header_len:total]
        if header_len == 20 and struct.unpack("<I", whole[16:20])[0] != (zlib.crc32(frame) if frame else 0):
            raise ValueError("frame %d: CRC mismatch" % frame_index)
        return frame


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--ping", required=True)
    ap.add_argument("--key", default="")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--loss", type=float, default=0.05)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--pointer", action="store_true")
    ap.add_argument("--out", required=True)
    ap.add_argument("--codec", default="h264", choices=["h264", "hevc", "av1"])
    ap.add_argument("--arrivals", action="store_true")
    ap.add_argument("--capture-size", default="", help="WxH of the captured screen when the stream is scaled")
    ap.add_argument("--keys", type=int, default=0, help="stop after this many key frames (with --frames)")
    ap.add_argument("--frames", type=int, default=0, help="stop after this many decoded frames (with --keys)")
    ap.add_argument("--stop-file", default="", help="stop once this file exists")
    a = ap.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 20)
    sock.bind((a.host, 0))
    sock.settimeout(0.1)
    packets = queue.Queue()
    stop = threading.Event()

    # Python's socket module does not name SO_TIMESTAMPNS (35 on Linux, also the control message's type):
    # without the stamp the receiver's own receive time would stand in, late by however long its threads
    # wait for the interpreter lock and the CPU.
    timestamp_ns = getattr(socket, "SO_TIMESTAMPNS", 35 if sys.platform.startswith("linux") else None)
    stamps = a.arrivals and timestamp_ns is not None
    if stamps:
        sock.setsockopt(socket.SOL_SOCKET, timestamp_ns, 1)
        # Real-time clock minus monotonic clock, to move the kernel's stamps onto the monotonic clock.
        clock_offset = time.clock_gettime(time.CLOCK_REALTIME) - time.monotonic()
    stamp_bytes = struct.calcsize("ll")
    unstamped = [0]   # datagrams that came without the kernel's stamp (their receive time stands in)

    def received_at(ancillary):
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == timestamp_ns and len(data) >= stamp_bytes:
                sec, nsec = struct.unpack("ll", data[:stamp_bytes])
                return sec + nsec / 1e9 - clock_offset
        unstamped[0] += 1
        return time.monotonic()

    def receive():
        while not stop.is_set():
            try:
                if stamps:
                    d, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(stamp_bytes))
                    packets.put((received_at(ancillary), d))
                    continue
                d = sock.recv(65536)
                packets.put((time.monotonic(), d))
            except socket.timeout:
                continue
            except OSError:
                return

    ping = bytes.fromhex(a.ping)
    first = None
    ping_until = time.monotonic() + PING_GUARD_S
    while first is None and time.monotonic() < ping_until:
        sock.sendto(ping, (a.host, a.port))
        try:
            first = sock.recv(65536)
        except socket.timeout:
            continue
    if first is not None:
        packets.put((time.monotonic(), first))
    else:
        json.dump({"error": "no video after the pings"}, open(a.out, "w"))
        return 1
    print("STREAMING", flush=True)
    receiver = threading.Thread(target=receive, daemon=True)
    receiver.start()

    rng = random.Random(a.seed)
    asm = Assembler(bytes.fromhex(a.key) if a.key else None)
    decoder = {"h264": "h264", "hevc": "hevc", "av1": "libdav1d"}[a.codec]
    codec = av.CodecContext.create(decoder, "r")
    arrived = {}    # frame index -> when its newest datagram came
    arrivals = []   # [counter, when] of every decoded frame
    received = dropped = received_bytes = 0
    next_frame = None   # the lowest frame index not yet decided
    highest = 0
    waiting_key = False
    counters, keyframes, lost, undecodable, repairs = [], [], [], 0, []
    pointer = None
    medians = []   # [Y, Cb, Cr] medians of the first decoded pictures
    deadline = time.monotonic() + a.seconds

    def enough():
        return (a.keys or a.frames) and len(keyframes) >= a.keys and len(counters) >= a.frames

    told = {"next_look": 0.0, "stop": False}

    def told_to_stop():
        # The driver's file is looked for ten times a second, not once per datagram.
        if a.stop_file and not told["stop"] and time.monotonic() >= told["next_look"]:
            told["next_look"] = time.monotonic() + 0.1
            told["stop"] = os.path.exists(a.stop_file)
        return told["stop"]

    def take(pic):
        """A decoded picture: its counter, the first planes' medians, the pointer."""
        nonlocal pointer
        plane = pic.planes[0]
        luma = numpy.frombuffer(plane, numpy.uint8).reshape(pic.height, plane.line_size)
        sx = sy = 1.0
        if a.capture_size:
            cw, ch = (int(v) for v in a.capture_size.split("x"))
            sx, sy = pic.width / cw, pic.height / ch
        counter = read_counter(luma, sx, sy)
        counters.append(counter)
        if len(medians) < 5:
            medians.append(plane_medians(pic))
        if (a.frames or a.stop_file) and len(counters) % 10 == 0:
            print("FRAMES %d" % len(counters), flush=True)
        when = arrived.get(pic.pts)
        if a.arrivals and counter is not None and when is not None:
            arrivals.append([counter, when, pic.pts])
        if a.pointer:
            seen = find_pointer(luma, pic.width, pic.height)
            if seen is not None and seen != pointer:
                pointer = seen
                print("POINTER %d %d" % pointer, flush=True)

    stopping = False
    while time.monotonic() < deadline and not enough():
        if not stopping and told_to_stop():
            # What came before the word is still decoded: receiving ends, and the queue is worked off
            # (a receiver behind on a loaded machine would otherwise drop its newest frames).
            stopping = True
            stop.set()
        try:
            when, d = packets.get(timeout=0.2)
        except queue.Empty:
            if stopping and not receiver.is_alive():
                break
            continue
        received += 1
        received_bytes += len(d)
        if rng.random() < a.loss:
            dropped += 1
            continue
        f = asm.add(d)
        arrived[f] = when
        if next_frame is None:
            next_frame = f
        highest = max(highest, f)
        # Decide frames in order: complete ones decode, a frame still incomplete two frames later is lost.
        while next_frame is not None and next_frame <= highest:
            frame = asm.complete(next_frame)
            if frame is None:
                if highest - next_frame < 2:
                    break
                lost.append(next_frame)
                asm.frames.pop(next_frame, None)
                if not waiting_key:
                    waiting_key = True
                    repairs.append({"lost": next_frame, "at": time.monotonic(), "asked": 1})
                else:
                    # Another unrecoverable frame while waiting (the key frame itself, maybe): asked again.
                    repairs[-1]["asked"] += 1
                print("LOST %d %d" % (next_frame, next_frame), flush=True)
                next_frame += 1
                continue
            key = has_idr(frame, a.codec)
            if key:
                keyframes.append(next_frame)
                print("KEY %d" % next_frame, flush=True)
                if waiting_key:
                    repairs[-1]["answered_by"] = next_frame
                    repairs[-1]["after_s"] = time.monotonic() - repairs[-1]["at"]
                    repairs[-1]["key_arrived"] = arrived.get(next_frame)
                waiting_key = False
            if not waiting_key:
                try:
                    packet = av.Packet(frame)
                    packet.pts = next_frame
                    for pic in codec.decode(packet):
                        take(pic)
                except av.AVError:
                    undecodable += 1
            arrived.pop(next_frame - 8, None)
            next_frame += 1
    stop.set()
    sock.close()
    # The decoder holds a few pictures back (AV1's and HEVC's more than H.264's): they are taken out, so the
    # count does not depend on how far behind a loaded machine left the decoder.
    if next_frame is not None and not waiting_key:
        try:
            for pic in codec.decode(None):
                take(pic)
        except av.AVError:
            undecodable += 1
    read = [c for c in counters if c is not None]
    in_order = all(b > a for a, b in zip(read, read[1:]))
    result = {"received": received, "received_bytes": received_bytes, "dropped": dropped, "frames_sent": (highest - (keyframes[0] if keyframes else 0) + 1),
              "first_frame": keyframes[0] if keyframes else None, "highest_frame": highest, "decoded": len(counters),
              "counters_read": len(read), "in_order": in_order, "lost": lost, "keyframes": keyframes,
              "repairs": repairs, "undecodable": undecodable,
              "fec_blocks": {str(i): b for i, b in asm.fec_blocks.items()},
              "backlog": packets.qsize(), "first_counter": read[0] if read else None, "last_counter": read[-1] if read else None,
              "plane_medians": medians}
    if a.arrivals:
        result["arrivals"] = arrivals
        result["unstamped"] = unstamped[0] if stamps else received
    with open(a.out, "w") as f:
        json.dump(result, f)
    print("DONE", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
