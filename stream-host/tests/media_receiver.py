#!/usr/bin/python3
"""An independent receiver of the host's media datagrams, written from the wire format alone.

It has its own GF(2^8) arithmetic and builds the parity matrices itself, opens sealed video datagrams
and decrypts audio payloads with python3-cryptography, rebuilds lost datagrams from the parity and
puts the frames and Opus payloads back together.

    media_receiver.py video IN.json OUT.json
    media_receiver.py audio IN.json OUT.json

IN holds the datagrams that survived (hex, any order) and the key; OUT gets what was rebuilt.
"""

import json
import struct
import sys
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# --- GF(2^8), polynomial x^8 + x^4 + x^3 + x^2 + 1 ------------------------------------------------

EXP = [0] * 512
LOG = [0] * 256
_x = 1
for _i in range(255):
    EXP[_i] = _x
    LOG[_x] = _i
    _x <<= 1
    if _x & 0x100:
        _x ^= 0x11D
for _i in range(255, 512):
    EXP[_i] = EXP[_i - 255]


def mul(a, b):
    if a == 0 or b == 0:
        return 0
    return EXP[LOG[a] + LOG[b]]


def inv(a):
    if a == 0:
        raise ZeroDivisionError("no inverse of 0")
    return EXP[255 - LOG[a]]


# bytes.translate with these tables multiplies a whole shard by a constant at C speed.
MUL_TABLES = [bytes(mul(c, x) for x in range(256)) for c in range(256)]


def xor_bytes(a, b):
    return (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(len(a), "little")


def invert(matrix):
    n = len(matrix)
    a = [row[:] for row in matrix]
    out = [[1 if i == j else 0 for j in range(n)] for i in range(n)]
    for col in range(n):
        pivot = next((r for r in range(col, n) if a[r][col] != 0), None)
        if pivot is None:
            raise ValueError("singular matrix")
        a[col], a[pivot] = a[pivot], a[col]
        out[col], out[pivot] = out[pivot], out[col]
        s = inv(a[col][col])
        a[col] = [mul(v, s) for v in a[col]]
        out[col] = [mul(v, s) for v in out[col]]
        for r in range(n):
            if r != col and a[r][col] != 0:
                f = a[r][col]
                a[r] = [v ^ mul(f, w) for v, w in zip(a[r], a[col])]
                out[r] = [v ^ mul(f, w) for v, w in zip(out[r], out[col])]
    return out


def cauchy_rows(k, m):
    return [[inv(p ^ (m + i)) for i in range(k)] for p in range(m)]


def vandermonde_rows(k, n):
    v = [[1 if c == 0 else 0 for c in range(k)]]
    for r in range(n - 1):
        v.append([EXP[(r * c) % 255] for c in range(k)])
    top_inv = invert(v[:k])
    return [[xor_all(mul(v[k + p][j], top_inv[j][c]) for j in range(k)) for c in range(k)]
            for p in range(n - k)]


def xor_all(values):
    out = 0
    for v in values:
        out ^= v
    return out


def rebuild(k, parity_rows, shards, length):
    """shards: {index: bytes} for data (0..k-1) and parity (k..). Returns the k data shards."""
    missing = [i for i in range(k) if i not in shards]
    if not missing:
        return [shards[i] for i in range(k)]
    parity = [p for p in sorted(shards) if p >= k][: len(missing)]
    if len(parity) < len(missing):
        raise ValueError("not enough shards: %d missing, %d parity" % (len(missing), len(parity)))
    # parity_p − Σ_present c·d = Σ_missing c·d: a small Cauchy/Vandermonde system in the missing shards.
    rhs = []
    for p in parity:
        row = parity_rows[p - k]
        acc = shards[p]
        for i in range(k):
            if i in shards:
                acc = xor_bytes(acc, shards[i].translate(MUL_TABLES[row[i]]))
        rhs.append(acc)
    system = [[parity_rows[p - k][i] for i in missing] for p in parity]
    solve = invert(system)
    out = dict(shards)
    for a, i in enumerate(missing):
        acc = bytes(length)
        for b in range(len(missing)):
            acc = xor_bytes(acc, rhs[b].translate(MUL_TABLES[solve[a][b]]))
        out[i] = acc
    return [out[i] for i in range(k)]


# --- video -----------------------------------------------------------------------------------------


def video(data):
    key = bytes.fromhex(data["key"]) if data.get("key") else None
    aead = AESGCM(key) if key else None
    frames = {}
    opened = 0
    for hexd in data["datagrams"]:
        d = bytes.fromhex(hexd)
        if aead:
            nonce, sealed_index, tag, body = d[:12], struct.unpack("<I", d[12:16])[0], d[16:32], d[32:]
            d = aead.decrypt(nonce, body + tag, None)
            opened += 1
            if struct.unpack("<I", d[20:24])[0] != sealed_index:
                raise ValueError("sealed frame index differs from the header's")
        if d[0] != 0x90 or d[1] != 0 or d[8:16] != bytes(8):
            raise ValueError("bad video header")
        frame_index = struct.unpack("<I", d[20:24])[0]
        block_byte = d[27]
        word = struct.unpack("<I", d[28:32])[0]
        k, shard, pct = word >> 22, (word >> 12) & 0x3FF, (word >> 4) & 0xFF
        blocks = frames.setdefault(frame_index, {})
        block = blocks.setdefault((block_byte >> 4) & 3, {"k": k, "pct": pct, "last": block_byte >> 6, "shards": {}})
        block["shards"][shard] = d
    out = {"opened": opened, "frames": {}}
    for frame_index, blocks in frames.items():
        last = next(iter(blocks.values()))["last"]
        payloads = []
        rebuilt_flags = []
        for b in range(last + 1):
            block = blocks[b]
            k, pct = block["k"], block["pct"]
            m = (pct * k + 99) // 100
            length = len(next(iter(block["shards"].values())))
            data_shards = rebuild(k, cauchy_rows(k, m) if m else [], block["shards"], length)
            for i, s in enumerate(data_shards):
                rebuilt_flags.append(s[24])
                payloads.append(s[32:])
        whole = b"".join(payloads)
        payload_size = len(payloads[0])
        header_len = {1: 8, 2: 16, 3: 20}[whole[0]]
        last_len = struct.unpack("<H", whole[4:6])[0]
        total = payload_size * (len(payloads) - 1) + last_len
        frame = whole[header_len:total]
        if header_len == 20 and struct.unpack("<I", whole[16:20])[0] != (zlib.crc32(frame) if frame else 0):
            raise ValueError("frame %d: CRC mismatch" % frame_index)
        # Flags come back through the parity too: first data datagram 0x04, last 0x02, all 0x01.
        want = [0x01] * len(rebuilt_flags)
        want[0] |= 0x04
        want[-1] |= 0x02
        if rebuilt_flags != want:
            raise ValueError("frame %d: flags %s" % (frame_index, rebuilt_flags))
        out["frames"][str(frame_index)] = frame.hex()
    return out


# --- audio -----------------------------------------------------------------------------------------


def audio(data):
    key = bytes.fromhex(data["key"]) if data.get("key") else None
    key_id = data.get("key_id", 0)
    matrix = vandermonde_rows(4, 6)
    payloads = {}
    fec = {}
    for hexd in data["datagrams"]:
        d = bytes.fromhex(hexd)
        if d[0] != 0x80 or d[8:12] != bytes(4):
            raise ValueError("bad RTP header")
        pt = d[1]
        seq, ts = struct.unpack(">HI", d[2:8])
        if pt == 97:
            payloads[seq] = (ts, d[12:])
        elif pt == 127:
            shard, protected, base_seq, base_ts = d[12], d[13], struct.unpack(">H", d[14:16])[0], struct.unpack(">I", d[16:20])[0]
            if protected != 97 or d[20:24] != bytes(4) or seq != (base_seq + 4 + shard) % 65536:
                raise ValueError("bad FEC header")
            fec.setdefault(base_seq, {})[4 + shard] = (base_ts, d[24:])
        else:
            raise ValueError("unknown payload type %d" % pt)
    rebuilt = 0
    for base, parity in fec.items():
        seqs = [(base + i) % 65536 for i in range(4)]
        shards = {i: payloads[s][1] for i, s in enumerate(seqs) if s in payloads}
        for p, (_, body) in parity.items():
            shards[p] = body
        missing = [i for i in range(4) if seqs[i] not in payloads]
        if not missing:
            continue
        length = len(next(iter(shards.values())))
        data_shards = rebuild(4, matrix, shards, length)
        base_ts = next(iter(parity.values()))[0]
        step = data["packet_ms"]
        for i in missing:
            payloads[seqs[i]] = ((base_ts + i * step) % (1 << 32), data_shards[i])
            rebuilt += 1
    frames = []
    for seq in sorted(payloads):
        ts, body = payloads[seq]
        if key:
            iv = struct.pack(">I", (key_id + seq) % (1 << 32)) + bytes(12)
            dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
            padded = dec.update(body) + dec.finalize()
            unpad = padding.PKCS7(128).unpadder()
            body = unpad.update(padded) + unpad.finalize()
        frames.append({"seq": seq, "ts": ts, "opus": body.hex()})
    return {"rebuilt": rebuilt, "matrix": matrix, "frames": frames}


def main():
    kind, path_in, path_out = sys.argv[1:4]
    with open(path_in) as f:
        data = json.load(f)
    result = video(data) if kind == "video" else audio(data)
    with open(path_out, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
